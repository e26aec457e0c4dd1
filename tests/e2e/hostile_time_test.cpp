// A stalled system end to end: a name server that never answers the proxy's lookup, and too
// few descriptors. Every wait still ends at the deadline in force, a signal still ends the
// program at once, and what cannot be made is a clear line, never a hang.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "backend_harness.hpp"
#include "support/fake_dns.hpp"

namespace fixture {
namespace {

using namespace std::chrono_literals;

const std::string kProxyByName = "socks5://proxy.example:1080";
const std::string kLookupTimedOut =
    "connect attempt failed: failed to connect to mqtt://127.0.0.1:18883: socks connect tcp "
    "proxy.example:1080->127.0.0.1:18883: dial tcp: lookup proxy.example: i/o timeout";

class SilentResolverTest : public BackendTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dns_.ready()) << dns_.problem();
    broker_ = std::make_unique<FakeBroker>(kPort);
    auto env = credentials();
    env["all_proxy"] = kProxyByName;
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

}  // namespace
}  // namespace fixture
