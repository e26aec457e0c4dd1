// SIGINT and SIGTERM delivered as the cancellation of a context.
//
// notifyContext() blocks the signals in the calling thread and receives them on a thread of
// its own (signalfd), or on any thread that polls the context's triggerFd() and takes the signal
// first (Context::takeTrigger). Call it from the main thread before any other thread exists, so that
// every later thread inherits the blocked mask. The first signal cancels the context; later
// ones stay blocked while the registration stands and are discarded by stop(): no effect.
// While a thread claims the trigger (Context::claimTrigger: a connection loop), the receiving
// thread leaves the signalfd to it, and a signal wakes that thread alone; a thread that only
// waits for the signal calls wait(), which the cancellation wakes.
//
// A program in which, at every moment a signal matters, a thread claims the trigger or waits in
// wait() needs no receiving thread (SignalReceiving::kWaiters): wait() then takes the signal itself
// while nobody claims it, and one thread fewer is started and ended. A signal that comes while
// nobody claims or waits stays pending until somebody does.
#pragma once

#include <functional>
#include <initializer_list>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"

namespace base {

struct SignalNotifier {
  Context ctx;
  // Blocks until ctx has ended (the first signal ends it, on whichever thread takes it). A thread
  // that took the signal while holding its wake-ups (HeldWakes) wakes this one at their release.
  // The receiving thread then ends on its own; stop() joins it.
  std::function<void()> wait;
  // Ends the registration: cancels ctx if that has not happened yet, stops receiving the
  // signals, gives them back their earlier disposition (the default action, unless the process
  // inherited them ignored) and returns only when the receiving thread has ended. Idempotent.
  // A process that exits at once (_exit) after a signal need not call it: the signals then stay
  // blocked to the end.
  std::function<void()> stop;
};

// Who takes a signal that nobody claims.
enum class SignalReceiving {
  kThread,   // a thread of the registration's own, at once
  kWaiters,  // a thread in wait(); no thread of its own
};

// The registration, or an error when a descriptor or the thread it needs cannot be made
// ("signalfd: too many open files"); then nothing is left registered and the signal mask is
// as it was.
[[nodiscard]] std::pair<SignalNotifier, Error> notifyContext(
    const Context& parent, std::initializer_list<int> signals,
    SignalReceiving receiving = SignalReceiving::kThread);

}  // namespace base
