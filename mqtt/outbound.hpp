// mqtt::Outbound: what the client sends on its own account, and what becomes of it. It keeps
// the publishes accepted and not yet completed (queued, then in flight until PUBACK or PUBCOMP),
// the SUBSCRIBE and UNSUBSCRIBE requests awaiting their answer, and the subscriptions the broker
// granted, which it makes again when a new connection finds no session on the broker.
//
// Rules it keeps:
// - Packet identifiers are given when a packet is written and are not given again while in use.
// - At most the broker's Receive Maximum of QoS 1 and 2 publishes are in flight.
// - A publish the broker cannot take (over its Maximum Packet Size, above its Maximum QoS, retained
//   where Retain Available is 0) fails before anything of it is written.
// - Session Present 1: every publish in flight goes out again, in the order first written: a
//   PUBLISH with DUP set, or the PUBREL when its PUBREC had come. Session Present 0, or a session
//   that ended with its connection: publishes in flight fail ("session lost"); queued ones stay
//   and go out as new. QoS 0 messages not written when a connection ends fail.
// - Every accepted request completes exactly once: answered, refused, or failed at shutDown().
//
// Completions are collected, not run: takeCompletions() gives them, in completion order, to the
// caller, which runs them on its callback thread. Not thread-safe: the loop thread owns it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mqtt/defaults.hpp"
#include "mqtt/message.hpp"
#include "mqtt/packet.hpp"

namespace mqtt {

// What a CONNACK allows the client to send on its connection.
struct BrokerLimits {
  std::uint16_t receiveMaximum = protocol::kDefaultReceiveMaximum;
  std::uint8_t maximumQos = protocol::kDefaultMaximumQos;
  std::optional<std::uint32_t> maximumPacketSize;
  bool retainAvailable = true;
};

// Packet identifiers 1 to 65,535: each given at most once until released.
class PacketIds {
 public:
  // A free identifier, or 0 when every one is in use.
  std::uint16_t take();
  void release(std::uint16_t id);
  bool inUse(std::uint16_t id) const;
  std::size_t count() const { return count_; }

 private:
  static constexpr std::size_t kWords = (std::size_t{protocol::kMaxPacketId} + 1) / 64;
  std::vector<std::uint64_t> used_;  // one bit per identifier, kWords made at the first take()
  std::uint16_t next_ = 1;
  std::size_t count_ = 0;
};

class Outbound {
 public:
  using Completion = std::function<void()>;

  // Requests, in the order they are to go out. A QoS 0 message while no connection is current
  // fails at once ("not connected: QoS 0 message not sent"). The caller has validated them.
  void publish(Message message, PublishDone done);
  void subscribe(std::vector<TopicSubscription> subscriptions, SubscribeDone done);
  void unsubscribe(std::vector<std::string> filters, SubscribeDone done);

  // A connection was accepted with these limits (see the rules above).
  void connected(bool sessionPresent, const BrokerLimits& limits);
  // The current connection is gone. `sessionEnds`: the broker keeps no session for it. Requests
  // written and unanswered go out again on the next connection (SUBSCRIBE, UNSUBSCRIBE) or wait
  // for its Session Present (publishes in flight).
  void lost(bool sessionEnds);
  // The end: everything still open fails with "connection manager shutting down".
  void shutDown();

  // Appends to `out` what may go out now, in this order: what is to be sent again, then SUBSCRIBE
  // and UNSUBSCRIBE, then publishes within the Receive Maximum, until `out` holds `limit` bytes.
  // `streamBase` is the stream offset of out[0], for QoS 0 completions. True when a PUBLISH was
  // written (it counts as a packet sent for the keep-alive).
  bool write(Bytes& out, std::size_t limit, std::uint64_t streamBase);
  // The stream up to `offset` is on the socket: QoS 0 messages written by then complete.
  void writtenUpTo(std::uint64_t offset);

  // The broker's answers. Answers for no request of ours are ignored, except a PUBREC, whose
  // PUBREL reason code comes back: 0x00 for ours, 0x92 (not found) for an unknown identifier, and
  // none when the PUBREC refused our message (its publish then fails, and no PUBREL goes out).
  void onPuback(const Ack& ack);
  std::optional<std::uint8_t> onPubrec(const Ack& ack);
  void onPubcomp(const Ack& ack);
  void onSubAck(const SubAck& ack);

  std::vector<Completion> takeCompletions() { return std::exchange(completions_, {}); }
  bool hasCompletions() const { return !completions_.empty(); }
  // QoS 1 and 2 publishes written and not completed; publishes waiting to be written.
  std::size_t inFlight() const { return sent_.size(); }
  std::size_t queued() const { return queued_.size(); }
  // The granted subscriptions, by filter (made again on a new session).
  const std::map<std::string, TopicSubscription>& subscriptions() const { return subscribed_; }

 private:
  struct Pending {  // a publish accepted and not completed
    Message message;
    PublishDone done;
    std::uint16_t packetId = 0;
    bool released = false;  // PUBREC came and PUBREL went: waits for PUBCOMP; message dropped
  };
  struct SubRequest {
    bool unsubscribe = false;
    std::vector<TopicSubscription> subscriptions;
    std::vector<std::string> filters;
    SubscribeDone done;
    bool internal = false;  // a subscription made again: no caller waits
    std::uint64_t order = 0;
    std::uint16_t packetId = 0;
  };

  void complete(PublishDone& done, PublishResult result, base::Error error);
  void completeSub(SubscribeDone& done, SubscribeResult result, base::Error error);
  void finish(std::map<std::uint64_t, Pending>::iterator it, PublishResult result, base::Error error);
  std::map<std::uint64_t, Pending>::iterator findSent(std::uint16_t packetId);
  base::Error refusal(const Message& message, std::size_t size) const;
  bool writeResends(Bytes& out, std::size_t limit);
  void writeSubRequests(Bytes& out, std::size_t limit);
  bool writePublishes(Bytes& out, std::size_t limit, std::uint64_t streamBase);
  void failSent(std::string_view text);
  void resubscribe();

  bool connected_ = false;
  BrokerLimits limits_;
  PacketIds ids_;

  std::deque<Pending> queued_;             // accepted, not written, in order
  std::map<std::uint64_t, Pending> sent_;  // in flight, by order first written
  std::unordered_map<std::uint16_t, std::uint64_t> sentById_;
  std::uint64_t nextOrder_ = 0;
  std::optional<std::uint64_t> resendFrom_;  // sent_ entries from here up to resendEnd_ go out again
  std::uint64_t resendEnd_ = 0;
  std::deque<std::pair<std::uint64_t, PublishDone>> unwritten_;  // QoS 0: stream end -> done

  std::deque<SubRequest> subQueue_;
  std::unordered_map<std::uint16_t, SubRequest> subSent_;
  std::uint64_t nextSubOrder_ = 0;
  std::map<std::string, TopicSubscription> subscribed_;

  std::vector<Completion> completions_;
};

}  // namespace mqtt
