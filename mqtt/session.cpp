#include "mqtt/session.hpp"

#include <algorithm>

namespace mqtt {

std::vector<Bytes> Session::connected(const Connack& connack, std::optional<std::uint32_t> connectExpiry) {
  if (active_) lost();
  active_ = true;
  if (!connack.sessionPresent) clear();
  expiry_ = connack.properties.sessionExpiryInterval.value_or(connectExpiry.value_or(0));
  quota_ = connack.properties.receiveMaximum.value_or(kDefaultReceiveMaximum);

  std::vector<const Stored*> ordered;
  for (const auto& [id, stored] : sent_) ordered.push_back(&stored);
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->order < b->order; });
  std::vector<Bytes> resend;
  for (const Stored* s : ordered) {
    Bytes packet = s->packet;
    if (!packet.empty() && (packet[0] >> 4) == static_cast<int>(PacketType::Publish)) packet[0] |= 0x08;
    resend.push_back(std::move(packet));
  }
  return resend;
}

void Session::lost(const Disconnect* disconnect) {
  if (!active_) return;
  active_ = false;
  if (disconnect && disconnect->properties.sessionExpiryInterval) {
    expiry_ = *disconnect->properties.sessionExpiryInterval;
  }
  if (expiry_ == 0) clear();
}

void Session::storeSent(std::uint16_t packetId, Bytes packet) {
  sent_[packetId] = Stored{nextOrder_++, std::move(packet)};
}

bool Session::forgetSent(std::uint16_t packetId) { return sent_.erase(packetId) != 0; }

void Session::clear() {
  sent_.clear();
  received_.clear();
}

}  // namespace mqtt
