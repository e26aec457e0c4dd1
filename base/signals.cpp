#include "base/signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/net.hpp"
#include "base/thread.hpp"
#include "base/wait.hpp"

namespace base {
namespace {

struct Receiver {
  sigset_t set{};
  sigset_t previousMask{};
  Fd signals;
  Fd wake;  // the wake-up of the receiving thread (or wait() without one): a change of the claims, the end
  std::atomic<bool> ending{false};
  std::thread thread;
  std::once_flag threadEnded;
  std::once_flag stopped;

  void wakeThread() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }

  void endThread() {
    std::call_once(threadEnded, [&] {
      ending.store(true);
      wakeThread();
      if (thread.joinable()) thread.join();
    });
  }

  // Takes the signal while nobody claims the trigger, until ctx has ended or the registration
  // ends. While a claim stands the signalfd is left out of the poll, so that a signal wakes only
  // the claiming thread; each change of the claims wakes this one to look again. The receiving
  // thread runs it with no `cancelled` descriptor (-1); wait() without a receiving thread gives
  // ctx's, so that a cancellation made on another thread ends it.
  void receive(const Context& ctx, int cancelled) const {
    pollfd fds[3] = {{-1, POLLIN, 0}, {wake.get(), POLLIN, 0}, {cancelled, POLLIN, 0}};
    while (!ctx.done()) {
      fds[0].fd = ctx.triggerClaimed() ? -1 : signals.get();
      if (pollUntil(fds, ctx.deadline()) <= 0) continue;
      if (fds[1].revents != 0) {
        if (ending.load()) return;
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wake.get(), &count, sizeof count);
        continue;
      }
      if (fds[0].revents != 0) ctx.takeTrigger();
    }
  }
};

// Until ctx has ended, which the first signal does, whichever thread takes it.
void awaitEnd(const Context& ctx) {
  auto [cancelled, fdErr] = ctx.cancelFd();
  if (fdErr) {  // no descriptor to wait on: the thread that takes the signal wakes this one
    ctx.wait();
    return;
  }
  pollfd p{cancelled, POLLIN, 0};
  while (!ctx.done()) pollUntil({&p, 1}, ctx.deadline());
}

// wait() without a receiving thread: takes the signal itself. Without a cancellation descriptor
// of its own (none left to make), the cancellation wakes it through the receiver's wake-up
// instead, whichever thread makes it.
void awaitSignal(const Context& ctx, const Receiver& r) {
  auto [cancelled, fdErr] = ctx.cancelFd();
  Context::Registration woken;
  if (fdErr) woken = ctx.onCancel([&r] { r.wakeThread(); });
  r.receive(ctx, fdErr ? -1 : cancelled);
}

// Reads every pending signal, several at once, so that the usual single signal takes one read.
void drain(int fd) {
  signalfd_siginfo info[4];
  for (;;) {
    const ssize_t n = ::read(fd, info, sizeof info);
    if (n < static_cast<ssize_t>(sizeof info)) return;
  }
}

}  // namespace

std::pair<SignalNotifier, Error> notifyContext(const Context& parent, std::initializer_list<int> signals,
                                               SignalReceiving receiving) {
  auto r = std::make_shared<Receiver>();
  sigemptyset(&r->set);
  for (int s : signals) sigaddset(&r->set, s);
  ::pthread_sigmask(SIG_BLOCK, &r->set, &r->previousMask);
  auto fail = [&](std::string text) {
    ::pthread_sigmask(SIG_SETMASK, &r->previousMask, nullptr);
    auto [ended, cancelEnded] = Context::withCancel(parent);
    cancelEnded();
    return std::pair{SignalNotifier{ended, [] {}, [] {}}, Error(std::move(text))};
  };
  r->signals.reset(::signalfd(-1, &r->set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!r->signals) return fail("signalfd: " + errnoText(errno));
  r->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!r->wake) return fail("eventfd: " + errnoText(errno));
  // The signalfd is the context's trigger: a thread that polls it (the connection loop) takes the
  // signal and cancels on its own, without waiting for this thread to wake it.
  auto made = Context::withTrigger(
      parent, r->signals.get(), [r] { drain(r->signals.get()); }, [r] { r->wakeThread(); });
  Context ctx = std::move(made.first);
  CancelFn cancel = std::move(made.second);

  // Later signals stay blocked and pending, which is "caught, no effect", until stop() discards
  // them.
  std::function<void()> wait = [ctx, r] { awaitSignal(ctx, *r); };
  if (receiving == SignalReceiving::kThread) {
    auto [thread, threadErr] = startThread([r = r.get(), ctx = ctx] { r->receive(ctx, -1); });
    if (threadErr) {
      cancel();
      return fail(threadErr.text());
    }
    r->thread = std::move(thread);
    wait = [ctx] { awaitEnd(ctx); };
  }
  auto stop = [r, cancel = cancel] {
    std::call_once(r->stopped, [&] {
      cancel();
      r->endThread();
      drain(r->signals.get());
      ::pthread_sigmask(SIG_SETMASK, &r->previousMask, nullptr);
    });
  };
  return {SignalNotifier{ctx, wait, stop}, Error()};
}

}  // namespace base
