/*
 * Checks messages and topic filters before they are taken as requests, builds the errors a refused
 * or failed request carries, and packs subscription options into their wire byte. Two file-local
 * helpers return a bare reason as text, empty when nothing is wrong, and validateMessage turns
 * that reason into an "invalid message" error. The filter checks build on validateFilter in the
 * same way, with an empty base::Error meaning the request may go. Each check stops at the first
 * problem, so an error names one fault even when there are several. Nothing here keeps state
 * between calls or knows the limits of a particular broker.
 */
#include "mqtt/message.hpp"

namespace mqtt {

std::uint8_t TopicSubscription::options() const {
  // QoS fills bits 0-1, the two flags bits 2 and 3, Retain Handling bits 4-5. QoS 1 with noLocal
  // and retainHandling 2 gives 0x01 | 0x04 | 0x20 = 0x25. The masks keep a value from spilling
  // into its neighbours but would turn a 4 into 0, so ranges are checked in validateSubscriptions.
  return static_cast<std::uint8_t>((qos & 3) | (noLocal ? 0x04 : 0) | (retainAsPublished ? 0x08 : 0) |
                                   ((retainHandling & 3) << 4));
}

namespace errors {

base::Error error(std::string_view text) { return base::Error(std::string(text)); }

base::Error packetTooLarge(std::size_t size, std::uint32_t maximum) {
  return base::Error("packet too large for the broker (" + std::to_string(size) + " bytes, maximum " +
                     std::to_string(maximum) + ")");
}

base::Error qosNotSupported(std::uint8_t qos, std::uint8_t maximum) {
  return base::Error("QoS " + std::to_string(qos) + " not supported by the broker (maximum " +
                     std::to_string(maximum) + ")");
}

base::Error invalidMessage(std::string_view why) {
  return base::Error("invalid message: " + std::string(why));
}
base::Error invalidFilter(std::string_view why) {
  return base::Error("invalid topic filter: " + std::string(why));
}

base::Error publishFailed(PacketType packet, std::uint8_t reasonCode, std::string reasonString) {
  // The text copies reasonString before the next statement moves it into the payload; in the other
  // order the text could lose it.
  std::string text = "publish failed (reason: " + std::to_string(reasonCode) + "): " + reasonString;
  return base::Error::withPayload(std::move(text), ReasonError{packet, reasonCode, std::move(reasonString)});
}

}  // namespace errors

namespace {

// Empty when `name` may name a topic (of a message or of a Response Topic).
std::string_view topicNameProblem(std::string_view name) {
  if (name.empty()) return "empty topic";
  // Counts bytes, not characters: an MQTT string has a two-byte length prefix.
  if (name.size() > protocol::kMaxText) return "topic longer than 65535 bytes";
  if (name.find_first_of("+#") != std::string_view::npos) return "wildcard in topic";
  if (name.find('\0') != std::string_view::npos) return "NUL in topic";
  return {};
}

// Empty when no property outside a publisher's set is set.
std::string_view foreignProperty(const Properties& p) {
  // The order decides which name is reported when several are set. A new property that publishers
  // may not set needs its own line here, or validateMessage lets it through.
  if (!p.subscriptionIdentifiers.empty()) return "Subscription Identifier";
  if (p.sessionExpiryInterval) return "Session Expiry Interval";
  if (p.assignedClientIdentifier) return "Assigned Client Identifier";
  if (p.serverKeepAlive) return "Server Keep Alive";
  if (p.authenticationMethod) return "Authentication Method";
  if (p.authenticationData) return "Authentication Data";
  if (p.requestProblemInformation) return "Request Problem Information";
  if (p.willDelayInterval) return "Will Delay Interval";
  if (p.requestResponseInformation) return "Request Response Information";
  if (p.responseInformation) return "Response Information";
  if (p.serverReference) return "Server Reference";
  if (p.reasonString) return "Reason String";
  if (p.receiveMaximum) return "Receive Maximum";
  if (p.topicAliasMaximum) return "Topic Alias Maximum";
  if (p.topicAlias) return "Topic Alias";
  if (p.maximumQos) return "Maximum QoS";
  if (p.retainAvailable) return "Retain Available";
  if (p.maximumPacketSize) return "Maximum Packet Size";
  if (p.wildcardSubscriptionAvailable) return "Wildcard Subscription Available";
  if (p.subscriptionIdentifiersAvailable) return "Subscription Identifier Available";
  if (p.sharedSubscriptionAvailable) return "Shared Subscription Available";
  return {};
}

}  // namespace

base::Error validateMessage(const Message& m) {
  if (std::string_view why = topicNameProblem(m.topic); !why.empty()) return errors::invalidMessage(why);
  if (m.qos > 2) return errors::invalidMessage("QoS " + std::to_string(m.qos) + " (0, 1 or 2)");
  // The fixed header adds at most kMaxFixedHeader bytes to the largest Remaining Length.
  constexpr std::size_t kMaxBody = protocol::kMaxVarint;
  // The payload's own size is tested first, so encodedSize runs only for a payload that could fit.
  // It measures topic and properties too, so a payload just under the limit can still be refused.
  if (m.payload.size() > kMaxBody ||
      encodedSize(OutgoingPublish{
          .topic = m.topic, .qos = m.qos, .properties = &m.properties, .payload = m.payload}) >
          kMaxBody + protocol::kMaxFixedHeader) {
    return errors::invalidMessage("larger than a packet can be (268435455 bytes)");
  }
  const Properties& p = m.properties;
  if (std::string_view name = foreignProperty(p); !name.empty()) {
    return errors::invalidMessage(std::string(name) + " is not a publisher's property");
  }
  // Unset is fine; the value is read only once it is known to be present.
  if (p.payloadFormat && *p.payloadFormat > 1) return errors::invalidMessage("Payload Format above 1");
  if (p.responseTopic) {
    // A responder publishes to this topic, so it obeys the same rules as the message's own;
    // present but empty is refused.
    if (std::string_view why = topicNameProblem(*p.responseTopic); !why.empty()) {
      return errors::invalidMessage("Response Topic: " + std::string(why));
    }
  }
  return {};
}

base::Error validateFilter(std::string_view filter) {
  if (filter.empty()) return errors::invalidFilter("empty filter");
  if (filter.size() > protocol::kMaxText) return errors::invalidFilter("filter longer than 65535 bytes");
  if (filter.find('\0') != std::string_view::npos) return errors::invalidFilter("NUL in filter");
  // Walks the filter level by level. "a/+/b" yields "a", "+", "b" and passes; "a/b+" fails at
  // "b+", and "a/#/b" at "#" because a level follows. Empty levels are allowed, as in "a//b".
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = filter.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view level = filter.substr(start, last ? std::string_view::npos : slash - start);
    if (level.find_first_of("+#") != std::string_view::npos && level.size() != 1) {
      return errors::invalidFilter("'" + std::string(filter) + "': a wildcard must be a whole level");
    }
    if (level == "#" && !last) {
      return errors::invalidFilter("'" + std::string(filter) + "': '#' must be the last level");
    }
    if (last) return {};
    // After a trailing slash, start equals the filter's size; substr then gives an empty last
    // level and the loop ends.
    start = slash + 1;
  }
}

base::Error validateSubscriptions(const std::vector<TopicSubscription>& subscriptions) {
  if (subscriptions.empty()) return errors::invalidFilter("no filters");
  for (const TopicSubscription& s : subscriptions) {
    // One bad entry refuses the whole request, so the entries before it are not subscribed either.
    if (base::Error e = validateFilter(s.filter)) return e;
    if (s.qos > 2) return errors::invalidFilter("'" + s.filter + "': QoS " + std::to_string(s.qos));
    if (s.retainHandling > 2) {
      return errors::invalidFilter("'" + s.filter + "': Retain Handling " + std::to_string(s.retainHandling));
    }
  }
  return {};
}

base::Error validateFilters(const std::vector<std::string>& filters) {
  if (filters.empty()) return errors::invalidFilter("no filters");
  // Duplicates are not looked for: a list holding "a" twice passes.
  for (const std::string& f : filters) {
    if (base::Error e = validateFilter(f)) return e;
  }
  return {};
}

}  // namespace mqtt
