// The base layer's rules: contexts and their triggers, the waiter, the resolver and error values.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/resolver.hpp"
#include "base/wait.hpp"

namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Error;

TEST(Context, CancelReachesChildrenAtOnceWithTheParentsError) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  auto [grandchild, cancelGrandchild] = Context::withTimeout(child, 1h);
  EXPECT_FALSE(grandchild.err());
  cancelParent();
  EXPECT_EQ(parent.err().text(), "context canceled");
  EXPECT_TRUE(child.err().is(base::canceled()));
  EXPECT_TRUE(grandchild.err().is(base::canceled()));
  // A child made from an ended parent is born ended.
  auto [late, cancelLate] = Context::withCancel(parent);
  EXPECT_TRUE(late.err().is(base::canceled()));
}

TEST(Context, DeadlineIsInheritedAndTheFirstCauseWins) {
  auto [parent, cancelParent] = Context::withTimeout(Context::background(), 20ms);
  auto [child, cancelChild] = Context::withTimeout(parent, 1h);
  ASSERT_TRUE(child.deadline());
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  child.wait();  // returns at the inherited deadline
  EXPECT_EQ(child.err().text(), "context deadline exceeded");
  cancelParent();  // too late: the deadline came first
  EXPECT_TRUE(parent.err().is(base::deadlineExceeded()));
  EXPECT_TRUE(child.err().is(base::deadlineExceeded()));

  auto [released, release] = Context::withTimeout(Context::background(), 1h);
  release();  // releasing a deadline context before its deadline cancels it
  EXPECT_TRUE(released.err().is(base::canceled()));
}

TEST(Context, CancelWakesRegistrationsAndTheDescriptor) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<int> calls{0};
  auto kept = ctx.onCancel([&] { ++calls; });
  auto dropped = ctx.onCancel([&] { calls += 100; });
  dropped.reset();
  auto [fd, fdErr] = ctx.cancelFd();
  ASSERT_FALSE(fdErr);
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
    cancel();  // idempotent
  });
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  canceller.join();
  EXPECT_EQ(calls.load(), 1);
  // Registering on an ended context runs the function at once.
  auto after = ctx.onCancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(Context::background().cancelFd().first, -1);
  EXPECT_FALSE(Context::background().err());
}

TEST(Context, ReleasingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<bool> entered{false}, finished{false};
  auto reg = ctx.onCancel([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([cancel = cancel] { cancel(); });
  while (!entered) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished.load());
  t.join();
}

// A trigger is shared by every descendant; whichever thread takes its event cancels the context,
// once; and the trigger does not keep its context alive.
TEST(Context, TriggerIsTakenByAnyDescendantOnceAndKeepsNothingAlive) {
  base::Fd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::atomic<int> taken{0};
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  {
    auto [ctx, cancel] = Context::withTrigger(Context::background(), event.get(), [&, token] {
      std::uint64_t n = 0;
      const bool got = ::read(event.get(), &n, sizeof n) == static_cast<ssize_t>(sizeof n);
      taken += got;
      return got;
    });
    token.reset();
    auto [child, cancelChild] = Context::withCancel(ctx);
    auto [grandchild, release] = Context::withTimeout(child, 1h);
    EXPECT_EQ(grandchild.triggerFd(), event.get());
    EXPECT_EQ(Context::background().triggerFd(), -1);
    EXPECT_FALSE(Context::background().takeTrigger());
    EXPECT_FALSE(ctx.done());

    std::uint64_t one = 1;
    ASSERT_EQ(::write(event.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    pollfd p{grandchild.triggerFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    std::atomic<bool> go{false};
    std::atomic<int> sawFired{0};
    std::vector<std::thread> racers;  // both saw it readable; one takes it
    racers.reserve(2);
    for (int i = 0; i < 2; ++i) {
      racers.emplace_back([&, c = i == 0 ? grandchild : ctx] {
        while (!go) std::this_thread::yield();
        sawFired += c.takeTrigger();
      });
    }
    go = true;
    for (auto& t : racers) t.join();
    EXPECT_EQ(taken.load(), 1);
    EXPECT_GE(sawFired.load(), 1);
    EXPECT_TRUE(ctx.err().is(base::canceled()));
    EXPECT_TRUE(grandchild.err().is(base::canceled()));
    EXPECT_TRUE(child.takeTrigger());  // fired stays fired
    EXPECT_EQ(taken.load(), 1);
    release();
  }
  EXPECT_TRUE(alive.expired());  // the contexts, their trigger and its function are gone
}

// A fired trigger is polled no more: its event is not consumed while wake-ups are held, and a
// second event makes the descriptor readable again; a wait that polled it would return at once,
// again and again, with nothing to take.
TEST(Context, AFiredTriggerIsPolledNoMore) {
  base::Fd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto [source, cancelSource] = Context::withTrigger(Context::background(), event.get(), [&] {
    std::uint64_t n = 0;
    [[maybe_unused]] auto got = ::read(event.get(), &n, sizeof n);
  });
  auto [child, cancelChild] = Context::withCancel(source);
  std::uint64_t one = 1;
  ASSERT_EQ(::write(event.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  {
    base::HeldWakes held;
    {
      base::HeldWakes::Scope holding(&held);
      EXPECT_TRUE(child.takeTrigger());
    }
    EXPECT_TRUE(child.done());
    pollfd p{event.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 0), 1);  // the event is still there, unconsumed
    EXPECT_EQ(child.triggerFd(), -1);
    EXPECT_EQ(source.triggerFd(), -1);
  }
  ASSERT_EQ(::write(event.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));  // a second event
  EXPECT_EQ(child.triggerFd(), -1);
  EXPECT_EQ(source.triggerFd(), -1);
}

// A wait that watches the cancellation takes the trigger's event itself, on its own thread; work
// left for "before blocking" runs only when a wait would block.
TEST(Waiter, TakesTheTriggerItselfAndRunsPendingWorkOnlyBeforeBlocking) {
  base::Fd trigger(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  base::Fd ready(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
  base::Fd never(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::thread::id takenOn;
  auto [ctx, cancel] = Context::withTrigger(Context::background(), trigger.get(), [&] {
    std::uint64_t n = 0;
    const bool got = ::read(trigger.get(), &n, sizeof n) == static_cast<ssize_t>(sizeof n);
    if (got) takenOn = std::this_thread::get_id();
    return got;
  });
  base::Waiter waiter(ctx);
  int ran = 0;
  std::function<void()> work = [&] { ++ran; };
  waiter.setBeforeBlocking(&work);

  EXPECT_FALSE(waiter.wait(ready.get(), POLLIN));  // ready at once: the work stays pending
  EXPECT_EQ(ran, 0);
  {
    auto [soon, release] = Context::withTimeout(ctx, 30ms);
    EXPECT_TRUE(waiter.with(soon).wait(never.get(), POLLIN).is(base::deadlineExceeded()));
    release();
  }
  EXPECT_EQ(ran, 1);  // run once, before the wait blocked
  EXPECT_FALSE(work);

  std::uint64_t one = 1;
  ASSERT_EQ(::write(trigger.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(waiter.wait(never.get(), POLLIN).is(base::canceled()));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(takenOn, std::this_thread::get_id());
  EXPECT_TRUE(ctx.err().is(base::canceled()));
}

// A trigger taken in a wait that holds its wake-ups cancels at once, callbacks included, but the
// cancellation's descriptor becomes readable, and the event is consumed, only at the release:
// by the holder's own call, or by the next wait, which releases before it polls.
TEST(Waiter, ATriggerTakenWithHeldWakesWakesOthersOnlyAtTheRelease) {
  for (bool releasedByTheNextWait : {false, true}) {
    SCOPED_TRACE(releasedByTheNextWait ? "the next wait" : "release()");
    base::Fd trigger(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    base::Fd never(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    auto readable = [](int fd) {
      pollfd p{fd, POLLIN, 0};
      return ::poll(&p, 1, 0) == 1;
    };
    auto [ctx, cancel] = Context::withTrigger(Context::background(), trigger.get(), [&] {
      std::uint64_t n = 0;
      [[maybe_unused]] auto got = ::read(trigger.get(), &n, sizeof n);
    });
    auto [child, cancelChild] = Context::withCancel(ctx);
    auto [ctxFd, ctxFdErr] = ctx.cancelFd();
    auto [childFd, childFdErr] = child.cancelFd();
    ASSERT_FALSE(ctxFdErr || childFdErr);
    int callbacks = 0;
    auto reg = child.onCancel([&] { ++callbacks; });

    base::HeldWakes held;
    base::Waiter waiter(ctx);
    waiter.setHeldWakes(&held);
    std::uint64_t one = 1;
    ASSERT_EQ(::write(trigger.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_TRUE(waiter.wait(never.get(), POLLIN).is(base::canceled()));
    EXPECT_TRUE(child.err().is(base::canceled()));
    EXPECT_EQ(callbacks, 1);
    EXPECT_FALSE(readable(ctxFd));
    EXPECT_FALSE(readable(childFd));
    EXPECT_TRUE(readable(trigger.get()));  // not consumed yet

    if (releasedByTheNextWait) {
      EXPECT_EQ(waiter.once(never.get(), POLLIN, std::chrono::steady_clock::now(), false).first, 0);
    } else {
      held.release();
    }
    EXPECT_TRUE(readable(ctxFd));
    EXPECT_TRUE(readable(childFd));
    EXPECT_FALSE(readable(trigger.get()));
    cancelChild();
  }
}

// A Waiter told to leave the trigger ends its wait on the event but cancels nothing: the owner
// acts first, then takes it with takeTrigger(), or the next wait takes it before it polls.
TEST(Waiter, ATriggerLeftToTheOwnerCancelsOnlyWhenTaken) {
  for (bool takenByTheNextWait : {false, true}) {
    SCOPED_TRACE(takenByTheNextWait ? "the next wait" : "takeTrigger()");
    base::Fd trigger(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    base::Fd never(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    int taken = 0;
    auto [ctx, cancel] = Context::withTrigger(Context::background(), trigger.get(), [&] {
      std::uint64_t n = 0;
      if (::read(trigger.get(), &n, sizeof n) == static_cast<ssize_t>(sizeof n)) ++taken;
    });
    auto [child, cancelChild] = Context::withCancel(ctx);
    base::Waiter waiter(child);
    waiter.leaveTrigger();
    waiter.takeTrigger();  // none left: nothing happens
    EXPECT_FALSE(child.done());

    std::uint64_t one = 1;
    ASSERT_EQ(::write(trigger.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    auto [revents, err] = waiter.once(never.get(), POLLIN, std::nullopt, true);
    EXPECT_FALSE(err);
    EXPECT_EQ(revents, 0);
    EXPECT_TRUE(waiter.triggerLeft());
    EXPECT_FALSE(child.done());
    EXPECT_EQ(taken, 0);

    if (takenByTheNextWait) {
      EXPECT_EQ(waiter.once(never.get(), POLLIN, std::chrono::steady_clock::now(), true).first, 0);
    } else {
      waiter.takeTrigger();
    }
    EXPECT_FALSE(waiter.triggerLeft());
    EXPECT_TRUE(child.err().is(base::canceled()));
    EXPECT_TRUE(ctx.err().is(base::canceled()));
    EXPECT_EQ(taken, 1);
    cancelChild();
  }
}

struct Refusal {
  int code;
};

// A name from the hosts file, looked up on the helper thread, with the port in every address;
// a wait that has ended already starts no lookup.
TEST(Resolver, LooksUpOnAHelperThreadAndEndsWithTheWait) {
  auto [addrs, err] = base::lookupHost(Context::background(), "localhost", 18883);
  ASSERT_FALSE(err) << err.text();
  ASSERT_FALSE(addrs.empty());
  for (const auto& a : addrs) {
    ASSERT_TRUE(a.ss_family == AF_INET || a.ss_family == AF_INET6);
    auto port = a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                       : reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
    EXPECT_EQ(ntohs(port), 18883);
  }

  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  auto [none, canceled] = base::lookupHost(ctx, "localhost", 18883);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(canceled.text(), "context canceled");
}

// The heartbeat beats from inside a wait that lasts several intervals, and not at all with an
// interval of 0.
TEST(Waiter, HeartbeatBeatsInsideAWait) {
  for (auto interval : {5ms, 0ms}) {
    int beats = 0;
    base::Heartbeat heartbeat(
        interval, [&] { ++beats; }, base::Clock::now());
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 60ms);
    base::Waiter waiter(ctx, ctx.cancelFd().first, -1, &heartbeat);
    EXPECT_EQ(waiter.wait(-1, 0).text(), "context deadline exceeded");
    if (interval == 0ms) {
      EXPECT_EQ(beats, 0);
    } else {
      EXPECT_GT(beats, 0);
      EXPECT_LE(beats, 12);  // never more than one per interval
    }
  }
}

TEST(Error, WrapKeepsCauseAndPayloadRetrievable) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.text(), "");
  Error inner = Error::withPayload("server denied", Refusal{134}, Error("failed to connect to server: "));
  Error outer = Error::wrap("failed to connect to broker: ", inner);
  EXPECT_EQ(outer.text(), "failed to connect to broker: server denied");
  EXPECT_TRUE(outer.is(inner));
  EXPECT_FALSE(outer.is(base::canceled()));
  ASSERT_NE(outer.as<Refusal>(), nullptr);
  EXPECT_EQ(outer.as<Refusal>()->code, 134);
  EXPECT_EQ(outer.cause().cause().text(), "failed to connect to server: ");
  EXPECT_TRUE(Error::wrap("x: ", base::deadlineExceeded()).is(base::deadlineExceeded()));
  EXPECT_EQ(Error("same text").is(Error("same text")), false);  // identity, not text
}

}  // namespace
