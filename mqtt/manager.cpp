#include "mqtt/manager.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <tuple>

#include "base/thread.hpp"
#include "mqtt/connection.hpp"
#include "mqtt/dial.hpp"

namespace mqtt {
namespace {

const base::Error& shuttingDown() {
  static const base::Error kShuttingDown = errors::error(errors::kShuttingDown);
  return kShuttingDown;
}

// A blocking call's wait for its own completion callback.
template <class Result>
struct Awaited {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result result;
  base::Error error;

  void set(const Result& r, const base::Error& e) {
    {
      std::lock_guard lock(mu);
      result = r;
      error = e;
      done = true;
    }
    cv.notify_all();
  }
  std::pair<Result, base::Error> wait(const base::Context& ctx) {
    auto registration = ctx.onCancel([this] {
      { std::lock_guard lock(mu); }
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    for (;;) {
      if (done) return {result, error};
      if (base::Error e = ctx.err()) return {Result{}, e};
      if (auto deadline = ctx.deadline()) {
        cv.wait_until(lock, *deadline);
      } else {
        cv.wait(lock);
      }
    }
  }
};

base::Error refusal(const Connack& connack) {
  std::string reasonString = connack.properties.reasonString.value_or("");
  base::Error inner("failed to connect to server: " + reasonString);
  return base::Error::withPayload(
      "server denied connect (reason: " + std::to_string(connack.reasonCode) + "): " + inner.text(),
      ConnectRefusal{connack.reasonCode, reasonString, connack}, inner);
}

}  // namespace

Connect makeConnect(const ConnectionSettings& settings, bool cleanStart) {
  Connect c;
  c.cleanStart = cleanStart;
  c.keepAlive = settings.keepAlive;
  c.clientId = settings.clientId;
  if (settings.sessionExpiryInterval != 0)
    c.properties.sessionExpiryInterval = settings.sessionExpiryInterval;
  if (!settings.username.empty()) c.username = settings.username;
  if (!settings.password.empty()) c.password = settings.password;
  return c;
}

ConnectResult connectExchange(int fd, const Connect& connect, const base::Waiter& waiter,
                              std::string_view addresses, PacketReader reader) {
  ConnectResult result;
  result.reader = std::move(reader);
  result.reader.clear();
  Bytes bytes = encode(connect);
  if (base::Error e = base::writeAll(fd, bytes, waiter, addresses)) {
    result.error = e;
    return result;
  }
  std::array<std::uint8_t, limits::kConnackReadSize> buf;
  for (;;) {
    auto [packet, err] = result.reader.next();
    if (err) {
      result.error = err;
      return result;
    }
    if (packet) {
      if (auto* connack = std::get_if<Connack>(&*packet)) {
        result.connack = std::move(*connack);
        if (reason::isFailure(result.connack.reasonCode)) result.error = refusal(result.connack);
      } else if (std::holds_alternative<Auth>(*packet)) {
        result.error =
            base::Error("server started enhanced authentication but no authentication handler is configured");
      } else {
        result.error = base::Error("received unexpected packet " +
                                   std::to_string(static_cast<int>(packetType(*packet))));
      }
      return result;
    }
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      result.reader.feed(std::span(buf.data(), static_cast<size_t>(n)));
    } else if (n == 0) {
      result.error = base::eof();
      return result;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (base::Error e = waiter.wait(fd, POLLIN)) {
        result.error = e;
        return result;
      }
    } else if (errno != EINTR) {
      result.error = base::socketError("read", fd, errno, addresses);
      return result;
    }
  }
}

struct Manager::Request {
  enum class Kind : std::uint8_t { Publish, Subscribe, Unsubscribe };
  Kind kind = Kind::Publish;
  Message message;
  std::vector<TopicSubscription> subscriptions;
  std::vector<std::string> filters;
  PublishDone publishDone;
  SubscribeDone subscribeDone;
};

// The loop thread's work, one object per manager life.
class Manager::Loop {
 public:
  explicit Loop(Manager& m)
      : m_(m),
        s_(m.settings_),
        heartbeat_(s_.heartbeatInterval, s_.onHeartbeat, Clock::now()),
        waiter_(m.ctx_, m.cancelFd_, m.abandon_.get(), &heartbeat_),
        claim_(m.ctx_.claimTrigger()) {
    waiter_.setBeforeBlocking(&heldLoss_);
    waiter_.setAbandonFlag(&m.abandoned_);  // the abandon descriptor also wakes the loop for work
    // A signal that ends the manager's context is taken in the loop's wait, and nothing it
    // cancels wakes another thread before the DISCONNECT is written.
    waiter_.setHeldWakes(&heldWakes_);
  }

  void run() {
    for (;;) {
      auto attempt = connectWithRetries();
      if (!attempt || !runConnected(std::move(attempt->fd), attempt->result)) break;
    }
    releaseLoss();
  }

 private:
  struct Attempt {
    base::Fd fd;
    ConnectResult result;
  };

  // Attempt cycles from cycle 0; nullopt when the manager's context ended.
  std::optional<Attempt> connectWithRetries() {
    for (int cycle = 0;; ++cycle) {
      if (cycle > 0 && !waitBeforeCycle()) return std::nullopt;
      for (const base::Url& url : s_.serverUrls) {
        if (m_.ctx_.done()) return std::nullopt;
        auto [attempt, err] = attemptOnce(url);
        if (!err) return std::move(attempt);
        if (m_.ctx_.done()) return std::nullopt;  // failures during shutdown are not reported
        if (s_.onConnectError) s_.onConnectError(err);
      }
    }
  }

  bool waitBeforeCycle() {
    const Clock::time_point until = Clock::now() + s_.connectRetryDelay;
    while (!m_.ctx_.done() && Clock::now() < until) {
      if (waiter_.once(-1, 0, until, true).second) break;  // a failed poll: no busy loop
    }
    return !m_.ctx_.done();
  }

  std::pair<Attempt, base::Error> attemptOnce(const base::Url& url) {
    auto [attemptCtx, release] = base::Context::withTimeout(m_.ctx_, s_.connectTimeout);
    Attempt a;
    auto [fd, dialErr] = dialBroker(waiter_.with(attemptCtx), url);
    if (dialErr && heldLoss_ && dialErr.as<base::OutOfDescriptors>()) {
      releaseLoss();  // the lost connection's socket was the descriptor missing
      std::tie(fd, dialErr) = dialBroker(waiter_.with(attemptCtx), url);
    }
    if (dialErr) {
      releaseLoss();  // before the connect-error callback, as the loss came first
      release();
      return {std::move(a), base::Error::wrap("failed to connect to " + url.text() + ": ", dialErr)};
    }
    addresses_ = base::socketAddresses(fd.get());
    auto [packetCtx, releasePacket] = base::Context::withTimeout(attemptCtx, s_.packetTimeout);
    a.result =
        connectExchange(fd.get(), makeConnect(s_, firstConnection_ && s_.cleanStartOnInitialConnection),
                        waiter_.with(packetCtx), addresses_, std::move(spareReader_));
    releasePacket();
    release();
    base::Error err = a.result.error;
    if (err && !err.as<ConnectRefusal>())
      err = base::Error::wrap("failed to connect to " + url.text() + ": ", err);
    if (!err) a.fd = std::move(fd);
    return {std::move(a), err};
  }

  // Runs one established connection; false when the loop is to finish.
  bool runConnected(base::Fd fd, ConnectResult& accepted) {
    Connection conn(m_.session_, accepted.connack,
                    {.keepAlive = s_.keepAlive, .sessionExpiryInterval = s_.sessionExpiryInterval},
                    Clock::now(), std::move(accepted.reader), &m_.router_, &m_.delivery_);
    {
      std::lock_guard lock(m_.mu_);
      m_.up_.store(true, std::memory_order_release);
      ++m_.connectionsUp_;
    }
    m_.changed_.notify_all();
    if (s_.onConnectionUp) s_.onConnectionUp(m_, accepted.connack);
    accepted.connack = {};  // nothing later reads it, and its properties may be large
    firstConnection_ = false;

    takeRequests(conn, Clock::now());
    drive(fd.get(), conn);

    if (conn.disconnectQueued() || !conn.ended()) {  // shutdown while up: nothing is reported
      startDisconnect(fd.get(), conn);
      flush(fd.get(), conn);
      heldWakes_.release();
      discardInput(fd.get());
      fd.reset();
      m_.session_.outbound().shutDown();  // what is open fails as the shutdown's, not as a loss
      conn.markLost();
      postCompletions();
      setDown();
      return false;
    }

    // The loss came through the gate before any shutdown: it is reported even when a shutdown
    // has begun since, and then the loop finishes without a new attempt.
    conn.markLost();
    postCompletions();
    spareReader_ = conn.takeReader();
    holdLoss(*conn.ended(), std::move(fd));
    setDown();
    heldWakes_.release();  // nothing held back while the caller's code runs
    bool reconnect = !s_.onConnectionDown || s_.onConnectionDown();
    return reconnect && !m_.ctx_.done();
  }

  // What a lost connection leaves to do is done when the loop thread would next block (in the
  // reconnection: once the CONNECT is written and the CONNACK awaited), after a failed dial, at
  // the next loss (a connection lost before the loop waited: the earlier one goes first), or when
  // the loop ends, so that none of it is on the way to the next CONNECT: closing its socket (a
  // FIN that the kernel sends and a loopback peer takes, on this thread) and handing its report
  // to the callback thread (waking or starting it). The first report of a connection passes; a
  // DISCONNECT always reaches the server-disconnect callback and never the client-error one.
  void holdLoss(const ConnectionEnd& end, base::Fd fd) {
    releaseLoss();
    lostSocket_ = std::move(fd);
    std::function<void()> report;
    if (end.disconnect) {
      if (s_.onServerDisconnect) report = [cb = s_.onServerDisconnect, d = *end.disconnect] { cb(d); };
    } else if (s_.onClientError) {
      report = [cb = s_.onClientError, e = end.error] { cb(e); };
    }
    heldLoss_ = [this, report = std::move(report)] {
      lostSocket_.reset();
      if (report) m_.post(report);
    };
  }

  void releaseLoss() {
    if (heldLoss_) std::exchange(heldLoss_, nullptr)();
  }

  void setDown() {
    std::lock_guard lock(m_.mu_);
    m_.up_.store(false, std::memory_order_release);
  }

  // Hands the requests posted since the last look to the session, and what the delivery thread
  // handled to the connection.
  void takeRequests(Connection& conn, Clock::time_point now) {
    if (!m_.wakePending_.load(std::memory_order_acquire)) return;
    std::vector<Request> batch;
    {
      std::lock_guard lock(m_.requestsMu_);
      m_.wakePending_.store(false, std::memory_order_release);
      batch.swap(m_.requests_);
    }
    Outbound& out = m_.session_.outbound();
    for (Request& r : batch) {
      switch (r.kind) {
        case Request::Kind::Publish:
          out.publish(std::move(r.message), std::move(r.publishDone));
          break;
        case Request::Kind::Subscribe:
          out.subscribe(std::move(r.subscriptions), std::move(r.subscribeDone));
          break;
        case Request::Kind::Unsubscribe:
          out.unsubscribe(std::move(r.filters), std::move(r.subscribeDone));
          break;
      }
    }
    conn.deliveryProgress(now);
    conn.sendQueued(now);
  }

  void postCompletions() {
    Outbound& out = m_.session_.outbound();
    if (out.hasCompletions()) m_.postAll(out.takeCompletions());
  }

  // The shutdown's DISCONNECT, queued once and written as far as the socket takes it.
  void startDisconnect(int fd, Connection& conn) {
    if (conn.disconnectQueued()) return;
    if (s_.beforeDisconnect) s_.beforeDisconnect();
    conn.queueDisconnect();
    writeSome(fd, conn);
  }

  // The event loop of a connection: returns when it ended or the manager's context did.
  void drive(int fd, Connection& conn) {
    bool writable = true;  // try writes at once; wait for POLLOUT only after EAGAIN
    // The trigger (a signal) polled readable is the certain end of the manager's context. In a wait
    // that nothing else ended, the DISCONNECT is written before the trigger is taken, so that the
    // cancellation's own work (contexts, callbacks) is not on the way to the packet. When the
    // socket was ready too, the trigger is taken at once and the socket read: a loss read before
    // the shutdown is still reported.
    base::Waiter waiter = waiter_;
    waiter.leaveTrigger();
    for (;;) {
      if (conn.ended() || m_.ctx_.done()) return postCompletions();
      if (writable && !conn.pendingOutput().empty()) writable = writeSome(fd, conn);
      // Completions go to the callback thread after the write, so that waking it is not on the
      // way to the packets the answers just made room for.
      postCompletions();
      if (conn.ended()) return;

      short events = 0;
      if (conn.wantsRead()) events |= POLLIN;
      if (!conn.pendingOutput().empty()) events |= POLLOUT;
      auto [got, pollErr] = waiter.once(fd, events, conn.nextTimer(), true);
      if (waiter.triggerLeft()) {
        if (got == 0 && !conn.ended()) startDisconnect(fd, conn);
        waiter.takeTrigger();
      }
      if (pollErr) {
        conn.readFailed(pollErr);
        return;
      }
      Clock::time_point now = Clock::now();
      takeRequests(conn, now);
      bool broken = (got & (POLLHUP | POLLERR)) != 0;  // the next read or write reports why
      if ((got & POLLOUT) || broken) writable = true;
      if ((got & POLLIN) || broken) readSome(fd, conn, now);
      if (auto t = conn.nextTimer(); t && now >= *t) conn.onTimer(now);
    }
  }

  void readSome(int fd, Connection& conn, Clock::time_point now) {
    const std::span<std::uint8_t> room = conn.readSpace();  // straight into the reader: no copy
    ssize_t n = ::recv(fd, room.data(), room.size(), 0);
    if (n > 0) {
      conn.received(static_cast<size_t>(n), now);
    } else if (n == 0) {
      conn.readFailed(base::eof());
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      conn.readFailed(base::socketError("read", fd, errno, addresses_));
    }
  }

  // False when the socket is full.
  bool writeSome(int fd, Connection& conn) {
    auto out = conn.pendingOutput();
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      conn.written(static_cast<size_t>(n), Clock::now());
      return static_cast<size_t>(n) == out.size();
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    if (errno != EINTR) conn.writeFailed(base::socketError("write", fd, errno, addresses_));
    return true;
  }

  // Writes what is pending (the DISCONNECT last) with no time limit; gives up on a write error
  // or when the manager is being destroyed.
  void flush(int fd, Connection& conn) {
    while (!conn.pendingOutput().empty() && !conn.ended()) {
      if (writeSome(fd, conn)) continue;
      if (waiter_.once(fd, POLLOUT, std::nullopt, false).second || waiter_.abandoned()) return;
    }
  }

  // Reads what the broker sent and we will not handle, so that closing sends FIN, not RST (which
  // could discard the DISCONNECT still in flight).
  void discardInput(int fd) {
    while (::recv(fd, readBuffer_.data(), readBuffer_.size(), MSG_DONTWAIT) > 0) {
    }
  }

  Manager& m_;
  const ConnectionSettings& s_;
  base::Heartbeat heartbeat_;
  base::Waiter waiter_;                // every wait of the loop thread, in every phase
  base::HeldWakes heldWakes_;          // what a signal taken in waiter_ cancelled, until it is acted on
  base::Context::TriggerClaim claim_;  // the loop polls the trigger in all its waits
  bool firstConnection_ = true;
  std::string addresses_;           // LOCAL->REMOTE of the connection in hand, taken when it was made
  base::Fd lostSocket_;             // the lost connection's, until heldLoss_ closes it
  std::function<void()> heldLoss_;  // closes lostSocket_ and hands the loss's report over; run once
  // The lost connection's reader, for the next one: its buffer is not freed and allocated again
  // (which gave memory back to the system and asked for it again on every reconnection).
  PacketReader spareReader_;
  // Left uninitialised: its pages stay untouched, and not resident, until the first read.
  std::array<std::uint8_t, limits::kReadSize> readBuffer_;
};

Manager::Manager(const base::Context& ctx, ConnectionSettings settings)
    : settings_(std::move(settings)), delivery_(router_, [this] { wakeLoop(); }) {
  for (const auto& [filter, handler] : settings_.handlers) router_.addHandler(filter, handler);
  auto [child, cancel] = base::Context::withCancel(ctx);
  ctx_ = child;
  cancel_ = cancel;
}

std::pair<std::unique_ptr<Manager>, base::Error> Manager::create(const base::Context& ctx,
                                                                 ConnectionSettings settings) {
  if (settings.serverUrls.empty()) return {nullptr, base::Error("no server urls provided")};
  std::unique_ptr<Manager> m(new Manager(ctx, std::move(settings)));
  // Every descriptor the loop waits on exists before it starts: none can fail later.
  auto [wakeFd, wakeErr] = m->ctx_.cancelFd();
  if (wakeErr) return {nullptr, wakeErr};
  m->cancelFd_ = wakeFd;
  m->abandon_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!m->abandon_) return {nullptr, base::Error("eventfd: " + base::errnoText(errno))};
  auto [thread, threadErr] = base::startThread([mp = m.get()] { mp->runLoop(); });
  if (threadErr) return {nullptr, threadErr};
  m->loopThread_ = std::move(thread);
  return {std::move(m), base::Error()};
}

void Manager::runLoop() {
  {
    auto loop = std::make_unique<Loop>(*this);
    loop->run();
  }
  // What is still open fails; requests made from now on fail at once.
  std::vector<Request> open;
  {
    std::lock_guard lock(requestsMu_);
    requestsClosed_ = true;
    open.swap(requests_);
  }
  Outbound& out = session_.outbound();
  for (Request& r : open) {
    if (r.kind == Request::Kind::Publish) {
      out.publish(std::move(r.message), std::move(r.publishDone));
    } else {
      out.subscribe({}, std::move(r.subscribeDone));
    }
  }
  out.shutDown();
  if (out.hasCompletions()) postAll(out.takeCompletions());
  delivery_.finish();
  joinCallbacks();
  {
    std::lock_guard lock(mu_);
    up_.store(false, std::memory_order_release);
    finished_ = true;
  }
  changed_.notify_all();
}

void Manager::runCallbacks(std::uint64_t generation) {
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::unique_lock lock(callbacksMu_);
      auto closed = [&] { return callbacksClosedUpTo_ >= generation; };
      callbacksChanged_.wait(lock, [&] { return closed() || !callbackQueue_.empty(); });
      if (callbackQueue_.empty()) return;
      batch.swap(callbackQueue_);
    }
    for (auto& cb : batch) cb();
  }
}

// Ends the callback thread started so far, once it has run everything already posted, and joins it.
void Manager::joinCallbacks() {
  std::thread callbacks;
  {
    std::lock_guard lock(callbacksMu_);
    callbacksClosedUpTo_ = callbacksGeneration_;
    callbacks = std::move(callbackThread_);
  }
  callbacksChanged_.notify_all();
  if (callbacks.joinable()) callbacks.join();
}

void Manager::post(std::function<void()> callback) {
  std::vector<std::function<void()>> one;
  one.push_back(std::move(callback));
  postAll(std::move(one));
}

void Manager::postAll(std::vector<std::function<void()>> callbacks) {
  {
    std::lock_guard lock(callbacksMu_);
    // Started at the first report or completion: a run without either never needs it. A post
    // after the loop ended starts it again; the destructor joins that one.
    if (!callbackThread_.joinable()) {
      auto [thread, err] = base::startThread([this, g = ++callbacksGeneration_] { runCallbacks(g); });
      if (!err) callbackThread_ = std::move(thread);
    }
    if (callbackThread_.joinable()) {
      if (callbackQueue_.empty()) {
        callbackQueue_ = std::move(callbacks);
      } else {
        for (auto& cb : callbacks) callbackQueue_.push_back(std::move(cb));
      }
      callbacks.clear();
    }
  }
  if (callbacks.empty()) {
    callbacksChanged_.notify_one();
    return;
  }
  // No thread to spare: they run here, late but never lost.
  for (auto& cb : callbacks) cb();
}

void Manager::wakeLoop() {
  if (wakePending_.exchange(true, std::memory_order_acq_rel)) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(abandon_.get(), &one, sizeof one);
}

bool Manager::submit(Request& request) {
  {
    std::lock_guard lock(requestsMu_);
    if (requestsClosed_) return false;
    requests_.push_back(std::move(request));
  }
  wakeLoop();
  return true;
}

void Manager::publish(Message message, PublishDone done) {
  auto fail = [&](const base::Error& e) {
    if (done) post([d = std::move(done), e] { d({}, e); });
  };
  if (base::Error e = validateMessage(message)) return fail(e);
  if (message.qos == 0) {
    if (!up_.load(std::memory_order_acquire)) return fail(errors::error(errors::kNotConnected));
  } else {
    if (openPublishes_.fetch_add(1, std::memory_order_acq_rel) >= settings_.outboundLimit) {
      openPublishes_.fetch_sub(1, std::memory_order_acq_rel);
      return fail(errors::error(errors::kOutboundFull));
    }
    done = [this, d = std::move(done)](const PublishResult& r, const base::Error& e) {
      openPublishes_.fetch_sub(1, std::memory_order_acq_rel);
      if (d) d(r, e);
    };
  }
  Request r;
  r.kind = Request::Kind::Publish;
  r.message = std::move(message);
  r.publishDone = std::move(done);
  if (submit(r)) return;
  done = std::move(r.publishDone);
  fail(shuttingDown());
}

void Manager::submitSubRequest(Request& r, base::Error invalid) {
  if (!invalid && submit(r)) return;
  if (!invalid) invalid = shuttingDown();
  if (r.subscribeDone) post([d = std::move(r.subscribeDone), e = std::move(invalid)] { d({}, e); });
}

void Manager::subscribe(std::vector<TopicSubscription> subscriptions, SubscribeDone done) {
  Request r;
  r.kind = Request::Kind::Subscribe;
  r.subscribeDone = std::move(done);
  base::Error invalid = validateSubscriptions(subscriptions);
  r.subscriptions = std::move(subscriptions);
  submitSubRequest(r, std::move(invalid));
}

void Manager::unsubscribe(std::vector<std::string> filters, SubscribeDone done) {
  Request r;
  r.kind = Request::Kind::Unsubscribe;
  r.subscribeDone = std::move(done);
  base::Error invalid = validateFilters(filters);
  r.filters = std::move(filters);
  submitSubRequest(r, std::move(invalid));
}

namespace {
// Makes `call` with a completion that `wait` waits for.
template <class Result, class Call>
std::pair<Result, base::Error> awaitCompletion(const base::Context& ctx, Call&& call) {
  auto awaited = std::make_shared<Awaited<Result>>();
  call([awaited](const Result& r, const base::Error& e) { awaited->set(r, e); });
  return awaited->wait(ctx);
}
}  // namespace

std::pair<PublishResult, base::Error> Manager::publish(const base::Context& ctx, Message message) {
  return awaitCompletion<PublishResult>(
      ctx, [&](PublishDone done) { publish(std::move(message), std::move(done)); });
}

std::pair<SubscribeResult, base::Error> Manager::subscribe(const base::Context& ctx,
                                                           std::vector<TopicSubscription> subscriptions) {
  return awaitCompletion<SubscribeResult>(
      ctx, [&](SubscribeDone done) { subscribe(std::move(subscriptions), std::move(done)); });
}

std::pair<SubscribeResult, base::Error> Manager::unsubscribe(const base::Context& ctx,
                                                             std::vector<std::string> filters) {
  return awaitCompletion<SubscribeResult>(
      ctx, [&](SubscribeDone done) { unsubscribe(std::move(filters), std::move(done)); });
}

void Manager::addHandler(std::string filter, Router::Handler handler) {
  router_.addHandler(std::move(filter), std::move(handler));
}

base::Error Manager::waitFor(const base::Context& ctx, const std::function<bool()>& ready) {
  // The registration outlives the lock: its callback takes mu_ itself.
  auto registration = ctx.onCancel([this] {
    { std::lock_guard lock(mu_); }
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (ready()) return {};
    if (base::Error e = ctx.err()) return e;
    if (auto deadline = ctx.deadline()) {
      changed_.wait_until(lock, *deadline);
    } else {
      changed_.wait(lock);
    }
  }
}

base::Error Manager::awaitConnection(const base::Context& ctx) {
  // A connection that comes up while we wait counts even if it is lost before we look.
  std::uint64_t before;
  {
    std::lock_guard lock(mu_);
    before = connectionsUp_;
  }
  bool up = false;
  base::Error e = waitFor(ctx, [&] {
    up = up_.load(std::memory_order_relaxed) || connectionsUp_ != before;
    return up || finished_;
  });
  if (e) return e;
  if (up) return {};
  // A signal cancels the caller's context and ends the loop at once: report the cause.
  if (base::Error cause = ctx.err()) return cause;
  return shuttingDown();
}

base::Error Manager::disconnect(const base::Context& ctx) {
  cancel_();
  return waitFor(ctx, [this] { return finished_; });
}

Manager::~Manager() {
  cancel_();
  abandoned_.store(true, std::memory_order_release);
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(abandon_.get(), &one, sizeof one);
  if (loopThread_.joinable()) loopThread_.join();
  // A completion posted after the loop had ended started the callback thread again.
  joinCallbacks();
}

}  // namespace mqtt
