// mqtt::Connection: the protocol core of one established connection, without I/O or a clock.
//
// The loop thread feeds it the bytes it reads, the time, timer expiries and write results; it
// answers with bytes to write (pendingOutput), the next timer (nextTimer), whether to go on reading
// (wantsRead) and, once, how the connection ended (ended). It runs the keep-alive, answers every
// packet the broker may send, routes received PUBLISH messages in arrival order through a bounded
// backlog, sends what the session's Outbound has to send as the broker's limits allow, and keeps
// the session state up to date.
//
// Received messages are routed on the spot through the Router, or, when an Inbox is given and a
// handler is registered, handed to the Inbox, whose handlers run elsewhere: each acknowledgement
// then goes out once the Inbox says the message was handled (deliveryProgress), in arrival order.
// A QoS 2 message is remembered as received when it is handed on, so that the broker's DUP
// resend after a lost connection is answered and not handed on again.
//
// Packets go out whole and in order through one output buffer, so nothing interleaves and a
// full socket never holds up the keep-alive timer.
//
// Not thread-safe: one loop thread owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mqtt/defaults.hpp"
#include "mqtt/delivery.hpp"
#include "mqtt/packet.hpp"
#include "mqtt/router.hpp"
#include "mqtt/session.hpp"

namespace mqtt {

using base::Clock;

// What the client's CONNECT announced; the connection holds the broker to it.
struct ConnectTerms {
  std::uint16_t keepAlive = defaults::kKeepAlive;  // seconds; a Server Keep Alive replaces it
  std::uint32_t sessionExpiryInterval = 0;         // 0 when the CONNECT sent none
  std::uint16_t topicAliasMaximum = 0;             // 0 when the CONNECT sent none: no alias is stored
};

// How a connection ended: a client error, or the broker's DISCONNECT (then `error` reads
// "server requested disconnect (reason: N)").
struct ConnectionEnd {
  base::Error error;
  std::optional<Disconnect> disconnect;
};

class Connection {
 public:
  // Takes over a connection whose CONNACK was accepted: updates the session (which may give
  // packets to send again), then sends the first PINGREQ. `reader` holds any bytes that arrived
  // after the CONNACK. `router` and `inbox` may be null. The CONNACK is not kept.
  Connection(Session& session, const Connack& connack, ConnectTerms terms, Clock::time_point now,
             PacketReader reader = {}, const Router* router = nullptr, Inbox* inbox = nullptr);

  // Bytes read from the socket.
  void receive(std::span<const std::uint8_t> bytes, Clock::time_point now);
  // The same without the copy: read straight into readSpace(), then report the count read.
  std::span<std::uint8_t> readSpace() { return reader_.space(); }
  // The reader, emptied, for the next connection's bytes; the connection reads nothing after.
  PacketReader takeReader() {
    reader_.clear();
    return std::move(reader_);
  }
  void received(std::size_t count, Clock::time_point now);
  // The socket read failed ("EOF" for an orderly close).
  void readFailed(const base::Error& error);
  // A keep-alive timer is due (call when now >= *nextTimer()).
  void onTimer(Clock::time_point now);
  // The session's Outbound has new requests: writes what may go out now.
  void sendQueued(Clock::time_point now);
  // The Inbox handled messages: sends their acknowledgements and takes packets again.
  void deliveryProgress(Clock::time_point now);

  // Bytes to write, from the front; report what went out with written().
  std::span<const std::uint8_t> pendingOutput() const;
  void written(std::size_t count, Clock::time_point now);
  void writeFailed(const base::Error& error);

  std::optional<Clock::time_point> nextTimer() const;
  bool wantsRead() const { return takesPackets(); }
  const std::optional<ConnectionEnd>& ended() const { return end_; }

  // Shutdown: queues the DISCONNECT E0 02 00 00 after whatever is pending. Nothing is queued
  // after it: no acknowledgement, no PINGREQ; the connection takes no more packets.
  void queueDisconnect();
  bool disconnectQueued() const { return disconnectQueued_; }
  // Marks the connection lost: routes what is still queued without acknowledging it, drops
  // unsent output and tells the session. Idempotent. The socket is the caller's to close first.
  void markLost();

 private:
  void end(base::Error error, std::optional<Disconnect> disconnect = std::nullopt);
  void process(Clock::time_point now);
  bool takesPackets() const;
  std::size_t unsent() const { return output_.size() - outputStart_; }
  void handle(Packet&& packet);
  void handleInPlace(const PublishView& publish);
  bool admitPublish(std::uint8_t qos, std::uint16_t packetId);
  void acknowledge(std::uint8_t qos, std::uint16_t packetId);
  void route();
  bool canRoute() const;
  void routeOne(Publish& publish, bool acknowledge);
  void popBacklog();
  void resolveTopicAlias(Publish& publish);
  void storeTopicAlias(std::uint16_t alias, std::string_view topic);
  void send(const Bytes& bytes);
  // Appends a packet to the output buffer in place (unless the connection is lost).
  template <class Append>
  void sendWith(Append&& append);
  void sendPingreq(Clock::time_point now);
  bool handsOn() const { return inbox_ != nullptr && router_ != nullptr && router_->hasHandlers(); }

  Session& session_;
  const Router* router_;
  Inbox* inbox_;
  struct AwaitingAck {  // a message handed to the inbox, acknowledged once it was handled
    std::uint64_t number;
    std::uint16_t packetId;
    std::uint8_t qos;
  };
  std::deque<AwaitingAck> awaitingAcks_;
  std::uint64_t lastHandedOn_ = 0;
  PacketReader reader_;
  struct Held {
    Publish publish;
    std::size_t bytes;  // what it holds, as counted when it was queued
  };
  std::deque<Held> backlog_;
  std::size_t backlogBytes_ = 0;
  const std::uint16_t aliasesAllowed_;  // the Topic Alias Maximum our CONNECT announced
  std::unordered_map<std::uint16_t, std::string> topicAliases_;

  Bytes output_;
  std::size_t outputStart_ = 0;
  std::uint64_t bytesWritten_ = 0;  // over the connection's life
  std::uint64_t bytesQueued_ = 0;
  std::uint64_t pingreqEnd_ = 0;  // stream offset just past the last PINGREQ queued

  std::chrono::seconds keepAlive_;
  std::optional<Clock::time_point> timer_;
  Clock::time_point lastSent_{};  // only PUBLISH and AUTH count
  Clock::time_point lastReceived_;
  bool pingrespSincePingreq_ = false;

  bool lost_ = false;
  bool disconnectQueued_ = false;
  std::optional<ConnectionEnd> end_;
};

}  // namespace mqtt
