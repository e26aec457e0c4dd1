// The values a caller of the library hands in and gets back: a message to publish, a
// subscription, the broker's answers and the errors of a refused request. Plain values;
// thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mqtt/defaults.hpp"
#include "mqtt/packet.hpp"

namespace mqtt {

// A message to publish. A publisher may set these properties: payloadFormat (0 or 1),
// messageExpiry, contentType, responseTopic (a topic name, no wildcards), correlationData and
// user; any other set property is refused before anything is sent.
struct Message {
  std::string topic;  // a topic name: not empty, no '+' or '#', no NUL, at most 65,535 bytes
  Bytes payload;
  std::uint8_t qos = 0;  // 0, 1 or 2
  bool retain = false;
  Properties properties;
};

// What the broker answered: PUBACK's, PUBREC's or PUBCOMP's reason code (0 for QoS 0) and Reason String.
struct PublishResult {
  std::uint8_t reasonCode = 0;
  std::string reasonString;
};

// SUBACK's or UNSUBACK's reason codes, one per filter in request order, and its Reason String.
// A code of 0x80 or more refuses that filter alone; the request itself has succeeded.
struct SubscribeResult {
  std::vector<std::uint8_t> reasonCodes;
  std::string reasonString;
};

// Payload (base::Error::as<ReasonError>()) of the error for a publish whose answer has a reason
// code of 0x80 or more.
struct ReasonError {
  PacketType packet = PacketType::Puback;
  std::uint8_t reasonCode = 0;
  std::string reasonString;
};

// One filter of a SUBSCRIBE and its options.
struct TopicSubscription {
  std::string filter;  // '+' and '#' each a whole level, '#' last; not empty
  std::uint8_t qos = 0;
  bool noLocal = false;
  bool retainAsPublished = false;
  std::uint8_t retainHandling = 0;  // 0, 1 or 2
  // The options byte of the SUBSCRIBE entry.
  std::uint8_t options() const;
};

using PublishDone = std::function<void(const PublishResult&, const base::Error&)>;
using SubscribeDone = std::function<void(const SubscribeResult&, const base::Error&)>;

// The library's error texts. The functions build the errors whose texts carry values.
namespace errors {
inline constexpr std::string_view kNotConnected = "not connected: QoS 0 message not sent";
inline constexpr std::string_view kOutboundFull = "outbound queue full";
inline constexpr std::string_view kRetainNotAvailable = "retain not available on the broker";
inline constexpr std::string_view kSessionLost = "session lost: the broker has no record of the message";
inline constexpr std::string_view kShuttingDown = "connection manager shutting down";

base::Error error(std::string_view text);
// "packet too large for the broker (N bytes, maximum M)"
base::Error packetTooLarge(std::size_t size, std::uint32_t maximum);
// "QoS N not supported by the broker (maximum M)"
base::Error qosNotSupported(std::uint8_t qos, std::uint8_t maximum);
// "invalid message: WHY", "invalid topic filter: WHY"
base::Error invalidMessage(std::string_view why);
base::Error invalidFilter(std::string_view why);
// "publish failed (reason: N): REASONSTRING", with the ReasonError payload.
base::Error publishFailed(PacketType packet, std::uint8_t reasonCode, std::string reasonString);
}  // namespace errors

// The checks made before a request is taken: empty when it may go, else the "invalid message" or
// "invalid topic filter" error.
[[nodiscard]] base::Error validateMessage(const Message& message);
[[nodiscard]] base::Error validateFilter(std::string_view filter);
[[nodiscard]] base::Error validateSubscriptions(const std::vector<TopicSubscription>& subscriptions);
[[nodiscard]] base::Error validateFilters(const std::vector<std::string>& filters);

}  // namespace mqtt
