// backend: holds one MQTT 5 connection to the local broker until SIGINT or SIGTERM.
//
// `run` does the program's own work in sequence; everything that happens on the connection after
// start-up happens in the connection manager's loop, which reports through the five callbacks.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/signals.hpp"
#include "base/url.hpp"
#include "cmd/backend/notify.hpp"
#include "mqtt/manager.hpp"

namespace {

using namespace std::chrono_literals;

// The program's fixed settings. What it leaves unset (the wait between attempt cycles, the deadline
// of one attempt, the wait for a CONNACK, the socket options, every bound) is the library's
// default, from mqtt/defaults.hpp.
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
  constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[b >> 4], kDigits[b & 0xF]};
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing sets the environment
  return v ? v : "";
}

// Logs a change of the connection's state as the loop sees it, and shows the same line as the
// service's status (escaped like the log line, so a peer's words cannot add a line to it). Only
// the loop's own events do this: they come one at a time in event order, so the status always
// tells the latest state. The client-error and server-disconnect reports run on a task of their
// own and may arrive after the loop has moved on; they are logged only.
void logStateChange(const std::string& message) {
  base::logLine(message);
  notify::send("STATUS=" + base::escapeLogText(message));
}

void logConnectionUp(mqtt::Manager&, const mqtt::Connack& connack) {
  logStateChange(std::string("connected: session_present=") + (connack.sessionPresent ? "true" : "false") +
                 " reason=0x" + hexByte(connack.reasonCode));
}

bool logConnectionDown() {
  logStateChange("connection down; connection manager will retry");
  return true;
}

// Error texts may carry a peer's words (a Reason String) at their end: escaped here, a line
// feed a peer sent shows as "\n" rather than passing for the line's own end.
void logConnectAttemptFailed(const base::Error& err) {
  logStateChange("connect attempt failed: " + base::escapeLogText(err.text()));
}

void logClientError(const base::Error& err) {
  base::logLine("client error: " + base::escapeLogText(err.text()));
}

void logServerDisconnect(const mqtt::Disconnect& disconnect) {
  base::logLine("server disconnected: reason=0x" + hexByte(disconnect.reasonCode));
}

// Tells the service manager once that the shutdown begins. Whichever thread comes first sends it
// (the loop thread just before its DISCONNECT, or the main thread as it ends the manager); a second
// one waits until it has gone out, so nothing ends the manager before it. (A mutex, not
// std::call_once: that always makes a system call to wake waiters, on the way to the DISCONNECT.)
void announceStopping() {
  static std::mutex mu;
  static bool sent = false;
  std::lock_guard lock(mu);
  if (!std::exchange(sent, true)) notify::send("STOPPING=1");
}

// True when the manager finished within the deadline.
bool disconnectOnExit(mqtt::Manager& manager) {
  announceStopping();
  auto [shutdownCtx, cancel] = base::Context::withTimeout(base::Context::background(), kShutdownTimeout);
  base::Error err = manager.disconnect(shutdownCtx);
  if (err) base::logLine("shutdown did not finish within deadline: " + err.text());
  cancel();
  return !err;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// The end of a run that a signal stopped and whose manager has finished: exit status 0 at once.
// The manager's threads hold nothing any more (the DISCONNECT is written, the connection closed,
// the last callback returned, the signal taken), so they end with the process rather than being
// woken and joined first (a first thread exit costs a process about half a millisecond); the
// log's waiting lines still go out. The signals stay blocked to the end, so a second one cannot
// turn the exit into a death by signal. The sanitizer builds take the long way, so that their
// leak checks see everything released.
void exitAfterShutdown() {
  if (kSanitized) return;
  base::exitNow(0);
}

base::Error run() {
  // No thread of its own receives the signals: the connection loop claims them for its whole life,
  // and this thread takes one itself in awaitSignal() once the loop is gone. A signal before the
  // loop's first wait stays pending until it.
  auto [signals, signalsErr] =
      base::notifyContext(base::Context::background(), {SIGINT, SIGTERM}, base::SignalReceiving::kWaiters);
  if (signalsErr) return base::Error::wrap("failed to register for signals: ", signalsErr);
  auto& [ctx, awaitSignal, stop] = signals;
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
  cfg.heartbeatInterval = notify::watchdogInterval();  // zero without a watchdog: no timer at all
  cfg.onHeartbeat = [] { notify::send("WATCHDOG=1"); };

  // STOPPING=1 goes out before the DISCONNECT, from the loop thread that takes the signal itself
  // and writes the DISCONNECT; a shutdown while no connection is up sends it from disconnectOnExit.
  // Without a service manager to tell, nothing is on the loop thread's way to the DISCONNECT.
  if (notify::active()) cfg.beforeDisconnect = announceStopping;

  auto [manager, createErr] = mqtt::Manager::create(ctx, std::move(cfg));
  if (createErr) return base::Error::wrap("failed to create connection manager: ", createErr);
  bool signalled = false;  // the run's work is done: after the shutdown, nothing is left to unwind
  Deferred shutdown{[&manager = manager, &signalled] {
    if (disconnectOnExit(*manager) && signalled) exitAfterShutdown();
  }};

  auto [startup, cancel] = base::Context::withTimeout(ctx, kStartupTimeout);
  base::Error err = manager->awaitConnection(startup);
  cancel();
  if (err) return base::Error::wrap("failed to connect to broker: ", err);

  base::logLine("connected to broker; pres Ctrl+C to stop");
  notify::send("READY=1");
  // Woken by ctx's cancellation, which the loop thread that takes the signal makes known to this
  // thread only once its DISCONNECT is written: nothing runs beside it on the way there.
  awaitSignal();
  signalled = true;
  return {};
}

// A standard descriptor that the caller left closed is opened on /dev/null before anything
// else, so that no socket or descriptor the program makes later can become standard error and
// receive log lines.
void takeClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int taken = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);  // the lowest free: fd itself
    if (taken > 2) ::close(taken);
  }
}

}  // namespace

int main() {
  takeClosedStandardDescriptors();
  // The program's few threads allocate little: one malloc arena keeps the address space small and
  // spares each thread a 64-MB arena reservation on its first allocation.
  ::mallopt(M_ARENA_MAX, 1);  // NOLINT(concurrency-mt-unsafe): no other thread exists yet
  // A reader of standard error that went away must not end the process: a failed log write is
  // ignored, and the shutdown still sends its DISCONNECT.
  ::signal(SIGPIPE, SIG_IGN);  // NOLINT(concurrency-mt-unsafe): no other thread exists yet
  notify::openNotify();
  if (base::Error err = run()) base::logFatal(err.text());
  return 0;
}
