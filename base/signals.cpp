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

  void endThread() {
    std::call_once(threadEnded, [&] {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
      thread.join();
    });
  }
};

// Until a signal is pending or ctx has ended; the signal is read by whoever takes it.
void awaitSignal(const Receiver& r, const Context& ctx) {
  auto [cancelled, fdErr] = ctx.cancelFd();
  if (fdErr) {  // no descriptor to wait on: the thread that takes the signal wakes this one
    ctx.wait();
    return;
  }
  pollfd fds[2] = {{r.signals.get(), POLLIN, 0}, {cancelled, POLLIN, 0}};
  while (!ctx.done()) {
    ctx.watchTrigger(true);  // the receiving thread leaves the signal to this one, or the loop
    const int n = ::poll(fds, 2, -1);
    ctx.watchTrigger(false);
    if (n <= 0) continue;
    if (fds[0].revents != 0) {
      if (!ctx.triggerWatched()) ctx.takeTrigger();
      return;
    }
  }
}

// True when at least one signal was pending. Reads several at once, so that the usual single
// signal takes one read.
bool drain(int fd) {
  signalfd_siginfo info[4];
  bool any = false;
  for (;;) {
    const ssize_t n = ::read(fd, info, sizeof info);
    if (n <= 0) return any;
    any = true;
    if (n < static_cast<ssize_t>(sizeof info)) return true;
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
  // signal and cancels on its own, without waiting for this thread to wake it.
  auto made = Context::withTrigger(parent, r->signals.get(), [r] { return drain(r->signals.get()); });
  Context ctx = std::move(made.first);
  CancelFn cancel = std::move(made.second);

  // The thread ends once the trigger has fired: later signals stay blocked and pending, which is
  // "caught, no effect", until stop() discards them. So stop() rarely has a thread to wake.
  auto [thread, threadErr] = startThread([r = r.get(), ctx = ctx] {
    pollfd fds[2] = {{r->signals.get(), POLLIN, 0}, {r->wake.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      // A thread that polls the signalfd too (the connection loop) takes the signal itself;
      // this one steps back, and takes it only if that thread has not within 20 ms.
      if (ctx.triggerWatched() && ::poll(&fds[1], 1, 20) > 0) return;
      if (ctx.takeTrigger()) return;
    }
  });
  if (threadErr) {
    cancel();
    return fail(threadErr.text());
  }
  r->thread = std::move(thread);

  auto wait = [r, ctx] {
    awaitSignal(*r, ctx);
    r->endThread();
  };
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
