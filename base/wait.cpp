#include "base/wait.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/net.hpp"

namespace base {

Heartbeat::Heartbeat(std::chrono::nanoseconds interval, std::function<void()> beat, Clock::time_point now)
    : interval_(interval), beat_(std::move(beat)) {
  if (interval_ > std::chrono::nanoseconds::zero() && beat_) next_ = now + interval_;
}

void Heartbeat::beatIfDue(Clock::time_point now) {
  if (!next_ || now < *next_) return;
  beat_();
  next_ = now + interval_;
}

int pollUntil(std::span<pollfd> fds, std::optional<Clock::time_point> deadline) {
  timespec ts{};
  timespec* timeout = nullptr;
  if (deadline) {
    auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    timeout = &ts;
  }
  return ::ppoll(fds.data(), fds.size(), timeout, nullptr);
}

Waiter::Waiter(const Context& ctx) : ctx_(ctx) {
  auto [fd, err] = ctx.cancelFd();
  wakeFd_ = fd;
  wakeErr_ = err;
}

Waiter::Waiter(const Context& ctx, int wakeFd, int abandonFd, Heartbeat* heartbeat)
    : ctx_(ctx), wakeFd_(wakeFd), abandonFd_(abandonFd), heartbeat_(heartbeat) {}

bool Waiter::abandoned() const {
  if (abandonFlag_ != nullptr) return abandonFlag_->load(std::memory_order_acquire);
  if (abandonFd_ < 0) return false;
  pollfd p{abandonFd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

Error Waiter::err() const {
  if (Error e = ctx_.err()) return e;
  if (abandoned()) return canceled();
  return {};
}

std::pair<short, Error> Waiter::once(int fd, short events, std::optional<Clock::time_point> until,
                                     bool watchCancel) const {
  takeTrigger();
  if (held_ != nullptr) held_->release();
  if (watchCancel && wakeErr_) return {0, wakeErr_};
  std::optional<Clock::time_point> beat = heartbeat_ ? heartbeat_->next() : std::nullopt;
  std::optional<Clock::time_point> timeout = until;
  if (beat && (!timeout || *beat < *timeout)) timeout = beat;

  const int triggerFd = watchCancel ? ctx_.triggerFd() : -1;
  pollfd fds[4] = {{fd, events, 0},
                   {watchCancel ? wakeFd_ : -1, POLLIN, 0},
                   {abandonFd_, POLLIN, 0},
                   {triggerFd, POLLIN, 0}};
  // A look without waiting decides whether the work runs; when something is ready already, its
  // result is the wait's, and no second poll is made.
  int n = 0;
  if (beforeBlocking_ && *beforeBlocking_) {
    n = ::poll(fds, 4, 0);
    if (n == 0) std::exchange(*beforeBlocking_, nullptr)();
  }
  if (n <= 0) n = pollUntil(fds, timeout);
  const int pollErrno = errno;
  if (n > 0 && fds[3].revents != 0) {  // cancels on this thread: err() sees it
    if (leavesTrigger_) {
      triggerLeft_ = true;
    } else {
      HeldWakes::Scope holding(held_);
      ctx_.takeTrigger();
    }
  }
  if (n > 0 && fds[2].revents != 0 && !abandoned()) {  // a wake-up, not the end: take it
    std::uint64_t count = 0;
    [[maybe_unused]] auto got = ::read(abandonFd_, &count, sizeof count);
  }
  if (n < 0 && pollErrno != EINTR) return {0, Error("poll: " + errnoText(pollErrno))};
  if (heartbeat_ && heartbeat_->next()) heartbeat_->beatIfDue(Clock::now());
  if (n <= 0) return {0, {}};
  return {fds[0].revents, {}};
}

void Waiter::takeTrigger() const {
  if (!std::exchange(triggerLeft_, false)) return;
  HeldWakes::Scope holding(held_);
  ctx_.takeTrigger();
}

Error Waiter::wait(int fd, short events) const {
  for (;;) {
    if (Error e = err()) return e;
    auto [revents, pollErr] = once(fd, events, ctx_.deadline(), true);
    if (pollErr) return pollErr;
    if (Error e = err()) return e;
    if (revents != 0) return {};
  }
}

}  // namespace base
