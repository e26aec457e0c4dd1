// The library's policy in one place: the values MQTT 5 itself fixes, the reason codes the library
// sends or looks for, the defaults a connection manager starts from, and the bounds and buffer
// sizes that keep what a broker or a caller can make it hold within limits.
//
// ConnectionSettings starts from `defaults` and lets a caller change them; `limits` are fixed,
// except the outbound limit, which is a setting too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/net.hpp"

namespace mqtt {

// What MQTT 5 fixes.
namespace protocol {
inline constexpr std::size_t kMaxText = 65535;  // a text or binary field: its length takes two bytes
// A variable byte integer's largest value (four bytes), and so the largest Remaining Length.
inline constexpr std::uint32_t kMaxVarint = 268435455;
inline constexpr std::size_t kMaxFixedHeader = 5;     // the type byte and a four-byte Remaining Length
inline constexpr std::uint16_t kMaxPacketId = 65535;  // packet identifiers run from 1
// What a CONNACK that states no Receive Maximum or Maximum QoS allows.
inline constexpr std::uint16_t kDefaultReceiveMaximum = 65535;
inline constexpr std::uint8_t kDefaultMaximumQos = 2;
// The port of an mqtt:// URL that names none.
inline constexpr std::uint16_t kDefaultPort = 1883;
}  // namespace protocol

// The reason codes the library sends or looks for, by name.
namespace reason {
inline constexpr std::uint8_t kSuccess = 0x00;  // also Normal disconnection
inline constexpr std::uint8_t kPacketIdentifierNotFound = 0x92;
// A code of 0x80 or more refuses or fails what it answers.
inline constexpr std::uint8_t kFirstFailure = 0x80;
constexpr bool isFailure(std::uint8_t code) { return code >= kFirstFailure; }
}  // namespace reason

// What ConnectionSettings starts from.
namespace defaults {
inline constexpr std::uint16_t kKeepAlive = 20;                                           // seconds
inline constexpr std::chrono::nanoseconds kConnectRetryDelay = std::chrono::seconds(10);  // between cycles
inline constexpr std::chrono::nanoseconds kConnectTimeout = std::chrono::seconds(10);     // one attempt
inline constexpr std::chrono::nanoseconds kPacketTimeout = std::chrono::seconds(10);      // the CONNACK
// Every TCP connection the library opens, to a broker or to a proxy: no delay for small packets,
// and a peer that vanished without a word is found by TCP keep-alive even while MQTT is quiet
// (first probe after 15 s idle, then every 15 s, given up after 9 unanswered).
inline constexpr base::SocketOptions kSocketOptions{
    .noDelay = true,
    .keepAliveIdle = std::chrono::seconds(15),
    .keepAliveInterval = std::chrono::seconds(15),
    .keepAliveCount = 9,
};
}  // namespace defaults

namespace limits {
// QoS 1/2 messages accepted and not yet completed (ConnectionSettings::outboundLimit).
inline constexpr std::size_t kOutboundLimit = 65535;
// Filters per SUBSCRIBE when the subscriptions are made again on a new session.
inline constexpr std::size_t kResubscribeBatch = 64;
// Received messages handed to the delivery thread and not yet handled, by count and by bytes.
inline constexpr std::size_t kDeliveryLimit = 1024;
inline constexpr std::size_t kDeliveryBytes = std::size_t{8} << 20;

// What a broker can make one connection hold. Received messages wait in the backlog while their
// acknowledgements cannot be queued; the connection takes no more packets (and so asks for no
// more bytes) while the backlog is full by count or by bytes, or while the unsent output,
// whatever packet caused it, is at its limit. The count is the Receive Maximum the CONNECT leaves
// at its default.
inline constexpr std::size_t kBacklogLimit = protocol::kDefaultReceiveMaximum;  // messages awaiting routing
inline constexpr std::size_t kBacklogBytes = std::size_t{16} << 20;             // the bytes they hold
inline constexpr std::size_t kOutputHighWater = std::size_t{1} << 20;  // routing pauses at this much unsent
inline constexpr std::size_t kOutputLimit = 2 * kOutputHighWater;      // taking packets pauses here

// A socket read: what the packet reader offers at least, what it starts with and keeps when
// emptied, and what the written head of the output buffer may grow to before it is dropped.
inline constexpr std::size_t kReadSize = std::size_t{64} << 10;
// The read buffer of the CONNECT exchange, which waits for one small packet.
inline constexpr std::size_t kConnackReadSize = 4096;
}  // namespace limits

}  // namespace mqtt
