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
// whichever other thread takes it first; a thread that does so in all its waits claims it
// (claimTrigger), and the event then wakes that thread alone. Every context that has a trigger is
// the trigger's own or a descendant, so a trigger polled readable is the certain cancellation of
// the polling context: its thread may act on it before taking the event.
//
// A thread that acts on a cancellation itself, such as a connection loop writing its last packet,
// can hold back the wake-ups its own cancellations cause (HeldWakes) until it has acted.
//
// All members are thread-safe. Copies share one state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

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

// The wake-ups of the cancellations one thread makes, held back until release(). While a Scope
// of it is in force on a thread, a cancellation made there sets its contexts' errors and runs
// their onCancel() callbacks at once, but the contexts' cancelFd()s become readable, and a
// trigger's event is consumed, only at release() (or when the HeldWakes is destroyed), so that
// no thread waiting on those descriptors runs before the holding thread has acted. Threads in
// Context::wait() are woken at once. Belongs to one thread.
class HeldWakes {
 public:
  HeldWakes() = default;
  HeldWakes(const HeldWakes&) = delete;
  HeldWakes& operator=(const HeldWakes&) = delete;
  ~HeldWakes() { release(); }
  // Does what was held, in order; nothing when nothing is.
  void release();

  // Holds this thread's wake-ups in `held` until the scope ends; a null `held` holds nothing.
  class Scope {
   public:
    explicit Scope(HeldWakes* held);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

   private:
    HeldWakes* previous_;
  };

 private:
  friend struct detail::ContextState;
  friend struct detail::Trigger;
  std::vector<std::function<void()>> work_;
};

class Context {
 public:
  class Registration;
  class TriggerClaim;

  // A root context: never cancelled, no deadline. Same as Context{}.
  Context();
  static Context background() { return Context(); }

  static std::pair<Context, CancelFn> withCancel(const Context& parent);
  static std::pair<Context, CancelFn> withDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFn> withTimeout(const Context& parent, Clock::duration timeout);
  // A child that `fd` turning readable cancels: `take` is called once, by the first thread that
  // polled it readable, to consume the descriptor's event. `fd` stays the caller's.
  // `claimsChanged` (may be empty) is called, on the claiming or releasing thread, each time the
  // trigger goes from unclaimed to claimed or back (see claimTrigger), until it has fired.
  static std::pair<Context, CancelFn> withTrigger(const Context& parent, int fd, std::function<void()> take,
                                                  std::function<void()> claimsChanged = {});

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

  // The descriptor of the nearest trigger of this context or its ancestors; -1 when none, or once
  // it has fired.
  int triggerFd() const;
  // Call only when triggerFd() polled readable: the first call on any thread cancels the trigger's
  // context (and so this one) on its thread and consumes the event. False when there is no
  // trigger; true otherwise, when the cancellation is due, even if another thread's is still on
  // its way.
  bool takeTrigger() const;
  // Claims the trigger for the calling thread, which polls triggerFd() in every wait it makes
  // until the claim ends (a connection loop): while any claim stands, triggerClaimed() is true
  // and the trigger's own thread (base/signals.hpp) leaves the descriptor alone, so that its event
  // wakes the claiming thread only. An event that comes while that thread is busy waits for its
  // next wait. Empty for a context without a trigger.
  [[nodiscard]] TriggerClaim claimTrigger() const;
  bool triggerClaimed() const;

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

  class TriggerClaim {
   public:
    TriggerClaim() = default;
    TriggerClaim(TriggerClaim&& other) noexcept = default;
    TriggerClaim& operator=(TriggerClaim&& other) noexcept;
    TriggerClaim(const TriggerClaim&) = delete;
    TriggerClaim& operator=(const TriggerClaim&) = delete;
    ~TriggerClaim() { reset(); }
    void reset();

   private:
    friend class Context;
    std::shared_ptr<detail::Trigger> trigger_;
  };

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  static std::pair<Context, CancelFn> makeChild(const Context& parent,
                                                std::optional<Clock::time_point> deadline);

  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace base
