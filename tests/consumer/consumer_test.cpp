// The consumer project built against the installed library (consumer_test.sh builds it and
// names its program in CONSUMER_APP), run against the fake broker: what it puts on the wire and
// what it reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/fake_broker.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using fixture::Bytes;
using fixture::bytesOf;
using fixture::toHex;

constexpr std::uint8_t kPingreq = 12;
constexpr std::uint8_t kPuback = 4;

std::string appPath() {
  const char* path = std::getenv("CONSUMER_APP");
  return path != nullptr ? path : "";
}

// The next packet other than a PINGREQ (the broker answers those on its own).
std::optional<fixture::RawPacket> nextPacket(fixture::FakeConnection& conn) {
  for (;;) {
    auto packet = conn.readPacket(10s);
    if (!packet || packet->type() != kPingreq) return packet;
  }
}

// A packet with this first byte and body, as hex.
std::string packet(std::uint8_t firstByte, const std::vector<Bytes>& parts) {
  Bytes body;
  for (const auto& part : parts) body.insert(body.end(), part.begin(), part.end());
  Bytes out{firstByte};
  auto length = fixture::remainingLength(body.size());
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), body.begin(), body.end());
  return toHex(out);
}

Bytes text(std::string_view s) {
  Bytes out{std::uint8_t(s.size() >> 8), std::uint8_t(s.size())};
  auto bytes = bytesOf(s);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// The packet identifier of a PUBLISH at QoS > 0 or of a SUBSCRIBE: where the body has it.
Bytes packetId(const fixture::RawPacket& p, std::size_t offset) {
  if (p.body.size() < offset + 2) return {};
  return {p.body[offset], p.body[offset + 1]};
}

TEST(Consumer, PublishesSubscribesReceivesAndDisconnects) {
  ASSERT_FALSE(appPath().empty()) << "CONSUMER_APP is not set";
  fixture::FakeBroker broker;
  broker.setAutoPingResponse(true);
  fixture::Process app({.path = appPath(), .args = {"mqtt://127.0.0.1:" + std::to_string(broker.port())}});

  auto conn = broker.accept(10s);
  ASSERT_NE(conn, nullptr) << "the consumer did not connect";
  auto connect = conn->expectConnect(10s);
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->protocolLevel, 5);
  EXPECT_EQ(connect->clientId, "consumer");
  ASSERT_TRUE(conn->sendConnack(false, 0x00));

  // PUBLISH at QoS 1, no properties; PUBACK with reason 0.
  auto publish = nextPacket(*conn);
  ASSERT_TRUE(publish) << "no PUBLISH";
  const std::size_t idOffset = 2 + std::string_view("consumer/greeting").size();
  const Bytes publishId = packetId(*publish, idOffset);
  EXPECT_EQ(toHex(publish->bytes()),
            packet(0x32, {text("consumer/greeting"), publishId, {0x00}, bytesOf("hello")}));
  ASSERT_TRUE(conn->send(packet(0x40, {publishId})));

  // SUBSCRIBE consumer/news at QoS 1, options otherwise 0; SUBACK granting QoS 1.
  auto subscribe = nextPacket(*conn);
  ASSERT_TRUE(subscribe) << "no SUBSCRIBE";
  const Bytes subscribeId = packetId(*subscribe, 0);
  EXPECT_EQ(toHex(subscribe->bytes()), packet(0x82, {subscribeId, {0x00}, text("consumer/news"), {0x01}}));
  ASSERT_TRUE(conn->send(packet(0x90, {subscribeId, {0x00, 0x01}})));

  // A message for the subscription at QoS 1, identifier 7: the handler gets it, then PUBACK.
  // Then one at QoS 0, after which the consumer disconnects.
  ASSERT_TRUE(conn->send(packet(0x32, {text("consumer/news"), {0x00, 0x07}, {0x00}, bytesOf("hi")})));
  auto puback = nextPacket(*conn);
  ASSERT_TRUE(puback) << "no PUBACK";
  EXPECT_EQ(puback->type(), kPuback);
  EXPECT_EQ(toHex(packetId(*puback, 0)), "00 07");
  if (puback->body.size() > 2) {
    EXPECT_EQ(puback->body[2], 0x00) << "PUBACK reason code";
  }
  ASSERT_TRUE(conn->send(packet(0x30, {text("consumer/news"), {0x00}, bytesOf("bye")})));

  auto disconnect = nextPacket(*conn);
  ASSERT_TRUE(disconnect) << "no DISCONNECT";
  EXPECT_EQ(toHex(disconnect->bytes()), "e0 02 00 00");  // normal disconnection, no properties
  EXPECT_TRUE(conn->waitPeerClosed(10s));

  auto status = app.waitExit(10s);
  ASSERT_TRUE(status) << "the consumer did not exit";
  EXPECT_EQ(*status, fixture::ExitStatus::exitCode(0));
  EXPECT_EQ(app.standardOutput(),
            "connected\n"
            "published: reason=0\n"
            "subscribed: 1\n"
            "received: consumer/news hi\n"
            "received: consumer/news bye\n"
            "disconnected\n");
  EXPECT_TRUE(app.lines().empty()) << app.lines().front().text;
}

}  // namespace
