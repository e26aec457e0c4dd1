// The one place where a thread that does its own I/O blocks: base::Waiter, and the heartbeat
// it runs from inside every wait.
//
// A wait ends when its descriptor is ready, when its context is cancelled or its deadline
// passes, or when the abandon descriptor becomes readable (the owner's "give up now", which
// also ends the waits that outlive a cancellation, like the last flush of a shutdown). A wait
// that goes on past the heartbeat's next beat runs the beat on the waiting thread and goes on.
// A wait that watches the cancellation also polls the context's trigger (Context::triggerFd) and
// takes its event on the waiting thread, so the cancellation needs no other thread to wake first;
// a Waiter given a HeldWakes holds that cancellation's wake-ups of other threads until its owner
// has acted on it, and one told to leave the trigger lets its owner act before the cancellation.
//
// Not thread-safe: a Waiter with a Heartbeat belongs to the heartbeat's thread.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <span>

#include "base/context.hpp"
#include "base/error.hpp"

namespace base {

// A callback due every `interval` while its thread waits; an interval of 0 never beats and
// adds no timeout to any wait.
class Heartbeat {
 public:
  Heartbeat() = default;
  Heartbeat(std::chrono::nanoseconds interval, std::function<void()> beat, Clock::time_point now);

  std::optional<Clock::time_point> next() const { return next_; }
  // Runs the beat when it is due; the next one is due an interval after `now`, so a stall
  // never leads to a burst of missed beats.
  void beatIfDue(Clock::time_point now);

 private:
  std::chrono::nanoseconds interval_{0};
  std::function<void()> beat_;
  std::optional<Clock::time_point> next_;
};

// ppoll() until `deadline` (none: no limit), to the nanosecond; descriptors below 0 are ignored.
// Returns ppoll's result.
int pollUntil(std::span<pollfd> fds, std::optional<Clock::time_point> deadline);

class Waiter {
 public:
  // Waits bounded by ctx alone; ctx's own cancellation descriptor wakes them (the error of a
  // failure to make it is returned by every wait).
  Waiter(const Context& ctx);  // NOLINT(google-explicit-constructor): a context is a plain waiter
  // Waits bounded by ctx, woken by `wakeFd`, the cancellation descriptor of ctx or of the
  // ancestor whose cancellation alone can cancel ctx; ended by `abandonFd` (-1: none); beating
  // `heartbeat` (may be null), which must outlive the Waiter.
  Waiter(const Context& ctx, int wakeFd, int abandonFd, Heartbeat* heartbeat);

  // The same descriptors, heartbeat and pending work bounded by `ctx`, a child of this Waiter's context.
  Waiter with(const Context& ctx) const {
    Waiter w = *this;
    w.ctx_ = ctx;
    return w;
  }
  // When set, abandonment is `*flag` rather than a readable abandon descriptor, and the descriptor
  // also serves as the owner's wake-up: a wait it ends while the flag is clear takes its event
  // (a read) and returns as if its time had come, and the owner looks at what it was woken for.
  // `flag` must outlive the Waiter and its copies.
  void setAbandonFlag(const std::atomic<bool>* flag) { abandonFlag_ = flag; }
  // Work that may wait until this thread would block: when `*work` is set, the next wait that
  // would block runs it (and clears it) first; a wait whose descriptor is ready at once does not.
  // `work` (may be null) must outlive the Waiter and its copies.
  void setBeforeBlocking(std::function<void()>* work) { beforeBlocking_ = work; }
  // When set, a trigger taken in a wait cancels with its wake-ups held in `*held` (see
  // base::HeldWakes), for the owner to release once it has acted; every wait releases them first.
  // `held` must outlive the Waiter and its copies.
  void setHeldWakes(HeldWakes* held) { held_ = held; }
  // From now on, a wait in which the trigger polled readable leaves it untaken (triggerLeft()):
  // the owner may act first on the cancellation it would make (a connection loop writes its
  // DISCONNECT), and then calls takeTrigger(). A wait that finds it still left takes it first.
  void leaveTrigger() { leavesTrigger_ = true; }
  bool triggerLeft() const { return triggerLeft_; }
  // Takes the trigger that a wait left (see leaveTrigger); nothing when none is left.
  void takeTrigger() const;
  const Context& context() const { return ctx_; }
  // The context's error, or canceled() once abandoned.
  Error err() const;

  // Until `fd` reports one of `events` (POLLIN, POLLOUT) or an error: no error; else err(),
  // or "poll: TEXT" when the poll itself fails.
  Error wait(int fd, short events) const;

  // One wait over `fd` (-1: none) for `events`, until `until` (none: no limit), the context's
  // cancellation (unless `watchCancel` is false) or abandonment, whichever comes first; the
  // context's deadline is not applied. Gives fd's revents (0 when something else ended it).
  std::pair<short, Error> once(int fd, short events, std::optional<Clock::time_point> until,
                               bool watchCancel) const;

  bool abandoned() const;

 private:
  Context ctx_;
  int wakeFd_ = -1;
  int abandonFd_ = -1;
  Heartbeat* heartbeat_ = nullptr;
  std::function<void()>* beforeBlocking_ = nullptr;
  const std::atomic<bool>* abandonFlag_ = nullptr;
  HeldWakes* held_ = nullptr;
  bool leavesTrigger_ = false;
  mutable bool triggerLeft_ = false;
  Error wakeErr_;
};

}  // namespace base
