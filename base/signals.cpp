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
#include <system_error>
#include <thread>

#include "base/net.hpp"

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

void drain(int fd) {
  signalfd_siginfo info;
  while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
}

}  // namespace

std::pair<SignalNotifier, Error> notifyContext(const Context& parent, std::initializer_list<int> signals) {
  auto made = Context::withCancel(parent);
  Context ctx = std::move(made.first);
  CancelFn cancel = std::move(made.second);
  auto r = std::make_shared<Receiver>();
  sigemptyset(&r->set);
  for (int s : signals) sigaddset(&r->set, s);
  ::pthread_sigmask(SIG_BLOCK, &r->set, &r->previousMask);
  auto fail = [&](std::string text) {
    ::pthread_sigmask(SIG_SETMASK, &r->previousMask, nullptr);
    cancel();
    return std::pair{SignalNotifier{ctx, [] {}}, Error(std::move(text))};
  };
  r->signals.reset(::signalfd(-1, &r->set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!r->signals) return fail("signalfd: " + errnoText(errno));
  r->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!r->wake) return fail("eventfd: " + errnoText(errno));

  // The thread ends after the first signal: later ones stay blocked and pending, which is
  // "caught, no effect", until stop() discards them. So stop() rarely has a thread to wake.
  try {
    r->thread = std::thread([r = r.get(), cancel = cancel] {
      pollfd fds[2] = {{r->signals.get(), POLLIN, 0}, {r->wake.get(), POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents != 0) {
          drain(r->signals.get());
          cancel();
          return;
        }
        if (fds[1].revents != 0) return;
      }
    });
  } catch (const std::system_error& e) {
    return fail("signal thread: " + errnoText(e.code().value()));
  }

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
