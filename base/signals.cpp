#include "base/signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/net.hpp"
#include "base/thread.hpp"

namespace base {
namespace {

struct Receiver {
  sigset_t set{};
  sigset_t previousMask{};
  Fd signals;
  Fd wake;
  std::thread thread;
  std::once_flag threadEnded;
  std::once_flag stopped;

  // Makes `wake` readable: the receiving thread ends, or a wait() returns.
  void poke() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }
  // What the receiving thread does with the poke that ends it, so that the poke ends only it.
  void takePoke() const {
    std::uint64_t n = 0;
    [[maybe_unused]] auto got = ::read(wake.get(), &n, sizeof n);
  }
  void endThread() {
    std::call_once(threadEnded, [&] {
      poke();
      thread.join();
    });
  }
};

// Until a signal is pending or ctx has ended. The receiving thread is ended first: from then on
// this thread, or one that polls the trigger, takes the signal, so that the signal wakes one
// thread fewer and nothing is left to join on the way out. The signal is left pending (see
// notifyContext), so this thread needs no word from the one that takes it; ctx's own cancellation
// descriptor is not made, so that the taking thread has no descriptor to write on its way.
// Besides the signal, ctx ends only by its parent's cancellation or by stop(), which pokes `wake`.
void awaitSignal(Receiver& r, const Context& parent, const Context& ctx) {
  auto [parentCancelled, fdErr] = parent.cancelFd();
  if (fdErr) {  // no descriptor to wait on: the receiving thread takes the signal and wakes this one
    ctx.wait();
    return;
  }
  r.endThread();
  pollfd fds[3] = {{r.signals.get(), POLLIN, 0}, {r.wake.get(), POLLIN, 0}, {parentCancelled, POLLIN, 0}};
  while (!ctx.done()) {
    ctx.watchTrigger(true);
    const int n = ::poll(fds, 3, -1);
    ctx.watchTrigger(false);
    if (n <= 0) continue;
    if (fds[0].revents != 0) {
      if (!ctx.triggerWatched()) ctx.takeTrigger();
      return;
    }
    if (fds[1].revents != 0) return;
  }
}

// Discards the pending signals. Reads several at once, so that the usual single signal takes one
// read.
void drain(int fd) {
  signalfd_siginfo info[4];
  for (;;) {
    const ssize_t n = ::read(fd, info, sizeof info);
    if (n < static_cast<ssize_t>(sizeof info)) return;
  }
}

}  // namespace

std::pair<SignalNotifier, Error> notifyContext(const Context& parent, std::initializer_list<int> signals) {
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
  // signal and cancels on its own, without waiting for this thread to wake it. Taking it reads
  // nothing: the trigger is taken only once the descriptor polled readable, and the signal stays
  // pending, which keeps the descriptor readable for every other thread that polls it, until
  // stop() discards it. So the thread that takes it makes no system call on its way to acting.
  auto made = Context::withTrigger(parent, r->signals.get(), [] { return true; });
  Context ctx = std::move(made.first);
  CancelFn cancel = std::move(made.second);

  // The thread ends once the trigger has fired, or when wait() or stop() pokes it: later signals
  // stay blocked and pending, which is "caught, no effect", until stop() discards them.
  auto [thread, threadErr] = startThread([r = r.get(), ctx = ctx] {
    pollfd fds[2] = {{r->signals.get(), POLLIN, 0}, {r->wake.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      // A thread that polls the signalfd too (the connection loop) takes the signal itself;
      // this one steps back, and takes it only if that thread has not within 20 ms.
      if (ctx.triggerWatched() && ::poll(&fds[1], 1, 20) > 0) break;
      if (ctx.takeTrigger()) return;
    }
    r->takePoke();
  });
  if (threadErr) {
    cancel();
    return fail(threadErr.text());
  }
  r->thread = std::move(thread);

  auto wait = [r, parent, ctx] { awaitSignal(*r, parent, ctx); };
  auto stop = [r, cancel = cancel] {
    std::call_once(r->stopped, [&] {
      cancel();
      r->endThread();
      r->poke();  // a wait() on another thread returns
      drain(r->signals.get());
      ::pthread_sigmask(SIG_SETMASK, &r->previousMask, nullptr);
    });
  };
  return {SignalNotifier{ctx, wait, stop}, Error()};
}

}  // namespace base
