// The protocol core of an established connection, driven with a fake clock: keep-alive, the
// answer to every packet a broker may send, routing and the session state at its edges.
#include "mqtt/connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/hex.hpp"

namespace {

using namespace std::chrono_literals;
using fixture::hex;
using fixture::toHex;
using mqtt::Bytes;
using mqtt::Clock;
using mqtt::Connack;
using mqtt::Connection;
using mqtt::Session;

// `packet` (hex) `times` times over.
Bytes repeated(const std::string& packet, std::size_t times) {
  const Bytes one = hex(packet);
  Bytes out;
  out.reserve(one.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

// PUBRELs whose PUBCOMPs (five bytes each) take the unsent output just past the high-water mark.
const std::size_t kPubcompsPastHighWater = mqtt::limits::kOutputHighWater / 5 + 1;

// A connection plus the wire: everything written is collected as hex.
struct Wire {
  Session session;
  Clock::time_point t0 = Clock::time_point{} + 1000h;
  std::optional<Connection> conn;

  void open(const Connack& connack = {}, std::uint16_t keepAlive = 20) {
    conn.emplace(session, connack, mqtt::ConnectTerms{.keepAlive = keepAlive}, t0);
  }
  std::string take() {
    auto out = conn->pendingOutput();
    std::string s = toHex(out);
    conn->written(out.size(), t0);
    return s;
  }
  void in(const std::string& h, Clock::duration at = 0s) {
    Bytes b = hex(h);
    conn->receive(b, t0 + at);
  }
  std::string endText() const { return conn->ended() ? conn->ended()->error.text() : "(running)"; }
};

// The interval is the CONNECT's keep-alive unless the CONNACK has a Server Keep Alive, whose 0
// switches it off. The first PINGREQ goes out at once, the next ones every interval, whatever
// the broker sends meanwhile.
TEST(KeepAlive, PingreqAtOnceThenEveryIntervalWhateverTheBrokerSends) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> serverKeepAlive;
    std::optional<Clock::duration> interval;  // nullopt: no keep-alive at all
  };
  const Case cases[] = {
      {"the CONNECT's 20 s", std::nullopt, 20s},
      {"Server Keep Alive 5 s", 5, 5s},
      {"Server Keep Alive 0", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    Connack connack;
    connack.properties.serverKeepAlive = c.serverKeepAlive;
    w.open(connack);
    if (!c.interval) {
      EXPECT_EQ(w.take(), "");
      EXPECT_FALSE(w.conn->nextTimer());
      w.in("30 05 00 01 74 00 68", 30s);
      EXPECT_EQ(w.take(), "");
      EXPECT_FALSE(w.conn->ended());
      continue;
    }
    const Clock::duration interval = *c.interval;
    EXPECT_EQ(w.take(), "c0 00");
    EXPECT_EQ(w.conn->nextTimer(), w.t0 + interval);
    w.in("d0 00", 1s);                            // PINGRESP
    w.in("30 05 00 01 74 00 68", interval - 1s);  // inbound traffic does not postpone the next PINGREQ
    EXPECT_EQ(w.take(), "");
    w.conn->onTimer(w.t0 + interval);
    EXPECT_EQ(w.take(), "c0 00");
    EXPECT_EQ(w.conn->nextTimer(), w.t0 + 2 * interval);
    EXPECT_FALSE(w.conn->ended());
  }
}

TEST(KeepAlive, SilentBrokerIsFoundOutOneIntervalAfterTheUnansweredPingreq) {
  Wire w;
  w.open();
  w.take();
  w.in("d0 00", 2s);
  w.conn->onTimer(w.t0 + 20s);  // answered: the second PINGREQ goes out
  EXPECT_EQ(w.take(), "c0 00");
  w.conn->onTimer(w.t0 + 39s);  // early wake-up changes nothing
  EXPECT_FALSE(w.conn->ended());
  w.conn->onTimer(w.t0 + 40s);
  EXPECT_EQ(w.endText(), "ping handler error: PINGRESP timed out");
  EXPECT_EQ(w.take(), "");  // nothing more is sent
  EXPECT_FALSE(w.conn->nextTimer());
}

TEST(KeepAlive, AWriteFailureIsAPingHandlerErrorOnlyWhileThePingreqIsNotAllWritten) {
  const std::string kWrite = "write tcp a->b: write: broken pipe";
  const std::string kPing = "ping handler error: failed to send PINGREQ: " + kWrite;
  struct Case {
    const char* name;
    const char* before;   // bytes from the broker before the write fails
    std::size_t written;  // of the pending output
    const std::string* text;
  };
  const Case cases[] = {
      {"nothing written", "", 0, &kPing},
      {"half the PINGREQ written", "", 1, &kPing},
      {"the PINGREQ written, then a PUBACK fails", "32 06 00 01 74 00 01 00", 2, &kWrite},
      {"the PINGREQ and part of the PUBACK written", "32 06 00 01 74 00 01 00", 5, &kWrite},
  };
  for (const Case& c : cases) {
    Wire w;
    w.open();
    w.in(c.before);
    w.conn->written(c.written, w.t0);
    w.conn->writeFailed(base::Error(kWrite));
    EXPECT_EQ(w.endText(), *c.text) << c.name;
  }
  // A PINGREQ queued behind unsent output counts as unsent until its own bytes are out.
  Wire w;
  w.open();
  w.take();
  w.in("d0 00 32 06 00 01 74 00 01 00");
  w.conn->onTimer(w.t0 + 20s);
  EXPECT_EQ(toHex(w.conn->pendingOutput()), "40 04 00 01 00 00 c0 00");
  w.conn->written(6, w.t0 + 20s);
  w.conn->writeFailed(base::Error(kWrite));
  EXPECT_EQ(w.endText(), kPing);
}

TEST(Packets, EachPacketFromTheBrokerGetsItsAnswer) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;  // written in reply
  };
  const Case cases[] = {
      {"PINGRESP", "d0 00", ""},
      {"PUBLISH QoS 0", "30 05 00 01 74 00 68", ""},
      {"PUBLISH QoS 1", "32 07 00 01 74 12 34 00 68", "40 04 12 34 00 00"},
      {"PUBLISH QoS 2", "34 07 00 01 74 00 07 00 68", "50 03 00 07 00"},
      {"PUBLISH QoS 2 repeated with DUP", "34 06 00 01 74 00 07 00 3c 06 00 01 74 00 07 00",
       "50 03 00 07 00 50 03 00 07 00"},
      {"PUBLISH QoS 2 repeated without DUP", "34 06 00 01 74 00 07 00 34 06 00 01 74 00 07 00",
       "50 03 00 07 00 50 03 00 07 00"},
      {"PUBLISH QoS 1 identifier 0", "32 06 00 01 74 00 00 00", ""},
      {"PUBLISH QoS 2 identifier 0", "34 06 00 01 74 00 00 00", ""},
      {"PUBREL success", "62 02 00 09", "70 03 00 09 00"},
      {"PUBREL with reason and properties", "62 04 00 09 00 00", "70 03 00 09 00"},
      {"PUBREL reason 0x80 and above", "62 03 00 09 80", ""},
      {"PUBREL reason 0x92", "62 03 00 09 92", ""},
      {"PUBREC", "50 02 00 05", "62 03 00 05 92"},
      {"PUBACK", "40 02 00 01", ""},
      {"PUBCOMP", "70 02 00 01", ""},
      {"SUBACK", "90 04 00 01 00 00", ""},
      {"UNSUBACK", "b0 04 00 01 00 00", ""},
      {"AUTH", "f0 00", ""},
      {"PINGREQ", "c0 00", ""},
      {"SUBSCRIBE", "82 08 00 01 00 00 02 61 2f 00", ""},
      {"UNSUBSCRIBE", "a2 06 00 01 00 00 01 61", ""},
  };
  for (const Case& c : cases) {
    Wire w;
    w.open();
    w.take();
    w.in(c.in);
    EXPECT_EQ(w.take(), c.out) << c.name;
    EXPECT_FALSE(w.conn->ended()) << c.name << ": " << w.endText();
  }
}

TEST(Packets, Qos2RepeatWithDupIsNotHandedOnTwice) {
  mqtt::Router router;
  int delivered = 0;
  router.addHandler("#", [&](const mqtt::Publish&) { ++delivered; });
  Session session;
  Connection conn(session, Connack{}, {}, Clock::now(), {}, &router);
  Bytes b = hex("34 06 00 01 74 00 07 00 3c 06 00 01 74 00 07 00 34 06 00 01 74 00 07 00");
  conn.receive(b, Clock::now());
  EXPECT_EQ(delivered, 2);  // the first and the repeat without DUP
  EXPECT_TRUE(session.hasPubrec(7));
  Bytes rel = hex("62 02 00 07");
  conn.receive(rel, Clock::now());
  EXPECT_FALSE(session.hasPubrec(7));
}

TEST(Packets, WhatEndsTheConnection) {
  struct Case {
    const char* in;
    const char* text;
    bool disconnect;
  };
  const Case cases[] = {
      {"20 03 00 00 00", "received unexpected CONNACK", false},
      {"e0 02 8b 00", "server requested disconnect (reason: 139)", true},
      {"e0 00", "server requested disconnect (reason: 0)", true},
      {"00 00", "unknown packet type 0 requested", false},
      {"e0 05 00 03 23 00 01", "invalid Prop type 35 for packet 14", false},
      {"32 03 00 01 74", "EOF", false},  // the packet identifier runs past the body
      {"d0 ff ff ff ff 01", "malformed remaining length", false},
      {"36 07 00 01 74 00 01 00 68", "received PUBLISH with invalid QoS 3", false},
  };
  for (const Case& c : cases) {
    Wire w;
    w.open();
    w.take();
    w.in(c.in);
    ASSERT_TRUE(w.conn->ended()) << c.in;
    EXPECT_EQ(w.endText(), c.text) << c.in;
    EXPECT_EQ(w.conn->ended()->disconnect.has_value(), c.disconnect) << c.in;
    EXPECT_EQ(w.take(), "") << c.in;  // no reply, no DISCONNECT
    w.in("d0 00");                    // and nothing read after the end changes it
    EXPECT_EQ(w.endText(), c.text);
  }
  Wire w;
  w.open();
  w.in("e0 02 8b 00");
  EXPECT_EQ(w.conn->ended()->disconnect->reasonCode, 0x8B);
}

TEST(Packets, PartialPacketsWaitForTheirRestAndTopicAliasesResolveWithinTheAnnouncedMaximum) {
  // PUBLISH "a/b" with Topic Alias 1, then one with the alias alone, then "c" with alias 3 and
  // one with alias 3 alone, fed a byte at a time.
  const Bytes b =
      hex("30 09 00 03 61 2f 62 03 23 00 01 30 06 00 00 03 23 00 01 "
          "30 07 00 01 63 03 23 00 03 30 06 00 00 03 23 00 03");
  struct Case {
    const char* name;
    std::uint16_t announced;  // the Topic Alias Maximum of our CONNECT
    std::vector<std::string> topics;
  };
  const Case cases[] = {
      // None announced: each message keeps the topic it came with; an alias alone names none.
      {"none announced", 0, {"a/b", "c"}},
      {"two announced", 2, {"a/b", "a/b", "c"}},
      {"three announced", 3, {"a/b", "a/b", "c", "c"}},
  };
  for (const Case& c : cases) {
    mqtt::Router router;
    std::vector<std::string> topics;
    router.addHandler("#", [&](const mqtt::Publish& p) { topics.push_back(std::string(p.topic)); });
    Session session;
    Connection conn(session, Connack{}, {.topicAliasMaximum = c.announced}, Clock::now(), {}, &router);
    for (auto byte : b) conn.receive(std::span(&byte, 1), Clock::now());
    EXPECT_EQ(topics, c.topics) << c.name;
    EXPECT_FALSE(conn.ended()) << c.name;
  }
}

TEST(Packets, AnAliasPublishIsAnsweredWhetherOrNotItsAliasIsKnown) {
  Wire w;
  w.open();
  w.take();
  w.in("32 0b 00 03 61 2f 62 00 05 03 23 00 01 32 08 00 00 00 06 03 23 00 01");
  EXPECT_EQ(w.take(), "40 04 00 05 00 00 40 04 00 06 00 00");
  EXPECT_FALSE(w.conn->ended());
}

// Messages read while no handler is registered are answered from the reader's bytes; an alias
// they bring is stored all the same, so a handler added later gets the topic it names.
TEST(Routing, AHandlerAddedLaterSeesTheAliasesStoredBeforeIt) {
  mqtt::Router router;
  Session session;
  Connection conn(session, Connack{}, {.topicAliasMaximum = 2}, Clock::now(), {}, &router);
  // QoS 1 "a/b" with alias 1 (id 5): answered, routed nowhere.
  conn.receive(hex("32 0b 00 03 61 2f 62 00 05 03 23 00 01"), Clock::now());
  EXPECT_EQ(toHex(conn.pendingOutput()), "c0 00 40 04 00 05 00 00");  // after the first PINGREQ
  std::vector<std::string> topics;
  router.addHandler("#", [&](const mqtt::Publish& p) { topics.push_back(std::string(p.topic)); });
  // Alias 1 alone (id 6): routed under "a/b", and answered.
  conn.receive(hex("32 08 00 00 00 06 03 23 00 01"), Clock::now());
  EXPECT_EQ(topics, std::vector<std::string>{"a/b"});
  EXPECT_EQ(toHex(conn.pendingOutput()), "c0 00 40 04 00 05 00 00 40 04 00 06 00 00");
  EXPECT_FALSE(conn.ended());
}

TEST(Routing, AcknowledgementsAreNotSentOnceTheConnectionIsLost) {
  Wire w;
  w.open();
  w.take();
  w.conn->markLost();
  w.in("32 06 00 01 74 00 01 00");
  EXPECT_EQ(w.take(), "");
  EXPECT_FALSE(w.session.connectionActive());
}

TEST(Routing, ReadingPausesWhenTheBacklogIsFull) {
  Wire w;
  w.open();
  w.take();
  // The broker floods QoS 1 while we cannot write: routing stops at the output limit, then the
  // backlog fills and the connection stops asking for bytes.
  Bytes one = hex("32 06 00 01 74 00 01 00");
  Bytes many;
  for (int i = 0; i < 300000; ++i) many.insert(many.end(), one.begin(), one.end());
  w.conn->receive(many, w.t0);
  EXPECT_FALSE(w.conn->wantsRead());
  EXPECT_FALSE(w.conn->ended());
  // Draining the output lets routing and reading go on.
  for (int i = 0; i < 100 && !w.conn->wantsRead(); ++i) w.take();
  EXPECT_TRUE(w.conn->wantsRead());
}

// The answers to a flood from a broker that does not read pile up to a bound, whatever packet
// causes them; once the broker reads again, every packet has had its answer, in order.
TEST(Routing, UnsentOutputIsBoundedWhateverPacketCausesIt) {
  struct Case {
    const char* name;
    const char* in;
    const char* answer;
  };
  const Case cases[] = {
      {"PUBREL", "62 02 00 09", "70 03 00 09 00"},
      {"PUBREC", "50 02 00 05", "62 03 00 05 92"},
      {"PUBLISH QoS 2", "34 06 00 01 74 00 07 00", "50 03 00 07 00"},
      {"PUBLISH QoS 1", "32 06 00 01 74 00 01 00", "40 04 00 01 00 00"},
  };
  constexpr std::size_t kPackets = 1'000'000;
  constexpr std::size_t kChunk = std::size_t{64} * 1024;  // what one read of the loop takes at most
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes flood = repeated(c.in, kPackets);
    Wire w;
    w.open();
    w.take();
    Bytes out;
    std::size_t fed = 0;
    bool paused = false;
    while (fed < flood.size() || !w.conn->pendingOutput().empty()) {
      // The broker does not read: take bytes while the connection asks for them.
      while (fed < flood.size() && w.conn->wantsRead()) {
        const std::size_t n = std::min(kChunk, flood.size() - fed);
        w.conn->receive(std::span(flood).subspan(fed, n), w.t0);
        fed += n;
        ASSERT_LE(w.conn->pendingOutput().size(), mqtt::limits::kOutputLimit + 8);
      }
      paused = paused || fed < flood.size();
      // Then it reads everything there is.
      auto pending = w.conn->pendingOutput();
      out.insert(out.end(), pending.begin(), pending.end());
      w.conn->written(pending.size(), w.t0);
    }
    EXPECT_TRUE(paused) << "the connection never stopped asking for bytes";
    EXPECT_FALSE(w.conn->ended()) << w.endText();
    const Bytes answer = hex(c.answer);
    ASSERT_EQ(out.size(), kPackets * answer.size());
    for (std::size_t at = 0; at < out.size(); at += answer.size()) {
      ASSERT_TRUE(std::equal(answer.begin(), answer.end(), out.begin() + static_cast<std::ptrdiff_t>(at)))
          << "at byte " << at;
    }
  }
}

// Output above the high-water mark holds messages in the backlog: its byte budget, not only its
// count, stops the reading. When the output drains, every held message is acknowledged.
TEST(Routing, TheBacklogHasAByteBudget) {
  Wire w;
  w.open();
  w.take();
  const std::size_t answers = kPubcompsPastHighWater;
  w.conn->receive(repeated("62 02 00 09", answers), w.t0);
  ASSERT_GE(w.conn->pendingOutput().size(), mqtt::limits::kOutputHighWater);
  ASSERT_TRUE(w.conn->wantsRead());

  // QoS 1 PUBLISH "t", identifier 1, with a 1-MB payload.
  const std::size_t payload = std::size_t{1} << 20;
  Bytes big = hex("32 86 80 40 00 01 74 00 01 00");
  big.resize(big.size() + payload, 'x');
  ASSERT_EQ(big.size(), 5 + 5 + payload);
  std::size_t taken = 0;
  while (w.conn->wantsRead() && taken < 64) {
    w.conn->receive(big, w.t0);
    ++taken;
  }
  EXPECT_FALSE(w.conn->wantsRead());
  EXPECT_LE(taken, mqtt::limits::kBacklogBytes / payload + 1);
  EXPECT_EQ(w.conn->pendingOutput().size(), answers * 5) << "a held message was acknowledged early";

  std::string all;
  while (!w.conn->pendingOutput().empty()) all += (all.empty() ? "" : " ") + w.take();
  std::string acks;
  for (std::size_t i = 0; i < taken; ++i) acks += " 40 04 00 01 00 00";
  EXPECT_TRUE(all.ends_with(acks)) << "the held messages were not all acknowledged";
  EXPECT_EQ(all.size(), answers * 15 - 1 + acks.size());
  EXPECT_TRUE(w.conn->wantsRead());
}

// A held message whose alias is resolved when it is routed leaves the backlog's byte count as it
// found it: reading goes on once the output has drained.
TEST(Routing, HeldMessagesWithAliasesLeaveTheBacklogAsTheyFoundIt) {
  Wire w;
  w.conn.emplace(w.session, Connack{}, mqtt::ConnectTerms{.topicAliasMaximum = 5}, w.t0);
  w.take();
  Bytes in = repeated("62 02 00 09", kPubcompsPastHighWater);
  // QoS 1 "a/b" with alias 1, then QoS 1 with the alias alone: held, resolved when routed.
  const Bytes aliased = hex("32 0b 00 03 61 2f 62 00 05 03 23 00 01 32 08 00 00 00 06 03 23 00 01");
  in.insert(in.end(), aliased.begin(), aliased.end());
  w.conn->receive(in, w.t0);
  while (!w.conn->pendingOutput().empty()) w.take();
  EXPECT_TRUE(w.conn->wantsRead());
  w.in("32 06 00 01 74 00 07 00");
  EXPECT_EQ(w.take(), "40 04 00 07 00 00");
}

// Nothing follows the DISCONNECT: not the acknowledgements of messages still held, not a PINGREQ,
// not the answer to a packet that arrives meanwhile.
TEST(Routing, NothingIsQueuedAfterTheDisconnect) {
  Wire w;
  w.open();
  w.take();
  const std::size_t answers = kPubcompsPastHighWater;
  Bytes in = repeated("62 02 00 09", answers);
  const Bytes publishes = repeated("32 06 00 01 74 00 01 00", 100);
  in.insert(in.end(), publishes.begin(), publishes.end());
  w.conn->receive(in, w.t0);
  w.conn->queueDisconnect();
  EXPECT_FALSE(w.conn->wantsRead());
  EXPECT_FALSE(w.conn->nextTimer());
  w.in("62 02 00 0a d0 00", 1s);
  w.conn->onTimer(w.t0 + 20s);

  Bytes out;
  while (!w.conn->pendingOutput().empty()) {
    auto pending = w.conn->pendingOutput();
    const std::size_t n = std::min<std::size_t>(pending.size(), 4096);  // a slow reader
    out.insert(out.end(), pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    w.conn->written(n, w.t0 + 2s);
  }
  ASSERT_EQ(out.size(), answers * 5 + 4);
  EXPECT_EQ(toHex(std::span(out).last(9)), "70 03 00 09 00 e0 02 00 00");
  EXPECT_FALSE(w.conn->ended()) << w.endText();  // the keep-alive has ended with the DISCONNECT
  w.conn->markLost();
  EXPECT_TRUE(w.conn->pendingOutput().empty());
}

TEST(Session, TheConnectsExpiryIntervalReachesTheSession) {
  struct Case {
    std::uint32_t expiry;
    std::size_t keptAfterLoss;
  };
  for (const Case& c : {Case{0, 0}, Case{300, 1}}) {
    Wire w;
    w.conn.emplace(w.session, Connack{}, mqtt::ConnectTerms{.sessionExpiryInterval = c.expiry}, w.t0);
    EXPECT_EQ(w.session.expiryInterval(), c.expiry);
    w.in("34 06 00 01 74 00 07 00");  // QoS 2: its PUBREC is remembered
    w.conn->markLost();
    EXPECT_EQ(w.session.storedCount(), c.keptAfterLoss) << c.expiry;
  }
}

// A QoS `qos` message on topic "t" with payload "x".
mqtt::Message message(std::uint8_t qos) {
  mqtt::Message m;
  m.topic = "t";
  m.payload = {'x'};
  m.qos = qos;
  return m;
}

TEST(Session, ClearedOnSessionPresentZeroAndOnLossWithExpiryZero) {
  Session s;
  std::vector<std::string> outcomes;
  auto record = [&](const mqtt::PublishResult&, const base::Error& e) { outcomes.push_back(e.text()); };
  Connack present;
  present.sessionPresent = true;
  s.connected(present, std::nullopt);
  s.rememberPubrec(3);
  s.outbound().publish(message(1), record);
  Bytes out;
  s.outbound().write(out, 1 << 20, 0);
  EXPECT_EQ(toHex(out), "32 07 00 01 74 00 01 00 78");
  s.lost();  // expiry 0: cleared, and the message in flight fails
  EXPECT_EQ(s.storedCount(), 0u);
  for (auto& c : s.outbound().takeCompletions()) c();
  EXPECT_EQ(outcomes, std::vector<std::string>{"session lost: the broker has no record of the message"});

  Connack withExpiry = present;
  withExpiry.properties.sessionExpiryInterval = 60;
  s.connected(withExpiry, std::nullopt);
  EXPECT_EQ(s.expiryInterval(), 60u);
  s.outbound().publish(message(1), record);
  s.outbound().publish(message(2), record);
  out.clear();
  s.outbound().write(out, 1 << 20, 0);
  EXPECT_EQ(toHex(out), "32 07 00 01 74 00 02 00 78 34 07 00 01 74 00 03 00 78");
  mqtt::Ack pubrec{mqtt::PacketType::Pubrec, 3, 0x00, {}};
  EXPECT_EQ(s.outbound().onPubrec(pubrec), std::optional<std::uint8_t>(0x00));
  s.lost();
  EXPECT_EQ(s.storedCount(), 2u);
  // A new connection with Session Present re-sends in stored order, PUBLISH with DUP, PUBREL as stored.
  s.connected(present, std::nullopt);
  out.clear();
  s.outbound().write(out, 1 << 20, 0);
  EXPECT_EQ(toHex(out), "3a 07 00 01 74 00 02 00 78 62 03 00 03 00");
  // A broker DISCONNECT's expiry interval is the one in force at the loss.
  mqtt::Disconnect d;
  d.properties.sessionExpiryInterval = 0;
  s.lost(&d);
  EXPECT_EQ(s.storedCount(), 0u);
  // Session Present 0 clears whatever was kept.
  s.connected(withExpiry, std::nullopt);
  s.rememberPubrec(4);
  s.lost();
  Connack fresh;
  s.connected(fresh, std::nullopt);
  EXPECT_EQ(s.storedCount(), 0u);
}

TEST(Session, ResentPacketsGoOutBeforeTheFirstPingreq) {
  Wire w;
  Connack present;
  present.sessionPresent = true;
  present.properties.sessionExpiryInterval = 30;
  w.open(present);
  w.take();
  w.session.outbound().publish(message(2), nullptr);
  w.conn->sendQueued(w.t0);
  EXPECT_EQ(w.take(), "34 07 00 01 74 00 01 00 78");
  w.in("50 03 00 01 00");
  EXPECT_EQ(w.take(), "62 03 00 01 00");
  w.conn->markLost();
  w.open(present);
  EXPECT_EQ(w.take(), "62 03 00 01 00 c0 00");
}

}  // namespace
