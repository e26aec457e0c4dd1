// The library against the real broker (Debian's mosquitto), started by the test inside its
// private network namespace on 127.0.0.1:18883 with its database on, and stopped and started
// again under the clients' feet. These tests link the library alone, not the program.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mqtt/manager.hpp"
#include "support/real_broker.hpp"

namespace fixture {
namespace {

using namespace std::chrono_literals;

const std::string kUser = "lab-user";
const std::string kPass = "pw-7Xq!secret";
constexpr milliseconds kQuick = 5s;
constexpr std::uint32_t kSessionExpiry = 3600;  // seconds: longer than any test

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

}  // namespace
}  // namespace fixture
