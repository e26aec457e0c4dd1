/*
 * Builds the text of one received message in a single string: topic, blank, payload and line feed,
 * then the property lines if asked for. Topic and payload share one path, where escaping is
 * optional, while property values take another that escapes them regardless of the option. No
 * state is kept between calls, and writing the result out is left to the caller.
 */
#include "output.hpp"

#include <string_view>

#include "base/log.hpp"

namespace cli {
namespace {

// The backslash is escaped as well, so a real line feed (\n) stays distinct from a backslash
// followed by the letter n (\\n). Other bytes pass unchanged.
void appendEscaped(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
}

void appendText(std::string& out, std::string_view bytes, bool escape) {
  if (escape) {
    appendEscaped(out, bytes);
  } else {
    out += bytes;
  }
}

void appendProperty(std::string& out, std::string_view name, std::string_view value) {
  out += "  ";
  out += name;
  out += ": ";
  // Without this, a line feed inside a value would look like the start of another output line.
  out += base::escapeLogText(value);
  out += '\n';
}

std::string hex(const mqtt::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // High nibble first, two digits a byte: 0xab gives "ab" and 0x00 gives "00".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

void appendProperties(std::string& out, const mqtt::Properties& p) {
  if (p.payloadFormat) appendProperty(out, "payload-format-indicator", std::to_string(*p.payloadFormat));
  if (p.messageExpiry) appendProperty(out, "message-expiry-interval", std::to_string(*p.messageExpiry));
  if (p.contentType) appendProperty(out, "content-type", *p.contentType);
  if (p.responseTopic) appendProperty(out, "response-topic", *p.responseTopic);
  if (p.correlationData) appendProperty(out, "correlation-data", hex(*p.correlationData));
  for (std::uint32_t id : p.subscriptionIdentifiers) {
    appendProperty(out, "subscription-identifier", std::to_string(id));
  }
  for (const mqtt::UserProperty& u : p.user) {
    appendProperty(out, "user-property", std::string(u.key) + "=" + std::string(u.value));
  }
}

}  // namespace

std::string formatMessage(const mqtt::Publish& publish, const OutputOptions& options) {
  std::string out;
  // The 2 covers the blank and the final line feed; escapes and properties may still make the
  // string grow.
  out.reserve(publish.topic.size() + publish.payload.size() + 2);
  appendText(out, publish.topic, options.escape);
  out += ' ';
  appendText(out,
             std::string_view(reinterpret_cast<const char*>(publish.payload.data()), publish.payload.size()),
             options.escape);
  out += '\n';
  if (options.properties) appendProperties(out, publish.properties);
  return out;
}

}  // namespace cli
