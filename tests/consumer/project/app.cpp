// A program built on the installed library: connects to the broker given as its argument,
// publishes one message at QoS 1, subscribes and waits for two messages, then disconnects. One
// line on standard output per step; a failure is one line on standard error and exit status 1.
#include <backend_mqtt/mqtt/manager.hpp>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"   // the consumer's own
#include "mqtt/packet.hpp"  // the consumer's own

namespace {

using namespace std::chrono_literals;

int fail(const std::string& step, const base::Error& error) {
  std::cerr << app::failure(step + ": " + error.text()) << "\n";
  return 1;
}

// The messages the handler is given, handed over to main.
class Inbox {
 public:
  void put(const mqtt::Publish& message) {
    std::lock_guard lock(mu_);
    messages_.push_back(message.topic + " " + std::string(message.payload.begin(), message.payload.end()));
    changed_.notify_all();
  }
  // The first `count` messages, or fewer when they do not come within `timeout`.
  std::vector<std::string> take(std::size_t count, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: app mqtt://HOST:PORT\n";
    return 2;
  }
  auto [url, urlError] = base::Url::parse(argv[1]);
  if (urlError) return fail("broker url", urlError);

  Inbox inbox;  // outlives the manager, whose handler fills it
  mqtt::ConnectionSettings settings;
  settings.serverUrls = {url};
  settings.clientId = app::kClientId;
  settings.connectRetryDelay = 100ms;
  auto [manager, createError] = mqtt::Manager::create(base::Context::background(), std::move(settings));
  if (createError) return fail("create", createError);
  manager->addHandler(app::kNewsTopic, [&inbox](const mqtt::Publish& message) { inbox.put(message); });

  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 10s);
  if (auto error = manager->awaitConnection(ctx)) return fail("connect", error);
  std::cout << "connected" << std::endl;

  mqtt::Message greeting;
  greeting.topic = app::kGreetingTopic;
  greeting.payload = {'h', 'e', 'l', 'l', 'o'};
  greeting.qos = 1;
  auto [published, publishError] = manager->publish(ctx, std::move(greeting));
  if (publishError) return fail("publish", publishError);
  std::cout << "published: reason=" << int(published.reasonCode) << std::endl;

  auto [subscribed, subscribeError] = manager->subscribe(ctx, {{.filter = app::kNewsTopic, .qos = 1}});
  if (subscribeError) return fail("subscribe", subscribeError);
  std::cout << "subscribed:";
  for (auto code : subscribed.reasonCodes) std::cout << " " << int(code);
  std::cout << std::endl;

  // Two messages: the broker sends the second once it has the first one's acknowledgement.
  auto received = inbox.take(2, 10s);
  for (const auto& message : received) std::cout << "received: " << message << std::endl;
  if (received.size() < 2) return fail("receive", base::Error("fewer than 2 messages within 10 s"));

  if (auto error = manager->disconnect(ctx)) return fail("disconnect", error);
  std::cout << "disconnected" << std::endl;
  cancel();
  return 0;
}
