// A program built on the installed library: connects to the broker given as its argument,
// then disconnects. One line on standard output per step; a failure is one line on standard
// error and exit status 1.
#include <backend_mqtt/mqtt/manager.hpp>
#include <chrono>
#include <iostream>
#include <string>

#include "base/error.hpp"   // the consumer's own
#include "mqtt/packet.hpp"  // the consumer's own

namespace {

int fail(const std::string& step, const base::Error& error) {
  std::cerr << app::failure(step + ": " + error.text()) << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: app mqtt://HOST:PORT\n";
    return 2;
  }
  auto [url, urlError] = base::Url::parse(argv[1]);
  if (urlError) return fail("broker url", urlError);

  mqtt::ConnectionSettings settings;
  settings.serverUrls = {url};
  settings.clientId = app::kClientId;
  settings.connectRetryDelay = std::chrono::milliseconds(100);
  auto [manager, createError] = mqtt::Manager::create(base::Context::background(), std::move(settings));
  if (createError) return fail("create", createError);

  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(10));
  if (auto error = manager->awaitConnection(ctx)) return fail("connect", error);
  std::cout << "connected" << std::endl;

  if (auto error = manager->disconnect(ctx)) return fail("disconnect", error);
  std::cout << "disconnected" << std::endl;
  cancel();
  return 0;
}
