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
using fixture::hex;
using fixture::toHex;

constexpr std::uint8_t kPingreq = 12;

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

TEST(Consumer, ConnectsAndDisconnects) {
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

  auto disconnect = nextPacket(*conn);
  ASSERT_TRUE(disconnect) << "no DISCONNECT";
  EXPECT_EQ(toHex(disconnect->bytes()), "e0 02 00 00");  // normal disconnection, no properties
  EXPECT_TRUE(conn->waitPeerClosed(10s));

  auto status = app.waitExit(10s);
  ASSERT_TRUE(status) << "the consumer did not exit";
  EXPECT_EQ(*status, fixture::ExitStatus::exitCode(0));
  EXPECT_EQ(app.standardOutput(), "connected\ndisconnected\n");
  EXPECT_TRUE(app.lines().empty()) << app.lines().front().text;
}

}  // namespace
