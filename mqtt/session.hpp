// mqtt::Session: the in-memory session state shared by every connection of one manager.
//
// It holds the two stores (packets the client sent and awaits answers for; QoS 2 packet
// identifiers received from the broker and answered with PUBREC), the expiry interval in force,
// the quota of unacknowledged outgoing QoS 1 and 2 publishes, and whether a connection is current.
// Never written to disk.
//
// Not thread-safe: only the manager's loop thread touches it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "mqtt/packet.hpp"

namespace mqtt {

class Session {
 public:
  static constexpr std::uint16_t kDefaultReceiveMaximum = 65535;

  // A connection was accepted. Drops an earlier connection still held (as lost), clears both
  // stores when the broker has no session for us, takes the expiry interval and the quota from
  // the CONNACK, and returns the stored packets to send again, in the order they were stored
  // (PUBLISH with DUP set, PUBREL as stored).
  std::vector<Bytes> connected(const Connack& connack, std::optional<std::uint32_t> connectExpiry);

  // The current connection is gone; `disconnect` is the broker's DISCONNECT when one ended it.
  // With an expiry interval of 0 in force, both stores are cleared. A second notice is a no-op.
  void lost(const Disconnect* disconnect = nullptr);

  bool connectionActive() const { return active_; }
  std::uint32_t expiryInterval() const { return expiry_; }
  std::uint16_t sendQuota() const { return quota_; }

  // Packets the client sent and awaits an answer for (this program never stores any).
  void storeSent(std::uint16_t packetId, Bytes packet);
  bool forgetSent(std::uint16_t packetId);
  bool hasSent(std::uint16_t packetId) const { return sent_.count(packetId) != 0; }

  // QoS 2 packets received from the broker and answered with PUBREC.
  void rememberPubrec(std::uint16_t packetId) { received_.insert(packetId); }
  bool hasPubrec(std::uint16_t packetId) const { return received_.count(packetId) != 0; }
  void forgetPubrec(std::uint16_t packetId) { received_.erase(packetId); }

  std::size_t storedCount() const { return sent_.size() + received_.size(); }

 private:
  void clear();

  struct Stored {
    std::uint64_t order;
    Bytes packet;
  };
  std::map<std::uint16_t, Stored> sent_;
  std::set<std::uint16_t> received_;
  std::uint64_t nextOrder_ = 0;
  std::uint32_t expiry_ = 0;
  std::uint16_t quota_ = kDefaultReceiveMaximum;
  bool active_ = false;
};

}  // namespace mqtt
