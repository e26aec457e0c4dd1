// mqtt::Manager: the connection manager. It keeps one MQTT 5 connection to a broker up: makes
// connection attempts until one succeeds, runs the established connection, reconnects at once
// when it is lost, and at shutdown sends DISCONNECT and finishes. It reports every event through
// the callbacks of its settings.
//
// Threads: one loop thread does all socket I/O and calls the connection-up, connection-down and
// connect-error callbacks, synchronously and in event order; one callback thread, started at the
// first report, calls the client-error and server-disconnect callbacks, in order (when the system
// has no thread to give, they run on the loop thread instead: late, never lost). A lost
// connection's report is handed to it when the loop thread would next block (once the next
// CONNECT is written), so that waking or starting it is not on the way to the reconnection.
// Both are joined before the manager reports itself finished; a callback must therefore not call
// disconnect().
// Every wait of the loop thread, in every phase, goes through one base::Waiter, so the deadline in
// force, a cancellation and the destructor end each of them alike.
// awaitConnection() and disconnect() may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/url.hpp"
#include "base/wait.hpp"
#include "mqtt/packet.hpp"
#include "mqtt/router.hpp"
#include "mqtt/session.hpp"

namespace mqtt {

class Manager;

// The payload of a "server denied connect" error: what the refusing CONNACK said.
struct ConnectRefusal {
  std::uint8_t reasonCode = 0;
  std::string reasonString;
  Connack connack;
};

struct ConnectionSettings {
  std::vector<base::Url> serverUrls;  // tried in order in each attempt cycle
  std::string clientId;
  std::uint16_t keepAlive = 20;  // seconds
  bool cleanStartOnInitialConnection = true;
  std::uint32_t sessionExpiryInterval = 0;  // 0: not sent
  std::string username;
  Bytes password;

  // Callbacks; an empty slot means the event is not reported (an empty connection-down slot
  // means: keep reconnecting).
  std::function<void(Manager&, const Connack&)> onConnectionUp;
  std::function<bool()> onConnectionDown;  // true: reconnect
  std::function<void(const base::Error&)> onConnectError;
  std::function<void(const base::Error&)> onClientError;
  std::function<void(const Disconnect&)> onServerDisconnect;

  // Timings; the defaults are the program's.
  std::chrono::nanoseconds connectRetryDelay = std::chrono::seconds(10);  // before every cycle but the first
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(10);     // one attempt, from before the dial
  std::chrono::nanoseconds packetTimeout = std::chrono::seconds(10);      // the wait for a CONNACK

  // The loop heartbeat: onHeartbeat runs on the loop thread about every heartbeatInterval
  // while the loop is alive, in every phase (waiting between cycles, attempting, connected,
  // shutting down). An interval of 0 sets no timer at all.
  std::chrono::nanoseconds heartbeatInterval{0};
  std::function<void()> onHeartbeat;
};

// The CONNECT exchange on an open connection: sends CONNECT and reads one packet. On success
// gives the CONNACK and the reader with any bytes that followed it; on a refusal the CONNACK
// and a "server denied connect" error; else an error alone. `addresses` as for
// base::socketError.
struct ConnectResult {
  Connack connack;
  PacketReader reader;
  base::Error error;
};
ConnectResult connectExchange(int fd, const Connect& connect, const base::Waiter& waiter,
                              std::string_view addresses = {});

// The CONNECT an attempt sends with these settings.
Connect makeConnect(const ConnectionSettings& settings, bool cleanStart);

class Manager {
 public:
  // Starts the loop, bound to a child of `ctx`; returns at once. Refuses an empty list of
  // server URLs: "no server urls provided".
  static std::pair<std::unique_ptr<Manager>, base::Error> create(const base::Context& ctx,
                                                                 ConnectionSettings settings);

  // No error once a connection is up; else the context's error, or "connection manager shutting
  // down" once the loop has finished.
  base::Error awaitConnection(const base::Context& ctx);

  // Ends the loop (sending DISCONNECT when connected) and waits until it has finished; the
  // context's error when it ends first (the loop goes on winding down).
  base::Error disconnect(const base::Context& ctx);

  // Handlers for received messages (none in this program).
  Router& router() { return router_; }

  // Abandons anything still running (a DISCONNECT that cannot be written) and joins the threads.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

 private:
  Manager(const base::Context& ctx, ConnectionSettings settings);
  class Loop;
  friend class Loop;

  void runLoop();
  void runCallbacks();
  void post(std::function<void()> callback);
  // Waits for `ready` under mu_, or for ctx to end; returns ctx's error in that case.
  base::Error waitFor(const base::Context& ctx, const std::function<bool()>& ready);

  const ConnectionSettings settings_;
  base::Context ctx_;
  base::CancelFn cancel_;
  Session session_;
  Router router_;
  int cancelFd_ = -1;  // ctx_'s, made at creation
  base::Fd abandon_;   // eventfd: the destructor's "give up now"

  std::mutex mu_;
  std::condition_variable changed_;
  bool up_ = false;
  std::uint64_t connectionsUp_ = 0;  // connections that came up so far
  bool finished_ = false;

  std::mutex callbacksMu_;
  std::condition_variable callbacksChanged_;
  std::vector<std::function<void()>> callbackQueue_;
  bool callbacksClosed_ = false;

  std::thread callbackThread_;
  std::thread loopThread_;
};

}  // namespace mqtt
