// The library against the real broker (Debian's mosquitto), started by the test inside its
// private network namespace on 127.0.0.1:18883 with its database on, and stopped and started
// again under the clients' feet. These tests link the library alone, not the program.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mqtt/manager.hpp"
#include "support/microsocks.hpp"
#include "support/real_broker.hpp"

namespace fixture {
namespace {

using namespace std::chrono_literals;

const std::string kUser = "lab-user";
const std::string kPass = "pw-7Xq!secret";
constexpr milliseconds kQuick = 5s;
constexpr std::uint32_t kSessionExpiry = 3600;  // seconds: longer than any test

// Sends this process's connections through microsocks, as the environment names it.
void routeThroughProxy(const Microsocks& proxy) {
  for (const char* name : {"ALL_PROXY", "NO_PROXY", "no_proxy"}) ::unsetenv(name);
  ::setenv("all_proxy", ("socks5://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
}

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
  routeThroughProxy(proxy);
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
    EXPECT_GE(proxy.connectionsTo("127.0.0.1:18883"), n) << "connection " << n << " did not go through the proxy";
  }
}

}  // namespace
}  // namespace fixture
