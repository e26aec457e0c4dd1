// The signal registration: what a signal does while it stands, after its release, and when it
// cannot be made. Each case runs in a forked child, since signal masks and dispositions are
// the process's own.
#include "base/signals.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace {

// Runs `body` in a forked child and returns its wait status. The child's exit code is what
// body returns; a signal that kills it shows in the status.
int inChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

// Exit codes of the children, each naming the check that failed.
enum : int { kOk = 0, kRegistrationFailed = 10, kNotCancelled, kStillAlive, kNoError, kWrongText };

TEST(Signals, ASignalCancelsTheContextAndTheReleaseRestoresTheMask) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    int status = inChild([sig] {
      auto [n, err] = base::notifyContext(base::Context::background(), {SIGINT, SIGTERM});
      if (err) return int(kRegistrationFailed);
      ::kill(::getpid(), sig);  // to the process, as a signal from outside comes
      auto [fd, fdErr] = n.ctx.cancelFd();
      if (fdErr) return int(kRegistrationFailed);
      pollfd cancelled{fd, POLLIN, 0};
      if (::poll(&cancelled, 1, 5000) != 1 || !n.ctx.err()) return int(kNotCancelled);
      ::kill(::getpid(), sig);  // a second one during the registration has no effect
      n.stop();
      ::raise(sig);  // after the release: the default action ends the process
      return int(kStillAlive);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
  }
}

// Twenty rounds of a signal while a thread that claims the context's trigger polls it, also while
// the main thread is in wait() (`alsoWait`), which the cancellation wakes. The signal thread leaves
// the signalfd out of its poll once it has seen the claim, so the claimer takes the signal; only
// a signal thread that a loaded machine did not run between the claim and the signal can still
// take it. So every round ends cancelled, never waiting, and the claimer takes the signal in
// nearly every round (a signal thread that still polled would win about as often as it). After
// the rounds, a claim made and released leaves the next signal to the signal thread again. The
// child's exit code: kOk or the check that failed.
enum : int { kClaimerRarelyTookIt = 20, kUnclaimedSignalLost };
int signalWhileAThreadClaimsTheTrigger(bool alsoWait) {
  int takenByClaimer = 0;
  for (int round = 0; round < 20; ++round) {
    auto [n, err] = base::notifyContext(base::Context::background(), {SIGINT, SIGTERM});
    if (err) return int(kRegistrationFailed);
    auto [cancelFd, fdErr] = n.ctx.cancelFd();
    if (fdErr) return int(kRegistrationFailed);
    std::atomic<bool> claimed{false};
    std::thread::id cancelledOn;
    auto reg = n.ctx.onCancel([&] { cancelledOn = std::this_thread::get_id(); });
    std::thread claimer([&, ctx = n.ctx, cancelFd = cancelFd] {
      auto claim = ctx.claimTrigger();
      claimed = true;
      pollfd p[2] = {{ctx.triggerFd(), POLLIN, 0}, {cancelFd, POLLIN, 0}};
      if (::poll(p, 2, 5000) > 0 && p[0].revents != 0) ctx.takeTrigger();
    });
    while (!claimed) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // for the signal thread to look again
    const std::thread::id claimerId = claimer.get_id();
    ::kill(::getpid(), SIGINT);
    if (alsoWait) n.wait();
    claimer.join();
    if (!n.ctx.err()) return int(kNotCancelled);
    if (cancelledOn == claimerId) ++takenByClaimer;
    reg.reset();
    n.stop();
  }
  if (takenByClaimer < 15) return int(kClaimerRarelyTookIt);

  // A claim made and released: the signal thread takes the next signal itself.
  auto [n, err] = base::notifyContext(base::Context::background(), {SIGINT, SIGTERM});
  if (err) return int(kRegistrationFailed);
  n.ctx.claimTrigger().reset();
  ::kill(::getpid(), SIGTERM);
  auto [cancelFd, fdErr] = n.ctx.cancelFd();
  if (fdErr) return int(kRegistrationFailed);
  pollfd cancelled{cancelFd, POLLIN, 0};
  if (::poll(&cancelled, 1, 5000) != 1) return int(kUnclaimedSignalLost);
  n.stop();
  return int(kOk);
}

// A thread that claims the context's trigger takes the signal itself: the cancellation runs on it,
// not on the signal thread.
TEST(Signals, AThreadClaimingTheTriggerTakesTheSignalItself) {
  int status = inChild([] { return signalWhileAThreadClaimsTheTrigger(false); });
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kOk);
}

// wait() returns on the signal, which the signal thread takes when nobody claims the trigger, and
// a claiming thread otherwise. A context that has ended already returns at once, and a release on
// another thread ends the wait.
TEST(Signals, WaitReturnsOnTheSignalWhoeverTakesIt) {
  int status = inChild([] {
    {
      auto [n, err] = base::notifyContext(base::Context::background(), {SIGINT, SIGTERM});
      if (err) return int(kRegistrationFailed);
      std::thread sender([] { ::kill(::getpid(), SIGTERM); });
      n.wait();
      sender.join();
      if (!n.ctx.err()) return int(kNotCancelled);
      n.stop();
    }
    if (int failed = signalWhileAThreadClaimsTheTrigger(true); failed != kOk) return failed;
    {
      auto [n, err] = base::notifyContext(base::Context::background(), {SIGINT, SIGTERM});
      if (err) return int(kRegistrationFailed);
      n.stop();
      n.wait();  // ended without a signal: returns at once
      if (!n.ctx.err()) return int(kNotCancelled);
    }
    // A release on another thread ends a wait in progress (a wait that missed it would hang
    // until the alarm ends the child).
    auto made = base::notifyContext(base::Context::background(), {SIGINT, SIGTERM});
    if (made.second) return int(kRegistrationFailed);
    base::SignalNotifier& n = made.first;
    ::alarm(10);
    std::thread stopper([&n] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      n.stop();
    });
    n.wait();
    stopper.join();
    if (!n.ctx.err()) return int(kNotCancelled);
    return int(kOk);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kOk);
}

// Without a receiving thread the registration starts none, and a signal is taken only by a thread
// that polls for it: nobody takes one that comes while nobody waits, wait() takes it (on its own
// thread) while nobody claims the trigger, a claimer takes it while its claim stands, and wait()
// looks again when a claim ends. A wait that missed a signal would hang until the alarm ends the
// child.
enum : int { kThreadStarted = 30, kTakenWithoutAWaiter, kTakenElsewhere };
TEST(Signals, WithoutAReceivingThreadTheWaitingOrClaimingThreadTakesTheSignal) {
  int status = inChild([] {
    ::alarm(10);
    auto threads = [] {
      int n = 0;
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.exists();
      return n;
    };
    auto registration = [] {
      return base::notifyContext(base::Context::background(), {SIGINT, SIGTERM},
                                 base::SignalReceiving::kWaiters);
    };
    std::thread::id cancelledOn;
    {  // nobody waits: the signal stays pending; wait() then takes it
      const int before = threads();
      auto [n, err] = registration();
      if (err) return int(kRegistrationFailed);
      if (threads() != before) return int(kThreadStarted);
      auto reg = n.ctx.onCancel([&] { cancelledOn = std::this_thread::get_id(); });
      ::kill(::getpid(), SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (n.ctx.done()) return int(kTakenWithoutAWaiter);
      n.wait();
      if (!n.ctx.err()) return int(kNotCancelled);
      if (cancelledOn != std::this_thread::get_id()) return int(kTakenElsewhere);
      n.stop();
    }
    for (bool releaseFirst : {false, true}) {  // a claimer polls while the main thread waits
      auto [n, err] = registration();
      if (err) return int(kRegistrationFailed);
      auto [cancelFd, fdErr] = n.ctx.cancelFd();
      if (fdErr) return int(kRegistrationFailed);
      auto reg = n.ctx.onCancel([&] { cancelledOn = std::this_thread::get_id(); });
      std::atomic<bool> claimed{false};
      std::thread claimer([&, ctx = n.ctx, cancelFd = cancelFd] {
        auto claim = ctx.claimTrigger();
        claimed = true;
        if (releaseFirst) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the wait has begun
          return;                                                      // the claim ends unused
        }
        pollfd p[2] = {{ctx.triggerFd(), POLLIN, 0}, {cancelFd, POLLIN, 0}};
        if (::poll(p, 2, 5000) > 0 && p[0].revents != 0) ctx.takeTrigger();
      });
      while (!claimed) std::this_thread::yield();
      const std::thread::id takerId = releaseFirst ? std::this_thread::get_id() : claimer.get_id();
      std::thread sender([releaseFirst] {
        if (releaseFirst) std::this_thread::sleep_for(std::chrono::milliseconds(60));
        ::kill(::getpid(), SIGINT);
      });
      n.wait();
      sender.join();
      claimer.join();
      if (!n.ctx.err()) return int(kNotCancelled);
      if (cancelledOn != takerId) return int(kTakenElsewhere);
      reg.reset();
      n.stop();
    }
    return int(kOk);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kOk);
}

TEST(Signals, ReleaseWithoutASignalRestoresTheMask) {
  int status = inChild([] {
    auto [n, err] = base::notifyContext(base::Context::background(), {SIGINT, SIGTERM});
    if (err) return int(kRegistrationFailed);
    n.stop();
    n.stop();  // idempotent
    ::raise(SIGTERM);
    return int(kStillAlive);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// With just the descriptors the registration needs, wait() has no cancellation descriptor of its
// own; a cancellation made on another thread still ends it: the parent's, and a signal's taken
// there (with its event consumed before this thread looks, as a claimer holding its wake-ups
// does). A wait that missed one would hang until the alarm ends the child.
TEST(Signals, WithoutADescriptorForTheWaitACancellationElsewhereStillEndsIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer build's checks need a descriptor of their own";
#endif
  for (bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "taken on another thread" : "the parent cancelled");
    int status = inChild([bySignal] {
      ::alarm(10);
      int lowest = ::dup(0);
      ::close(lowest);
      rlimit lim{static_cast<rlim_t>(lowest + 2), static_cast<rlim_t>(lowest + 2)};  // signalfd, eventfd
      ::setrlimit(RLIMIT_NOFILE, &lim);
      auto [parent, cancelParent] = base::Context::withCancel(base::Context::background());
      auto [n, err] = base::notifyContext(parent, {SIGINT, SIGTERM}, base::SignalReceiving::kWaiters);
      if (err) return int(kRegistrationFailed);
      if (!n.ctx.cancelFd().second) return int(kNoError);  // the case needs no descriptor left
      std::thread other([&, ctx = n.ctx, cancel = cancelParent] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the wait has begun
        if (!bySignal) {
          cancel();
          return;
        }
        auto claim = ctx.claimTrigger();
        base::HeldWakes held;
        {
          base::HeldWakes::Scope scope(&held);
          ctx.takeTrigger();
        }
        held.release();
      });
      n.wait();
      other.join();
      if (!n.ctx.err()) return int(kNotCancelled);
      n.stop();
      return int(kOk);
    });
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), kOk);
  }
}

// With too few descriptors the registration is an error naming what could not be made; it
// leaves nothing blocked behind, so a signal then has its default action.
TEST(Signals, NoDescriptorIsAClearErrorAndLeavesTheMaskAsItWas) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build's checks of dynamic types open a descriptor of their own and report a
  // false fault when none is left.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  struct Case {
    int spare;  // descriptors left under the limit
    const char* text;
  };
  for (Case c : {Case{0, "signalfd: too many open files"}, Case{1, "eventfd: too many open files"}}) {
    SCOPED_TRACE(c.text);
    int status = inChild([c] {
      int lowest = ::dup(0);  // the descriptor the next open would get
      ::close(lowest);
      rlimit lim{static_cast<rlim_t>(lowest + c.spare), static_cast<rlim_t>(lowest + c.spare)};
      ::setrlimit(RLIMIT_NOFILE, &lim);
      auto [n, err] = base::notifyContext(base::Context::background(), {SIGINT, SIGTERM});
      if (!err) return int(kNoError);
      if (err.text() != c.text) return int(kWrongText);
      if (!n.ctx.err()) return int(kNotCancelled);
      n.stop();  // harmless
      ::raise(SIGTERM);
      return int(kStillAlive);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
  }
}

}  // namespace
