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
  std::once_flag stopped;
};

// True when at least one signal was pending.
bool drain(int fd) {
  signalfd_siginfo info;
  bool any = false;
  while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
  return any;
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
    return std::pair{SignalNotifier{ended, [] {}}, Error(std::move(text))};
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

  auto stop = [r, cancel = cancel] {
    std::call_once(r->stopped, [&] {
      cancel();
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(r->wake.get(), &one, sizeof one);
      r->thread.join();
      drain(r->signals.get());
      ::pthread_sigmask(SIG_SETMASK, &r->previousMask, nullptr);
    });
  };
  return {SignalNotifier{ctx, stop}, Error()};
}

}  // namespace base
