/*
 * Carries session state across connections: connected() and lost() decide from the broker's
 * packets and the expiry interval whether received_ and the Outbound's contents survive.
 */
#include "mqtt/session.hpp"

namespace mqtt {

void Session::connected(const Connack& connack, std::optional<std::uint32_t> connectExpiry,
                        const BrokerLimits& limits) {
  // Runs before expiry_ is replaced, so the old connection's interval decides what is dropped.
  if (active_) lost();
  active_ = true;
  if (!connack.sessionPresent) received_.clear();
  expiry_ = connack.properties.sessionExpiryInterval.value_or(connectExpiry.value_or(0));
  outbound_.connected(connack.sessionPresent, limits);
}

void Session::lost(const Disconnect* disconnect) {
  if (!active_) return;
  active_ = false;
  if (disconnect && disconnect->properties.sessionExpiryInterval) {
    expiry_ = *disconnect->properties.sessionExpiryInterval;
  }
  if (expiry_ == 0) received_.clear();
  outbound_.lost(expiry_ == 0);
}

}  // namespace mqtt
