// The soak: the built program through a long run of connection losses, against the scripted fake
// broker (every kind of loss, over a thousand times) and then the real broker (restarted again
// and again). At the end every loss must have been reported exactly once, and the program's
// descriptors, threads and resident memory must be back where they were when it was idle.
// Not part of the test suite: scripts/soak runs it, in a private network namespace.
//
// SOAK_LOSSES and SOAK_RESTARTS (environment) change the counts; the figures are printed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/backend_harness.hpp"
#include "e2e/losses.hpp"
#include "support/real_broker.hpp"

namespace fixture {
namespace {

using namespace std::chrono_literals;

// Resident memory may move by allocator noise, not by anything that grows per connection.
constexpr long kRssNoiseKb = 1024;

std::size_t envCount(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

struct Resources {
  std::size_t fds = 0;
  std::size_t threads = 0;
  long rssKb = 0;
};

std::ostream& operator<<(std::ostream& os, const Resources& r) {
  return os << r.fds << " descriptors, " << r.threads << " threads, " << r.rssKb << " kB resident";
}

Resources resourcesOf(pid_t pid) {
  Resources r;
  const std::string proc = "/proc/" + std::to_string(pid);
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(proc + "/fd")) ++r.fds;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(proc + "/task")) ++r.threads;
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) r.rssKb = std::stol(line.substr(6));
  }
  return r;
}

// Waits a moment for the threads of a finished connection to be gone, then samples.
Resources settledResources(pid_t pid, std::size_t idleThreads) {
  Resources r = resourcesOf(pid);
  for (int i = 0; i < 50 && r.threads != idleThreads; ++i) {
    std::this_thread::sleep_for(20ms);
    r = resourcesOf(pid);
  }
  return r;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class Soak : public BackendTest {
 protected:
  // Waits until the program has logged its n-th connection-up line.
  bool waitUps(std::size_t n, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto all = messages();
      if (static_cast<std::size_t>(std::count(all.begin(), all.end(), kUpFresh)) >= n) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

  // Between two connection-up lines there is exactly one connection-down line: the loss of the
  // connection before, reported before the reconnection. Client-error and server-disconnect
  // lines come on tasks of their own, so they are counted over the whole run.
  void checkEveryLossReportedOnce(std::size_t losses, std::size_t clientErrors,
                                  std::size_t serverDisconnects) {
    auto all = messages();
    std::size_t ups = 0, downs = 0, errors = 0, disconnects = 0, other = 0, downsInSegment = 0;
    for (const std::string& m : all) {
      if (m == kUpFresh) {
        if (ups > 0) {
          EXPECT_EQ(downsInSegment, 1u) << "connection " << ups;
        }
        ++ups;
        downsInSegment = 0;
      } else if (m.starts_with(kDownPrefix)) {
        ++downs;
        ++downsInSegment;
      } else if (m.starts_with(kClientErrorPrefix)) {
        ++errors;
      } else if (m.starts_with(kServerDisconnectPrefix)) {
        ++disconnects;
      } else if (m != kReady) {
        ++other;
        ADD_FAILURE() << "unexpected line: " << m;
      }
    }
    EXPECT_EQ(ups, losses + 1);
    EXPECT_EQ(downs, losses);
    EXPECT_EQ(errors, clientErrors);
    EXPECT_EQ(disconnects, serverDisconnects);
    EXPECT_EQ(std::count(all.begin(), all.end(), kReady), 1);
    std::cout << "[   SOAK   ] lines: " << ups << " up, " << downs << " down, " << errors << " client error, "
              << disconnects << " server disconnect, " << other << " other\n";
  }

  void checkResources(const Resources& idle, const Resources& end) {
    std::cout << "[   SOAK   ] idle before: " << idle << "\n[   SOAK   ] idle after:  " << end << "\n";
    EXPECT_EQ(end.fds, idle.fds);
    EXPECT_EQ(end.threads, idle.threads);
    EXPECT_LE(end.rssKb - idle.rssKb, kRssNoiseKb);
  }

  // SIGINT: exit 0.
  void stopCleanly() {
    ASSERT_TRUE(backend_->signal(SIGINT));
    auto status = backend_->waitExit(kQuick);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, ExitStatus::exitCode(0));
  }
};

// The ways a fake-broker connection is ended: every direct row of the loss table, the stalls
// (found by the keep-alive a second later) only sparingly.
struct LossKinds {
  std::vector<LossCase> quick;
  std::vector<LossCase> slow;
};

LossKinds lossKinds() {
  LossKinds kinds;
  for (const auto& rows :
       {std::span<const LossCase>(kCloseLosses), std::span<const LossCase>(kDisconnectLosses),
        std::span<const LossCase>(kMalformedLosses), std::span<const LossCase>(kStallLosses)}) {
    for (const LossCase& c : rows) {
      if (c.route != Route::kDirect) continue;
      (c.fromFirstPing ? kinds.slow : kinds.quick).push_back(c);
    }
  }
  return kinds;
}

TEST_F(Soak, FakeBrokerLosses) {
  const std::size_t losses = envCount("SOAK_LOSSES", 1000);
  const std::size_t silenceEvery = 100;  // sparingly: each takes a second
  const LossKinds kinds = lossKinds();
  FakeBroker broker(kPort);
  start(credentials(), true);
  auto began = Clock::now();

  std::map<std::string, std::size_t> byKind;
  std::size_t clientErrors = 0, serverDisconnects = 0;
  std::uint8_t flags = 0xC2;
  Resources idle;
  std::size_t idleThreads = 0;
  const std::size_t warmUp = std::min<std::size_t>(50, losses / 4);
  for (std::size_t i = 0; i <= losses; ++i) {
    const LossCase& kind = (i % silenceEvery == silenceEvery - 1)
                               ? kinds.slow[(i / silenceEvery) % kinds.slow.size()]
                               : kinds.quick[i % kinds.quick.size()];
    auto conn = broker.accept(kQuick);
    ASSERT_TRUE(conn) << "no attempt after loss " << i;
    auto connect = conn->expectConnect(kQuick);
    ASSERT_TRUE(connect);
    ASSERT_EQ(connect->flags, flags) << "connection " << i;
    flags = 0xC0;
    if (i == losses) {  // the last connection stays up
      ASSERT_TRUE(conn->send("20 03 00 00 00"));
      ASSERT_TRUE(conn->readPacket(kQuick));
      ASSERT_TRUE(waitUps(i + 1, kQuick));
      const Resources end = settledResources(backend_->pid(), idleThreads);
      std::cout << "[   SOAK   ] " << losses << " losses in " << secondsSince(began) << " s:";
      for (const auto& [name, n] : byKind) std::cout << " " << name << " " << n << ";";
      std::cout << "\n";
      checkEveryLossReportedOnce(losses, clientErrors, serverDisconnects);
      checkResources(idle, end);
      break;
    }
    ASSERT_TRUE(conn->send(kind.connack));
    if (!kind.packed) {
      auto ping = conn->readPacket(kQuick);  // sent once the CONNACK was accepted
      ASSERT_TRUE(ping && ping->type() == 12) << "connection " << i;
    }
    if (i == warmUp) {
      ASSERT_TRUE(waitUps(i + 1, kQuick));
      std::this_thread::sleep_for(100ms);
      idle = resourcesOf(backend_->pid());
      idleThreads = idle.threads;
    }
    if (*kind.fault) {
      ASSERT_TRUE(conn->send(kind.fault));
    }
    if (kind.then == Then::kClose) conn->close();
    if (kind.then == Then::kReset) conn->reset();
    ++byKind[kind.name];
    (kind.event.starts_with(kClientErrorPrefix) ? clientErrors : serverDisconnects)++;
  }
  // Client-error lines run on a task of their own: the last few may still be on their way.
  auto deadline = Clock::now() + kQuick;
  while (Clock::now() < deadline) {
    auto all = messages();
    if (static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const std::string& m) {
          return m.starts_with(kClientErrorPrefix);
        })) >= clientErrors)
      break;
    std::this_thread::sleep_for(20ms);
  }
  stopCleanly();
  EXPECT_EQ(broker.acceptedCount(), losses + 1);
}

// True once every thread of `pid` is stopped (state T), within a few seconds.
bool waitStopped(pid_t pid) {
  auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    bool all = true;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      std::ifstream stat(task.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      auto close = text.rfind(')');
      const char state = close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
      if (state != 'T' && state != 't') {
        all = false;
        break;
      }
    }
    if (all) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST_F(Soak, RealBrokerRestarts) {
  if (!RealBroker::available()) GTEST_SKIP() << "mosquitto is not installed";
  const std::size_t restarts = envCount("SOAK_RESTARTS", 200);
  RealBroker broker(kUser, kPass, kPort);
  ASSERT_TRUE(broker.start());
  start(credentials(), true);
  ASSERT_TRUE(waitUps(1, 10s));
  // The idle figures are taken after the first restart: the callback thread starts with the
  // first loss report and then stays.
  Resources idle;
  auto began = Clock::now();
  for (std::size_t i = 0; i < restarts; ++i) {
    // The program is held while the broker restarts, so that the loss it then finds is followed
    // by an immediate reconnection to a broker that is up (not by the 10-second wait).
    ASSERT_TRUE(backend_->signal(SIGSTOP));
    ASSERT_TRUE(waitStopped(backend_->pid())) << "restart " << i;  // kill() does not wait for the stop
    broker.stop();
    ASSERT_TRUE(broker.start()) << "restart " << i;
    ASSERT_TRUE(backend_->signal(SIGCONT));
    if (!waitUps(i + 2, 15s)) {
      std::string log;
      for (const auto& line : broker.log()) log += "\n  " + line;
      FAIL() << "no reconnection after restart " << i << "; last line: " << messages().back()
             << "; broker log:" << log;
    }
    if (i == 0) {
      std::this_thread::sleep_for(200ms);
      idle = resourcesOf(backend_->pid());
    }
  }
  const double took = secondsSince(began);
  auto deadline = Clock::now() + kQuick;
  while (Clock::now() < deadline) {
    auto all = messages();
    if (static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const std::string& m) {
          return m.starts_with(kClientErrorPrefix);
        })) >= restarts)
      break;
    std::this_thread::sleep_for(20ms);
  }
  const Resources end = settledResources(backend_->pid(), idle.threads);
  std::cout << "[   SOAK   ] " << restarts << " broker restarts in " << took << " s\n";
  checkEveryLossReportedOnce(restarts, restarts, 0);
  auto all = messages();
  EXPECT_EQ(std::count(all.begin(), all.end(), kClientEof), static_cast<long>(restarts));
  checkResources(idle, end);
  stopCleanly();
}

}  // namespace
}  // namespace fixture
