// The publish and subscribe engine inside the protocol core, with a fake clock: packet
// identifiers, the in-flight quota, the broker's limits, QoS 2, what a new connection sends
// again or fails, resubscription, and the keep-alive with traffic sent.
#include "mqtt/outbound.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mqtt/connection.hpp"
#include "support/hex.hpp"

namespace {

using namespace std::chrono_literals;
using fixture::hex;
using fixture::toHex;
using mqtt::Clock;
using mqtt::Connack;
using mqtt::Connection;
using mqtt::Session;

// A session and its current connection; completions are run as the manager would, and their
// outcomes recorded in order as "NAME: reason N" or "NAME: ERROR TEXT".
struct Engine {
  Session session;
  Clock::time_point t0 = Clock::time_point{} + 1000h;
  std::optional<Connection> conn;
  std::vector<std::string> outcomes;

  // Opens a connection with a CONNACK of these properties (keep-alive off unless given).
  void open(bool sessionPresent = false, mqtt::Properties props = {}, std::uint16_t keepAlive = 0) {
    if (conn) conn->markLost();
    Connack c;
    c.sessionPresent = sessionPresent;
    c.properties = std::move(props);
    conn.emplace(session, c, mqtt::ConnectTerms{.keepAlive = keepAlive, .sessionExpiryInterval = 60}, t0);
  }
  void publish(const std::string& name, std::uint8_t qos, std::string payload = "x", bool retain = false,
               Clock::duration at = 0s) {
    mqtt::Message m;
    m.topic = "t";
    m.payload.assign(payload.begin(), payload.end());
    m.qos = qos;
    m.retain = retain;
    session.outbound().publish(
        std::move(m), [this, name](const mqtt::PublishResult& r, const base::Error& e) {
          outcomes.push_back(name + ": " + (e ? e.text() : "reason " + std::to_string(r.reasonCode)));
        });
    if (conn) conn->sendQueued(t0 + at);
  }
  void subscribe(const std::string& name, std::vector<mqtt::TopicSubscription> subs) {
    session.outbound().subscribe(
        std::move(subs), [this, name](const mqtt::SubscribeResult& r, const base::Error& e) {
          outcomes.push_back(name + ": " + (e ? e.text() : std::to_string(r.reasonCodes.size()) + " codes"));
        });
    if (conn) conn->sendQueued(t0);
  }
  // Everything written since the last take, as hex; the socket takes all of it.
  std::string take(Clock::duration at = 0s) {
    auto out = conn->pendingOutput();
    std::string s = toHex(out);
    conn->written(out.size(), t0 + at);
    return s;
  }
  void in(const std::string& h, Clock::duration at = 0s) { conn->receive(hex(h), t0 + at); }
  std::vector<std::string> done() {
    for (auto& c : session.outbound().takeCompletions()) c();
    return std::exchange(outcomes, {});
  }
};

using Outcomes = std::vector<std::string>;

TEST(PacketIds, GivenInTurnNeverTwiceWhileInUseAndAgainOnceReleased) {
  mqtt::PacketIds ids;
  EXPECT_EQ(ids.take(), 1);
  EXPECT_EQ(ids.take(), 2);
  EXPECT_EQ(ids.take(), 3);
  ids.release(2);
  EXPECT_FALSE(ids.inUse(2));
  EXPECT_EQ(ids.take(), 4);  // in turn, not the lowest free
  for (int i = 5; i <= 65535; ++i) ASSERT_EQ(ids.take(), i);
  EXPECT_EQ(ids.take(), 2);  // wrapped: 1 and 3 are still in use
  EXPECT_EQ(ids.count(), 65535u);
  EXPECT_EQ(ids.take(), 0);  // every one in use
  ids.release(40000);
  ids.release(40000);  // a second release changes nothing
  EXPECT_EQ(ids.count(), 65534u);
  EXPECT_EQ(ids.take(), 40000);
  EXPECT_FALSE(ids.inUse(0));
}

TEST(Outbound, IdentifiersAreGivenWhenWrittenAndQos0CompletesOnlyOnceWritten) {
  Engine e;
  e.publish("before", 1);  // no connection: waits in the store without an identifier
  e.publish("offline0", 0);
  EXPECT_EQ(e.done(), (Outcomes{"offline0: not connected: QoS 0 message not sent"}));
  e.open();
  EXPECT_EQ(e.take(), "32 07 00 01 74 00 01 00 78");
  e.publish("zero", 0);
  EXPECT_EQ(e.done(), Outcomes{});  // queued for the socket, not yet written
  EXPECT_EQ(e.take(), "30 05 00 01 74 00 78");
  EXPECT_EQ(e.done(), (Outcomes{"zero: reason 0"}));
  e.in("40 02 00 01");
  EXPECT_EQ(e.done(), (Outcomes{"before: reason 0"}));
  e.in("40 02 00 01");     // a PUBACK for no request of ours: ignored
  e.in("70 03 00 09 00");  // so is a PUBCOMP
  EXPECT_EQ(e.take(), "");
  EXPECT_EQ(e.done(), Outcomes{});
}

TEST(Outbound, TheReceiveMaximumBoundsWhatIsInFlight) {
  Engine e;
  mqtt::Properties p;
  p.receiveMaximum = 2;
  e.open(false, p);
  e.publish("a", 1);
  e.publish("b", 2);
  e.publish("c", 1);
  e.publish("d", 0);  // waits behind c: order is kept
  EXPECT_EQ(e.take(), "32 07 00 01 74 00 01 00 78 34 07 00 01 74 00 02 00 78");
  e.in("50 03 00 02 00");  // PUBREC: b still counts until its PUBCOMP
  EXPECT_EQ(e.take(), "62 03 00 02 00");
  e.in("40 03 00 01 00");
  EXPECT_EQ(e.take(), "32 07 00 01 74 00 03 00 78 30 05 00 01 74 00 78");
  e.in("70 03 00 02 00");
  e.in("40 02 00 03");
  EXPECT_EQ(e.done(), (Outcomes{"a: reason 0", "d: reason 0", "b: reason 0", "c: reason 0"}));
}

TEST(Outbound, Qos2RefusalsAndUnknownIdentifiers) {
  Engine e;
  e.open();
  e.publish("refused", 2);
  e.publish("completed", 2);
  EXPECT_EQ(e.take(), "34 07 00 01 74 00 01 00 78 34 07 00 01 74 00 02 00 78");
  // PUBREC 0x80 with Reason String "no": the publish fails, and no PUBREL goes out.
  e.in("50 09 00 01 80 05 1F 00 02 6E 6F");
  EXPECT_EQ(e.take(), "");
  e.in("50 03 00 07 00");  // an identifier we never gave: PUBREL 0x92
  EXPECT_EQ(e.take(), "62 03 00 07 92");
  e.in("50 03 00 02 00");
  EXPECT_EQ(e.take(), "62 03 00 02 00");
  e.in("50 03 00 02 00");  // a repeated PUBREC gets the PUBREL again
  EXPECT_EQ(e.take(), "62 03 00 02 00");
  e.in("70 03 00 02 92");  // PUBCOMP 0x92: an error
  EXPECT_EQ(e.done(), (Outcomes{"refused: publish failed (reason: 128): no",
                                "completed: publish failed (reason: 146): "}));
}

TEST(Outbound, TheBrokersLimitsRefuseAMessageBeforeAnyOfItIsWritten) {
  Engine e;
  mqtt::Properties p;
  p.maximumPacketSize = 20;
  p.maximumQos = 1;
  p.retainAvailable = 0;
  e.open(false, p);
  e.publish("fits", 1, std::string(12, 'x'));       // 2 + 6 + 12 = 20 bytes
  e.publish("too large", 1, std::string(13, 'x'));  // 21 bytes
  e.publish("qos 2", 2);
  e.publish("retained", 0, "x", true);
  e.publish("after", 0);
  EXPECT_EQ(e.take(), "32 12 00 01 74 00 01 00 78 78 78 78 78 78 78 78 78 78 78 78 30 05 00 01 74 00 78");
  EXPECT_EQ(e.done(), (Outcomes{"too large: packet too large for the broker (21 bytes, maximum 20)",
                                "qos 2: QoS 2 not supported by the broker (maximum 1)",
                                "retained: retain not available on the broker", "after: reason 0"}));
}

TEST(Outbound, SessionPresentSendsTheStoreAgainInOrderAndItsAbsenceFailsWhatWasSent) {
  Engine e;
  e.open();
  e.publish("a", 1);
  e.publish("b", 2);
  e.publish("c", 1);
  EXPECT_EQ(e.take(), "32 07 00 01 74 00 01 00 78 34 07 00 01 74 00 02 00 78 32 07 00 01 74 00 03 00 78");
  e.in("50 03 00 02 00");  // b has its PUBREC: its PUBREL is what is stored now
  e.conn->markLost();      // before the PUBREL was written
  e.publish("queued", 1);  // accepted while no connection is up

  e.open(true, {}, 20);  // the store again, in order, before the PINGREQ, then what was queued
  EXPECT_EQ(e.take(),
            "3a 07 00 01 74 00 01 00 78 62 03 00 02 00 3a 07 00 01 74 00 03 00 78 "
            "32 07 00 01 74 00 04 00 78 c0 00");
  EXPECT_EQ(e.done(), Outcomes{});

  e.publish("late", 1);  // written on this connection: not DUP
  EXPECT_EQ(e.take(), "32 07 00 01 74 00 05 00 78");
  e.conn->markLost();
  e.publish("waiting", 1);
  e.open(false);  // no session: all that was sent fails; what waited goes out as new
  EXPECT_EQ(e.take(), "32 07 00 01 74 00 06 00 78");
  EXPECT_EQ(e.done(), (Outcomes{"a: session lost: the broker has no record of the message",
                                "b: session lost: the broker has no record of the message",
                                "c: session lost: the broker has no record of the message",
                                "queued: session lost: the broker has no record of the message",
                                "late: session lost: the broker has no record of the message"}));
}

TEST(Outbound, ASessionThatEndsWithItsConnectionFailsWhatWasSentAtOnce) {
  Engine e;
  e.open();
  e.publish("sent", 1);
  e.take();
  mqtt::Disconnect d;
  d.properties.sessionExpiryInterval = 0;
  e.session.lost(&d);
  EXPECT_EQ(e.done(), (Outcomes{"sent: session lost: the broker has no record of the message"}));
}

TEST(Outbound, SubscriptionsAreMadeAgainOnSessionPresentZeroAndUnansweredRequestsGoAgain) {
  Engine e;
  e.open();
  e.subscribe("sub",
              {{.filter = "a", .qos = 1}, {.filter = "b", .qos = 2, .noLocal = true}, {.filter = "c"}});
  EXPECT_EQ(e.take(), "82 0f 00 01 00 00 01 61 01 00 01 62 06 00 01 63 00");
  e.in("90 06 00 01 00 01 02 80");  // c refused: not made again
  EXPECT_EQ(e.done(), (Outcomes{"sub: 3 codes"}));
  e.subscribe("unanswered", {{.filter = "d"}});
  EXPECT_EQ(e.take(), "82 07 00 02 00 00 01 64 00");

  e.open(true);  // the broker kept them: only the unanswered request goes again
  EXPECT_EQ(e.take(), "82 07 00 03 00 00 01 64 00");
  e.open(false);  // it did not: the granted ones first, then the request still unanswered
  EXPECT_EQ(e.take(), "82 0b 00 04 00 00 01 61 01 00 01 62 06 82 07 00 05 00 00 01 64 00");
  e.in("90 05 00 04 00 01 02");  // the resubscription completes nothing of the caller's
  EXPECT_EQ(e.done(), Outcomes{});
  e.in("90 04 00 05 00 00");
  EXPECT_EQ(e.done(), (Outcomes{"unanswered: 1 codes"}));
  ASSERT_EQ(e.session.outbound().subscriptions().size(), 3u);  // a, b, d
}

TEST(KeepAlive, APublishSentPostponesThePingreq) {
  Engine e;
  e.open(false, {}, 20);
  EXPECT_EQ(e.take(), "c0 00");
  e.in("D0 00");
  e.publish("p", 0, "x", false, 5s);  // written at 5 s
  EXPECT_EQ(e.take(5s), "30 05 00 01 74 00 78");
  e.in("D0 00", 5s);  // and something received at 5 s: both are newer than one interval
  e.conn->onTimer(e.t0 + 20s);
  EXPECT_EQ(e.take(20s), "");
  EXPECT_EQ(e.conn->nextTimer(), e.t0 + 25s);
  e.conn->onTimer(e.t0 + 25s);
  EXPECT_EQ(e.take(25s), "c0 00");
  EXPECT_EQ(e.conn->nextTimer(), e.t0 + 45s);
}

TEST(TopicFilters, Matching) {
  struct Case {
    const char* filter;
    const char* topic;
    bool matches;
  };
  const Case cases[] = {
      {"a/b", "a/b", true},     {"a/b", "a/c", false},     {"a/+", "a/b", true},
      {"a/+", "a/b/c", false},  {"a/+", "a/", true},       {"+/+", "/b", true},
      {"a/#", "a", true},       {"a/#", "a/b/c", true},    {"#", "a/b", true},
      {"#", "$SYS/x", false},   {"+/x", "$SYS/x", false},  {"$SYS/#", "$SYS/x", true},
      {"a/+/c", "a/b/c", true}, {"a/+/c", "a/b/d", false}, {"a", "a/b", false},
      {"a/b", "a", false},      {"+", "", true},           {"a//b", "a//b", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mqtt::topicMatches(c.filter, c.topic), c.matches) << c.filter << " ~ " << c.topic;
  }
}

}  // namespace
