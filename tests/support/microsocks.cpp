#include "microsocks.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "real_broker.hpp"

namespace fixture {
namespace {

constexpr const char* kMicrosocks = "/usr/bin/microsocks";
constexpr milliseconds kStartTimeout{10000};
constexpr milliseconds kStopTimeout{10000};

}  // namespace

bool Microsocks::available() { return ::access(kMicrosocks, X_OK) == 0; }

Microsocks::Microsocks(std::uint16_t port) : port_(port) {}

Microsocks::~Microsocks() {
  if (!process_) return;
  process_->signal(SIGTERM);
  (void)process_->waitExit(kStopTimeout);
}

bool Microsocks::start() {
  process_ = std::make_unique<Process>(
      ProcessOptions{.path = kMicrosocks, .args = {"-i", "127.0.0.1", "-p", std::to_string(port_)}});
  auto deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    if (acceptsConnections(port_)) return true;
    if (process_->waitExit(milliseconds(10))) break;
  }
  ADD_FAILURE() << "microsocks did not come up on 127.0.0.1:" << port_;
  return false;
}

std::size_t Microsocks::connectionsTo(std::string_view hostPort) const {
  if (!process_) return 0;
  std::string needle = ": connected to " + std::string(hostPort);
  std::size_t n = 0;
  for (const auto& line : process_->lines()) {
    n += line.text.ends_with(needle);
  }
  return n;
}

}  // namespace fixture
