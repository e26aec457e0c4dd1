// The established connection end to end: the keep-alive schedule and the detection of a silent
// broker, the answer on the wire to every packet a broker may send, malformed input, and the
// first-error gate; against the scripted fake broker and against the real broker.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "backend_harness.hpp"
#include "support/real_broker.hpp"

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

  // After a loss at `lostAt`: the old connection closed, the next attempt at once with Clean
  // Start 0, the loss reported with `event` and one connection-down line; then the new
  // connection comes up and the program leaves cleanly on SIGINT. The event is the only
  // client-error or server-disconnect line of the run.
  void expectLossReportedAndReconnection(FakeConnection& old, Clock::time_point lostAt,
                                         const std::string& event) {
    EXPECT_TRUE(old.waitPeerClosed(kQuick)) << "the client kept the old connection";
    auto next = acceptAttempt(0xC0);
    ASSERT_TRUE(next);
    EXPECT_LT(connectAt_ - lostAt, kImmediate) << seconds(connectAt_ - lostAt);
    EXPECT_TRUE(waitMessage(event)) << "no line \"" << event << "\"";
    auto down = waitMessageStarting(kDownPrefix);
    ASSERT_TRUE(down);
    ASSERT_NO_FATAL_FAILURE(expectReconnectionThenCleanShutdown(*next, *down));

    EXPECT_EQ(sorted(messages()), sorted({kUpFresh, kReady, event, down->text.substr(20), kUpFresh}));
    EXPECT_EQ(countPrefix("client error: ") + countPrefix("server disconnected: "), 1u);
    EXPECT_EQ(broker_->acceptedCount(), 2u);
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
  expectLossReportedAndReconnection(*conn, unanswered->arrivedAt + 1s, kPingTimedOut);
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

// --- What ends an established connection: exactly one line, then a new attempt at once ---

struct EndCase {
  const char* name;
  const char* bytes;
  bool closeAfter;
  const char* line;  // the one client-error or server-disconnect line
};

class ConnectionEndTest : public ConnectionTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ConnectionEndTest, IsReportedOnceAndReconnectsAtOnce) {
  const EndCase& c = GetParam();
  broker_ = std::make_unique<FakeBroker>(kPort);
  start();
  auto conn = bringUp();
  ASSERT_TRUE(conn);
  auto lostAt = Clock::now();
  ASSERT_TRUE(conn->send(c.bytes));
  if (c.closeAfter) conn->close();
  expectLossReportedAndReconnection(*conn, lostAt, c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionEndTest,
    ::testing::Values(
        EndCase{"TruncatedThenClose", "32 0a 00 03 61", true, "client error: EOF"},
        EndCase{"FieldPastTheBody", "32 03 00 01 74", false, "client error: EOF"},
        EndCase{"PacketType0", "00 00", false, "client error: unknown packet type 0 requested"},
        EndCase{"PropertyNotAllowed", "e0 05 00 03 23 00 01", false,
                "client error: invalid Prop type 35 for packet 14"},
        EndCase{"UnknownPropertyInPuback", "40 07 00 01 00 03 7f 00 01", false,
                "client error: invalid Prop type 127 for packet 4"},
        EndCase{"RemainingLengthOverFourBytes", "d0 ff ff ff ff 01", false,
                "client error: malformed remaining length"},
        EndCase{"PublishQos3", "36 07 00 01 74 00 01 00 68", false,
                "client error: received PUBLISH with invalid QoS 3"},
        EndCase{"UnexpectedConnack", "20 03 00 00 00", false, "client error: received unexpected CONNACK"},
        EndCase{"DisconnectThenGarbage", "e0 02 8b 00 00 00 ff", false, "server disconnected: reason=0x8b"},
        EndCase{"DisconnectThenClose", "e0 01 04", true, "server disconnected: reason=0x04"}),
    caseName);

// A signal while the broker floods the connection: the DISCONNECT is the last thing sent, and
// the errors that the close provokes are logged by no one.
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

// --- Against the real broker ---

class RealBrokerConnectionTest : public BackendTest {
 protected:
  void SetUp() override { FIXTURE_REQUIRE_MOSQUITTO(); }

  std::size_t brokerLogCount(const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& l : real_->log()) n += l.find(needle) != std::string::npos;
    return n;
  }

  std::unique_ptr<RealBroker> real_;
};

// mosquitto's max_keepalive (10 s at the least) makes it send that Server Keep Alive in its
// CONNACK; without PINGREQs it would drop the client after about 15 s.
TEST_F(RealBrokerConnectionTest, StaysUpAcrossPingsAndFindsAFrozenBrokerOut) {
  constexpr auto kInterval = 10s;
  const std::string kPingLog = "Received PINGREQ from lab-backend";
  real_ = std::make_unique<RealBroker>(kUser, kPass, kPort, std::vector<std::string>{"max_keepalive 10"});
  ASSERT_TRUE(real_->start());
  start();
  ASSERT_TRUE(waitMessage(kUpFresh));
  ASSERT_TRUE(waitMessage(kReady));
  auto firstPing = real_->waitForLog(kPingLog, kQuick);
  ASSERT_TRUE(firstPing) << "no PINGREQ at connection start";

  // The second exchange, one interval later; then freeze the broker right after it answered,
  // so the next PINGREQ goes unanswered and is found out one interval after that.
  auto logged = real_->logLines().size();
  ASSERT_TRUE(real_->waitForLog(kPingLog, kInterval + 5s, logged));
  ASSERT_TRUE(real_->waitForLog("Sending PINGRESP to lab-backend", kQuick, logged));
  // The broker logs the PINGRESP before it writes it; a loaded machine can stop it in between,
  // and then the second PINGREQ, not the third, would be the one left unanswered.
  std::this_thread::sleep_for(300ms);
  real_->freeze();
  auto frozenAt = Clock::now();
  auto lines = real_->logLines();
  std::vector<Clock::time_point> pings;
  for (const auto& l : lines) {
    if (l.text.find(kPingLog) != std::string::npos) pings.push_back(l.at);
  }
  ASSERT_EQ(pings.size(), 2u);
  auto period = pings[1] - pings[0];
  EXPECT_GT(period, kInterval - 1500ms) << seconds(period);
  EXPECT_LT(period, kInterval + 1500ms) << seconds(period);
  EXPECT_LT(frozenAt - pings[1], 1000ms) << "frozen too late to know which PINGREQ went unanswered";
  EXPECT_EQ(messages().size(), 2u) << "a line while the connection should have stayed up";

  auto line = waitMessage(kPingTimedOut, 2 * kInterval + 5s);
  ASSERT_TRUE(line);
  auto after = line->at - pings[1];
  EXPECT_GT(after, 2 * kInterval - 1500ms) << seconds(after);
  EXPECT_LT(after, 2 * kInterval + 1500ms) << seconds(after);
  ASSERT_TRUE(waitMessageStarting(kDownPrefix));

  // The new attempt's CONNECT waits in the frozen broker's socket and is answered once it thaws.
  real_->thaw();
  EXPECT_TRUE(waitMessage(kUpFresh, kQuick, 2));
  EXPECT_TRUE(real_->waitForLog("as lab-backend (p5, c0,", kQuick)) << "no reconnection with clean start 0";
  ASSERT_TRUE(backend_->signal(SIGINT));
  EXPECT_TRUE(real_->waitForLog("Received DISCONNECT from lab-backend", kQuick));
  auto status = backend_->waitExit(kQuick);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitCode(0));
  EXPECT_EQ(countPrefix("client error: "), 1u);
}

TEST_F(RealBrokerConnectionTest, RestartReconnectsAtOnceThenTenSecondsLater) {
  real_ = std::make_unique<RealBroker>(kUser, kPass, kPort);
  ASSERT_TRUE(real_->start());
  start();
  ASSERT_TRUE(waitMessage(kUpFresh));
  ASSERT_TRUE(waitMessage(kReady));
  ASSERT_TRUE(real_->waitForLog("as lab-backend (p5, c1, k20,", kQuick));
  // Stopped once it has read the first PINGREQ: closing with it unread would be a reset.
  ASSERT_TRUE(real_->waitForLog("Received PINGREQ from lab-backend", kQuick));
  real_->stop();
  auto eof = waitMessage("client error: EOF");
  ASSERT_TRUE(eof);
  auto down = waitMessageStarting(kDownPrefix);
  ASSERT_TRUE(down);
  // The broker is still down: the immediate attempt fails.
  auto failed = waitMessageStarting("connect attempt failed: failed to connect to mqtt://127.0.0.1:18883: ");
  ASSERT_TRUE(failed);
  EXPECT_LT(failed->at - eof->at, kImmediate) << seconds(failed->at - eof->at);
  ASSERT_TRUE(real_->start());
  auto back = waitMessage(kUpFresh, 15s, 2);
  ASSERT_TRUE(back);
  auto gap = back->at - failed->at;
  EXPECT_GT(gap, kTenSecondsMin) << seconds(gap);
  EXPECT_LT(gap, kTenSecondsMax) << seconds(gap);
  EXPECT_TRUE(real_->waitForLog("as lab-backend (p5, c0, k20,", kQuick))
      << "no reconnection with clean start 0";
  ASSERT_TRUE(backend_->signal(SIGINT));
  EXPECT_TRUE(real_->waitForLog("Received DISCONNECT from lab-backend", kQuick));
  auto status = backend_->waitExit(kQuick);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitCode(0));
  EXPECT_EQ(sorted(messages()), sorted({kUpFresh, kReady, "client error: EOF", down->text.substr(20),
                                        failed->text.substr(20), kUpFresh}));
  EXPECT_EQ(brokerLogCount("New client connected"), 1u) << "more than one attempt on the restarted broker";
}

}  // namespace
}  // namespace fixture
