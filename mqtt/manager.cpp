#include "mqtt/manager.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <optional>

#include "base/thread.hpp"
#include "mqtt/connection.hpp"
#include "mqtt/dial.hpp"

namespace mqtt {
namespace {

const base::Error& shuttingDown() {
  static const base::Error kShuttingDown("connection manager shutting down");
  return kShuttingDown;
}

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
                              std::string_view addresses) {
  ConnectResult result;
  Bytes bytes = encode(connect);
  if (base::Error e = base::writeAll(fd, bytes, waiter, addresses)) {
    result.error = e;
    return result;
  }
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    auto [packet, err] = result.reader.next();
    if (err) {
      result.error = err;
      return result;
    }
    if (packet) {
      if (auto* connack = std::get_if<Connack>(&*packet)) {
        result.connack = std::move(*connack);
        if (result.connack.reasonCode >= 0x80) result.error = refusal(result.connack);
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

// The loop thread's work, one object per manager life.
class Manager::Loop {
 public:
  explicit Loop(Manager& m)
      : m_(m),
        s_(m.settings_),
        heartbeat_(s_.heartbeatInterval, s_.onHeartbeat, Clock::now()),
        waiter_(m.ctx_, m.cancelFd_, m.abandon_.get(), &heartbeat_) {
    waiter_.setBeforeBlocking(&heldReport_);
  }

  void run() {
    for (;;) {
      auto attempt = connectWithRetries();
      if (!attempt || !runConnected(std::move(attempt->fd), attempt->result)) break;
    }
    postReport();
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
    if (dialErr) {
      postReport();  // before the connect-error callback, as the loss came first
      release();
      return {std::move(a), base::Error::wrap("failed to connect to " + url.text() + ": ", dialErr)};
    }
    addresses_ = base::socketAddresses(fd.get());
    auto [packetCtx, releasePacket] = base::Context::withTimeout(attemptCtx, s_.packetTimeout);
    a.result =
        connectExchange(fd.get(), makeConnect(s_, firstConnection_ && s_.cleanStartOnInitialConnection),
                        waiter_.with(packetCtx), addresses_);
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
                    Clock::now(), std::move(accepted.reader), &m_.router_);
    {
      std::lock_guard lock(m_.mu_);
      m_.up_ = true;
      ++m_.connectionsUp_;
    }
    m_.changed_.notify_all();
    if (s_.onConnectionUp) s_.onConnectionUp(m_, accepted.connack);
    accepted.connack = {};  // nothing later reads it, and its properties may be large
    firstConnection_ = false;

    drive(fd.get(), conn);

    if (!conn.ended()) {  // shutdown while up: the gate is closed, nothing is reported
      conn.queueDisconnect();
      flush(fd.get(), conn);
      discardInput(fd.get());
      fd.reset();
      conn.markLost();
      setDown();
      return false;
    }

    // The loss came through the gate before any shutdown: it is reported even when a shutdown
    // has begun since, and then the loop finishes without a new attempt.
    fd.reset();
    conn.markLost();
    holdReport(*conn.ended());
    setDown();
    bool reconnect = !s_.onConnectionDown || s_.onConnectionDown();
    return reconnect && !m_.ctx_.done();
  }

  // The first report of a connection passes; a DISCONNECT always reaches the server-disconnect
  // callback and never the client-error one. Both callbacks run on the callback thread. The report
  // is handed over when the loop thread would next block (in the reconnection: once the CONNECT
  // is written and the CONNACK awaited), after a failed dial, or when the loop ends, so that
  // waking or starting that thread is not on the way to the next CONNECT.
  void holdReport(const ConnectionEnd& end) {
    if (end.disconnect) {
      if (s_.onServerDisconnect) {
        heldReport_ = [this, cb = s_.onServerDisconnect, d = *end.disconnect] {
          m_.post([cb, d] { cb(d); });
        };
      }
    } else if (s_.onClientError) {
      heldReport_ = [this, cb = s_.onClientError, e = end.error] { m_.post([cb, e] { cb(e); }); };
    }
  }

  void postReport() {
    if (heldReport_) std::exchange(heldReport_, nullptr)();
  }

  void setDown() {
    std::lock_guard lock(m_.mu_);
    m_.up_ = false;
  }

  // The event loop of a connection: returns when it ended or the manager's context did.
  void drive(int fd, Connection& conn) {
    bool writable = true;  // try writes at once; wait for POLLOUT only after EAGAIN
    for (;;) {
      if (conn.ended() || m_.ctx_.done()) return;
      if (writable && !conn.pendingOutput().empty()) writable = writeSome(fd, conn);
      if (conn.ended()) return;

      short events = 0;
      if (conn.wantsRead()) events |= POLLIN;
      if (!conn.pendingOutput().empty()) events |= POLLOUT;
      auto [got, pollErr] = waiter_.once(fd, events, conn.nextTimer(), true);
      if (pollErr) {
        conn.readFailed(pollErr);
        return;
      }
      Clock::time_point now = Clock::now();
      bool broken = (got & (POLLHUP | POLLERR)) != 0;  // the next read or write reports why
      if ((got & POLLOUT) || broken) writable = true;
      if ((got & POLLIN) || broken) readSome(fd, conn, now);
      if (auto t = conn.nextTimer(); t && now >= *t) conn.onTimer(now);
    }
  }

  void readSome(int fd, Connection& conn, Clock::time_point now) {
    ssize_t n = ::recv(fd, readBuffer_.data(), readBuffer_.size(), 0);
    if (n > 0) {
      conn.receive(std::span(readBuffer_.data(), static_cast<size_t>(n)), now);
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
  base::Waiter waiter_;  // every wait of the loop thread, in every phase
  bool firstConnection_ = true;
  std::string addresses_;             // LOCAL->REMOTE of the connection in hand, taken when it was made
  std::function<void()> heldReport_;  // hands a lost connection's report over; run once
  // Left uninitialised: its pages stay untouched, and not resident, until the first read.
  std::array<std::uint8_t, std::size_t{64} * 1024> readBuffer_;
};

Manager::Manager(const base::Context& ctx, ConnectionSettings settings) : settings_(std::move(settings)) {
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
  {
    std::lock_guard lock(callbacksMu_);
    callbacksClosed_ = true;
  }
  callbacksChanged_.notify_all();
  if (callbackThread_.joinable()) callbackThread_.join();
  {
    std::lock_guard lock(mu_);
    up_ = false;
    finished_ = true;
  }
  changed_.notify_all();
}

void Manager::runCallbacks() {
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::unique_lock lock(callbacksMu_);
      callbacksChanged_.wait(lock, [&] { return callbacksClosed_ || !callbackQueue_.empty(); });
      if (callbackQueue_.empty()) return;
      batch.swap(callbackQueue_);
    }
    for (auto& cb : batch) cb();
  }
}

void Manager::post(std::function<void()> callback) {
  // Started at the first report: a run without losses never needs it. Only the loop thread posts.
  if (!callbackThread_.joinable()) {
    auto [thread, err] = base::startThread([this] { runCallbacks(); });
    if (err) {  // no thread to spare: the report runs here, on the loop thread, late but never lost
      callback();
      return;
    }
    callbackThread_ = std::move(thread);
  }
  {
    std::lock_guard lock(callbacksMu_);
    callbackQueue_.push_back(std::move(callback));
  }
  callbacksChanged_.notify_one();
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
    up = up_ || connectionsUp_ != before;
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
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(abandon_.get(), &one, sizeof one);
  if (loopThread_.joinable()) loopThread_.join();
}

}  // namespace mqtt
