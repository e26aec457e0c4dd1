// SIGINT and SIGTERM delivered as the cancellation of a context.
//
// notifyContext() blocks the signals in the calling thread and receives them on a thread of
// its own (signalfd), or on any thread that polls the context's triggerFd() and takes the signal
// first (Context::takeTrigger). Call it from the main thread before any other thread exists, so that
// every later thread inherits the blocked mask. The first signal cancels the context; later
// ones stay blocked while the registration stands and are discarded by stop(): no effect.
// A thread that only waits for the signal calls wait(): the kernel wakes it with the signal
// itself, so the thread that takes the signal wakes no one on its way to acting on it.
#pragma once

#include <functional>
#include <initializer_list>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"

namespace base {

struct SignalNotifier {
  Context ctx;
  // Blocks until a signal has arrived or ctx has ended. A signal that a thread polling the
  // trigger is about to take is left to it, so ctx's cancellation may still be on its way on
  // that thread when wait() returns; otherwise wait() takes it here. Then ends the receiving
  // thread, which has nothing left to do, and returns once it has ended. Call it from one thread.
  std::function<void()> wait;
  // Ends the registration: cancels ctx if that has not happened yet, stops receiving the
  // signals, gives them back their earlier disposition (the default action, unless the process
  // inherited them ignored) and returns only when the receiving thread has ended. Idempotent.
  std::function<void()> stop;
};

// The registration, or an error when a descriptor or the thread it needs cannot be made
// ("signalfd: too many open files"); then nothing is left registered and the signal mask is
// as it was.
[[nodiscard]] std::pair<SignalNotifier, Error> notifyContext(const Context& parent,
                                                             std::initializer_list<int> signals);

}  // namespace base
