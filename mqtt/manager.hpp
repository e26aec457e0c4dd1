// mqtt::Manager: the connection manager. It keeps one MQTT 5 connection to a broker up: makes
// connection attempts until one succeeds, runs the established connection, reconnects at once
// when it is lost, and at shutdown sends DISCONNECT and finishes. It reports every event through
// the callbacks of its settings.
//
// Threads: one loop thread does all socket I/O and calls the connection-up, connection-down and
// connect-error callbacks, synchronously and in event order; one callback thread, started at the
// first report, calls the client-error and server-disconnect callbacks, in order (when the system
// has no thread to give, they run on the loop thread instead: late, never lost). A lost
// connection's socket is closed, and its report handed to that thread, when the loop thread would
// next block (once the next CONNECT is written), so that neither is on the way to the reconnection.
// Both are joined before the manager reports itself finished; a callback must therefore not call
// disconnect(). The callback thread also runs the completion callbacks of publish(), subscribe()
// and unsubscribe(), in completion order and in batches; a request made after the loop finished
// starts it again, and the destructor joins it. A completion callback must not make a blocking call
// of the manager (its own completion would wait behind it); the callback forms are fine. A delivery thread,
// started by the first message that finds a handler registered, runs the handlers (see addHandler); a manager
// without handlers never has one. Every wait of the loop thread, in every phase, goes through one
// base::Waiter, so the deadline in force, a cancellation and the destructor end each of them alike. Every
// public call may be made from any thread.
//
// Publishing. A QoS 0 message goes out on the connection that is up (none up: it fails at once)
// and completes when it was written to the socket. A QoS 1 or 2 message is accepted into the
// session's outbound store whether or not a connection is up (up to outboundLimit accepted and not
// completed), goes out when a connection is up and the broker's Receive Maximum allows, and
// completes with the PUBACK, or the PUBCOMP, and its reason code; a reason code of 0x80 or more,
// or a refusing PUBREC, completes it with the "publish failed" error. The broker's limits (Maximum
// Packet Size, Maximum QoS, Retain Available) are checked when the message is about to be written:
// a message beyond them fails, and nothing of it is sent. When a connection is lost, messages in
// flight wait for the next one: on Session Present 1 they go out again (PUBLISH with DUP, or
// PUBREL) in their order; on Session Present 0, or when the session ended with its connection
// (Session Expiry Interval 0), they fail with "session lost: the broker has no record of the
// message", because sending them again could deliver a QoS 2 message twice. Messages not yet
// written stay queued and go out as new. The packet time-out plays no part here: a publish waits
// for its answer as long as its connection lives (a broker that stops answering is found by the
// keep-alive), and a caller who wants a limit gives its context a deadline. Every accepted
// message completes or fails exactly once; what is open when the loop ends fails with
// "connection manager shutting down".
//
// Subscribing. subscribe() and unsubscribe() go out when a connection is up and complete with the
// SUBACK's or UNSUBACK's reason codes (a refused filter is a code, not an error). A request
// written and not answered when its connection is lost goes out again on the next one. The
// granted subscriptions are made again, before anything else, on every connection whose CONNACK
// says Session Present 0.
#pragma once

#include <atomic>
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
#include "mqtt/defaults.hpp"
#include "mqtt/delivery.hpp"
#include "mqtt/message.hpp"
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
  std::uint16_t keepAlive = defaults::kKeepAlive;  // seconds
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
  // Runs on the loop thread when a shutdown finds the connection up, just before its DISCONNECT
  // is written (a service telling its supervisor that it stops).
  std::function<void()> beforeDisconnect;

  // Timings: the wait before every attempt cycle but the first, the deadline of one attempt (counted
  // from before the dial), and the wait for a CONNACK.
  std::chrono::nanoseconds connectRetryDelay = defaults::kConnectRetryDelay;
  std::chrono::nanoseconds connectTimeout = defaults::kConnectTimeout;
  std::chrono::nanoseconds packetTimeout = defaults::kPacketTimeout;

  // QoS 1/2 messages accepted and not yet completed; one more fails with "outbound queue full".
  std::size_t outboundLimit = limits::kOutboundLimit;

  // Handlers for received messages, registered before the loop starts, in order, as by
  // Manager::addHandler: a broker that resumes a session sends what it kept for it right after its
  // CONNACK, so a handler added only after create() may come too late for those messages.
  std::vector<std::pair<std::string, Router::Handler>> handlers;

  // The loop heartbeat: onHeartbeat runs on the loop thread about every heartbeatInterval
  // while the loop is alive, in every phase (waiting between cycles, attempting, connected,
  // shutting down). An interval of 0 sets no timer at all.
  std::chrono::nanoseconds heartbeatInterval{0};
  std::function<void()> onHeartbeat;
};

// The CONNECT exchange on an open connection: sends CONNECT and reads one packet. On success
// gives the CONNACK and the reader with any bytes that followed it; on a refusal the CONNACK
// and a "server denied connect" error; else an error alone. `addresses` as for
// base::socketError. `reader` (emptied) takes the bytes read, in a buffer it may already have.
struct ConnectResult {
  Connack connack;
  PacketReader reader;
  base::Error error;
};
ConnectResult connectExchange(int fd, const Connect& connect, const base::Waiter& waiter,
                              std::string_view addresses = {}, PacketReader reader = {});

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

  using PublishDone = mqtt::PublishDone;
  using SubscribeDone = mqtt::SubscribeDone;

  // Publishes `message` (see "Publishing" above); `done` (may be empty) runs on the callback
  // thread with the broker's answer, or with the error: "invalid message: ...", "not connected:
  // QoS 0 message not sent", "outbound queue full", "packet too large for the broker (N bytes,
  // maximum M)", "QoS N not supported by the broker (maximum M)", "retain not available on the
  // broker", "session lost: the broker has no record of the message", "publish failed (reason: N):
  // REASONSTRING" (with a ReasonError payload), "connection manager shutting down".
  void publish(Message message, PublishDone done);
  // The same, waiting until it completes or ctx ends (then ctx's error; the publish goes on).
  [[nodiscard]] std::pair<PublishResult, base::Error> publish(const base::Context& ctx, Message message);

  // Subscribes to the filters with their options (see "Subscribing" above); `done` runs on the
  // callback thread with one reason code per filter, or with "invalid topic filter: ...",
  // "packet too large for the broker (...)" or "connection manager shutting down".
  void subscribe(std::vector<TopicSubscription> subscriptions, SubscribeDone done);
  [[nodiscard]] std::pair<SubscribeResult, base::Error> subscribe(
      const base::Context& ctx, std::vector<TopicSubscription> subscriptions);
  // Unsubscribes from the filters; completes like subscribe() with the UNSUBACK's reason codes.
  void unsubscribe(std::vector<std::string> filters, SubscribeDone done);
  [[nodiscard]] std::pair<SubscribeResult, base::Error> unsubscribe(const base::Context& ctx,
                                                                    std::vector<std::string> filters);

  // Registers a handler for received messages whose topic matches `filter` ('+' one level, '#'
  // the rest; a topic starting with '$' matches no leading wildcard). A message that arrives
  // before any handler matches it is acknowledged and dropped: give the handlers that must see
  // every message in the settings instead. Handlers run on the
  // delivery thread, one message at a time in arrival order, every matching handler in the order
  // added; a message's acknowledgement goes out after its handlers returned. A slow handler
  // holds up the messages behind it: once the bounded backlog is full the connection stops
  // reading from the broker until there is room. A handler must not call disconnect(); a blocking
  // publish from it works, and holds up the messages behind it meanwhile. Handlers cannot be removed.
  void addHandler(std::string filter, Router::Handler handler);

  // Abandons anything still running (a DISCONNECT that cannot be written) and joins the threads.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

 private:
  Manager(const base::Context& ctx, ConnectionSettings settings);
  class Loop;
  friend class Loop;

  void runLoop();
  void runCallbacks(std::uint64_t generation);
  void joinCallbacks();
  void post(std::function<void()> callback);
  void postAll(std::vector<std::function<void()>> callbacks);
  // Queues a request for the loop thread (moved from); false, and `request` left as it was, once
  // the loop no longer takes any.
  struct Request;
  bool submit(Request& request);
  // Submits a SUBSCRIBE or UNSUBSCRIBE request, or completes it with `invalid` or the shutdown.
  void submitSubRequest(Request& request, base::Error invalid);
  void wakeLoop();
  // Waits for `ready` under mu_, or for ctx to end; returns ctx's error in that case.
  base::Error waitFor(const base::Context& ctx, const std::function<bool()>& ready);

  const ConnectionSettings settings_;
  base::Context ctx_;
  base::CancelFn cancel_;
  Session session_;
  Router router_;
  int cancelFd_ = -1;  // ctx_'s, made at creation
  base::Fd abandon_;   // eventfd: the destructor's "give up now" (abandoned_), or work for the loop
  std::atomic<bool> abandoned_{false};

  std::mutex mu_;
  std::condition_variable changed_;
  // Written under mu_, so that a wait on changed_ sees it change; read without the lock by publish().
  std::atomic<bool> up_{false};
  std::uint64_t connectionsUp_ = 0;  // connections that came up so far
  bool finished_ = false;

  std::mutex callbacksMu_;
  std::condition_variable callbacksChanged_;
  std::vector<std::function<void()>> callbackQueue_;
  // Each start of the callback thread has a generation; closing ends those up to the current one.
  std::uint64_t callbacksGeneration_ = 0;
  std::uint64_t callbacksClosedUpTo_ = 0;
  std::thread callbackThread_;  // under callbacksMu_

  std::mutex requestsMu_;
  std::vector<Request> requests_;  // for the loop thread, in order
  bool requestsClosed_ = false;    // the loop ended: requests fail at once
  std::atomic<bool> wakePending_{false};
  std::atomic<std::size_t> openPublishes_{0};  // QoS 1/2 accepted and not completed

  Delivery delivery_;
  std::thread loopThread_;
};

}  // namespace mqtt
