// What mqtt-publish and mqtt-subscribe share: their command line, the broker URL, the
// credentials from the environment, the connection settings, the texts of reason codes and the
// one line on standard error that ends a run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/signals.hpp"
#include "base/url.hpp"
#include "mqtt/manager.hpp"
#include "mqtt/packet.hpp"

namespace cli {

// Exit statuses of both tools.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the connection, the broker or standard input/output failed
constexpr int kExitUsage = 2;    // a bad option, value or URL; nothing was sent

constexpr const char* kDefaultUrl = "mqtt://127.0.0.1:18883";
constexpr std::uint16_t kDefaultKeepAlive = 60;  // seconds

// One option of a tool: "-t TOPIC" and "--topic TOPIC" (also "-tTOPIC", "--topic=TOPIC").
// Options without a value may be grouped ("-rn").
struct OptionSpec {
  char shortName = 0;  // 0: long form only
  const char* longName = "";
  const char* valueName = nullptr;  // nullptr: takes no value
  const char* help = "";
};

struct ParsedOption {
  const OptionSpec* spec = nullptr;
  std::string value;
};

// The options of argv[1..] in command-line order, or a usage error ("unknown option '-z'",
// "option '--topic' needs a value TOPIC", "unexpected argument 'x'"). "--" ends the options;
// the tools take no other arguments.
[[nodiscard]] std::pair<std::vector<ParsedOption>, std::string> parseOptions(
    const std::vector<OptionSpec>& specs, int argc, const char* const* argv);

// The option lines of --help, one per option, aligned.
[[nodiscard]] std::string optionHelp(const std::vector<OptionSpec>& specs);

// A decimal number from 0 to `max`, nothing else (no sign, no blank, no base prefix).
[[nodiscard]] std::optional<std::uint32_t> parseNumber(std::string_view text, std::uint32_t max);

// The broker URL: mqtt://host[:port] with an optional "/" (port 1883 when none). Errors never
// repeat the text when it holds an '@', so a password written into it is not shown.
[[nodiscard]] std::pair<base::Url, std::string> parseBrokerUrl(std::string_view text);

// Looks up one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup processEnvironment();

// The options both tools take, with their values once parsed.
struct CommonOptions {
  base::Url url;
  std::string clientId;  // empty: PROGRAM-PID
  std::uint16_t keepAlive = kDefaultKeepAlive;
  std::uint32_t sessionExpiry = 0;
  bool resumeSession = false;  // Clean Start 0 on the first connection too
  bool help = false;
  bool version = false;
  CommonOptions();  // url: kDefaultUrl
};
// A tool's option table: its own options, then the common ones.
[[nodiscard]] std::vector<OptionSpec> withCommonOptions(std::vector<OptionSpec> own);
// Takes `option` into `out` when it is a common one: nullopt when it is not, else the usage
// error (empty when it was taken).
[[nodiscard]] std::optional<std::string> takeCommonOption(const ParsedOption& option, CommonOptions& out);
// The check after all options: "-c needs a client identifier (-i)".
[[nodiscard]] std::string checkCommonOptions(const CommonOptions& options);

// What a tool says about itself in --help and --version.
struct Tool {
  const char* name;
  const char* synopsis;  // after the name
  const char* summary;   // one line
};
// The answer to a command line that does not run the tool: the usage error (one line on standard
// error, kExitUsage), the help or the version (standard output, kExitOk); nullopt to run it.
[[nodiscard]] std::optional<int> answerCommandLine(const Tool& tool, const std::vector<OptionSpec>& specs,
                                                   const std::string& usageError,
                                                   const CommonOptions& options);

// The connection settings of a tool: the URL, the client identifier (PROGRAM-PID by default),
// the keep-alive and session expiry, and the credentials from TEST_MQTT5_MQTT_USERNAME and
// TEST_MQTT5_MQTT_PASSWORD (each sent only when set and non-empty). No callbacks are set.
[[nodiscard]] mqtt::ConnectionSettings connectionSettings(const CommonOptions& options,
                                                          std::string_view program, const EnvLookup& env);

// The MQTT 5 name of a reason code of 0x80 or more ("not authorized"); empty for other codes.
[[nodiscard]] std::string_view reasonName(std::uint8_t code);
// "WHAT: NAME (reason: N)" or "WHAT (reason: N)" for a code without a name, then ": REASON
// STRING" when there is one.
[[nodiscard]] std::string refusalText(std::string_view what, std::uint8_t code,
                                      std::string_view reasonString);

// The text of an error ending a connection attempt or a request: a refusal by the broker as
// refusalText, anything else as its own text.
[[nodiscard]] std::string describeError(const base::Error& err);

// Writes "PROGRAM: TEXT" on standard error as one line: every control character of TEXT (which
// may quote the broker) is escaped.
void printError(std::string_view program, std::string_view text);

// SIGINT and SIGTERM as the end of a context, from construction (before any other thread
// exists) to destruction.
class Interrupts {
 public:
  Interrupts();
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;
  // Why the signals cannot be received ("signalfd: ..."); empty when they can.
  const base::Error& error() const { return error_; }
  // Ends at the first signal.
  const base::Context& ctx() const { return notifier_.ctx; }

 private:
  base::SignalNotifier notifier_;
  base::Error error_;
};

// Ends the manager, sending DISCONNECT when connected, within the tools' bound of 5 s; the reason
// when it did not finish in time.
[[nodiscard]] base::Error disconnect(mqtt::Manager& manager);

// Waits for the first connection: no error once it is up, else the reason it could not come up
// (the first failed attempt; the manager would retry, the tools do not) or ctx's error.
class FirstConnection {
 public:
  // Installs the connect-error callback into `settings`; `ctx` is what else may end the wait.
  FirstConnection(mqtt::ConnectionSettings& settings, const base::Context& ctx);
  [[nodiscard]] base::Error await(mqtt::Manager& manager);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cli
