// backend: holds one MQTT 5 connection to the local broker until SIGINT or SIGTERM.
//
// `run` does the program's own work in sequence; everything that happens on the connection after
// start-up happens in the connection manager's loop, which reports through the five callbacks.
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/signals.hpp"
#include "base/url.hpp"
#include "mqtt/manager.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kBrokerUrl = "mqtt://127.0.0.1:18883";
constexpr const char* kClientId = "lab-backend";
constexpr std::uint16_t kKeepAliveSeconds = 20;
constexpr auto kStartupTimeout = 10s;
constexpr auto kShutdownTimeout = 5s;

// Runs a function when the scope ends; the program's "defer".
struct Deferred {
  std::function<void()> fn;
  ~Deferred() {
    if (fn) fn();
  }
};

std::string hexByte(std::uint8_t b) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", b);
  return buf;
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing sets the environment
  return v ? v : "";
}

void logConnectionUp(mqtt::Manager&, const mqtt::Connack& connack) {
  base::logLine(std::string("connected: session_present=") + (connack.sessionPresent ? "true" : "false") +
                " reason=0x" + hexByte(connack.reasonCode));
}

bool logConnectionDown() {
  base::logLine("connection down; connection manager will retry");
  return true;
}

// Error texts may carry a peer's words (a Reason String) at their end: escaped here, a line
// feed a peer sent shows as "\n" rather than passing for the line's own end.
void logConnectAttemptFailed(const base::Error& err) {
  base::logLine("connect attempt failed: " + base::escapeLogText(err.text()));
}

void logClientError(const base::Error& err) {
  base::logLine("client error: " + base::escapeLogText(err.text()));
}

void logServerDisconnect(const mqtt::Disconnect& disconnect) {
  base::logLine("server disconnected: reason=0x" + hexByte(disconnect.reasonCode));
}

void disconnectOnExit(mqtt::Manager& manager) {
  auto [shutdownCtx, cancel] = base::Context::withTimeout(base::Context::background(), kShutdownTimeout);
  if (base::Error err = manager.disconnect(shutdownCtx)) {
    base::logLine("shutdown did not finish within deadline: " + err.text());
  }
  cancel();
}

base::Error run() {
  auto [signals, signalsErr] = base::notifyContext(base::Context::background(), {SIGINT, SIGTERM});
  if (signalsErr) return base::Error::wrap("failed to register for signals: ", signalsErr);
  auto& [ctx, stop] = signals;
  Deferred stopSignals{stop};

  std::string user = envOrEmpty("TEST_MQTT5_MQTT_USERNAME");
  std::string pass = envOrEmpty("TEST_MQTT5_MQTT_PASSWORD");
  if (user.empty() || pass.empty()) {
    return base::Error("TEST_MQTT5_MQTT_USERNAME and TEST_MQTT5_MQTT_PASSWORD environment variables not set");
  }

  auto [broker, parseErr] = base::Url::parse(kBrokerUrl);
  if (parseErr) return base::Error::wrap("failed to parse broker url: ", parseErr);

  mqtt::ConnectionSettings cfg;
  cfg.serverUrls = {broker};
  cfg.clientId = kClientId;
  cfg.keepAlive = kKeepAliveSeconds;
  cfg.cleanStartOnInitialConnection = true;
  cfg.username = user;
  cfg.password = mqtt::Bytes(pass.begin(), pass.end());
  cfg.onConnectionUp = logConnectionUp;
  cfg.onConnectionDown = logConnectionDown;
  cfg.onConnectError = logConnectAttemptFailed;
  cfg.onClientError = logClientError;
  cfg.onServerDisconnect = logServerDisconnect;

  auto [manager, createErr] = mqtt::Manager::create(ctx, std::move(cfg));
  if (createErr) return base::Error::wrap("failed to create connection manager: ", createErr);
  Deferred shutdown{[&manager = manager] { disconnectOnExit(*manager); }};

  auto [startup, cancel] = base::Context::withTimeout(ctx, kStartupTimeout);
  base::Error err = manager->awaitConnection(startup);
  cancel();
  if (err) return base::Error::wrap("failed to connect to broker: ", err);

  base::logLine("connected to broker; pres Ctrl+C to stop");
  ctx.wait();
  return {};
}

}  // namespace

int main() {
  // The program's few threads allocate little: one malloc arena keeps the address space small and
  // spares each thread a 64-MB arena reservation on its first allocation (the signal thread's
  // would fall on the way to the DISCONNECT).
  ::mallopt(M_ARENA_MAX, 1);
  // A reader of standard error that went away must not end the process: a failed log write is
  // ignored, and the shutdown still sends its DISCONNECT.
  ::signal(SIGPIPE, SIG_IGN);
  if (base::Error err = run()) base::logFatal(err.text());
  return 0;
}
