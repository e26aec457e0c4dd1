// mqtt-subscribe: subscribes to topic filters and prints every message it receives, one line
// each (topic, a blank, the payload), until SIGINT or SIGTERM, or until -C COUNT messages.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/net.hpp"
#include "cli.hpp"
#include "mqtt/manager.hpp"
#include "mqtt/router.hpp"
#include "output.hpp"

namespace {

constexpr const char* kProgram = "mqtt-subscribe";

const cli::Tool kTool = {
    kProgram, "-t FILTER [-t FILTER...] [options]",
    "Prints every message received on the filters as one line: topic, a blank, payload."};

const std::vector<cli::OptionSpec>& optionSpecs() {
  static const std::vector<cli::OptionSpec> specs = cli::withCommonOptions({
      {'t', "topic", "FILTER", "topic filter to subscribe to (required; may be given more than once)"},
      {'q', "qos", "QOS", "maximum QoS of the subscriptions: 0, 1 or 2 (default 0)"},
      {'C', "count", "COUNT", "exit after printing COUNT messages"},
      {'v', "properties", nullptr, "print each message's properties, one a line, after it"},
      {'e', "escape", nullptr, "write line feeds, carriage returns and backslashes as \\n, \\r and \\\\"},
  });
  return specs;
}

struct Options {
  cli::CommonOptions common;
  std::vector<std::string> filters;
  std::uint8_t qos = 0;
  std::uint64_t count = 0;  // 0: no limit
  cli::OutputOptions output;
};

// The options, or the usage error.
std::pair<Options, std::string> parseCommandLine(int argc, const char* const* argv) {
  Options o;
  auto [parsed, err] = cli::parseOptions(optionSpecs(), argc, argv);
  if (!err.empty()) return {o, err};
  for (const auto& option : parsed) {
    if (auto taken = cli::takeCommonOption(option, o.common)) {
      if (!taken->empty()) return {o, *taken};
      continue;
    }
    std::string_view name = option.spec->longName;
    if (name == "topic") {
      o.filters.push_back(option.value);
    } else if (name == "qos") {
      auto qos = cli::parseNumber(option.value, 2);
      if (!qos) return {o, "invalid QoS '" + option.value + "': 0, 1 or 2"};
      o.qos = static_cast<std::uint8_t>(*qos);
    } else if (name == "count") {
      auto count = cli::parseNumber(option.value, 4294967295u);
      if (!count || *count == 0) return {o, "invalid count '" + option.value + "': a number from 1"};
      o.count = *count;
    } else if (name == "properties") {
      o.output.properties = true;
    } else if (name == "escape") {
      o.output.escape = true;
    }
  }
  if (o.common.help || o.common.version) return {o, {}};
  if (o.filters.empty()) return {o, "no topic filter: give one with -t FILTER"};
  return {o, cli::checkCommonOptions(o.common)};
}

// The filter a handler matches topics with: a shared subscription ("$share/GROUP/FILTER")
// delivers topics that match FILTER.
std::string handlerFilter(const std::string& filter) {
  constexpr std::string_view kShare = "$share/";
  if (!filter.starts_with(kShare)) return filter;
  auto slash = filter.find('/', kShare.size());
  return slash == std::string::npos ? filter : filter.substr(slash + 1);
}

// Writes all of `text` on standard output; false when it cannot (the reader went away).
bool writeOut(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {  // standard output shared in non-blocking mode: wait for room
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      if (::poll(&out, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// What the handlers share with the main thread.
struct Printer {
  cli::OutputOptions output;
  std::uint64_t limit = 0;  // 0: none
  std::atomic<std::uint64_t> printed{0};
  std::atomic<bool> writeFailed{false};
  std::string writeError;  // set before writeFailed
  base::CancelFn finish;   // ends the run: count reached, or standard output gone

  // Runs on the manager's delivery thread, one message at a time.
  void print(const mqtt::Publish& publish) {
    if (writeFailed.load() || (limit != 0 && printed.load() >= limit)) return;
    if (!writeOut(cli::formatMessage(publish, output))) {
      writeError = base::errnoText(errno);
      writeFailed.store(true);
      finish();
      return;
    }
    if (limit != 0 && printed.fetch_add(1) + 1 == limit) finish();
  }
};

int run(const Options& options) {
  cli::Interrupts interrupts;
  if (interrupts.error()) {
    cli::printError(kProgram, interrupts.error().text());
    return cli::kExitFailure;
  }
  const base::Context& interrupted = interrupts.ctx();

  base::Context runCtx;  // ends with a signal, the count reached or standard output gone
  base::CancelFn finish;
  std::tie(runCtx, finish) = base::Context::withCancel(interrupted);
  auto printer = std::make_shared<Printer>();
  printer->output = options.output;
  printer->limit = options.count;
  printer->finish = finish;

  mqtt::ConnectionSettings settings =
      cli::connectionSettings(options.common, kProgram, cli::processEnvironment());
  cli::FirstConnection first(settings, runCtx);

  // A message that matches several of the filters is printed once, by the first of them. The
  // handlers are in place before the first CONNECT: a resumed session's kept messages come right
  // after the CONNACK.
  std::vector<std::string> matchFilters;
  for (const auto& f : options.filters) matchFilters.push_back(handlerFilter(f));
  for (std::size_t i = 0; i < matchFilters.size(); ++i) {
    settings.handlers.emplace_back(matchFilters[i], [printer, matchFilters, i](const mqtt::Publish& publish) {
      for (std::size_t j = 0; j < i; ++j)
        if (mqtt::topicMatches(matchFilters[j], publish.topic)) return;
      printer->print(publish);
    });
  }
  auto [manager, createErr] = mqtt::Manager::create(base::Context::background(), std::move(settings));
  if (createErr) {
    cli::printError(kProgram, createErr.text());
    return cli::kExitFailure;
  }

  // A request that ends because the run has ended (a signal, the count reached, standard output
  // gone; messages may arrive before the SUBACK is handed back) is no failure of its own.
  int status = cli::kExitOk;
  auto endWith = [&](int code, const std::string& text) {
    if (!runCtx.done()) {
      cli::printError(kProgram, text);
      status = code;
    }
  };
  if (base::Error err = first.await(*manager)) {
    endWith(cli::kExitFailure, cli::describeError(err));
  } else {
    std::vector<mqtt::TopicSubscription> subscriptions;
    for (const auto& f : options.filters) subscriptions.push_back({.filter = f, .qos = options.qos});
    auto [result, subscribeErr] = manager->subscribe(runCtx, std::move(subscriptions));
    if (subscribeErr) {
      endWith(cli::kExitFailure, "subscribe failed: " + cli::describeError(subscribeErr));
    } else {
      for (std::size_t i = 0; i < result.reasonCodes.size() && i < options.filters.size(); ++i) {
        if (result.reasonCodes[i] >= 0x80) {
          endWith(cli::kExitFailure,
                  cli::refusalText("the broker refused the subscription to " + options.filters[i],
                                   result.reasonCodes[i], result.reasonString));
          break;
        }
      }
      if (status == cli::kExitOk) runCtx.wait();
    }
  }
  finish();

  base::Error disconnectErr = cli::disconnect(*manager);
  if (status == cli::kExitOk && printer->writeFailed.load()) {
    cli::printError(kProgram, "standard output: " + printer->writeError);
    status = cli::kExitFailure;
  }
  if (status == cli::kExitOk && disconnectErr) {
    cli::printError(kProgram, "disconnect did not finish: " + disconnectErr.text());
    status = cli::kExitFailure;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of standard output that went away ends the run with an error line, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto [options, usageErr] = parseCommandLine(argc, argv);
  if (auto status = cli::answerCommandLine(kTool, optionSpecs(), usageErr, options.common)) return *status;
  return run(options);
}
