// base::Context: cancellation and deadlines, made from a parent or from a fresh root.
//
// A context ends when it is cancelled (its cancel function, or its parent ending by
// cancellation) or when its deadline passes. Its error then reads "context canceled" or
// "context deadline exceeded"; the first cause wins. A child is cancelled with its parent's
// error in the same moment the parent is, and inherits the parent's deadline.
//
// There are no timer threads: a deadline is checked against the clock by err(), and code that
// waits uses deadline() as its timeout. Cancellation, in contrast, is pushed: onCancel()
// callbacks run and cancelFd() becomes readable. Releasing a deadline context (calling its
// cancel function) is therefore all it takes to stop its "timer".
//
// A context may also have a trigger (withTrigger): a descriptor whose event cancels it, such as a
// signalfd. Its descendants share it, so a thread that already polls descriptors can poll
// triggerFd() too and take the event itself (takeTrigger), instead of waiting to be woken by
// whichever other thread takes it first.
//
// All members are thread-safe. Copies share one state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"

namespace base {

using Clock = std::chrono::steady_clock;

// The sentinels; compare with Error::is().
const Error& canceled();          // "context canceled"
const Error& deadlineExceeded();  // "context deadline exceeded"

// Cancels its context; idempotent, safe from any thread.
using CancelFn = std::function<void()>;

namespace detail {
struct ContextState;
struct Trigger;
}  // namespace detail

class Context {
 public:
  class Registration;

  // A root context: never cancelled, no deadline. Same as Context{}.
  Context();
  static Context background() { return Context(); }

  static std::pair<Context, CancelFn> withCancel(const Context& parent);
  // The same, with the trigger of `triggerFrom` (see withTrigger) instead of the parent's: for a
  // context that its owner cancels when `triggerFrom` ends, whose waits should still take that
  // trigger's event themselves. Taking it cancels `triggerFrom`, not this context.
  static std::pair<Context, CancelFn> withCancel(const Context& parent, const Context& triggerFrom);
  static std::pair<Context, CancelFn> withDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFn> withTimeout(const Context& parent, Clock::duration timeout);
  // A child that `take` cancels: take() is called, on the thread that polled `fd` readable, to
  // consume the descriptor's event and say whether there was one. `fd` stays the caller's.
  static std::pair<Context, CancelFn> withTrigger(const Context& parent, int fd, std::function<bool()> take);

  // Empty while the context is alive.
  Error err() const;
  bool done() const { return static_cast<bool>(err()); }
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> deadline() const;

  // A descriptor that becomes readable once the context is cancelled (not when its deadline
  // passes; pair it with deadline()). -1 for a root context, which is never cancelled; -1 and
  // "eventfd: TEXT" when no descriptor can be made (then a later call tries again).
  // Owned by the context; never close it.
  std::pair<int, Error> cancelFd() const;

  // The descriptor of the nearest trigger of this context or its ancestors; -1 when none.
  int triggerFd() const;
  // A thread that is about to poll triggerFd() says so, and says when it stopped; while one
  // polls it, triggerWatched() is true, and the trigger's own thread leaves the event to it.
  void watchTrigger(bool watching) const;
  bool triggerWatched() const;
  // Call when triggerFd() polled readable: takes the event and, if there was one, cancels the
  // trigger's context (and so this one) on this thread. True once the trigger has fired, by this
  // call or an earlier one on any thread: the cancellation is then due, even if another thread's
  // is still on its way.
  bool takeTrigger() const;

  // Blocks until the context has ended, by cancellation or deadline.
  void wait() const;

  // Runs `fn` once when the context is cancelled (at once, on this thread, if it already is).
  // Destroying the registration unregisters `fn`; if `fn` is running on another thread at that
  // moment, the destructor waits for it to return.
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept { *this = std::move(other); }
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class Context;
    std::shared_ptr<detail::ContextState> state_;
    std::uint64_t id_ = 0;
  };

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  static std::pair<Context, CancelFn> makeChild(const Context& parent,
                                                std::optional<Clock::time_point> deadline);

  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace base
