// The established connection end to end against the scripted fake broker: the keep-alive
// schedule and the detection of a silent broker, the answer on the wire to every packet a broker
// may send, and everything that ends the connection (a close, a reset, a DISCONNECT, malformed
// input, a stall), directly and through the proxy: one report, the first-error gate, and a new
// attempt at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend_harness.hpp"
#include "losses.hpp"
#include "support/microsocks.hpp"

namespace fixture {
namespace {

using namespace std::chrono_literals;

// CONNACK accepting the connection, with a Server Keep Alive of `seconds`.
std::string connackWithKeepAlive(int seconds) {
  return "20 06 00 00 03 13 00 " + toHex(Bytes{static_cast<std::uint8_t>(seconds)});
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Sends a PUBLISH at QoS 0 every 300 ms until destroyed.
class Publisher {
 public:
  explicit Publisher(std::shared_ptr<FakeConnection> conn)
      : conn_(std::move(conn)), thread_([this] {
          while (!stop_) {
            (void)conn_->send("30 08 00 03 61 2f 62 00 68 69");
            std::this_thread::sleep_for(300ms);
          }
        }) {}
  ~Publisher() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::shared_ptr<FakeConnection> conn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ConnectionTest : public BackendTest {
 protected:
  // Starts the program against a fresh fake broker and takes the first attempt up with
  // `connack`; checks the two lines of a successful start, not the keep-alive.
  std::shared_ptr<FakeConnection> startUp(const std::string& connack, bool autoPing) {
    broker_ = std::make_unique<FakeBroker>(kPort);
    broker_->setAutoPingResponse(autoPing);
    start();
    auto conn = acceptAttempt(0xC2);
    if (!conn) return nullptr;
    connackAt_ = Clock::now();
    EXPECT_TRUE(conn->send(connack));
    EXPECT_TRUE(waitMessage(kUpFresh));
    EXPECT_TRUE(waitMessage(kReady));
    return conn;
  }

  // After a loss: the old connection closed by the client (unless the broker reset it) with
  // nothing but PINGREQs sent after its CONNECT; the next attempt with Clean Start 0 within
  // [earliest, latest] of `from`; the loss reported by one line that `isEvent` accepts and one
  // connection-down line; then the new connection comes up and the program leaves cleanly on
  // SIGINT. Those are all the lines of the run besides the two of the first connection.
  void expectOneReportAndReconnection(FakeConnection& old, bool oldReset, Clock::time_point from,
                                      milliseconds earliest, milliseconds latest,
                                      const std::function<bool(const std::string&)>& isEvent) {
    if (!oldReset) {
      EXPECT_TRUE(old.waitPeerClosed(kQuick)) << "the client kept the old connection";
    }
    expectOnlyPings(old);
    auto next = acceptAttempt(0xC0, 10s);
    ASSERT_TRUE(next);
    auto took = connectAt_ - from;
    EXPECT_GE(took, earliest) << seconds(took);
    EXPECT_LE(took, latest) << seconds(took);
    auto event = backend_->waitForLineWhere(
        [&](const std::string& l) {
          auto m = logMessage(l);
          return m && isEvent(*m);
        },
        kQuick);
    ASSERT_TRUE(event) << "no line reporting the loss";
    auto down = waitMessage(kDown);
    ASSERT_TRUE(down);
    ASSERT_NO_FATAL_FAILURE(expectReconnectionThenCleanShutdown(*next, *down));
    EXPECT_EQ(sorted(messages()), sorted({kUpFresh, kReady, *logMessage(event->text), kDown, kUpFresh}));
    EXPECT_EQ(broker_->acceptedCount(), 2u);
  }

  // What the client sent on the first connection after its CONNECT is nothing but PINGREQs.
  static void expectOnlyPings(const FakeConnection& conn) {
    Bytes all = conn.received();
    const std::size_t n = expectedConnect(0xC2).size();
    ASSERT_GE(all.size(), n);
    EXPECT_EQ(toHex(Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n))),
              toHex(expectedConnect(0xC2)));
    for (std::size_t i = n; i < all.size(); i += 2) {
      ASSERT_TRUE(i + 1 < all.size() && all[i] == 0xC0 && all[i + 1] == 0x00)
          << "the client sent more than PINGREQs: " << toHex(all);
    }
  }

  Clock::time_point connackAt_;
};

// --- Keep-alive ---

TEST_F(ConnectionTest, PingsAtOnceThenEveryServerKeepAliveWhateverTheBrokerSends) {
  auto conn = startUp(connackWithKeepAlive(1), true);
  ASSERT_TRUE(conn);
  std::vector<Clock::time_point> pings;
  {
    Publisher publisher(conn);  // inbound traffic every 300 ms must not postpone a PINGREQ
    for (int i = 0; i < 4; ++i) {
      auto p = conn->readPacket(kQuick);
      ASSERT_TRUE(p) << "PINGREQ " << i << " missing";
      ASSERT_EQ(toHex(p->bytes()), "c0 00");
      pings.push_back(p->arrivedAt);
    }
  }
  EXPECT_LT(pings[0] - connackAt_, kImmediate);
  for (std::size_t i = 1; i < pings.size(); ++i) {
    auto gap = pings[i] - pings[i - 1];
    EXPECT_GT(gap, 800ms) << "interval " << i << ": " << seconds(gap);
    EXPECT_LT(gap, 1600ms) << "interval " << i << ": " << seconds(gap);
  }
  auto total = pings.back() - pings.front();
  EXPECT_GT(total, 2700ms) << seconds(total);
  EXPECT_LT(total, 4200ms) << seconds(total);
  ASSERT_TRUE(backend_->signal(SIGINT));
  auto status = backend_->waitExit(kQuick);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitCode(0));
  EXPECT_EQ(sorted(messages()), sorted({kUpFresh, kReady}));
}

// A silent broker is found out at the expiry that would send the next PINGREQ. The keep-alive
// failure closes the connection, so the blocked read fails too: two errors on one connection,
// and the gate lets one line through.
TEST_F(ConnectionTest, SilentBrokerIsFoundOutOneIntervalAfterTheUnansweredPing) {
  auto conn = startUp(connackWithKeepAlive(1), false);
  ASSERT_TRUE(conn);
  auto first = conn->readPacket(kQuick);
  ASSERT_TRUE(first);
  ASSERT_EQ(toHex(first->bytes()), "c0 00");
  ASSERT_TRUE(conn->send("d0 00"));
  auto unanswered = conn->readPacket(kQuick);
  ASSERT_TRUE(unanswered);
  ASSERT_EQ(toHex(unanswered->bytes()), "c0 00");

  auto line = waitMessage(kPingTimedOut);
  ASSERT_TRUE(line);
  auto detectedAfter = line->at - unanswered->arrivedAt;
  EXPECT_GT(detectedAfter, 800ms) << seconds(detectedAfter);
  EXPECT_LT(detectedAfter, 1800ms) << seconds(detectedAfter);
  expectOneReportAndReconnection(*conn, false, unanswered->arrivedAt, 800ms, 1s + kImmediate,
                                 [](const std::string& m) { return m == kPingTimedOut; });
  EXPECT_EQ(toHex(conn->received()), toHex(concat(expectedConnect(0xC2), hex("c0 00 c0 00"))))
      << "the keep-alive sent something after the unanswered PINGREQ";
}

TEST_F(ConnectionTest, ServerKeepAliveZeroSendsNoPing) {
  auto conn = startUp(connackWithKeepAlive(0), true);
  ASSERT_TRUE(conn);
  auto packet = conn->readPacket(3500ms);
  EXPECT_FALSE(packet) << "sent " << toHex(packet->bytes());
  expectCleanShutdown(*conn, expectedConnect(0xC2), {SIGINT});
  EXPECT_EQ(sorted(messages()), sorted({kUpFresh, kReady}));
}

// --- Packets from the broker and the answer on the wire ---

TEST_F(ConnectionTest, AnswersEveryPacketABrokerMaySendAndStaysUp) {
  struct Case {
    const char* what;
    const char* packet;
    const char* answer;  // "" for nothing
  };
  const Case cases[] = {
      {"PUBLISH QoS 0", "30 08 00 03 61 2f 62 00 68 69", ""},
      {"PUBLISH QoS 1", "32 0a 00 03 61 2f 62 01 02 00 68 69", "40 04 01 02 00 00"},
      {"PUBLISH QoS 1, identifier 0, dropped", "32 0a 00 03 61 2f 62 00 00 00 68 69", ""},
      {"PUBLISH QoS 1 registering Topic Alias 1", "32 0d 00 03 61 2f 62 00 05 03 23 00 01 68 69",
       "40 04 00 05 00 00"},
      {"PUBLISH QoS 1 through Topic Alias 1", "32 0a 00 00 00 06 03 23 00 01 68 69", "40 04 00 06 00 00"},
      {"PUBLISH QoS 2", "34 0a 00 03 61 2f 62 02 03 00 68 69", "50 03 02 03 00"},
      {"PUBLISH QoS 2 repeated with DUP", "3c 0a 00 03 61 2f 62 02 03 00 68 69", "50 03 02 03 00"},
      {"PUBREL", "62 02 02 03", "70 03 02 03 00"},
      {"PUBREL for nothing remembered", "62 03 02 09 00", "70 03 02 09 00"},
      {"PUBREL with Reason Code 0x92", "62 03 02 03 92", ""},
      {"PUBREC for an identifier never used", "50 02 00 07", "62 03 00 07 92"},
      {"PINGRESP", "d0 00", ""},
      {"PUBACK", "40 02 00 01", ""},
      {"PUBCOMP", "70 02 00 01", ""},
      {"SUBACK", "90 04 00 01 00 00", ""},
      {"UNSUBACK", "b0 04 00 01 00 00", ""},
      {"AUTH", "f0 00", ""},
      {"CONNECT", "10 0d 00 04 4d 51 54 54 05 02 00 3c 00 00 00", ""},
      {"SUBSCRIBE", "82 09 00 01 00 00 03 61 2f 62 00", ""},
      {"UNSUBSCRIBE", "a2 08 00 01 00 00 03 61 2f 62", ""},
      {"PINGREQ", "c0 00", ""},
  };
  broker_ = std::make_unique<FakeBroker>(kPort);
  start();
  auto conn = bringUp();  // Keep Alive 20 s: the first PINGREQ at once, the next one long after this test
  ASSERT_TRUE(conn);
  Bytes sent = concat(expectedConnect(0xC2), hex("c0 00"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(conn->send(c.packet));
    auto answer = conn->readPacket(*c.answer ? kQuick : 250ms);
    if (*c.answer) {
      ASSERT_TRUE(answer) << "no answer";
      EXPECT_EQ(toHex(answer->bytes()), c.answer);
      sent = concat(sent, hex(c.answer));
    } else {
      EXPECT_FALSE(answer) << "answered " << toHex(answer->bytes());
      if (answer) sent = concat(sent, answer->bytes());
    }
  }
  expectCleanShutdown(*conn, sent, {SIGINT});
  EXPECT_EQ(sorted(messages()), sorted({kUpFresh, kReady}));
  EXPECT_EQ(broker_->acceptedCount(), 1u);
}

// --- What ends an established connection: one report, then a new attempt at once ---

const std::string kProxyUser = "proxy-user";
const std::string kProxyPass = "pa@ss";

class LossTest : public ConnectionTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LossTest, IsReportedOnceAndFollowedByAnImmediateReconnection) {
  const LossCase& c = GetParam();
  auto env = credentials();
  std::optional<Microsocks> proxy;
  if (c.route != Route::kDirect) {
    FIXTURE_REQUIRE_MICROSOCKS();
    const bool password = c.route == Route::kProxyWithPassword;
    proxy.emplace(std::uint16_t{1080}, password ? kProxyUser : "", password ? kProxyPass : "");
    ASSERT_TRUE(proxy->start());
    env["all_proxy"] = password ? "socks5://proxy-user:pa%40ss@127.0.0.1:1080" : "socks5://127.0.0.1:1080";
    secrets_ = {kProxyPass, "pa%40ss"};
  }
  broker_ = std::make_unique<FakeBroker>(kPort);
  start(env);
  std::shared_ptr<FakeConnection> conn;
  if (c.packed) {
    conn = acceptAttempt(0xC2);
    ASSERT_TRUE(conn);
    firstPingAt_ = Clock::now();
    ASSERT_TRUE(conn->send(c.connack));
  } else {
    conn = bringUp(c.connack);
    ASSERT_TRUE(conn);
  }
  const auto faultAt = Clock::now();
  if (*c.fault) {
    ASSERT_TRUE(conn->send(c.fault));
  }
  if (c.then == Then::kClose) conn->close();
  if (c.then == Then::kReset) conn->reset();

  expectOneReportAndReconnection(
      *conn, c.then == Then::kReset, c.fromFirstPing ? firstPingAt_ : faultAt, c.earliest, c.latest,
      [&](const std::string& m) {
        return c.eventEnd.empty() ? m == c.event : m.starts_with(c.event) && m.ends_with(c.eventEnd);
      });
  if (proxy) {
    EXPECT_TRUE(proxy->waitConnectionsTo("127.0.0.1:18883", 2, kQuick)) << "a connection went direct";
  }
}

INSTANTIATE_TEST_SUITE_P(Close, LossTest, ::testing::ValuesIn(kCloseLosses), caseName);

INSTANTIATE_TEST_SUITE_P(Disconnect, LossTest, ::testing::ValuesIn(kDisconnectLosses), caseName);

INSTANTIATE_TEST_SUITE_P(Malformed, LossTest, ::testing::ValuesIn(kMalformedLosses), caseName);

INSTANTIATE_TEST_SUITE_P(Stall, LossTest, ::testing::ValuesIn(kStallLosses), caseName);

TEST_F(ConnectionTest, SigintWhileBusyLogsNoLoss) {
  auto conn = startUp(connackWithKeepAlive(1), true);
  ASSERT_TRUE(conn);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (std::uint16_t id = 1; !stop && id < 60000; ++id) {
      Bytes publish = hex("32 0a 00 03 61 2f 62 00 00 00 68 69");
      publish[7] = static_cast<std::uint8_t>(id >> 8);
      publish[8] = static_cast<std::uint8_t>(id);
      if (!conn->send(publish)) break;
      if (id % 64 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(backend_->signal(SIGINT));
  auto status = backend_->waitExit(kQuick);
  stop = true;
  flood.join();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitCode(0));
  EXPECT_TRUE(conn->waitPeerClosed(kQuick));
  std::vector<std::string> packets;
  while (auto p = conn->readPacket(200ms)) packets.push_back(toHex(p->bytes()));
  ASSERT_GE(packets.size(), 3u);
  EXPECT_EQ(packets.back(), "e0 02 00 00");
  std::size_t pubacks = 0;
  for (const auto& p : packets) pubacks += p.starts_with("40 04 ");
  EXPECT_GT(pubacks, 0u) << "the flood was not acknowledged";
  EXPECT_EQ(sorted(messages()), sorted({kUpFresh, kReady}));
}

}  // namespace
}  // namespace fixture
