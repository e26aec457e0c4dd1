// A real SOCKS5 server for end-to-end tests: Debian's microsocks on 127.0.0.1:PORT, without
// authentication or with a user name and password, started in the foreground and stopped by the
// destructor. It logs one line per
// connection it made for a client ("client[N] 127.0.0.1: connected to HOST:PORT"), kept here.
//
// Meant for tests that run in a private network namespace, so that the port is theirs.
#pragma once

#include <signal.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "process.hpp"

namespace fixture {

class Microsocks {
 public:
  // True when the microsocks binary is installed.
  static bool available();

  // With a user name, the server takes only user/password authentication, with these two.
  explicit Microsocks(std::uint16_t port = 1080, std::string user = {}, std::string password = {});
  ~Microsocks();
  Microsocks(const Microsocks&) = delete;
  Microsocks& operator=(const Microsocks&) = delete;

  // Starts the server and waits until its port takes connections (bounded); false, with a test
  // failure, when it does not come up.
  bool start();

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // SIGSTOP / SIGCONT: while frozen its listener still completes TCP handshakes; nothing answers.
  void freeze() { process_->signal(SIGSTOP); }
  void thaw() { process_->signal(SIGCONT); }
  // True once it has made `count` connections for its clients to host:port (its log line for a
  // connection may come a moment after the client saw the connection work); false after `timeout`.
  bool waitConnectionsTo(std::string_view hostPort, std::size_t count, milliseconds timeout);

 private:
  std::uint16_t port_;
  std::string user_;
  std::string password_;
  std::unique_ptr<Process> process_;
};

}  // namespace fixture

// Skips the current test when microsocks is not installed.
#define FIXTURE_REQUIRE_MICROSOCKS()                                                                  \
  do {                                                                                                \
    if (!::fixture::Microsocks::available())                                                          \
      GTEST_SKIP() << "microsocks is not installed (apt-get install microsocks); proxy test skipped"; \
  } while (0)
