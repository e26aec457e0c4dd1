/*
 * Runs a SOCKS5 proxy as a child process and counts the connections it makes by reading its log.
 * start() creates the Process and probes the port until it answers; waitConnectionsTo() then
 * searches the lines that Process captured. The destructor sends SIGTERM and leaves a child that
 * outlasts the wait to the Process destructor, which kills it.
 */
#include "microsocks.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "real_broker.hpp"

namespace fixture {
namespace {

constexpr const char* kMicrosocks = "/usr/bin/microsocks";
constexpr milliseconds kStartTimeout{10000};
constexpr milliseconds kStopTimeout{10000};

}  // namespace

bool Microsocks::available() { return ::access(kMicrosocks, X_OK) == 0; }

Microsocks::Microsocks(std::uint16_t port, std::string user, std::string password)
    : port_(port), user_(std::move(user)), password_(std::move(password)) {}

Microsocks::~Microsocks() {
  if (!process_) return;
  process_->signal(SIGTERM);
  (void)process_->waitExit(kStopTimeout);
}

bool Microsocks::start() {
  std::vector<std::string> args = {"-i", "127.0.0.1", "-p", std::to_string(port_)};
  if (!user_.empty()) args.insert(args.end(), {"-u", user_, "-P", password_});
  process_ = std::make_unique<Process>(ProcessOptions{.path = kMicrosocks, .args = std::move(args)});
  auto deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    // waitExit doubles as the pause of up to 10 ms between probes and ends the loop early when the
    // child has died.
    if (acceptsConnections(port_)) return true;
    if (process_->waitExit(milliseconds(10))) break;
  }
  ADD_FAILURE() << "microsocks did not come up on 127.0.0.1:" << port_;
  return false;
}

bool Microsocks::waitConnectionsTo(std::string_view hostPort, std::size_t count, milliseconds timeout) {
  if (!process_) return count == 0;
  // Matched at the line's end, "h:80" does not count a line for "h:8080".
  const std::string needle = ": connected to " + std::string(hostPort);
  const auto deadline = Clock::now() + timeout;
  std::size_t from = 0;
  for (std::size_t seen = 0; seen < count; ++seen) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    auto line = process_->waitForLineWhere([&](const std::string& l) { return l.ends_with(needle); },
                                           std::max(left, milliseconds(0)), from);
    if (!line) return false;
    // The match comes back without its index, so it is found again by arrival time and text;
    // stepping past it keeps one line from counting twice.
    auto lines = process_->lines();
    while (from < lines.size() && !(lines[from].at == line->at && lines[from].text == line->text)) ++from;
    ++from;
  }
  return true;
}

}  // namespace fixture
