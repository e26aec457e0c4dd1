// A stalled system end to end: a name server that never answers the proxy's lookup, and too
// few descriptors. Every wait still ends at the deadline in force, a signal still ends the
// program at once, and what cannot be made is a clear line, never a hang.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "backend_harness.hpp"
#include "support/fake_dns.hpp"

namespace fixture {
namespace {

using namespace std::chrono_literals;

const std::string kProxyByName = "socks5://proxy.example:1080";
const std::string kLookupTimedOut =
    kAttemptFailedToConnect +
    "socks connect tcp proxy.example:1080->127.0.0.1:18883: dial tcp: lookup proxy.example: i/o timeout";

class SilentResolverTest : public BackendTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dns_.ready()) << dns_.problem();
    broker_ = std::make_unique<FakeBroker>(kPort);
    auto env = credentials();
    env["all_proxy"] = kProxyByName;
    // The thread sanitizer would otherwise sleep a second at exit, as the lookup still runs.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    env["TSAN_OPTIONS"] = std::string(tsan ? tsan : "") + ":atexit_sleep_ms=0";
    start(env);
    ASSERT_TRUE(dns_.waitQuery(kQuick)) << "the proxy's name was never looked up";
  }
  SilentNameServer dns_;
};

// The lookup ends with the attempt's deadline: exit 1 at the start-up deadline, ten seconds
// after the start, not when the resolver gives up.
TEST_F(SilentResolverTest, StartupFailsAtTheDeadline) {
  ASSERT_NO_FATAL_FAILURE(expectStartupDeadlineExit());
  auto all = messages();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), kDeadline);
  // Both deadlines run ten seconds from the start: the attempt's line, when it comes first.
  for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i], kLookupTimedOut);
  EXPECT_LE(all.size(), 2u);
  EXPECT_EQ(broker_->acceptedCount(), 0u);
}

// A signal during the lookup ends the program at once.
TEST_F(SilentResolverTest, SigtermDuringTheLookupExitsAtOnce) {
  ASSERT_TRUE(backend_->signal(SIGTERM));
  auto signaledAt = Clock::now();
  auto status = backend_->waitExit(kQuick);
  ASSERT_TRUE(status) << "still running after SIGTERM";
  EXPECT_LT(Clock::now() - signaledAt, kImmediate);
  EXPECT_EQ(*status, ExitStatus::exitCode(1));
  EXPECT_EQ(messages(), std::vector<std::string>{kCanceled});
}

// --- Too few descriptors: a clear line and a prompt exit, or attempts that fail with a clear line
// while a signal still ends the run at once ---

struct DescriptorCase {
  const char* name;
  int limit;                  // ulimit -n
  bool brokerUp;              // a broker that accepts, or none
  std::string firstLine;      // the first log line
  bool keepsRunning = false;  // the start-up goes on (attempts) until the signal
};

class DescriptorLimitTest : public BackendTest, public ::testing::WithParamInterface<DescriptorCase> {
 protected:
  void startLimited(int limit) {
    backend_ = startBackend(
        BACKEND_BINARY,
        {.env = credentials(),
         .launcher = {"/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\""}});
  }
};

TEST_P(DescriptorLimitTest, FailsClearlyAndEndsPromptly) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's checks need descriptors of their own";
#endif
  const DescriptorCase& c = GetParam();
  broker_ = std::make_unique<FakeBroker>(kPort);
  if (!c.brokerUp) broker_->stopListening();
  startLimited(c.limit);
  auto first = backend_->waitForLineWhere([](const std::string&) { return true; }, kQuick);
  ASSERT_TRUE(first) << "no line";
  EXPECT_EQ(logMessage(first->text), c.firstLine);
  if (!c.keepsRunning) {
    auto status = backend_->waitExit(kQuick);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, ExitStatus::exitCode(1));
    EXPECT_LT(Clock::now() - backend_->startedAt(), kImmediate);
    EXPECT_EQ(messages().size(), 1u);
    return;
  }
  ASSERT_TRUE(backend_->signal(SIGINT));
  auto signaledAt = Clock::now();
  auto status = backend_->waitExit(kQuick);
  ASSERT_TRUE(status) << "still running after SIGINT";
  EXPECT_LT(Clock::now() - signaledAt, kImmediate);
  EXPECT_EQ(*status, ExitStatus::exitCode(1));
  EXPECT_EQ(messages(), (std::vector<std::string>{c.firstLine, kCanceled}));
}

// With just the descriptors a connection needs: up, a loss, the reconnection, and the clean
// shutdown on SIGINT.
TEST_F(DescriptorLimitTest, TightestLimitThatConnectsStillReconnectsAndShutsDown) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's checks need descriptors of their own";
#endif
  broker_ = std::make_unique<FakeBroker>(kPort);
  startLimited(8);
  auto conn = bringUp();
  ASSERT_TRUE(conn);
  conn->close();
  auto down = waitMessageStarting(kDownPrefix);
  ASSERT_TRUE(down);
  auto next = acceptAttempt(0xC0);
  ASSERT_TRUE(next);
  ASSERT_NO_FATAL_FAILURE(expectReconnectionThenCleanShutdown(*next, *down));
  EXPECT_EQ(countExact(kClientEof), 1u);
}

const std::string kNoSocket =
    kAttemptFailedToConnect + "dial tcp 127.0.0.1:18883: socket: too many open files";

INSTANTIATE_TEST_SUITE_P(
    Table, DescriptorLimitTest,
    ::testing::Values(DescriptorCase{"NoneForTheSignals", 4, false,
                                     "failed to register for signals: eventfd: too many open files"},
                      DescriptorCase{"NoneForTheManager", 5, false,
                                     "failed to create connection manager: eventfd: too many open files"},
                      DescriptorCase{"NoneForTheManagersAbandon", 6, false,
                                     "failed to create connection manager: eventfd: too many open files"},
                      DescriptorCase{"NoneForTheSocket", 7, true, kNoSocket, true}),
    caseName);

}  // namespace
}  // namespace fixture
