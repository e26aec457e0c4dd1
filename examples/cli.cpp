/*
 * Carries a command-line tool from its arguments to a broker connection and turns failures into
 * text. parseOptions matches the words against a table of OptionSpec, takeCommonOption stores the
 * shared ones in CommonOptions, and connectionSettings combines those with the environment's
 * credentials. The parsing steps report a usage error as a string whose emptiness means success,
 * and answerCommandLine prints it or answers help and version. ParsedOption points into the table,
 * so the table must outlive the parsed options and stay unmodified while they are in use.
 * FirstConnection shares its state with a callback in the settings, so it has to be built before a
 * manager takes those settings.
 */
#include "cli.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/log.hpp"

namespace cli {
namespace {

constexpr auto kDisconnectTimeout = std::chrono::seconds(5);

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Long-only entries all carry shortName 0, so 0 is excluded from matching. The first entry with
// the letter wins.
const OptionSpec* findShort(const std::vector<OptionSpec>& specs, char name) {
  for (const auto& s : specs)
    if (s.shortName != 0 && s.shortName == name) return &s;
  return nullptr;
}

const OptionSpec* findLong(const std::vector<OptionSpec>& specs, std::string_view name) {
  for (const auto& s : specs)
    if (name == s.longName) return &s;
  return nullptr;
}

std::string valueMissing(std::string_view written, const OptionSpec& spec) {
  return "option " + quoted(written) + " needs a value " + spec.valueName;
}

// The array size below must equal the number of rows: spare elements would be zero-filled, giving
// code 0 a null name that reasonName would then turn into a string_view.
struct Reason {
  std::uint8_t code;
  const char* name;
};
// The reason codes of 0x80 or more that MQTT 5 names; each means the same in every packet.
constexpr std::array<Reason, 35> kReasons{{
    {0x80, "unspecified error"},
    {0x81, "malformed packet"},
    {0x82, "protocol error"},
    {0x83, "implementation specific error"},
    {0x84, "unsupported protocol version"},
    {0x85, "client identifier not valid"},
    {0x86, "bad user name or password"},
    {0x87, "not authorized"},
    {0x88, "server unavailable"},
    {0x89, "server busy"},
    {0x8A, "banned"},
    {0x8B, "server shutting down"},
    {0x8C, "bad authentication method"},
    {0x8D, "keep alive timeout"},
    {0x8E, "session taken over"},
    {0x8F, "topic filter invalid"},
    {0x90, "topic name invalid"},
    {0x91, "packet identifier in use"},
    {0x92, "packet identifier not found"},
    {0x93, "receive maximum exceeded"},
    {0x94, "topic alias invalid"},
    {0x95, "packet too large"},
    {0x96, "message rate too high"},
    {0x97, "quota exceeded"},
    {0x98, "administrative action"},
    {0x99, "payload format invalid"},
    {0x9A, "retain not supported"},
    {0x9B, "QoS not supported"},
    {0x9C, "use another server"},
    {0x9D, "server moved"},
    {0x9E, "shared subscriptions not supported"},
    {0x9F, "connection rate exceeded"},
    {0xA0, "maximum connect time"},
    {0xA1, "subscription identifiers not supported"},
    {0xA2, "wildcard subscriptions not supported"},
}};

}  // namespace

// Walks the words once and stops at the first error, returning no options with it. Repeated
// options are all kept in order, so the caller decides which one counts.
std::pair<std::vector<ParsedOption>, std::string> parseOptions(const std::vector<OptionSpec>& specs, int argc,
                                                               const char* const* argv) {
  std::vector<ParsedOption> out;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Only reached where an option is expected: after an option that needs a value, "--" is taken
    // as that value.
    if (arg == "--") {
      if (i + 1 < argc) return {{}, "unexpected argument " + quoted(argv[i + 1])};
      break;
    }
    if (arg.starts_with("--")) {
      std::string_view name = arg.substr(2);
      // Kept apart from an empty string so that "--topic=" gives an empty value, while "--topic"
      // goes on to take the next word.
      std::optional<std::string_view> inlineValue;
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        inlineValue = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      const OptionSpec* spec = findLong(specs, name);
      std::string written = "--" + std::string(name);
      if (spec == nullptr) return {{}, "unknown option " + quoted(written)};
      // An "=" is refused for a flag even with nothing after it, since inlineValue is then set but
      // empty.
      if (spec->valueName == nullptr) {
        if (inlineValue) return {{}, "option " + quoted(written) + " takes no value"};
        out.push_back({spec, {}});
      } else if (inlineValue) {
        out.push_back({spec, std::string(*inlineValue)});
      } else if (i + 1 < argc) {
        // The next word is taken whatever it looks like, even with a leading dash; the increment
        // keeps the outer loop from reading it again as an option.
        out.push_back({spec, argv[++i]});
      } else {
        return {{}, valueMissing(written, *spec)};
      }
      continue;
    }
    // An empty word and a lone "-" both end here, so the loop below has at least one letter to
    // read.
    if (arg.size() < 2 || arg[0] != '-') return {{}, "unexpected argument " + quoted(arg)};
    // A group of short options; the first that takes a value takes the rest of the word, or the next word.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const OptionSpec* spec = findShort(specs, arg[k]);
      std::string written = std::string("-") + arg[k];
      if (spec == nullptr) return {{}, "unknown option " + quoted(written)};
      if (spec->valueName == nullptr) {
        out.push_back({spec, {}});
        continue;
      }
      // With flags r and n and an option t that takes a value, "-rnt5" yields r, n and t with "5",
      // while "-rnt" takes the following word. An "=" is not special here: "-t=5" gives "=5".
      if (k + 1 < arg.size()) {
        out.push_back({spec, std::string(arg.substr(k + 1))});
      } else if (i + 1 < argc) {
        out.push_back({spec, argv[++i]});
      } else {
        return {{}, valueMissing(written, *spec)};
      }
      // The rest of the word has been consumed as a value, so its characters must not be read as
      // further letters.
      break;
    }
  }
  return {std::move(out), std::string()};
}

// Works in two passes, because the padding depends on the widest option. With the common options
// alone that is "-x, --session-expiry SECONDS" at 28 characters, so "-c, --resume" at 12 gets 18
// spaces before its help.
std::string optionHelp(const std::vector<OptionSpec>& specs) {
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const auto& s : specs) {
    // Four blanks stand in for "-x, ", which keeps the long names in one column.
    std::string head = s.shortName != 0 ? std::string("-") + s.shortName + ", " : "    ";
    head += std::string("--") + s.longName;
    if (s.valueName != nullptr) head += std::string(" ") + s.valueName;
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    out += "  " + heads[i] + std::string(width - heads[i].size() + 2, ' ') + specs[i].help + "\n";
  }
  return out;
}

std::optional<std::uint32_t> parseNumber(std::string_view text, std::uint32_t max) {
  std::uint32_t value = 0;
  // all_of holds for an empty range, so empty text needs its own test. Leading zeros pass: "007"
  // is 7.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Text beyond 32 bits, such as "4294967296", comes back as an error in ec rather than a wrapped
  // value, so it is refused even when max is the largest value.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// A caller must look at the string first: on an error the URL returned beside it is only a
// default-constructed one.
std::pair<base::Url, std::string> parseBrokerUrl(std::string_view text) {
  // This comes before anything else because the later messages quote the text. An '@' anywhere
  // counts, even in a path.
  if (text.find('@') != std::string_view::npos) {
    return {{},
            "invalid broker URL: credentials are not taken from the URL (set TEST_MQTT5_MQTT_USERNAME and "
            "TEST_MQTT5_MQTT_PASSWORD)"};
  }
  std::string head = "invalid broker URL \"" + std::string(text) + "\": ";
  auto [url, err] = base::Url::parse(text);
  if (err) {
    // The parser's own text may open by quoting the URL; that part is cut because head already
    // quotes it.
    std::string prefix = "parse \"" + std::string(text) + "\": ";
    std::string reason = err.text().starts_with(prefix) ? err.text().substr(prefix.size()) : err.text();
    return {{}, head + reason};
  }
  if (url.scheme != "mqtt") return {{}, head + "the scheme must be mqtt"};
  if (!url.opaque.empty() || url.host.empty()) return {{}, head + "no host"};
  // value_or(0) folds both bad cases into one: "0" parses to 0, and "65536" or "abc" give no
  // number and become 0. A URL without a port skips the test.
  if (!url.port.empty() && !parseNumber(url.port, 65535).value_or(0)) {
    return {{}, head + "the port must be from 1 to 65535"};
  }
  if ((!url.path.empty() && url.path != "/") || !url.query.empty() || !url.fragment.empty()) {
    return {{}, head + "nothing may follow the port"};
  }
  url.path.clear();
  return {std::move(url), std::string()};
}

EnvLookup processEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing sets the environment
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// The error string is dropped, so kDefaultUrl must stay a URL that parseBrokerUrl accepts.
CommonOptions::CommonOptions() : url(parseBrokerUrl(kDefaultUrl).first) {}

// A tool's own options must not reuse these letters or the name "version", because
// takeCommonOption goes by them and would claim the option. The defaults in the help texts are
// written by hand and have to follow kDefaultUrl, kDefaultKeepAlive and CommonOptions.
std::vector<OptionSpec> withCommonOptions(std::vector<OptionSpec> own) {
  own.insert(
      own.end(),
      {
          {'L', "url", "URL", "broker URL mqtt://HOST[:PORT] (default mqtt://127.0.0.1:18883)"},
          {'i', "id", "CLIENTID", "client identifier (default PROGRAM-PID)"},
          {'k', "keepalive", "SECONDS", "keep-alive interval, 0 to 65535 (default 60)"},
          {'x', "session-expiry", "SECONDS", "session expiry interval (default 0: ends with the connection)"},
          {'c', "resume", nullptr, "resume the session of CLIENTID: no clean start (needs -i)"},
          {'h', "help", nullptr, "print this help and exit"},
          {0, "version", nullptr, "print the version and exit"},
      });
  return own;
}

// A repeated option overwrites the earlier value, and a refused value leaves its field as it was.
std::optional<std::string> takeCommonOption(const ParsedOption& option, CommonOptions& out) {
  // Matched by name because it has no letter; in the switch its 0 would fall to the default and
  // count as not common.
  if (option.spec->longName == std::string_view("version")) {
    out.version = true;
    return std::string();
  }
  switch (option.spec->shortName) {
    case 'L': {
      auto [url, err] = parseBrokerUrl(option.value);
      if (!err.empty()) return err;
      out.url = std::move(url);
      return std::string();
    }
    case 'i':
      if (option.value.empty()) return std::string("the client identifier must not be empty");
      out.clientId = option.value;
      return std::string();
    case 'k':
      if (auto v = parseNumber(option.value, 65535)) {
        // The limit of 65535 above is what makes this narrowing lossless.
        out.keepAlive = static_cast<std::uint16_t>(*v);
        return std::string();
      }
      return "invalid keep-alive " + quoted(option.value) + ": a number of seconds from 0 to 65535";
    case 'x':
      if (auto v = parseNumber(option.value, 4294967295u)) {
        out.sessionExpiry = *v;
        return std::string();
      }
      return "invalid session expiry " + quoted(option.value) + ": a number of seconds from 0 to 4294967295";
    case 'c':
      out.resumeSession = true;
      return std::string();
    case 'h':
      out.help = true;
      return std::string();
    default:
      return std::nullopt;
  }
}

// Runs after the last option because -c may come before -i. The default identifier contains the
// process id, so it changes from run to run and could not name an earlier session.
std::string checkCommonOptions(const CommonOptions& options) {
  if (options.resumeSession && options.clientId.empty()) return "-c needs a client identifier (-i)";
  return {};
}

// A usage error wins over help, and help over version, when several apply.
std::optional<int> answerCommandLine(const Tool& tool, const std::vector<OptionSpec>& specs,
                                     const std::string& usageError, const CommonOptions& options) {
  if (!usageError.empty()) {
    printError(tool.name, usageError + " (see --help)");
    return kExitUsage;
  }
  std::string text;
  if (options.help) {
    text = std::string("Usage: ") + tool.name + " " + tool.synopsis + "\n" + tool.summary +
           "\n"
           "The broker's user name and password come from TEST_MQTT5_MQTT_USERNAME and\n"
           "TEST_MQTT5_MQTT_PASSWORD, a SOCKS5 proxy from all_proxy (see the manual page).\n\n"
           "Options:\n" +
           optionHelp(specs);
  } else if (options.version) {
    text = std::string(tool.name) + " " + BACKEND_VERSION + "\n";
  } else {
    return std::nullopt;
  }
  std::fputs(text.c_str(), stdout);
  return kExitOk;
}

mqtt::ConnectionSettings connectionSettings(const CommonOptions& options, std::string_view program,
                                            const EnvLookup& env) {
  mqtt::ConnectionSettings s;
  s.serverUrls = {options.url};
  // The process id keeps two simultaneous runs of a tool on one machine from sharing an
  // identifier, which a broker answers by closing the older connection.
  s.clientId =
      options.clientId.empty() ? std::string(program) + "-" + std::to_string(::getpid()) : options.clientId;
  s.keepAlive = options.keepAlive;
  s.sessionExpiryInterval = options.sessionExpiry;
  // Resuming means asking the broker not to discard the stored session, hence the negation.
  s.cleanStartOnInitialConnection = !options.resumeSession;
  s.username = env("TEST_MQTT5_MQTT_USERNAME").value_or("");
  std::string password = env("TEST_MQTT5_MQTT_PASSWORD").value_or("");
  s.password.assign(password.begin(), password.end());
  return s;
}

std::string_view reasonName(std::uint8_t code) {
  for (const auto& r : kReasons)
    if (r.code == code) return r.name;
  return {};
}

// For code 135 (0x87) and no reason string, "the broker refused the connection" becomes "the
// broker refused the connection: not authorized (reason: 135)".
std::string refusalText(std::string_view what, std::uint8_t code, std::string_view reasonString) {
  std::string out(what);
  if (std::string_view name = reasonName(code); !name.empty()) out += ": " + std::string(name);
  out += " (reason: " + std::to_string(code) + ")";
  if (!reasonString.empty()) out += ": " + std::string(reasonString);
  return out;
}

std::string describeError(const base::Error& err) {
  if (const auto* refusal = err.as<mqtt::ConnectRefusal>()) {
    return refusalText("the broker refused the connection", refusal->reasonCode, refusal->reasonString);
  }
  if (const auto* reason = err.as<mqtt::ReasonError>()) {
    return refusalText("the broker refused the message", reason->reasonCode, reason->reasonString);
  }
  return err.text();
}

void printError(std::string_view program, std::string_view text) {
  // The newline is added after escaping; otherwise it would be escaped along with the text.
  std::string line = std::string(program) + ": " + base::escapeLogText(text) + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // write may take only part of the line, so the loop advances by what was taken. An interrupted
    // call is repeated; any other failure drops the rest, as there is nowhere left to report it.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

Interrupts::Interrupts() {
  auto [notifier, err] = base::notifyContext(base::Context::background(), {SIGINT, SIGTERM});
  notifier_ = std::move(notifier);
  error_ = err;
}

Interrupts::~Interrupts() {
  if (notifier_.stop) notifier_.stop();
}

// The time limit hangs on the background context and not on one that a signal ends, so a
// disconnect prompted by SIGINT still has its full 5 seconds.
base::Error disconnect(mqtt::Manager& manager) {
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), kDisconnectTimeout);
  base::Error err = manager.disconnect(ctx);
  cancel();
  return err;
}

// Held jointly by FirstConnection and the callback, so a callback that runs after FirstConnection
// is gone still finds it. mu guards waiting and firstFailure; ctx and cancel are set before the
// callback is installed and not reassigned.
struct FirstConnection::State {
  std::mutex mu;
  bool waiting = true;
  base::Error firstFailure;
  base::Context ctx;
  base::CancelFn cancel;
};

// Replaces any onConnectError already in the settings. The callback records one failure and
// cancels the derived context, which ends the wait in await; the caller's ctx is not cancelled by
// this.
FirstConnection::FirstConnection(mqtt::ConnectionSettings& settings, const base::Context& ctx)
    : state_(std::make_shared<State>()) {
  std::tie(state_->ctx, state_->cancel) = base::Context::withCancel(ctx);
  settings.onConnectError = [state = state_](const base::Error& err) {
    {
      std::lock_guard lock(state->mu);
      // Later failures must not replace the first, and once await has returned, failed
      // reconnections are no longer its concern.
      if (!state->waiting || state->firstFailure) return;
      state->firstFailure = err;
    }
    state->cancel();
  };
}

// Meant for one call per object, since it leaves the context cancelled.
base::Error FirstConnection::await(mqtt::Manager& manager) {
  base::Error err = manager.awaitConnection(state_->ctx);
  std::lock_guard lock(state_->mu);
  state_->waiting = false;
  state_->cancel();
  // After a failed attempt err only tells that the wait was cancelled, so the recorded failure is
  // returned in its place. If the connection did come up, err is empty and a recorded failure is
  // ignored; if the caller's ctx ended first, err stands.
  if (err && state_->firstFailure) return state_->firstFailure;
  return err;
}

}  // namespace cli
