// The library against the real broker (Debian's mosquitto), started by the test inside its
// private network namespace on 127.0.0.1:18883 with its database on, and stopped and started
// again under the clients' feet. These tests link the library alone, not the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/manager.hpp"
#include "support/build.hpp"
#include "support/microsocks.hpp"
#include "support/real_broker.hpp"

namespace fixture {
namespace {

using namespace std::chrono_literals;

const std::string kUser = "lab-user";
const std::string kPass = "pw-7Xq!secret";
constexpr milliseconds kQuick = 5s;
constexpr std::uint32_t kSessionExpiry = 3600;  // seconds: longer than any test
constexpr milliseconds kDowntime = 300ms;       // between stop and start: the clients' attempts fail
const std::string kTopicQos1 = "durable/qos1";
const std::string kTopicQos2 = "durable/qos2";

// While it lives, this process's connections go through microsocks, as the environment names
// it (the library reads all_proxy at every attempt).
class ProxyRoute {
 public:
  explicit ProxyRoute(const Microsocks& proxy) {
    for (const char* name : {"ALL_PROXY", "NO_PROXY", "no_proxy"}) ::unsetenv(name);
    ::setenv("all_proxy", ("socks5://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  }
  ~ProxyRoute() { ::unsetenv("all_proxy"); }
  ProxyRoute(const ProxyRoute&) = delete;
  ProxyRoute& operator=(const ProxyRoute&) = delete;
};

// One library client of the broker: a Manager with a session that outlives its connections
// (Clean Start only on the first), reconnecting quickly, with every CONNACK it was given.
class Client {
 public:
  explicit Client(std::string clientId) {
    settings_.serverUrls = {base::Url::parse("mqtt://127.0.0.1:18883").first};
    settings_.clientId = std::move(clientId);
    settings_.username = kUser;
    settings_.password = mqtt::Bytes(kPass.begin(), kPass.end());
    settings_.sessionExpiryInterval = kSessionExpiry;
    settings_.connectRetryDelay = 200ms;
    settings_.connectTimeout = 5s;
    settings_.packetTimeout = 5s;
    settings_.onConnectionUp = [this](mqtt::Manager&, const mqtt::Connack& connack) {
      std::lock_guard lock(mu_);
      connacks_.push_back(connack);
      changed_.notify_all();
    };
    settings_.onConnectionDown = [] { return true; };
  }

  ~Client() { stop(); }

  mqtt::ConnectionSettings& settings() { return settings_; }
  mqtt::Manager& manager() { return *manager_; }

  void start() {
    auto [manager, err] = mqtt::Manager::create(base::Context::background(), settings_);
    ASSERT_FALSE(err) << err.text();
    manager_ = std::move(manager);
  }

  // The CONNACK of the n-th connection (counting from 1), once it is up.
  std::optional<mqtt::Connack> waitConnection(std::size_t n, milliseconds timeout = kQuick) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [&] { return connacks_.size() >= n; })) return std::nullopt;
    return connacks_[n - 1];
  }

  void stop() {
    if (!manager_) return;
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), kQuick);
    EXPECT_FALSE(manager_->disconnect(ctx));
    cancel();
    manager_.reset();
  }

 private:
  mqtt::ConnectionSettings settings_;
  std::unique_ptr<mqtt::Manager> manager_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<mqtt::Connack> connacks_;
};

// What the durable tests rest on: a persistent broker still has a client's session after a
// restart, one that keeps everything in memory has forgotten it. mosquitto saves only a session
// whose current connection began with Clean Start 0: one begun with Clean Start 1 is lost at the
// first restart, and kept from the reconnection (Clean Start 0) on.
TEST(LibraryDurable, ThePersistentBrokerKeepsASessionAcrossRestarts) {
  FIXTURE_REQUIRE_MOSQUITTO();
  struct Case {
    const char* what;
    RealBroker::Storage storage;
    bool cleanStartFirst;
    std::vector<bool> sessionPresent;  // per connection: the first, then one after each restart
  };
  const Case cases[] = {
      {"in memory", RealBroker::Storage::memory, false, {false, false, false}},
      {"persistent, begun with Clean Start 0", RealBroker::Storage::persistent, false, {false, true, true}},
      {"persistent, begun with Clean Start 1", RealBroker::Storage::persistent, true, {false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RealBroker broker(kUser, kPass, 18883, {}, c.storage);
    ASSERT_TRUE(broker.start());
    Client client("lab-durable");
    client.settings().cleanStartOnInitialConnection = c.cleanStartFirst;
    client.start();
    for (std::size_t n = 1; n <= c.sessionPresent.size(); ++n) {
      if (n > 1) {
        ASSERT_TRUE(broker.restart());
      }
      auto connack = client.waitConnection(n);
      ASSERT_TRUE(connack) << "no connection " << n;
      EXPECT_EQ(connack->sessionPresent, c.sessionPresent[n - 1]) << "connection " << n;
    }
    EXPECT_EQ(std::filesystem::exists(broker.databaseFile()), c.storage == RealBroker::Storage::persistent);
  }
}

// The proxy route across restarts: each reconnection goes through microsocks again (its
// connections to the broker end with the broker's), onto the session the broker kept.
TEST(LibraryDurable, ReconnectsThroughMicrosocksAfterEveryRestart) {
  FIXTURE_REQUIRE_MOSQUITTO();
  FIXTURE_REQUIRE_MICROSOCKS();
  Microsocks proxy;
  ASSERT_TRUE(proxy.start());
  ProxyRoute route(proxy);
  RealBroker broker(kUser, kPass, 18883, {}, RealBroker::Storage::persistent);
  ASSERT_TRUE(broker.start());
  Client client("lab-durable");
  client.settings().cleanStartOnInitialConnection = false;
  client.start();
  constexpr std::size_t kConnections = 4;
  for (std::size_t n = 1; n <= kConnections; ++n) {
    if (n > 1) {
      ASSERT_TRUE(broker.restart());
    }
    auto connack = client.waitConnection(n);
    ASSERT_TRUE(connack) << "no connection " << n;
    EXPECT_EQ(connack->sessionPresent, n > 1) << "connection " << n;
    EXPECT_TRUE(proxy.waitConnectionsTo("127.0.0.1:18883", n, kQuick))
        << "connection " << n << " did not go through the proxy";
  }
}

mqtt::Bytes numberPayload(std::uint32_t n) {
  std::string text = std::to_string(n);
  return mqtt::Bytes(text.begin(), text.end());
}

// The number a payload carries; -1 for anything else.
std::int64_t numberOf(const mqtt::Bytes& payload) {
  std::uint32_t n = 0;
  auto* first = reinterpret_cast<const char*>(payload.data());
  auto [end, ec] = std::from_chars(first, first + payload.size(), n);
  return ec == std::errc() && end == first + payload.size() ? std::int64_t{n} : -1;
}

// The numbered messages one handler was given, in arrival order, with their DUP flags.
class Tally {
 public:
  explicit Tally(std::uint32_t count) : seen_(count, false) {}

  void add(const mqtt::Publish& publish) {
    std::int64_t n = numberOf(publish.payload);
    std::lock_guard lock(mu_);
    arrivals_.push_back(n);
    resent_.push_back(publish.dup);
    if (n < 0 || static_cast<std::size_t>(n) >= seen_.size()) return;
    if (const auto index = static_cast<std::size_t>(n); !seen_[index]) {
      seen_[index] = true;
      ++distinct_;
      changed_.notify_all();
    }
  }
  // True once every message of the run arrived at least once.
  bool waitAll(milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return distinct_ == seen_.size(); });
  }
  std::size_t distinct() const {
    std::lock_guard lock(mu_);
    return distinct_;
  }
  std::vector<std::int64_t> arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  // Whether each arrival came with DUP set: sent again by the broker.
  std::vector<bool> resent() const {
    std::lock_guard lock(mu_);
    return resent_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::int64_t> arrivals_;
  std::vector<bool> resent_;
  std::vector<bool> seen_;
  std::size_t distinct_ = 0;
};

// Messages 0 .. count-1, each at least once. Repeats are counted in `repeats`; with
// `repeatsResentOnly`, each must have come with DUP set (the broker sent it again).
testing::AssertionResult noneMissing(const std::vector<std::int64_t>& arrivals,
                                     const std::vector<bool>& resent, std::uint32_t count,
                                     bool repeatsResentOnly, std::size_t& repeats) {
  std::vector<bool> seen(count, false);
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    std::int64_t n = arrivals[i];
    if (n < 0 || n >= count)
      return testing::AssertionFailure() << "arrival " << i << " is no message of the run";
    const auto index = static_cast<std::size_t>(n);
    if (!seen[index]) {
      seen[index] = true;
      continue;
    }
    ++repeats;
    if (repeatsResentOnly && !resent[i]) {
      return testing::AssertionFailure() << "arrival " << i << " is message " << n
                                         << " again, without DUP: handed on twice by the client";
    }
  }
  if (auto missing = std::find(seen.begin(), seen.end(), false); missing != seen.end()) {
    return testing::AssertionFailure()
           << std::count(seen.begin(), seen.end(), false) << " of " << count
           << " messages never arrived, the first " << std::distance(seen.begin(), missing);
  }
  return testing::AssertionSuccess();
}

// Messages of 0 .. count-1, none twice; some may be missing.
testing::AssertionResult atMostOnce(const std::vector<std::int64_t>& arrivals, std::uint32_t count) {
  std::vector<bool> seen(count, false);
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    std::int64_t n = arrivals[i];
    if (n < 0 || n >= count)
      return testing::AssertionFailure() << "arrival " << i << " is no message of the run";
    const auto index = static_cast<std::size_t>(n);
    if (seen[index]) return testing::AssertionFailure() << "arrival " << i << " is message " << n << " again";
    seen[index] = true;
  }
  return testing::AssertionSuccess();
}

// What became of every publish: how many completed, and each failure.
class Completions {
 public:
  mqtt::Manager::PublishDone done(int qos, std::uint32_t n) {
    return [this, qos, n](const mqtt::PublishResult& result, const base::Error& err) {
      std::lock_guard lock(mu_);
      ++completed_;
      std::string cause = err ? err.text()
                          : result.reasonCode != 0
                              ? "reason code " + std::to_string(result.reasonCode) +
                                    (result.reasonString.empty() ? "" : ": " + result.reasonString)
                              : "";
      if (!cause.empty()) {
        failures_.push_back("QoS " + std::to_string(qos) + " message " + std::to_string(n) + ": " + cause);
        ++causes_[cause];
      }
      changed_.notify_all();
    };
  }
  bool waitCompleted(std::size_t n, milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return completed_ >= n; });
  }
  std::size_t completed() const {
    std::lock_guard lock(mu_);
    return completed_;
  }
  // The failures, one per line, the first `most` of them.
  std::string failures(std::size_t most = 10) const {
    std::lock_guard lock(mu_);
    std::string out = std::to_string(failures_.size()) + " failed";
    for (std::size_t i = 0; i < failures_.size() && i < most; ++i) out += "\n  " + failures_[i];
    return out;
  }
  bool anyFailed() const {
    std::lock_guard lock(mu_);
    return !failures_.empty();
  }
  // How many publishes failed, per cause.
  std::map<std::string, std::size_t> causes() const {
    std::lock_guard lock(mu_);
    return causes_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::size_t completed_ = 0;
  std::vector<std::string> failures_;
  std::map<std::string, std::size_t> causes_;
};

void restartBroker(RealBroker& broker) {
  broker.stop();
  std::this_thread::sleep_for(kDowntime);
  ASSERT_TRUE(broker.start());
}

// Entries of a /proc/self directory: this process's open descriptors ("fd") or threads ("task").
std::size_t countOf(const char* what) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(std::string("/proc/self/") + what))
    ++n;
  return n;
}

// Message n of a run at QoS 1 or 2, each QoS on its topic.
mqtt::Message numbered(std::uint8_t qos, std::uint32_t n) {
  mqtt::Message message;
  message.topic = qos == 1 ? kTopicQos1 : kTopicQos2;
  message.payload = numberPayload(n);
  message.qos = qos;
  return message;
}

// One run: the persistent broker, a publisher and a subscriber, what the subscriber's handlers
// were given and what became of each publish. Declared in this order, the clients end before
// the broker.
struct DurableRun {
  explicit DurableRun(std::uint32_t messages, RealBroker::Storage storage = RealBroker::Storage::persistent)
      : count(messages), broker(kUser, kPass, 18883, {}, storage), qos1(messages), qos2(messages) {}

  // The broker, the publisher and the subscriber up, the subscriber subscribed to both topics.
  // Both clients begin with Clean Start 1; one restart before any traffic moves their sessions
  // onto connections with Clean Start 0, which mosquitto saves from then on.
  void start() {
    ASSERT_TRUE(broker.start());
    descriptorsBefore = countOf("fd");
    threadsBefore = countOf("task");
    publisher.start();
    subscriber.start();
    ASSERT_TRUE(publisher.waitConnection(1));
    ASSERT_TRUE(subscriber.waitConnection(1));
    restartBroker(broker);
    ASSERT_TRUE(publisher.waitConnection(2));
    ASSERT_TRUE(subscriber.waitConnection(2));
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), kQuick);
    auto [result, err] = subscriber.manager().subscribe(
        ctx, {{.filter = kTopicQos1, .qos = 1}, {.filter = kTopicQos2, .qos = 2}});
    cancel();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(result.reasonCodes, (std::vector<std::uint8_t>{1, 2}));
  }

  // Every message of the run through the callback form, so that all are in the library's hands
  // at once: as many in flight as the broker allows, the rest waiting in the outbound store.
  void publishAll() {
    for (std::uint32_t n = 0; n < count; ++n) {
      for (std::uint8_t qos : {std::uint8_t{1}, std::uint8_t{2}})
        publisher.manager().publish(numbered(qos, n), completions.done(qos, n));
    }
  }

  // Waits for every publish to complete and every message to arrive, ends both clients, and
  // checks: no publish failed, no message of either QoS missing, a QoS 2 message handed on again
  // only when the broker sent it again (DUP), and the clients left no descriptor and no thread
  // behind. Order and exactly-once across a restart are this broker's to keep, and mosquitto 2.0
  // keeps neither: after a restart it sends the messages it kept interleaved with new ones, and
  // sends again, with DUP, QoS 2 messages whose PUBREL it had already sent and the client had
  // answered with PUBCOMP (seen in a trace of the client's packets). A client cannot tell those
  // from new messages; the client's own side (a repeat before the PUBREL is not handed on, across
  // a reconnection too) is checked against the fake broker in the unit tests.
  void finish() {
    ASSERT_TRUE(completions.waitCompleted(2 * std::size_t{count}, 60s))
        << completions.completed() << " of " << 2 * count << " publishes completed";
    EXPECT_TRUE(qos1.waitAll(60s)) << qos1.distinct() << " of " << count << " QoS 1 messages arrived";
    EXPECT_TRUE(qos2.waitAll(60s)) << qos2.distinct() << " of " << count << " QoS 2 messages arrived";
    end();
    EXPECT_FALSE(completions.anyFailed()) << completions.failures();
    std::size_t repeats1 = 0, repeats2 = 0;
    EXPECT_TRUE(noneMissing(qos2.arrivals(), qos2.resent(), count, true, repeats2)) << "QoS 2";
    EXPECT_TRUE(noneMissing(qos1.arrivals(), qos1.resent(), count, false, repeats1)) << "QoS 1";
    std::cout << "QoS 1: " << count << " messages, " << repeats1 << " repeated; QoS 2: " << repeats2
              << " repeated, each sent again with DUP\n";
  }

  // Ends both clients and checks that they left no descriptor and no thread behind.
  void end() {
    publisher.stop();
    subscriber.stop();
    EXPECT_EQ(countOf("fd"), descriptorsBefore) << "descriptors left open";
    EXPECT_EQ(countOf("task"), threadsBefore) << "threads left running";
  }

  // The subscriber's handlers, counting what they are given.
  void countArrivals() {
    subscriber.manager().addHandler(kTopicQos1, [this](const mqtt::Publish& p) { qos1.add(p); });
    subscriber.manager().addHandler(kTopicQos2, [this](const mqtt::Publish& p) { qos2.add(p); });
  }

  const std::uint32_t count;  // per QoS
  RealBroker broker;
  Client publisher{"lab-durable-pub"};
  Client subscriber{"lab-durable-sub"};
  Tally qos1, qos2;
  Completions completions;
  std::size_t descriptorsBefore = 0;  // with the broker running, before the clients start
  std::size_t threadsBefore = 0;
};

enum class Route { direct, microsocks };
void PrintTo(Route route, std::ostream* os) {
  *os << (route == Route::direct ? "direct" : "through microsocks");
}

class LibraryDurableRoute : public ::testing::TestWithParam<Route> {};

// Many messages of each QoS in flight while the broker is stopped and started again several
// times, under the publisher and the subscriber alike.
TEST_P(LibraryDurableRoute, NothingIsLostAcrossBrokerRestarts) {
  FIXTURE_REQUIRE_MOSQUITTO();
  constexpr std::size_t kRestarts = 4;
  std::optional<Microsocks> proxy;
  std::optional<ProxyRoute> route;
  if (GetParam() == Route::microsocks) {
    FIXTURE_REQUIRE_MICROSOCKS();
    proxy.emplace();
    ASSERT_TRUE(proxy->start());
    route.emplace(*proxy);
  }
  DurableRun run(kSanitized ? 1000 : 10000);
  run.start();
  if (HasFatalFailure()) return;
  run.countArrivals();

  auto begun = Clock::now();
  run.publishAll();
  // Restart k once k / (kRestarts + 1) of the publishes completed and both clients are back
  // from the restart before.
  for (std::size_t k = 1; k <= kRestarts; ++k) {
    std::size_t milestone = 2 * std::size_t{run.count} * k / (kRestarts + 1);
    ASSERT_TRUE(run.completions.waitCompleted(milestone, 60s))
        << run.completions.completed() << " of " << 2 * run.count << " publishes completed before restart "
        << k;
    std::cout << "restart " << k << ": " << run.completions.completed() << " publishes completed, "
              << run.qos1.distinct() + run.qos2.distinct() << " messages received\n";
    restartBroker(run.broker);
    ASSERT_TRUE(run.publisher.waitConnection(2 + k, 15s))
        << "the publisher did not come back from restart " << k;
    ASSERT_TRUE(run.subscriber.waitConnection(2 + k, 15s))
        << "the subscriber did not come back from restart " << k;
  }
  run.finish();
  std::cout << 2 * run.count << " messages through " << kRestarts << " restarts in "
            << std::chrono::duration<double>(Clock::now() - begun).count() << " s\n";
  if (proxy) {
    // Every connection of both clients went through the proxy: the two first ones and one each
    // after the warm-up and every restart.
    EXPECT_TRUE(proxy->waitConnectionsTo("127.0.0.1:18883", 2 * (kRestarts + 2), kQuick));
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, LibraryDurableRoute, ::testing::Values(Route::direct, Route::microsocks),
                         [](const auto& test) {
                           return test.param == Route::direct ? "Direct" : "Microsocks";
                         });

// A subscriber whose handler is stuck while the broker restarts: its backlog is full and it has
// stopped reading, messages of the lost connection are still being handed on, and the broker
// sends the unacknowledged ones again on the next connection.
TEST(LibraryDurable, NothingIsLostWhenTheBrokerRestartsUnderASlowHandler) {
  FIXTURE_REQUIRE_MOSQUITTO();
  DurableRun run(kSanitized ? 300 : 1000);
  // The subscriber's handlers: stuck until the gate opens, then a little slow for every message.
  std::mutex gateMu;
  std::condition_variable gateChanged;
  bool entered = false, gateOpen = false;
  auto openGate = [&] {
    std::lock_guard lock(gateMu);
    gateOpen = true;
    gateChanged.notify_all();
  };
  auto slowly = [&](Tally* tally) {
    return [&, tally](const mqtt::Publish& p) {
      tally->add(p);
      std::unique_lock lock(gateMu);
      entered = true;
      gateChanged.notify_all();
      gateChanged.wait(lock, [&] { return gateOpen; });
      lock.unlock();
      std::this_thread::sleep_for(200us);
    };
  };
  struct OpenOnExit {
    std::function<void()> open;
    ~OpenOnExit() { open(); }
  } openOnExit{openGate};  // ends before the run's clients, so that their handlers can return

  run.start();
  if (HasFatalFailure()) return;
  run.subscriber.manager().addHandler(kTopicQos1, slowly(&run.qos1));
  run.subscriber.manager().addHandler(kTopicQos2, slowly(&run.qos2));
  run.publishAll();
  {
    std::unique_lock lock(gateMu);
    ASSERT_TRUE(gateChanged.wait_for(lock, kQuick, [&] { return entered; })) << "no message was handed on";
  }
  // Every message is now the broker's: in the subscriber's backlog, on the way to it, or queued.
  ASSERT_TRUE(run.completions.waitCompleted(2 * std::size_t{run.count}, 60s))
      << run.completions.completed() << " of " << 2 * run.count << " publishes completed";
  restartBroker(run.broker);
  ASSERT_TRUE(run.subscriber.waitConnection(3))
      << "the subscriber did not reconnect while its handler was stuck";
  openGate();
  run.finish();
}

// A broker that forgets everything when it restarts (no database): of the messages in flight,
// those sent and not yet acknowledged fail with the session lost (sending them again could
// deliver a QoS 2 message twice), those not yet sent go out on the new session, and the caller
// learns what became of every one. No QoS 2 message reaches the subscriber twice. (Order is not
// checked here: this broker's window is mosquitto's default of 20, and once its window to a
// subscriber is full, mosquitto itself sends later messages ahead of queued ones.)
TEST(LibraryDurable, ABrokerThatForgetsFailsOnlyWhatItHadNotAnswered) {
  FIXTURE_REQUIRE_MOSQUITTO();
  DurableRun run(kSanitized ? 1000 : 10000, RealBroker::Storage::memory);
  run.start();
  if (HasFatalFailure()) return;
  run.countArrivals();
  auto connack = run.publisher.waitConnection(2);
  ASSERT_TRUE(connack);
  const std::size_t window = connack->properties.receiveMaximum.value_or(65535);

  run.publishAll();
  ASSERT_TRUE(run.completions.waitCompleted(run.count, 60s))
      << run.completions.completed() << " of " << 2 * run.count << " publishes completed before the restart";
  restartBroker(run.broker);
  ASSERT_TRUE(run.completions.waitCompleted(2 * std::size_t{run.count}, 60s))
      << run.completions.completed() << " of " << 2 * run.count << " publishes completed";
  auto again = run.publisher.waitConnection(3);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->sessionPresent);
  run.end();

  auto causes = run.completions.causes();
  const std::size_t lost = causes["session lost: the broker has no record of the message"];
  causes.erase("session lost: the broker has no record of the message");
  // Until the subscriber has subscribed again on its new session, the broker may have no one for
  // a QoS 1 message: PUBACK 0x10, no matching subscribers, which is no failure.
  causes.erase("reason code 16");
  EXPECT_TRUE(causes.empty()) << run.completions.failures();
  EXPECT_GT(lost, 0u) << "nothing was in flight at the restart";
  EXPECT_LE(lost, window) << "more failed than the broker let be in flight";
  EXPECT_TRUE(atMostOnce(run.qos2.arrivals(), run.count)) << "QoS 2";
  std::cout << lost << " of " << 2 * run.count << " publishes failed with the session lost (window " << window
            << ")\n";
}

}  // namespace
}  // namespace fixture
