// The real broker for interoperation tests: Debian's mosquitto on 127.0.0.1:PORT, started in
// the foreground with a config and a password file in a temporary directory of its own, which
// is removed at the end. Its log (standard error, every log type) is kept per run.
//
// A persistent broker keeps its sessions, subscriptions and queued messages in a database file
// in that directory: stop() lets it save them (SIGTERM, then the wait for its exit) and start()
// loads them again, on the same port. Its queue limits are lifted, so that it never drops a
// message for a client that is slow or away, and its Receive Maximum is 1000.
//
// Meant for tests that run in a private network namespace, so that the port is theirs.
// Not thread-safe: one test thread drives it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"

namespace fixture {

// True when something on 127.0.0.1:port takes a TCP connection now.
bool acceptsConnections(std::uint16_t port);

class RealBroker {
 public:
  enum class Storage { memory, persistent };

  // True when the mosquitto binary and its password tool are installed.
  static bool available();

  // Writes the config and the password file for one user; starts nothing yet. `extraConfig`
  // lines (e.g. "max_keepalive 2") are appended to the config as they are.
  RealBroker(std::string user, std::string password, std::uint16_t port = 18883,
             const std::vector<std::string>& extraConfig = {}, Storage storage = Storage::memory);
  ~RealBroker();
  RealBroker(const RealBroker&) = delete;
  RealBroker& operator=(const RealBroker&) = delete;

  // Starts the broker and waits until its port takes connections (bounded). False, with a test
  // failure that shows its log, when it does not come up.
  bool start();
  // SIGTERM, then waits for it to exit (SIGKILL after a bound, a test failure). A persistent
  // broker has then written its database; a failure says so when it did not log the save.
  void stop();
  bool restart() {
    stop();
    return start();
  }
  // SIGSTOP / SIGCONT: the broker keeps its sockets but answers nothing while frozen.
  void freeze();
  void thaw();

  bool running() const { return running_; }
  std::uint16_t port() const { return port_; }
  // The database file of a persistent broker; empty for one that keeps everything in memory.
  std::string databaseFile() const;

  // The log of the current or, once stopped, the last run.
  std::vector<std::string> log() const;
  // The same with the arrival time of each line.
  std::vector<Line> logLines() const;
  // The first line of the current run's log containing `needle`, counting from line `from`.
  std::optional<std::string> waitForLog(std::string_view needle, milliseconds timeout, std::size_t from = 0);

 private:
  bool waitForPort(milliseconds timeout) const;

  std::string dir_;
  std::uint16_t port_;
  Storage storage_;
  std::unique_ptr<Process> process_;
  bool running_ = false;
};

}  // namespace fixture

// Skips the current test when mosquitto is not installed.
#define FIXTURE_REQUIRE_MOSQUITTO()                                                                       \
  do {                                                                                                    \
    if (!::fixture::RealBroker::available())                                                              \
      GTEST_SKIP() << "mosquitto is not installed (apt-get install mosquitto); real-broker test skipped"; \
  } while (0)
