// Feeds arbitrary bytes to the codec as a broker would send them: as a stream through
// PacketReader, split into chunks, and as one packet (first byte, body) to decodePacket.
// Every packet that decodes must encode to bytes that decode to the same packet, and each list kept
// as wire bytes must read back into the same list.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <type_traits>
#include <variant>

#include "mqtt/packet.hpp"

namespace {

template <class List>
void checkList(const List& list) {
  List again;
  for (const auto& value : list) again.add(value);
  if (!(again == list)) std::abort();
}

void checkLists(const mqtt::Properties& p) {
  checkList(p.user);
  checkList(p.subscriptionIdentifiers);
}

void checkLists(const mqtt::Packet& packet) {
  std::visit(
      [](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (requires { p.properties; }) checkLists(p.properties);
        if constexpr (std::is_same_v<T, mqtt::Subscribe>) checkList(p.subscriptions);
        if constexpr (std::is_same_v<T, mqtt::Unsubscribe>) checkList(p.filters);
        if constexpr (std::is_same_v<T, mqtt::Connect>) {
          if (p.will) checkLists(p.will->properties);
        }
      },
      packet);
}

void checkRoundTrip(const mqtt::Packet& packet) {
  checkLists(packet);
  const mqtt::Bytes bytes = mqtt::encode(packet);
  auto [header, err] = mqtt::decodeFixedHeader(bytes);
  if (!err.ok() || !header || header->headerLength + header->remainingLength != bytes.size()) std::abort();
  auto [back, backErr] =
      mqtt::decodePacket(header->firstByte, std::span(bytes).subspan(header->headerLength));
  if (!backErr.ok() || !(back == packet)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  if (!input.empty()) {
    auto [packet, err] = mqtt::decodePacket(input[0], input.subspan(1));
    if (err.ok()) checkRoundTrip(packet);
  }

  // Chunk sizes 1..16 taken from the last byte, so that packets are split at varying places.
  const std::size_t chunk = input.empty() ? 1 : 1 + (input.back() & 0x0F);
  mqtt::PacketReader reader;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    reader.feed(input.subspan(at, std::min(chunk, input.size() - at)));
    for (;;) {
      auto [packet, err] = reader.next();
      if (!err.ok() || !packet) break;
      checkRoundTrip(*packet);
    }
    if (reader.buffered() > input.size()) std::abort();
  }
  return 0;
}
