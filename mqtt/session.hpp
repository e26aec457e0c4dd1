// mqtt::Session: the in-memory session state shared by every connection of one manager.
//
// It holds the two stores (what the client sent and awaits answers for, with what it is still to
// send: the Outbound; QoS 2 packet identifiers received from the broker and handed on), the
// expiry interval in force, and whether a connection is current. Never written to disk.
//
// Not thread-safe: only the manager's loop thread touches it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "mqtt/outbound.hpp"
#include "mqtt/packet.hpp"

namespace mqtt {

class Session {
 public:
  // A connection was accepted. Drops an earlier connection still held (as lost), clears both
  // stores when the broker has no session for us (publishes in flight fail), takes the expiry
  // interval from the CONNACK, and has the Outbound, held to the broker's `limits`, send again
  // what it had in flight, in the order first sent (PUBLISH with DUP set, PUBREL as stored).
  void connected(const Connack& connack, std::optional<std::uint32_t> connectExpiry,
                 const BrokerLimits& limits = {});

  // The current connection is gone; `disconnect` is the broker's DISCONNECT when one ended it.
  // With an expiry interval of 0 in force, both stores are cleared (publishes in flight fail).
  // A second notice is a no-op.
  void lost(const Disconnect* disconnect = nullptr);

  bool connectionActive() const { return active_; }
  std::uint32_t expiryInterval() const { return expiry_; }

  // What the client sends on its own account: publishes, subscriptions.
  Outbound& outbound() { return outbound_; }
  const Outbound& outbound() const { return outbound_; }

  // QoS 2 packets received from the broker and handed on (answered with PUBREC, or about to be).
  void rememberPubrec(std::uint16_t packetId) { received_.insert(packetId); }
  bool hasPubrec(std::uint16_t packetId) const { return received_.count(packetId) != 0; }
  void forgetPubrec(std::uint16_t packetId) { received_.erase(packetId); }

  std::size_t storedCount() const { return outbound_.inFlight() + received_.size(); }

 private:
  Outbound outbound_;
  std::set<std::uint16_t> received_;
  std::uint32_t expiry_ = 0;
  bool active_ = false;
};

}  // namespace mqtt
