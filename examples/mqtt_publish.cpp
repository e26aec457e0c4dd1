// mqtt-publish: publishes one message from its command line or standard input, or one message
// per line of standard input, and exits once the broker has taken every one of them.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/net.hpp"
#include "cli.hpp"
#include "mqtt/manager.hpp"

namespace {

constexpr const char* kProgram = "mqtt-publish";
// Messages handed to the manager and not yet completed, at most: memory stays bounded however
// fast standard input comes, and the window is wide enough to keep the broker's quota full.
constexpr std::size_t kWindow = 1024;
// The largest payload a PUBLISH can carry is below the largest Remaining Length.
constexpr std::size_t kMaxPayload = 268435455;

enum class Source { none, argument, empty, lines, whole };

const cli::Tool kTool = {kProgram, "-t TOPIC (-m MESSAGE | -n | -l | -s) [options]",
                         "Publishes a message and exits once the broker has taken it."};

const std::vector<cli::OptionSpec>& optionSpecs() {
  static const std::vector<cli::OptionSpec> specs = cli::withCommonOptions({
      {'t', "topic", "TOPIC", "topic to publish to (required)"},
      {'m', "message", "MESSAGE", "publish MESSAGE"},
      {'n', "null-message", nullptr, "publish an empty message"},
      {'l', "stdin-line", nullptr, "publish each line of standard input as a message of its own"},
      {'s', "stdin-file", nullptr, "publish all of standard input as one message"},
      {'q', "qos", "QOS", "QoS of the messages: 0, 1 or 2 (default 0)"},
      {'r', "retain", nullptr, "have the broker retain the message"},
  });
  return specs;
}

struct Options {
  cli::CommonOptions common;
  std::string topic;
  bool topicGiven = false;
  Source source = Source::none;
  std::string message;
  std::uint8_t qos = 0;
  bool retain = false;
};

std::pair<Options, std::string> parseCommandLine(int argc, const char* const* argv) {
  Options o;
  auto [parsed, err] = cli::parseOptions(optionSpecs(), argc, argv);
  if (!err.empty()) return {o, err};
  auto setSource = [&o](Source s) {
    bool first = o.source == Source::none;
    o.source = s;
    return first;
  };
  for (const auto& option : parsed) {
    if (auto taken = cli::takeCommonOption(option, o.common)) {
      if (!taken->empty()) return {o, *taken};
      continue;
    }
    std::string_view name = option.spec->longName;
    bool sourceOk = true;
    if (name == "topic") {
      o.topic = option.value;
      o.topicGiven = true;
    } else if (name == "message") {
      sourceOk = setSource(Source::argument);
      o.message = option.value;
    } else if (name == "null-message") {
      sourceOk = setSource(Source::empty);
    } else if (name == "stdin-line") {
      sourceOk = setSource(Source::lines);
    } else if (name == "stdin-file") {
      sourceOk = setSource(Source::whole);
    } else if (name == "qos") {
      auto qos = cli::parseNumber(option.value, 2);
      if (!qos) return {o, "invalid QoS '" + option.value + "': 0, 1 or 2"};
      o.qos = static_cast<std::uint8_t>(*qos);
    } else if (name == "retain") {
      o.retain = true;
    }
    if (!sourceOk) return {o, "give only one of -m, -n, -l and -s"};
  }
  if (o.common.help || o.common.version) return {o, {}};
  if (!o.topicGiven) return {o, "no topic: give one with -t TOPIC"};
  if (o.source == Source::none) return {o, "no message: give one with -m MESSAGE, -n, -l or -s"};
  return {o, cli::checkCommonOptions(o.common)};
}

// Standard input, read while watching for the end of the run. Lines are cut out of one buffer
// that is read into directly and compacted once per read, so a line costs one copy, into the
// payload that is published.
class Input {
 public:
  explicit Input(const base::Context& ctx) : ctx_(ctx) {}

  // The next line without its line feed (a last line without one counts), or nullopt at the end
  // of the input, on an interruption or on an error (error() says which).
  std::optional<mqtt::Bytes> nextLine() {
    for (;;) {
      if (auto lf = buffer_.find('\n', scanned_); lf != std::string::npos) return take(lf, lf + 1);
      scanned_ = buffer_.size();
      if (ended_ || !fill()) {
        if (!ended_ || start_ == buffer_.size() || !error_.empty()) return std::nullopt;
        return take(buffer_.size(), buffer_.size());
      }
    }
  }

  // Everything up to the end of the input, or nullopt as for nextLine().
  std::optional<mqtt::Bytes> all() {
    while (!ended_) {
      if (!fill()) break;
    }
    if (!ended_ || !error_.empty()) return std::nullopt;
    return take(buffer_.size(), buffer_.size());
  }

  // Why the input stopped early: empty at its end or on an interruption.
  const std::string& error() const { return error_; }

 private:
  // Bytes read at most at once: few reads for short lines, and a 64 KiB line in one or two.
  static constexpr std::size_t kChunk = std::size_t{256} * 1024;

  // The bytes from start_ to `end`, after which the next line starts at `next`.
  mqtt::Bytes take(std::size_t end, std::size_t next) {
    mqtt::Bytes line(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                     buffer_.begin() + static_cast<std::ptrdiff_t>(end));
    start_ = next;
    scanned_ = next;
    return line;
  }

  // Reads once more; false once the input ended (ended_), failed or the run was interrupted.
  bool fill() {
    if (buffer_.size() - start_ > kMaxPayload) {
      error_ = "standard input: a message longer than " + std::to_string(kMaxPayload) + " bytes";
      return false;
    }
    auto [cancelFd, fdErr] = ctx_.cancelFd();
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    for (;;) {
      if (ctx_.done()) return false;
      int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = "standard input: poll: " + base::errnoText(errno);
        return false;
      }
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) break;
    }
    // What was taken goes, and the unfinished line moves to the front.
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    std::size_t kept = buffer_.size();
    buffer_.resize(kept + kChunk);
    ssize_t got = ::read(STDIN_FILENO, buffer_.data() + kept, kChunk);
    int readErr = errno;
    buffer_.resize(kept + static_cast<std::size_t>(got > 0 ? got : 0));
    if (got < 0 && (readErr == EINTR || readErr == EAGAIN)) return true;
    if (got < 0) {
      error_ = "standard input: " + base::errnoText(readErr);
      return false;
    }
    if (got == 0) {
      ended_ = true;
      return false;
    }
    return true;
  }

  base::Context ctx_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line starts in buffer_
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed from start_ on
  bool ended_ = false;
  std::string error_;
};

// The messages handed to the manager and not yet completed, and the first failure among them.
// A message that fails once the run was interrupted is not a failure but one left unconfirmed.
class Outstanding {
 public:
  explicit Outstanding(const base::Context& ctx) : ctx_(ctx) {
    wake_ = ctx_.onCancel([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
  }

  // Publishes `message` once fewer than kWindow are outstanding (after a full window, once half
  // of it has completed); false when a message failed or the run was interrupted first.
  bool publish(mqtt::Manager& manager, mqtt::Message message) {
    {
      std::unique_lock lock(mu_);
      if (count_ == kWindow) {
        changed_.wait(lock, [&] { return count_ <= kWindow / 2 || failure_ || ctx_.done(); });
      }
      if (failure_ || ctx_.done()) return false;
      ++count_;
    }
    manager.publish(std::move(message), [this](const mqtt::PublishResult&, const base::Error& err) {
      std::lock_guard lock(mu_);
      --count_;
      bool failed = false;
      if (err && ctx_.done()) {
        ++abandoned_;
      } else if (err && !failure_) {
        failure_ = err;
        failed = true;
      }
      // The publisher waits for a full window to drain to half, drain() for the last message:
      // one wake-up per half window, not one per message.
      if (failed || count_ == kWindow / 2 || count_ == 0) changed_.notify_all();
    });
    return true;
  }

  // Waits until every message has completed, one failed, or the run was interrupted.
  void drain() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return count_ == 0 || failure_ || ctx_.done(); });
  }

  // Messages not completed, or failed once the run was interrupted.
  std::size_t unconfirmed() {
    std::lock_guard lock(mu_);
    return count_ + abandoned_;
  }
  base::Error failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  base::Context ctx_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
  std::size_t abandoned_ = 0;
  base::Error failure_;
  base::Context::Registration wake_;
};

mqtt::Message makeMessage(const Options& options, mqtt::Bytes payload) {
  mqtt::Message m;
  m.topic = options.topic;
  m.payload = std::move(payload);
  m.qos = options.qos;
  m.retain = options.retain;
  return m;
}

// Hands every message of the source to `outstanding`; the error text when the input failed.
std::string publishAll(const Options& options, mqtt::Manager& manager, Outstanding& outstanding,
                       const base::Context& ctx) {
  Input input(ctx);
  switch (options.source) {
    case Source::argument:
      outstanding.publish(manager,
                          makeMessage(options, mqtt::Bytes(options.message.begin(), options.message.end())));
      return {};
    case Source::empty:
      outstanding.publish(manager, makeMessage(options, {}));
      return {};
    case Source::whole:
      if (auto all = input.all()) outstanding.publish(manager, makeMessage(options, std::move(*all)));
      return input.error();
    case Source::lines:
      while (auto line = input.nextLine()) {
        if (!outstanding.publish(manager, makeMessage(options, std::move(*line)))) break;
      }
      return input.error();
    case Source::none:
      break;
  }
  return {};
}

int run(const Options& options) {
  cli::Interrupts interrupts;
  if (interrupts.error()) {
    cli::printError(kProgram, interrupts.error().text());
    return cli::kExitFailure;
  }
  const base::Context& interrupted = interrupts.ctx();

  mqtt::ConnectionSettings settings =
      cli::connectionSettings(options.common, kProgram, cli::processEnvironment());
  cli::FirstConnection first(settings, interrupted);
  auto [manager, createErr] = mqtt::Manager::create(base::Context::background(), std::move(settings));
  if (createErr) {
    cli::printError(kProgram, createErr.text());
    return cli::kExitFailure;
  }

  std::string failure;
  std::size_t unconfirmed = 0;
  {
    Outstanding outstanding(interrupted);
    if (base::Error connectErr = first.await(*manager)) {
      failure =
          interrupted.done() ? "interrupted before the connection was up" : cli::describeError(connectErr);
    } else {
      failure = publishAll(options, *manager, outstanding, interrupted);
      outstanding.drain();
      if (base::Error completionErr = outstanding.failure()) failure = cli::describeError(completionErr);
    }
    // The manager ends before `outstanding`: every completion has come once it has, so a message
    // written just before an interruption counts as complete.
    base::Error disconnectErr = cli::disconnect(*manager);
    manager.reset();
    unconfirmed = outstanding.unconfirmed();
    if (failure.empty() && disconnectErr) failure = "disconnect did not finish: " + disconnectErr.text();
  }
  if (!failure.empty()) {
    cli::printError(kProgram, failure);
    return cli::kExitFailure;
  }
  if (interrupted.done() && unconfirmed > 0) {
    cli::printError(kProgram, "interrupted: " + std::to_string(unconfirmed) +
                                  (unconfirmed == 1 ? " message" : " messages") +
                                  " not confirmed by the broker");
    return cli::kExitFailure;
  }
  return cli::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  auto [options, usageErr] = parseCommandLine(argc, argv);
  if (auto status = cli::answerCommandLine(kTool, optionSpecs(), usageErr, options.common)) return *status;
  return run(options);
}
