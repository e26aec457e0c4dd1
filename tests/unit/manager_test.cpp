// The connection manager against the in-process fake broker, with millisecond timings: the
// attempt schedule, Clean Start across refusals and reconnections, what each failure reports,
// shutdown in every state, and the results of awaitConnection and disconnect.
#include "mqtt/manager.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net.hpp"
#include "support/build.hpp"
#include "support/fake_broker.hpp"

namespace {

using namespace std::chrono_literals;
using base::Context;
using fixture::FakeBroker;
using fixture::hex;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Every callback call, in order, with its time.
struct Events {
  struct Event {
    std::string what;  // "up", "down", "connect-error: TEXT", "client-error: TEXT", "server-disconnect: N"
    Clock::time_point at;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> list;
  std::vector<base::Error> connectErrors;

  void add(std::string what) {
    std::lock_guard lock(mu);
    list.push_back({std::move(what), Clock::now()});
    cv.notify_all();
  }
  // Waits for the n-th event (counting from 1) whose text starts with `prefix`.
  std::optional<Event> waitFor(const std::string& prefix, int n = 1, milliseconds timeout = 5000ms) {
    std::unique_lock lock(mu);
    std::optional<Event> found;
    cv.wait_for(lock, timeout, [&] {
      int seen = 0;
      for (auto& e : list) {
        if (e.what.rfind(prefix, 0) == 0 && ++seen == n) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int count(const std::string& prefix) {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& e : list) n += e.what.rfind(prefix, 0) == 0;
    return n;
  }
};

struct Harness {
  FakeBroker broker;
  Events events;
  mqtt::ConnectionSettings settings;
  std::unique_ptr<mqtt::Manager> manager;
  std::string url;
  Clock::time_point started;

  Harness() {
    url = "mqtt://127.0.0.1:" + std::to_string(broker.port());
    settings.serverUrls = {base::Url::parse(url).first};
    settings.clientId = "lab-backend";
    settings.username = "user";
    settings.password = {'p', 'w'};
    settings.connectRetryDelay = 300ms;
    settings.connectTimeout = 2s;
    settings.onConnectionUp = [this](mqtt::Manager&, const mqtt::Connack&) { events.add("up"); };
    settings.onConnectionDown = [this] {
      events.add("down");
      return true;
    };
    settings.onConnectError = [this](const base::Error& e) {
      {
        std::lock_guard lock(events.mu);
        events.connectErrors.push_back(e);
      }
      events.add("connect-error: " + e.text());
    };
    settings.onClientError = [this](const base::Error& e) { events.add("client-error: " + e.text()); };
    settings.onServerDisconnect = [this](const mqtt::Disconnect& d) {
      events.add("server-disconnect: " + std::to_string(d.reasonCode));
    };
  }
  void start(const Context& ctx = Context::background()) {
    started = Clock::now();
    auto [m, err] = mqtt::Manager::create(ctx, settings);
    ASSERT_FALSE(err) << err.text();
    manager = std::move(m);
  }
  // Accepts the next connection and checks its CONNECT's flags.
  std::shared_ptr<fixture::FakeConnection> acceptConnect(std::uint8_t flags, milliseconds timeout = 5000ms) {
    auto conn = broker.accept(timeout);
    if (!conn) {
      ADD_FAILURE() << "no connection";
      return nullptr;
    }
    auto connect = conn->expectConnect(2000ms);
    if (!connect) return nullptr;
    EXPECT_EQ(connect->flags, flags);
    return conn;
  }
  base::Error stop(milliseconds timeout = 5000ms) {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), timeout);
    base::Error e = manager->disconnect(ctx);
    cancel();
    return e;
  }
};

double msSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

TEST(Manager, RefusesAnEmptyServerList) {
  auto [m, err] = mqtt::Manager::create(Context::background(), mqtt::ConnectionSettings{});
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(err.text(), "no server urls provided");
}

TEST(Manager, AttemptsAtOnceThenOneRetryDelayAfterEachFailure) {
  Harness h;
  h.broker.stopListening();
  h.start();
  auto first = h.events.waitFor("connect-error", 1);
  auto third = h.events.waitFor("connect-error", 3);
  ASSERT_TRUE(first && third);
  std::string port = std::to_string(h.broker.port());
  EXPECT_EQ(first->what, "connect-error: failed to connect to " + h.url + ": dial tcp 127.0.0.1:" + port +
                             ": connect: connection refused");
  EXPECT_LT(msSince(h.started, first->at), 200);
  EXPECT_GE(msSince(first->at, third->at), 2 * 300 - 5);
  EXPECT_LT(msSince(first->at, third->at), 2 * 300 + 400);
  // The broker comes back: the next cycle connects with Clean Start still set.
  ASSERT_TRUE(h.broker.listen());
  auto conn = h.acceptConnect(0xC2);
  ASSERT_TRUE(conn);
  conn->sendConnack(false, 0);
  EXPECT_TRUE(h.events.waitFor("up"));
  EXPECT_FALSE(h.stop());
}

TEST(Manager, CleanStartStaysSetUntilTheFirstConnectionAndNeverReturns) {
  Harness h;
  h.start();
  auto refused = h.acceptConnect(0xC2);
  ASSERT_TRUE(refused);
  refused->send("20 09 00 86 06 1F 00 03 62 61 64");  // 0x86 with Reason String "bad"
  auto failure = h.events.waitFor("connect-error");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->what,
            "connect-error: server denied connect (reason: 134): failed to connect to server: bad");
  {
    std::lock_guard lock(h.events.mu);
    const base::Error& e = h.events.connectErrors.at(0);
    ASSERT_NE(e.as<mqtt::ConnectRefusal>(), nullptr);
    EXPECT_EQ(e.as<mqtt::ConnectRefusal>()->reasonCode, 0x86);
    EXPECT_EQ(e.as<mqtt::ConnectRefusal>()->reasonString, "bad");
    EXPECT_EQ(e.cause().text(), "failed to connect to server: bad");
  }
  EXPECT_TRUE(refused->waitPeerClosed(2000ms));  // a refused attempt closes its connection

  auto accepted = h.acceptConnect(0xC2);
  ASSERT_TRUE(accepted);
  accepted->sendConnack(false, 0);
  ASSERT_TRUE(h.events.waitFor("up"));
  accepted->close();  // lost: the reconnection is immediate, with Clean Start 0
  auto down = h.events.waitFor("down");
  auto again = h.acceptConnect(0xC0, 2000ms);
  ASSERT_TRUE(down && again);
  EXPECT_TRUE(h.events.waitFor("client-error: EOF"));
  again->send("20 03 00 87 00");  // refused on a reconnection: retried after the delay, still 0xC0
  ASSERT_TRUE(
      h.events.waitFor("connect-error: server denied connect (reason: 135): failed to connect to server: "));
  auto retry = h.acceptConnect(0xC0);
  ASSERT_TRUE(retry);
  retry->sendConnack(false, 0);
  EXPECT_TRUE(h.events.waitFor("up", 2));
  EXPECT_FALSE(h.stop());
}

TEST(Manager, BadConnackFailsTheAttemptWithItsText) {
  struct Case {
    const char* reply;
    const char* cause;
    bool refusal = false;  // a refusal's text carries no server URL
  };
  const Case cases[] = {
      {"20 03 00 80 00", "server denied connect (reason: 128): failed to connect to server: ", true},
      {"20 02 00 00", "EOF"},  // no property length
      {"20 06 00 00 03 23 00 01", "invalid Prop type 35 for packet 2"},
      {"D0 00", "received unexpected packet 13"},
      {"E0 02 8B 00", "received unexpected packet 14"},
      {"00 00", "unknown packet type 0 requested"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.start();
    auto conn = h.acceptConnect(0xC2);
    ASSERT_TRUE(conn);
    conn->send(c.reply);
    auto failure = h.events.waitFor("connect-error");
    ASSERT_TRUE(failure) << c.reply;
    EXPECT_EQ(
        failure->what,
        "connect-error: " + (c.refusal ? std::string() : "failed to connect to " + h.url + ": ") + c.cause)
        << c.reply;
    EXPECT_TRUE(h.acceptConnect(0xC2)) << "retried after " << c.reply;
    EXPECT_FALSE(h.stop());
  }
}

TEST(Manager, AttemptDeadlineCoversTheWaitForConnack) {
  Harness h;
  h.settings.connectTimeout = 300ms;
  h.start();
  auto conn = h.acceptConnect(0xC2);
  ASSERT_TRUE(conn);
  auto failure = h.events.waitFor("connect-error");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->what, "connect-error: failed to connect to " + h.url + ": context deadline exceeded");
  EXPECT_GE(msSince(h.started, failure->at), 295);
  EXPECT_LT(msSince(h.started, failure->at), 1500);
  EXPECT_TRUE(conn->waitPeerClosed(1000ms));
  EXPECT_FALSE(h.stop());
}

TEST(Manager, ShutdownWhileWaitingOrAttemptingIsImmediateAndReportsNothing) {
  for (bool attempting : {false, true}) {
    Harness h;
    h.settings.connectRetryDelay = 10s;
    if (!attempting) h.broker.stopListening();
    h.start();
    std::shared_ptr<fixture::FakeConnection> conn;
    if (attempting) {
      conn = h.acceptConnect(0xC2);  // and never answered
      ASSERT_TRUE(conn);
    } else {
      ASSERT_TRUE(h.events.waitFor("connect-error"));
    }
    auto before = Clock::now();
    EXPECT_FALSE(h.stop());
    EXPECT_LT(msSince(before, Clock::now()), 500);
    if (conn) {
      EXPECT_TRUE(conn->waitPeerClosed(1000ms));
      EXPECT_EQ(conn->readPacket(100ms), std::nullopt);  // nothing after the CONNECT
    }
    EXPECT_EQ(h.events.count("connect-error"), attempting ? 0 : 1);
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 1s);
    EXPECT_EQ(h.manager->awaitConnection(ctx).text(), "connection manager shutting down");
    EXPECT_FALSE(h.manager->disconnect(ctx));  // finished already: no error at once
  }
}

TEST(Manager, ShutdownWhileConnectedSendsDisconnectAndReportsNothing) {
  Harness h;
  h.start();
  auto conn = h.acceptConnect(0xC2);
  ASSERT_TRUE(conn);
  conn->sendConnack(false, 0);
  ASSERT_FALSE(h.manager->awaitConnection(Context::background()));
  auto ping = conn->readPacket(2000ms);
  ASSERT_TRUE(ping);
  EXPECT_EQ(fixture::toHex(ping->bytes()), "c0 00");
  EXPECT_FALSE(h.stop());
  auto last = conn->readPacket(2000ms);
  ASSERT_TRUE(last);
  EXPECT_EQ(fixture::toHex(last->bytes()), "e0 02 00 00");
  EXPECT_TRUE(conn->waitPeerClosed(1000ms));
  EXPECT_EQ(h.events.count("down"), 0);
  EXPECT_EQ(h.events.count("client-error"), 0);
}

// The hook before the shutdown's DISCONNECT runs once, on the loop thread, whether the shutdown
// comes from the context's trigger (a signal) or from disconnect(). A trigger that the loop polls
// readable is acted on before it is taken: the hook, and so the DISCONNECT, come before the
// cancellation itself.
TEST(Manager, BeforeDisconnectRunsOnceAheadOfTheShutdownsDisconnect) {
  for (bool byTrigger : {true, false}) {
    SCOPED_TRACE(byTrigger ? "the context's trigger" : "disconnect()");
    base::Fd trigger(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    auto [ctx, cancel] = Context::withTrigger(Context::background(), trigger.get(), [&] {
      std::uint64_t n = 0;
      [[maybe_unused]] auto got = ::read(trigger.get(), &n, sizeof n);
    });
    std::atomic<int> hookCalls{0};
    std::atomic<bool> cancelledAtHook{false};
    Harness h;
    h.settings.beforeDisconnect = [&, ctx = ctx] {
      ++hookCalls;
      cancelledAtHook = ctx.done();
    };
    h.start(ctx);
    auto conn = h.acceptConnect(0xC2);
    ASSERT_TRUE(conn);
    conn->sendConnack(false, 0);
    ASSERT_FALSE(h.manager->awaitConnection(Context::background()));
    ASSERT_TRUE(conn->readPacket(2000ms));  // the PINGREQ: the loop now waits with nothing to do
    EXPECT_EQ(hookCalls.load(), 0);
    if (byTrigger) {
      std::uint64_t one = 1;
      ASSERT_EQ(::write(trigger.get(), &one, sizeof one), 8);
    } else {
      EXPECT_FALSE(h.stop());
    }
    auto last = conn->readPacket(2000ms);
    ASSERT_TRUE(last);
    EXPECT_EQ(fixture::toHex(last->bytes()), "e0 02 00 00");
    EXPECT_TRUE(conn->waitPeerClosed(1000ms));
    EXPECT_FALSE(h.stop());
    EXPECT_EQ(hookCalls.load(), 1);
    EXPECT_FALSE(cancelledAtHook.load());
    EXPECT_EQ(ctx.done(), byTrigger);
    EXPECT_EQ(h.events.count("down"), 0);
    cancel();
  }
}

TEST(Manager, AwaitConnectionResults) {
  Harness h;
  h.broker.stopListening();
  h.settings.connectRetryDelay = 10s;
  auto [root, cancelRoot] = Context::withCancel(Context::background());
  h.start(root);
  {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
    EXPECT_EQ(h.manager->awaitConnection(ctx).text(), "context deadline exceeded");
  }
  {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread t([cancel = cancel] {
      std::this_thread::sleep_for(30ms);
      cancel();
    });
    EXPECT_EQ(h.manager->awaitConnection(ctx).text(), "context canceled");
    t.join();
  }
  // Cancelling the context the manager was made with ends the loop.
  cancelRoot();
  EXPECT_EQ(h.manager->awaitConnection(Context::background()).text(), "connection manager shutting down");
}

// Each loss of an established connection: one report through the gate (the first client error
// or the broker's DISCONNECT), given at once (within the next attempt's 3-s deadline, which
// never ends here: its CONNECT is never answered), the connection-down call, and the next
// attempt at once with Clean Start 0, not after the 10-s delay.
TEST(Manager, EachLossIsReportedOnceThroughTheGateAndTheNextAttemptFollowsAtOnce) {
  struct Case {
    const char* name;
    const char* connackProperties;
    const char* send;  // nullptr: close the connection; "": send nothing, answer no PINGREQ
    const char* report;
  };
  const Case cases[] = {
      {"close", "", nullptr, "client-error: EOF"},
      {"DISCONNECT 0x8B", "", "E0 02 8B 00", "server-disconnect: 139"},
      {"DISCONNECT, Remaining Length 0", "", "E0 00", "server-disconnect: 0"},
      {"DISCONNECT then garbage", "", "E0 02 8B 00 00 00", "server-disconnect: 139"},
      {"garbage after CONNACK", "", "00 00 D0 00", "client-error: unknown packet type 0 requested"},
      {"unexpected CONNACK", "", "20 03 00 00 00", "client-error: received unexpected CONNACK"},
      {"silent broker, Server Keep Alive 1 s", "13 00 01", "",
       "client-error: ping handler error: PINGRESP timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.settings.connectRetryDelay = 10s;
    h.settings.connectTimeout = 3s;
    h.start();
    auto conn = h.acceptConnect(0xC2);
    ASSERT_TRUE(conn);
    conn->sendConnack(false, 0, hex(c.connackProperties));
    ASSERT_TRUE(h.events.waitFor("up"));
    auto ping = conn->readPacket(2000ms);
    ASSERT_TRUE(ping);
    if (c.send == nullptr) {
      conn->close();
    } else {
      conn->send(c.send);
    }
    auto down = h.events.waitFor("down");
    ASSERT_TRUE(down);
    auto next = h.acceptConnect(0xC0, 1000ms);
    ASSERT_TRUE(next);
    EXPECT_LT(msSince(down->at, Clock::now()), 900);
    auto report = h.events.waitFor(c.report, 1, 2000ms);
    ASSERT_TRUE(report);
    EXPECT_LT(msSince(down->at, report->at), 1000);
    if (c.send != nullptr && *c.send == '\0') {  // one keep-alive after the unanswered PINGREQ
      EXPECT_GE(msSince(ping->arrivedAt, report->at), 990);
      EXPECT_LT(msSince(ping->arrivedAt, report->at), 1800);
    }
    EXPECT_TRUE(conn->waitPeerClosed(1000ms));
    EXPECT_FALSE(h.stop());
    EXPECT_EQ(h.events.count("client-error") + h.events.count("server-disconnect"), 1);
  }
}

TEST(Manager, AnsweredKeepAliveHoldsTheConnectionAndBytesAfterConnackAreServed) {
  Harness h;
  h.broker.setAutoPingResponse(true);
  h.start();
  auto conn = h.acceptConnect(0xC2);
  ASSERT_TRUE(conn);
  // CONNACK and a QoS 1 PUBLISH in one segment: the PUBLISH is answered once connected.
  conn->send("20 06 00 00 03 13 00 01 32 07 00 01 74 00 2A 00 68");
  std::vector<std::string> packets;
  auto deadline = Clock::now() + 2600ms;
  while (Clock::now() < deadline) {
    if (auto p = conn->readPacket(100ms)) packets.push_back(fixture::toHex(p->bytes()));
  }
  ASSERT_GE(packets.size(), 3u);
  EXPECT_EQ(packets[0], "c0 00");
  EXPECT_EQ(packets[1], "40 04 00 2a 00 00");
  EXPECT_EQ(packets[2], "c0 00");
  EXPECT_EQ(h.events.count("client-error"), 0);
  EXPECT_EQ(h.events.count("down"), 0);
  EXPECT_FALSE(h.stop());
}

// The settings' Session Expiry Interval reaches the session: with 60 s the QoS 2 identifier
// answered before a loss is still remembered after it, so the broker's repeat (DUP) on the
// resumed session is not handed on again; with 0 the session was cleared and it is.
TEST(Manager, SessionExpiryIntervalOfTheSettingsKeepsTheSessionOverALoss) {
  struct Case {
    std::uint32_t expiry;
    int deliveries;
  };
  auto expectPingThenPubrec = [](fixture::FakeConnection& conn) {
    auto ping = conn.readPacket(2000ms);
    auto pubrec = conn.readPacket(2000ms);
    ASSERT_TRUE(ping && pubrec);
    EXPECT_EQ(fixture::toHex(ping->bytes()), "c0 00");
    EXPECT_EQ(fixture::toHex(pubrec->bytes()), "50 03 00 07 00");
  };
  for (const Case& c : {Case{60, 1}, Case{0, 2}}) {
    SCOPED_TRACE(c.expiry);
    Harness h;
    h.settings.sessionExpiryInterval = c.expiry;
    h.start();
    std::atomic<int> delivered{0};
    h.manager->addHandler("#", [&](const mqtt::Publish&) { ++delivered; });
    auto first = h.acceptConnect(0xC2);
    ASSERT_TRUE(first);
    first->sendConnack(false, 0);
    ASSERT_TRUE(h.events.waitFor("up"));
    ASSERT_TRUE(first->send("34 06 00 01 74 00 07 00"));  // QoS 2, identifier 7
    expectPingThenPubrec(*first);
    first->reset();
    auto second = h.acceptConnect(0xC0);
    ASSERT_TRUE(second);
    second->sendConnack(true, 0);
    ASSERT_TRUE(second->send("3C 06 00 01 74 00 07 00"));  // the same, with DUP
    expectPingThenPubrec(*second);
    EXPECT_EQ(delivered, c.deliveries);
    EXPECT_FALSE(h.stop());
  }
}

// Handlers given in the settings are in place before the first CONNECT: a message that a resumed
// session's broker sends in the CONNACK's own write reaches them, in their order, and its PUBACK
// follows their return (after the keep-alive's PINGREQ at the CONNACK).
TEST(Manager, HandlersFromTheSettingsSeeWhatComesWithTheConnack) {
  Harness h;
  std::mutex mu;
  std::vector<std::string> seen;
  auto record = [&](const char* who) {
    return [&, who](const mqtt::Publish& p) {
      std::lock_guard lock(mu);
      seen.push_back(std::string(who) + " " + std::string(p.topic));
    };
  };
  h.settings.handlers = {{"a/#", record("first")}, {"#", record("second")}, {"b/#", record("never")}};
  h.start();
  auto conn = h.acceptConnect(0xC2);
  ASSERT_TRUE(conn);
  // CONNACK with Session Present, then a QoS 1 PUBLISH to "a/b", identifier 5, payload "x".
  ASSERT_TRUE(conn->send("20 03 01 00 00  32 09 00 03 61 2f 62 00 05 00 78"));
  auto ping = conn->readPacket(2000ms);  // the keep-alive's first, at the CONNACK
  auto puback = conn->readPacket(2000ms);
  ASSERT_TRUE(ping && puback);
  EXPECT_EQ(fixture::toHex(ping->bytes()), "c0 00");
  EXPECT_EQ(fixture::toHex(puback->bytes()), "40 04 00 05 00 00");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"first a/b", "second a/b"}));
  }
  EXPECT_FALSE(h.stop());
}

TEST(Manager, ConnectionDownReturningFalseEndsTheLoop) {
  Harness h;
  h.settings.onConnectionDown = [&h] {
    h.events.add("down");
    return false;
  };
  h.start();
  auto conn = h.acceptConnect(0xC2);
  ASSERT_TRUE(conn);
  conn->sendConnack(false, 0);
  ASSERT_FALSE(h.manager->awaitConnection(Context::background()));
  conn->close();
  ASSERT_TRUE(h.events.waitFor("down"));  // the connection-up mark is already cleared
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 2s);
  EXPECT_EQ(h.manager->awaitConnection(ctx).text(), "connection manager shutting down");
  EXPECT_EQ(h.broker.accept(300ms), nullptr);
}

// The report of a lost connection never waits for the next attempt's outcome and is never
// lost: not when that attempt is refused, nor when the loop ends instead. (The next attempt that
// never gets its CONNACK is in the loss table above.)
TEST(Manager, LostConnectionIsReportedWhateverTheNextAttemptDoes) {
  enum class Next { Refused, LoopEnds };
  for (Next next : {Next::Refused, Next::LoopEnds}) {
    SCOPED_TRACE(next == Next::Refused ? "refused" : "loop ends");
    Harness h;
    h.settings.connectTimeout = 3s;
    if (next == Next::LoopEnds) {
      h.settings.onConnectionDown = [&h] {
        h.events.add("down");
        return false;
      };
    }
    h.start();
    auto conn = h.acceptConnect(0xC2);
    ASSERT_TRUE(conn);
    conn->sendConnack(false, 0);
    ASSERT_TRUE(h.events.waitFor("up"));
    if (next == Next::Refused) h.broker.stopListening();
    conn->close();
    auto down = h.events.waitFor("down");
    ASSERT_TRUE(down);
    auto report = h.events.waitFor("client-error: EOF", 1, 2000ms);
    ASSERT_TRUE(report);
    EXPECT_LT(msSince(down->at, report->at), 1000);
    if (next == Next::Refused) {
      EXPECT_TRUE(h.events.waitFor("connect-error"));
      EXPECT_FALSE(h.stop());
    }
    EXPECT_EQ(h.events.count("client-error") + h.events.count("server-disconnect"), 1);
  }
}

// A connection that is lost before the loop has waited since the last loss (its CONNACK and a
// DISCONNECT already read with the CONNECT's answer) keeps the earlier loss's report: both are
// reported, in order. The heartbeat holds the loop thread in the next attempt's connect wait
// until the broker's answer is in the socket, so no wait in between blocks.
TEST(Manager, ALossRightAfterALossKeepsBothReports) {
  Harness h;
  std::atomic<bool> armed{false};
  h.settings.heartbeatInterval = 1ms;
  h.settings.onHeartbeat = [&armed] {
    if (armed.exchange(false)) std::this_thread::sleep_for(100ms);
  };
  h.settings.onConnectionDown = [&h, &armed] {
    h.events.add("down");
    std::this_thread::sleep_for(2ms);  // the next beat is due in the attempt's first wait
    armed = true;
    return true;
  };
  h.start();
  auto conn = h.acceptConnect(0xC2);
  ASSERT_TRUE(conn);
  conn->sendConnack(false, 0);
  ASSERT_TRUE(h.events.waitFor("up"));
  conn->close();
  auto again = h.broker.accept(2000ms);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->send("20 03 00 00 00 e0 02 8b 00"));  // before the CONNECT arrives
  auto first = h.events.waitFor("client-error: EOF", 1, 2000ms);
  auto second = h.events.waitFor("server-disconnect: 139", 1, 2000ms);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_LE(first->at, second->at);
  EXPECT_EQ(h.events.count("down"), 2);
  EXPECT_FALSE(h.stop());
}

}  // namespace

// The loop heartbeat runs on the loop thread, about every interval, between cycles, during an
// attempt and while connected; with an interval of 0 it never runs.
TEST(Manager, HeartbeatBeatsOnTheLoopThreadInEveryPhase) {
  for (milliseconds interval : {10ms, 0ms}) {
    Harness h;
    std::mutex mu;
    std::vector<std::pair<Clock::time_point, std::thread::id>> beats;
    std::thread::id loopThread;
    h.settings.heartbeatInterval = interval;
    h.settings.onHeartbeat = [&] {
      std::lock_guard lock(mu);
      beats.emplace_back(Clock::now(), std::this_thread::get_id());
    };
    h.settings.onConnectError = [&, report = h.settings.onConnectError](const base::Error& e) {
      {
        std::lock_guard lock(mu);
        loopThread = std::this_thread::get_id();
      }
      report(e);
    };
    h.broker.stopListening();
    h.start();
    auto failed = h.events.waitFor("connect-error");
    ASSERT_TRUE(failed);
    ASSERT_TRUE(h.broker.listen());
    auto conn = h.acceptConnect(0xC2);  // the next cycle, 300 ms later; its CONNACK held back
    ASSERT_TRUE(conn);
    auto attempting = Clock::now();
    std::this_thread::sleep_for(100ms);
    conn->sendConnack(false, 0);
    auto up = h.events.waitFor("up");
    ASSERT_TRUE(up);
    std::this_thread::sleep_for(100ms);
    auto connectedUntil = Clock::now();
    EXPECT_FALSE(h.stop());

    std::lock_guard lock(mu);
    auto beatsIn = [&](Clock::time_point from, Clock::time_point to) {
      return std::count_if(beats.begin(), beats.end(),
                           [&](auto& b) { return b.first > from && b.first < to; });
    };
    if (interval == 0ms) {
      EXPECT_TRUE(beats.empty());
      continue;
    }
    EXPECT_GT(beatsIn(failed->at, attempting), 0) << "between cycles";
    EXPECT_GT(beatsIn(attempting, up->at), 0) << "during the attempt";
    EXPECT_GT(beatsIn(up->at, connectedUntil), 0) << "while connected";
    // No burst: the next beat is due an interval after the last one ran, so four beats never
    // fall within one interval. (Two may look close: the thread can be preempted between a beat
    // falling due and its callback reading the clock.)
    for (std::size_t i = 0; i < beats.size(); ++i) {
      EXPECT_EQ(beats[i].second, loopThread);
      if (i >= 3) {
        EXPECT_GE(beats[i].first - beats[i - 3].first, interval) << "beats " << i - 3 << " to " << i;
      }
    }
  }
}

// A reset keeps the error's LOCAL->REMOTE form: the addresses are taken when the connection is
// made, not after it failed. During the CONNECT exchange and on the established connection.
TEST(Manager, ResetIsReportedWithBothAddresses) {
  for (bool established : {false, true}) {
    Harness h;
    h.settings.connectRetryDelay = 10s;
    h.start();
    auto conn = h.acceptConnect(0xC2);
    ASSERT_TRUE(conn);
    if (established) {
      conn->sendConnack(false, 0);
      ASSERT_TRUE(h.events.waitFor("up"));
      auto ping = conn->readPacket(2000ms);  // nothing left to write: the read meets the reset
      ASSERT_TRUE(ping);
      EXPECT_EQ(fixture::toHex(ping->bytes()), "c0 00");
    }
    conn->reset();
    const std::string cause = "read tcp 127.0.0.1:" + std::to_string(conn->peerPort()) +
                              "->127.0.0.1:" + std::to_string(h.broker.port()) +
                              ": read: connection reset by peer";
    if (established) {
      auto lost = h.events.waitFor("client-error");
      ASSERT_TRUE(lost);
      EXPECT_EQ(lost->what, "client-error: " + cause);
    } else {
      auto failed = h.events.waitFor("connect-error");
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->what, "connect-error: failed to connect to " + h.url + ": " + cause);
    }
    EXPECT_FALSE(h.stop());
  }
}

// A shutdown that begins after the loop read a loss but before it looked at its context: the
// loss had passed the gate, so it is reported (client error, connection down), and the loop
// then finishes without a new attempt. The heartbeat forces the order: it runs on the loop
// thread between the poll that saw the broker's FIN and the read of it.
TEST(Manager, LossReadJustBeforeAShutdownIsReported) {
  Harness h;
  std::mutex mu;
  std::condition_variable changed;
  enum { kIdle, kArmed, kHeld, kReleased, kCancelled } stage = kIdle;
  auto [root, cancelRoot] = Context::withCancel(Context::background());
  h.settings.heartbeatInterval = 1ms;
  h.settings.onHeartbeat = [&, cancel = cancelRoot] {
    std::unique_lock lock(mu);
    if (stage == kArmed) {  // hold the loop while the broker's FIN arrives
      stage = kHeld;
      changed.notify_all();
      changed.wait(lock, [&] { return stage == kReleased; });
    } else if (stage == kReleased) {  // the next poll has seen the FIN; its read comes next
      cancel();
      stage = kCancelled;
      changed.notify_all();
    }
  };
  h.start(root);
  auto conn = h.acceptConnect(0xC2);
  ASSERT_TRUE(conn);
  conn->sendConnack(false, 0);
  ASSERT_TRUE(h.events.waitFor("up"));
  {
    std::unique_lock lock(mu);
    stage = kArmed;
    ASSERT_TRUE(changed.wait_for(lock, 2s, [&] { return stage == kHeld; }));
  }
  conn->close();
  std::this_thread::sleep_for(100ms);
  {
    std::unique_lock lock(mu);
    stage = kReleased;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 2s, [&] { return stage == kCancelled; }));
  }
  EXPECT_TRUE(h.events.waitFor("client-error: EOF"));
  EXPECT_TRUE(h.events.waitFor("down"));
  EXPECT_EQ(h.manager->awaitConnection(Context::background()).text(), "connection manager shutting down");
  EXPECT_EQ(h.broker.accept(300ms), nullptr) << "a new attempt after the shutdown began";
}

// A loss when no thread can be started any more (here: an address space with no room for a
// thread's stack) is still reported, on the loop thread, and never aborts the process.
TEST(Manager, LossWithoutRoomForTheCallbackThreadIsReportedOnTheLoopThread) {
  if (fixture::kSanitized) {
    GTEST_SKIP() << "the sanitizers reserve shadow memory that no address-space limit allows";
  }
  Harness h;
  std::mutex mu;
  std::thread::id loopThread, reportThread;
  h.settings.onConnectionUp = [&](mqtt::Manager&, const mqtt::Connack&) {
    std::lock_guard lock(mu);
    loopThread = std::this_thread::get_id();
  };
  h.settings.onClientError = [&](const base::Error& e) {
    {
      std::lock_guard lock(mu);
      reportThread = std::this_thread::get_id();
    }
    h.events.add("client-error: " + e.text());
  };
  h.settings.onConnectionDown = [&] {
    h.events.add("down");
    return false;  // no new attempt: the fake broker could not start its thread either
  };
  h.start();
  auto conn = h.acceptConnect(0xC2);
  ASSERT_TRUE(conn);
  conn->sendConnack(false, 0);
  ASSERT_FALSE(h.manager->awaitConnection(Context::background()));

  std::size_t mappedKb = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) mappedKb = std::stoul(line.substr(7));
  }
  ASSERT_GT(mappedKb, 0u);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = (mappedKb + 1024) * 1024;  // 1 MB to spare: no 8-MB thread stack fits
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
  conn->close();
  auto lost = h.events.waitFor("client-error");
  auto down = h.events.waitFor("down");
  ::setrlimit(RLIMIT_AS, &before);
  ASSERT_TRUE(lost && down);
  EXPECT_EQ(lost->what, "client-error: EOF");
  std::lock_guard lock(mu);
  EXPECT_EQ(reportThread, loopThread);
}

// Moves this process (one test case, still single-threaded) into a network namespace of its own
// with loopback up and TCP send buffers of at most 256 KiB.
bool privateLoopbackWithSmallSendBuffers() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  base::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (!s || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) return false;
  std::ofstream wmem("/proc/sys/net/ipv4/tcp_wmem");
  wmem << "4096 16384 262144\n";
  wmem.close();
  return static_cast<bool>(wmem);
}

// A broker that floods QoS 1 PUBLISH and never reads: the acknowledgements back up, the
// shutdown's DISCONNECT cannot be written, disconnect() ends at its own deadline while the loop
// goes on waiting (and beating), and destroying the manager ends that wait at once.
TEST(Manager, FlushThatCannotFinishEndsWithTheDestruction) {
  // The kernel grows a socket's send buffer up to the namespace's limit (4 MB by default), which
  // would take the client's held output after all. In a network namespace of this test's own
  // the limit is set far below what the client holds, so the flush cannot finish.
  if (!privateLoopbackWithSmallSendBuffers()) {
    GTEST_SKIP() << "needs a private network namespace (root) to limit the socket buffers";
  }
  Harness h;  // its broker listens in the namespace, with a small receive buffer
  h.broker.setReceiveBuffer(4096);
  std::atomic<int> beats{0};
  h.settings.heartbeatInterval = 20ms;
  h.settings.onHeartbeat = [&] { ++beats; };
  h.start();
  auto conn = h.acceptConnect(0xC2);
  ASSERT_TRUE(conn);
  conn->pauseReading();  // from here on the broker reads nothing
  ASSERT_TRUE(conn->sendConnack(false, 0));
  ASSERT_FALSE(h.manager->awaitConnection(Context::background()));

  // Publish until the client has stopped reading. It does so once more than its output
  // high-water mark (1 MB of 4-byte PUBACKs, so at least 2 MB of these 8-byte PUBLISH) waits
  // unsent; a slow client is told from a stopped one by a long silence.
  conn->startFlood(
      [](std::size_t i) {
        const auto id = static_cast<std::uint16_t>(i % 65535 + 1);
        return fixture::Bytes{0x32,
                              0x06,
                              0x00,
                              0x01,
                              't',
                              static_cast<std::uint8_t>(id >> 8),
                              static_cast<std::uint8_t>(id & 0xFF),
                              0x00};
      },
      std::size_t{1} << 30);
  bool blocked = false;
  for (auto until = Clock::now() + 60s; !blocked && Clock::now() < until;) {
    blocked = conn->waitFloodStalled(1500ms, 30s) && conn->floodSent() * 8 >= (std::size_t{2} << 20);
    if (!blocked) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(blocked) << "the client never stopped reading";

  auto before = Clock::now();
  EXPECT_EQ(h.stop(300ms).text(), "context deadline exceeded");
  int beatsAtDeadline = beats.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_GT(beats.load(), beatsAtDeadline) << "no heartbeat while the last flush waits";
  auto destroying = Clock::now();
  h.manager.reset();
  // The destruction ends the flush's wait at once; the bound leaves room for a sanitized build
  // freeing the held backlog on a loaded machine.
  EXPECT_LT(msSince(destroying, Clock::now()), fixture::kSanitized ? 3000 : 500);
  EXPECT_GE(msSince(before, destroying), 300);
}
