// What mqtt-subscribe writes on standard output for one received message.
#pragma once

#include <string>

#include "mqtt/packet.hpp"

namespace cli {

struct OutputOptions {
  // Write the topic's and the payload's line feeds, carriage returns and backslashes as \n, \r
  // and \\, so that every message is exactly one line; otherwise their bytes go out as they are.
  bool escape = false;
  // Follow the message's line with one line per property it carries.
  bool properties = false;
};

// "TOPIC PAYLOAD\n", then with `properties` a line "  NAME: VALUE" for each property in the order
// of their identifiers (a User Property as "  user-property: KEY=VALUE", one line each; Correlation
// Data in hexadecimal; texts with their control characters escaped).
[[nodiscard]] std::string formatMessage(const mqtt::Publish& publish, const OutputOptions& options);

}  // namespace cli
