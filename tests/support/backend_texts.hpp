// The texts `backend` logs, as its reference (README's log tables and manual page) gives them:
// messages without the 20-character time stamp. They are written out here, never taken from the
// program's code, so that a changed text in the program fails the tests that read its log.
#pragma once

#include <cstdint>
#include <string>

namespace fixture {

inline const std::string kBrokerUrl = "mqtt://127.0.0.1:18883";

// The ready line: the first connection is up (once per run).
inline const std::string kReady = "connected to broker; pres Ctrl+C to stop";

// A reason code as the log writes it: "0x" and two lower-case hex digits, 139 -> "0x8b".
inline std::string reasonCode(std::uint8_t reason) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string("0x") + kDigits[reason >> 4] + kDigits[reason & 0x0F];
}

// The connection-up line of each connection: "connected: session_present=false reason=0x00".
inline std::string upLine(bool sessionPresent, std::uint8_t reason = 0x00) {
  return std::string("connected: session_present=") + (sessionPresent ? "true" : "false") +
         " reason=" + reasonCode(reason);
}
inline const std::string kUpFresh = upLine(false);
inline const std::string kUpResumed = upLine(true);

// The connection-down line of every lost connection; the reconnection follows at once.
inline const std::string kDownPrefix = "connection down; ";
inline const std::string kDown = kDownPrefix + "connection manager will retry";

// The connect-failure line of a failed attempt; the next cycle follows 10 s later.
inline const std::string kAttemptFailedPrefix = "connect attempt failed: ";
// ... for an attempt that did not reach the broker: the dial error or the proxy's follows.
inline const std::string kAttemptFailedToConnect =
    kAttemptFailedPrefix + "failed to connect to " + kBrokerUrl + ": ";
inline const std::string kRefused =
    kAttemptFailedToConnect + "dial tcp 127.0.0.1:18883: connect: connection refused";
// ... for a CONNACK with a refusal (reason code in decimal) and no Reason String.
inline std::string deniedLine(int reason) {
  return kAttemptFailedPrefix + "server denied connect (reason: " + std::to_string(reason) +
         "): failed to connect to server: ";
}

// The client-error line: the first error of an established connection.
inline const std::string kClientErrorPrefix = "client error: ";
inline const std::string kClientEof = kClientErrorPrefix + "EOF";
inline const std::string kPingTimedOut = kClientErrorPrefix + "ping handler error: PINGRESP timed out";

// The server-disconnect line: the broker sent DISCONNECT, "server disconnected: reason=0x8b".
inline const std::string kServerDisconnectPrefix = "server disconnected: ";
inline std::string serverDisconnectLine(std::uint8_t reason) {
  return kServerDisconnectPrefix + "reason=" + reasonCode(reason);
}

// The final disconnect took longer than its 5 s.
inline const std::string kShutdownDeadline =
    "shutdown did not finish within deadline: context deadline exceeded";

// The fatal lines: the last line of a run that exits 1.
inline const std::string kNotSet =
    "TEST_MQTT5_MQTT_USERNAME and TEST_MQTT5_MQTT_PASSWORD environment variables not set";
inline const std::string kDeadline = "failed to connect to broker: context deadline exceeded";
inline const std::string kCanceled = "failed to connect to broker: context canceled";

// A proxy URL that names a proxy that cannot be used: every attempt fails with it.
inline const std::string kInvalidProxyUrlPrefix = "invalid proxy url: ";

}  // namespace fixture
