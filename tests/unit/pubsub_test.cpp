// Publish, subscribe and handlers of the connection manager against the in-process fake broker:
// the bytes on the wire, what each call completes with, on which thread, and when.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/manager.hpp"
#include "support/fake_broker.hpp"

namespace {

using namespace std::chrono_literals;
using base::Context;
using fixture::FakeBroker;
using fixture::FakeConnection;
using fixture::toHex;
using std::chrono::milliseconds;

// A manager on the fake broker, with millisecond timings.
struct Client {
  FakeBroker broker;
  mqtt::ConnectionSettings settings;
  std::unique_ptr<mqtt::Manager> manager;

  Client() {
    broker.setAutoPingResponse(true);
    settings.serverUrls = {base::Url::parse("mqtt://127.0.0.1:" + std::to_string(broker.port())).first};
    settings.clientId = "lib";
    settings.connectRetryDelay = 200ms;
    settings.connectTimeout = 2s;
  }
  void start() {
    auto [m, err] = mqtt::Manager::create(Context::background(), settings);
    ASSERT_FALSE(err) << err.text();
    manager = std::move(m);
  }
  // Accepts the next connection and answers its CONNACK (hex of flags, reason and properties).
  std::shared_ptr<FakeConnection> connect(const std::string& connack = "20 03 00 00 00") {
    auto conn = broker.accept(5000ms);
    if (!conn || !conn->expectConnect(2000ms)) {
      ADD_FAILURE() << "no CONNECT";
      return nullptr;
    }
    conn->send(connack);
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 5s);
    EXPECT_FALSE(manager->awaitConnection(ctx));
    cancel();
    return conn;
  }
  void stop() {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 5s);
    EXPECT_FALSE(manager->disconnect(ctx));
    cancel();
  }
};

// The next packet that is not a PINGREQ, as hex, or "" after the timeout.
std::string nextPacket(FakeConnection& conn, milliseconds timeout = 3000ms) {
  for (;;) {
    auto p = conn.readPacket(timeout);
    if (!p) return "";
    if (p->type() != 12) return toHex(p->bytes());
  }
}

// A completion seen from the test: its result, its error and the thread it ran on.
template <class Result>
struct Outcome {
  std::promise<std::tuple<Result, base::Error, std::thread::id>> promise;
  std::future<std::tuple<Result, base::Error, std::thread::id>> future = promise.get_future();
  auto callback() {
    return [this](const Result& r, const base::Error& e) {
      promise.set_value({r, e, std::this_thread::get_id()});
    };
  }
  bool ready(milliseconds timeout = 3000ms) { return future.wait_for(timeout) == std::future_status::ready; }
};

mqtt::Message message(std::string topic, std::string payload, std::uint8_t qos) {
  mqtt::Message m;
  m.topic = std::move(topic);
  m.payload.assign(payload.begin(), payload.end());
  m.qos = qos;
  return m;
}

Context within(milliseconds timeout) {
  static std::vector<base::CancelFn> releases;  // released at exit: the contexts are the tests' own
  auto [ctx, cancel] = Context::withTimeout(Context::background(), timeout);
  releases.push_back(cancel);
  return ctx;
}

TEST(Publish, Qos0GoesOutWithItsPropertiesAndCompletesOnceWrittenOnTheCallbackThread) {
  Client c;
  c.start();
  auto conn = c.connect();
  ASSERT_TRUE(conn);
  mqtt::Message m = message("a/b", "hi", 0);
  m.retain = true;
  m.properties.contentType = "t";
  m.properties.user.add({"k", "v"});
  Outcome<mqtt::PublishResult> done;
  c.manager->publish(std::move(m), done.callback());
  ASSERT_TRUE(done.ready());
  auto [result, err, thread] = done.future.get();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(result.reasonCode, 0);
  EXPECT_NE(thread, std::this_thread::get_id());
  // 31: QoS 0, retain; topic; properties: Content Type "t", User Property k=v; payload.
  EXPECT_EQ(nextPacket(*conn), "31 13 00 03 61 2f 62 0b 03 00 01 74 26 00 01 6b 00 01 76 68 69");
  c.stop();
}

TEST(Publish, Qos1CompletesWithThePubacksReasonCodeAndFailsOnARefusal) {
  Client c;
  c.start();
  auto conn = c.connect();
  ASSERT_TRUE(conn);
  Outcome<mqtt::PublishResult> first;
  Outcome<mqtt::PublishResult> second;
  c.manager->publish(message("t", "1", 1), first.callback());
  c.manager->publish(message("t", "2", 1), second.callback());
  EXPECT_EQ(nextPacket(*conn), "32 07 00 01 74 00 01 00 31");
  EXPECT_EQ(nextPacket(*conn), "32 07 00 01 74 00 02 00 32");
  EXPECT_FALSE(first.ready(100ms));             // no answer yet: not complete
  conn->send("40 03 00 01 10");                 // 0x10 No matching subscribers: a success
  conn->send("40 08 00 02 87 04 1F 00 01 6E");  // 0x87 Not authorized, Reason String "n"
  ASSERT_TRUE(first.ready() && second.ready());
  auto [r1, e1, t1] = first.future.get();
  EXPECT_FALSE(e1) << e1.text();
  EXPECT_EQ(r1.reasonCode, 0x10);
  auto [r2, e2, t2] = second.future.get();
  EXPECT_EQ(e2.text(), "publish failed (reason: 135): n");
  ASSERT_NE(e2.as<mqtt::ReasonError>(), nullptr);
  EXPECT_EQ(e2.as<mqtt::ReasonError>()->packet, mqtt::PacketType::Puback);
  EXPECT_EQ(e2.as<mqtt::ReasonError>()->reasonCode, 0x87);
  EXPECT_EQ(e2.as<mqtt::ReasonError>()->reasonString, "n");
  EXPECT_EQ(r2.reasonCode, 0x87);
  // The blocking form; identifiers are given in turn.
  auto blocking = std::async([&] { return c.manager->publish(within(3s), message("t", "3", 1)); });
  EXPECT_EQ(nextPacket(*conn), "32 07 00 01 74 00 03 00 33");
  conn->send("40 02 00 03");
  auto [r3, e3] = blocking.get();
  EXPECT_FALSE(e3) << e3.text();
  c.stop();
}

TEST(Publish, BadRequestsAndQos0WithoutAConnectionFailAtOnce) {
  Client c;
  c.broker.stopListening();
  c.start();
  struct Case {
    mqtt::Message message;
    std::string text;
  };
  mqtt::Message foreign = message("t", "", 1);
  foreign.properties.topicAlias = 1;
  mqtt::Message badResponse = message("t", "", 1);
  badResponse.properties.responseTopic = "r/#";
  const Case cases[] = {
      {message("", "", 1), "invalid message: empty topic"},
      {message("a/+", "", 1), "invalid message: wildcard in topic"},
      {message("a/#", "", 0), "invalid message: wildcard in topic"},
      {message("t", "", 3), "invalid message: QoS 3 (0, 1 or 2)"},
      {foreign, "invalid message: Topic Alias is not a publisher's property"},
      {badResponse, "invalid message: Response Topic: wildcard in topic"},
      {message("t", "", 0), "not connected: QoS 0 message not sent"},
  };
  for (const Case& k : cases) {
    auto [result, err] = c.manager->publish(within(2s), k.message);
    EXPECT_EQ(err.text(), k.text);
  }
  auto [r, err] = c.manager->subscribe(within(2s), {{.filter = "a/#/b"}});
  EXPECT_EQ(err.text(), "invalid topic filter: 'a/#/b': '#' must be the last level");
  std::tie(r, err) = c.manager->unsubscribe(within(2s), {"a+"});
  EXPECT_EQ(err.text(), "invalid topic filter: 'a+': a wildcard must be a whole level");
  std::tie(r, err) = c.manager->subscribe(within(2s), {});
  EXPECT_EQ(err.text(), "invalid topic filter: no filters");
  c.stop();
  // After the end, every request fails with the manager's shutdown text.
  auto [r2, late] = c.manager->publish(within(2s), message("t", "", 1));
  EXPECT_EQ(late.text(), "connection manager shutting down");
}

TEST(Subscribe, OptionsOnTheWireAndTheReasonCodesBack) {
  Client c;
  c.start();
  auto conn = c.connect();
  ASSERT_TRUE(conn);
  auto subscribed = std::async([&] {
    return c.manager->subscribe(
        within(3s),
        {{.filter = "a/+", .qos = 1},
         {.filter = "b/#", .qos = 2, .noLocal = true, .retainAsPublished = true, .retainHandling = 2}});
  });
  // Options: QoS 1; QoS 2 | No Local 0x04 | Retain As Published 0x08 | Retain Handling 2 << 4.
  EXPECT_EQ(nextPacket(*conn), "82 0f 00 01 00 00 03 61 2f 2b 01 00 03 62 2f 23 2e");
  conn->send("90 09 00 01 04 1F 00 01 6F 01 80");  // Reason String "o"; granted 1, refused 0x80
  auto [sr, se] = subscribed.get();
  EXPECT_FALSE(se) << se.text();
  EXPECT_EQ(sr.reasonCodes, (std::vector<std::uint8_t>{0x01, 0x80}));
  EXPECT_EQ(sr.reasonString, "o");

  auto unsubscribed = std::async([&] { return c.manager->unsubscribe(within(3s), {"a/+", "x"}); });
  EXPECT_EQ(nextPacket(*conn), "a2 0b 00 02 00 00 03 61 2f 2b 00 01 78");
  conn->send("B0 05 00 02 00 00 11");
  auto [ur, ue] = unsubscribed.get();
  EXPECT_FALSE(ue) << ue.text();
  EXPECT_EQ(ur.reasonCodes, (std::vector<std::uint8_t>{0x00, 0x11}));
  c.stop();
}

TEST(Handlers, RunOnTheDeliveryThreadInOrderAndTheAckFollowsTheHandler) {
  Client c;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> seen;
  std::thread::id handlerThread;
  c.start();
  c.manager->addHandler("a/+", [&](const mqtt::Publish& p) {
    std::unique_lock lock(mu);
    handlerThread = std::this_thread::get_id();
    seen.push_back(p.topic + "=" + std::string(p.payload.begin(), p.payload.end()));
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  c.manager->addHandler("#", [&](const mqtt::Publish& p) {
    std::lock_guard lock(mu);
    seen.push_back("#" + p.topic);
  });
  auto conn = c.connect();
  ASSERT_TRUE(conn);
  // QoS 1 "a/b" id 1, QoS 0 "$sys" (no leading wildcard matches it), QoS 2 "c" id 2.
  conn->send("32 09 00 03 61 2F 62 00 01 00 79 30 07 00 04 24 73 79 73 00 34 06 00 01 63 00 02 00");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 3s, [&] { return !seen.empty(); }));
  }
  // The first handler holds its message: no acknowledgement may go out yet.
  EXPECT_EQ(nextPacket(*conn, 300ms), "");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(nextPacket(*conn), "40 04 00 01 00 00");
  EXPECT_EQ(nextPacket(*conn), "50 03 00 02 00");
  c.stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"a/b=y", "#a/b", "#c"}));
  EXPECT_NE(handlerThread, std::this_thread::get_id());
}

TEST(Store, QueuedWhileOfflineUpToTheLimitThenResentWithDupOrFailedByTheNextSession) {
  Client c;
  c.settings.outboundLimit = 2;
  c.settings.sessionExpiryInterval = 60;
  c.broker.stopListening();
  c.start();
  Outcome<mqtt::PublishResult> first;
  Outcome<mqtt::PublishResult> second;
  Outcome<mqtt::PublishResult> third;
  c.manager->publish(message("t", "1", 1), first.callback());
  c.manager->publish(message("t", "2", 2), second.callback());
  c.manager->publish(message("t", "3", 1), third.callback());
  ASSERT_TRUE(third.ready());  // beyond the limit: at once, with no connection in sight
  EXPECT_EQ(std::get<1>(third.future.get()).text(), "outbound queue full");

  ASSERT_TRUE(c.broker.listen());
  auto conn = c.connect();
  ASSERT_TRUE(conn);
  EXPECT_EQ(nextPacket(*conn), "32 07 00 01 74 00 01 00 31");
  EXPECT_EQ(nextPacket(*conn), "34 07 00 01 74 00 02 00 32");
  conn->send("50 03 00 02 00");
  EXPECT_EQ(nextPacket(*conn), "62 03 00 02 00");
  conn->reset();
  // The broker kept the session: the PUBLISH again with DUP, the PUBREL as it was.
  auto kept = c.connect("20 03 01 00 00");
  ASSERT_TRUE(kept);
  EXPECT_EQ(nextPacket(*kept), "3a 07 00 01 74 00 01 00 31");
  EXPECT_EQ(nextPacket(*kept), "62 03 00 02 00");
  kept->send("40 02 00 01");
  ASSERT_TRUE(first.ready());
  EXPECT_FALSE(std::get<1>(first.future.get()));
  Outcome<mqtt::PublishResult> fourth;  // the completed one made room below the limit
  c.manager->publish(message("t", "4", 1), fourth.callback());
  EXPECT_EQ(nextPacket(*kept), "32 07 00 01 74 00 03 00 34");
  kept->reset();
  // It did not: the messages still in flight fail.
  auto fresh = c.connect("20 03 00 00 00");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(second.ready() && fourth.ready());
  EXPECT_EQ(std::get<1>(second.future.get()).text(), "session lost: the broker has no record of the message");
  EXPECT_EQ(std::get<1>(fourth.future.get()).text(), "session lost: the broker has no record of the message");
  c.stop();
}

TEST(Store, WhatIsOpenAtTheEndFailsWithTheShutdown) {
  Client c;
  c.start();
  auto conn = c.connect();
  ASSERT_TRUE(conn);
  Outcome<mqtt::PublishResult> sent;
  Outcome<mqtt::SubscribeResult> subscribed;
  c.manager->publish(message("t", "1", 1), sent.callback());
  EXPECT_EQ(nextPacket(*conn), "32 07 00 01 74 00 01 00 31");
  c.manager->subscribe({{.filter = "f"}}, subscribed.callback());
  EXPECT_EQ(nextPacket(*conn), "82 07 00 02 00 00 01 66 00");
  c.stop();
  ASSERT_TRUE(sent.ready() && subscribed.ready());
  EXPECT_EQ(std::get<1>(sent.future.get()).text(), "connection manager shutting down");
  EXPECT_EQ(std::get<1>(subscribed.future.get()).text(), "connection manager shutting down");
}

// A handler that holds every message until released, and counts what it saw.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  mqtt::Router::Handler handler() {
    return [this](const mqtt::Publish&) {
      std::unique_lock lock(mu);
      ++entered;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    };
  }
  bool waitEntered(int n, milliseconds timeout = 5000ms) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return entered >= n; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  int count() {
    std::lock_guard lock(mu);
    return entered;
  }
};

// QoS 1 "t" with a 1 KiB payload and identifier number + 1.
fixture::Bytes floodPacket(std::size_t number) {
  fixture::Bytes p = fixture::hex("32");
  const fixture::Bytes length = fixture::remainingLength(2 + 1 + 2 + 1 + 1024);
  p.insert(p.end(), length.begin(), length.end());
  const auto id = static_cast<std::uint16_t>(number % 65535 + 1);
  for (const int b : {0x00, 0x01, 0x74, id >> 8, id & 0xFF, 0x00}) p.push_back(static_cast<std::uint8_t>(b));
  p.resize(p.size() + 1024, 'x');
  return p;
}

TEST(Handlers, ASlowHandlerStopsTheReadingAndEverythingIsAnsweredOnceItGoesOn) {
  Client c;
  Gate gate;
  c.start();
  c.manager->addHandler("#", gate.handler());
  auto conn = c.connect();
  ASSERT_TRUE(conn);
  constexpr std::size_t kSent = 40000;  // 40 MiB: more than every bound of the client together
  conn->startFlood(floodPacket, kSent);
  ASSERT_TRUE(gate.waitEntered(1));
  EXPECT_TRUE(conn->waitFloodStalled(1000ms, 30000ms));
  EXPECT_LT(conn->floodSent(), kSent);
  EXPECT_EQ(gate.count(), 1);
  gate.release();
  // Every message is handled and answered, in order; the flood goes on to its end.
  for (std::size_t i = 0; i < kSent; ++i) {
    auto p = conn->readPacket(10000ms);
    ASSERT_TRUE(p) << i;
    if (p->type() == 12) {
      --i;
      continue;
    }
    const auto id = static_cast<std::uint16_t>(i % 65535 + 1);
    ASSERT_EQ(toHex(p->bytes()), toHex(fixture::Bytes{0x40, 0x04, static_cast<std::uint8_t>(id >> 8),
                                                      static_cast<std::uint8_t>(id & 0xFF), 0x00, 0x00}));
  }
  EXPECT_EQ(gate.count(), static_cast<int>(kSent));
  c.stop();
}

// A QoS 2 message handed on while its connection is lost (so its PUBREC never went out) is
// remembered all the same: the broker's DUP resend is answered and not handed on again.
TEST(Handlers, AQos2MessageHandedOnAsItsConnectionIsLostIsNotHandedOnAgain) {
  Client c;
  c.settings.sessionExpiryInterval = 60;
  Gate gate;
  c.start();
  c.manager->addHandler("#", gate.handler());
  auto first = c.connect();
  ASSERT_TRUE(first);
  first->send("34 06 00 01 74 00 07 00");
  ASSERT_TRUE(gate.waitEntered(1));
  first->reset();
  auto second = c.connect("20 03 01 00 00");
  ASSERT_TRUE(second);
  second->send("3C 06 00 01 74 00 07 00");  // the resend, with DUP
  gate.release();
  EXPECT_EQ(nextPacket(*second), "50 03 00 07 00");
  second->send("62 02 00 07");
  EXPECT_EQ(nextPacket(*second), "70 03 00 07 00");
  second->send("34 06 00 01 74 00 07 00");  // the same identifier without DUP: a new message
  EXPECT_EQ(nextPacket(*second), "50 03 00 07 00");
  EXPECT_EQ(gate.count(), 2);
  c.stop();
}

}  // namespace
