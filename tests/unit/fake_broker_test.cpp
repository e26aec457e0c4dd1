// The fake broker against a raw socket client, and the process runner against /bin/sh.
#include "support/fake_broker.hpp"

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>
#include <thread>

#include "support/process.hpp"

namespace fixture {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kWait{3000};

// A blocking client socket with a receive timeout, so a broken fixture fails instead of hanging.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    connectErrno_ = connected_ ? 0 : errno;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  int connectErrno() const { return connectErrno_; }
  void send(const Bytes& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  // Reads exactly n bytes; fewer when the stream ends or fails first (errno tells).
  Bytes read(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // 0 on orderly end of stream, -errno on failure, 1 when data came instead.
  int readEnd() {
    std::uint8_t b;
    ssize_t r = ::recv(fd_, &b, 1, 0);
    return r == 0 ? 0 : r < 0 ? -errno : 1;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool connected_ = false;
  int connectErrno_ = 0;
};

const Bytes kConnect =
    hex("10 1c 00 04 4d 51 54 54 05 c2 00 14 00 00 03 61 62 63 00 04 75 73 65 72 00 04 70 61 73 73");

TEST(Hex, ReadsBytePairsInEitherCaseWithBlanksBetweenBytes) {
  const struct {
    const char* text;
    Bytes bytes;
  } cases[] = {
      {"20 03 00 86 00", {0x20, 0x03, 0x00, 0x86, 0x00}},
      {"E00000", {0xE0, 0x00, 0x00}},
      {"aB cD\tEf\n01 ", {0xAB, 0xCD, 0xEF, 0x01}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.text), c.bytes) << c.text;
  EXPECT_EQ(toHex(Bytes{0xc0, 0x00, 0x8b, 0xFF}), "c0 00 8b ff");
  EXPECT_EQ(toHex(Bytes{}), "");
}

TEST(Hex, MalformedTextFailsTheTestAndGivesNoBytes) {
  const struct {
    const char* text;
    const char* failure;
  } cases[] = {
      {"20 03 0", "odd number of digits at position 6 of \"20 03 0\""},
      {"2 003", "a byte split or an odd number of digits at position 1 of \"2 003\""},
      {"20 0x03", "not a hex digit at position 4 of \"20 0x03\""},
      {"20,03", "not a hex digit at position 2 of \"20,03\""},
      {"2g", "not a hex digit at position 1 of \"2g\""},
  };
  for (const auto& c : cases) {
    Bytes got{0x01};
    EXPECT_NONFATAL_FAILURE(got = hex(c.text), c.failure);
    EXPECT_TRUE(got.empty()) << c.text << " gave " << toHex(got);
  }
}

TEST(Hex, DumpCutsLongBytesAndSaysHowManyThereWere) {
  EXPECT_EQ(hexDump(Bytes{0x05, 0x01, 0x00}), "05 01 00");
  EXPECT_EQ(hexDump(Bytes(64, 0xAA)), toHex(Bytes(64, 0xAA)));
  EXPECT_EQ(hexDump(Bytes(65, 0xAA), 2), "aa aa ... (65 bytes)");
}

TEST(FakeBrokerTest, RawPacketCarriesItsRemainingLength) {
  EXPECT_EQ(toHex(RawPacket{0xC0, {}, {}}.bytes()), "c0 00");
  const Bytes big = RawPacket{0x30, Bytes(200, 0x41), {}}.bytes();
  EXPECT_EQ(big.size(), 203u);
  EXPECT_EQ(toHex(std::span(big).first(3)), "30 c8 01");  // a two-byte length
}

TEST(FakeBrokerTest, ParsesConnectAndRecordsEveryByteWithItsTime) {
  FakeBroker broker;
  ASSERT_NE(broker.port(), 0);
  Client client(broker.port());
  ASSERT_TRUE(client.connected());
  auto conn = broker.accept(kWait);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(broker.acceptedCount(), 1u);

  // The CONNECT in two pieces, the second one later: one packet, timed by its first byte.
  Bytes first(kConnect.begin(), kConnect.begin() + 5), rest(kConnect.begin() + 5, kConnect.end());
  auto before = Clock::now();
  client.send(first);
  // Once the first piece is recorded, the rest follows 50 ms later.
  for (auto until = Clock::now() + kWait; conn->received().size() < first.size() && Clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(conn->received(), first);
  auto firstRecorded = Clock::now();
  std::this_thread::sleep_for(milliseconds(50));
  client.send(rest);
  client.send(hex("c0 00"));
  auto c = conn->expectConnect(kWait);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->raw.bytes(), kConnect);
  EXPECT_EQ(c->protocolName, "MQTT");
  EXPECT_EQ(c->protocolLevel, 5);
  EXPECT_EQ(c->flags, 0xC2);
  EXPECT_TRUE(c->cleanStart());
  EXPECT_EQ(c->keepAlive, 20);
  EXPECT_TRUE(c->properties.empty());
  EXPECT_EQ(c->clientId, "abc");
  EXPECT_EQ(c->username, "user");
  EXPECT_EQ(c->password, "pass");
  EXPECT_GE(c->raw.arrivedAt, before);
  EXPECT_LE(c->raw.arrivedAt, firstRecorded);  // timed by its first byte

  auto ping = conn->readPacket(kWait);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->bytes(), hex("c0 00"));
  EXPECT_GE(ping->arrivedAt, firstRecorded + milliseconds(50));
  Bytes all = kConnect;
  all.insert(all.end(), {0xC0, 0x00});
  EXPECT_EQ(conn->received(), all);
  EXPECT_EQ(conn->arrivalOf(0), c->raw.arrivedAt);
  ASSERT_TRUE(conn->arrivalOf(5));
  EXPECT_GE(*conn->arrivalOf(5), firstRecorded + milliseconds(50));  // the CONNECT's second piece
  EXPECT_LE(*conn->arrivalOf(5), ping->arrivedAt);
  EXPECT_EQ(conn->arrivalOf(kConnect.size()), ping->arrivedAt);
  EXPECT_FALSE(conn->arrivalOf(all.size()));
}

TEST(FakeBrokerTest, SendsScriptedBytesAndTimesOutOnSilence) {
  FakeBroker broker;
  Client client(broker.port());
  auto conn = broker.accept(kWait);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->sendConnack(true, 0x00, hex("22 00 0a")));
  EXPECT_EQ(client.read(8), hex("20 06 01 00 03 22 00 0a"));
  ASSERT_TRUE(conn->send("E0 02 8B 00"));
  EXPECT_EQ(client.read(4), hex("e0 02 8b 00"));

  auto start = Clock::now();
  EXPECT_FALSE(conn->readPacket(milliseconds(200)));
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(190));
  EXPECT_LT(waited, milliseconds(2000));
  client.send(hex("e0"));  // an incomplete packet is not a packet
  EXPECT_FALSE(conn->readPacket(milliseconds(100)));
}

TEST(FakeBrokerTest, AutoResponderAnswersEveryPingreq) {
  FakeBroker broker;
  broker.setAutoPingResponse(true);
  Client client(broker.port());
  auto conn = broker.accept(kWait);
  ASSERT_NE(conn, nullptr);
  client.send(hex("c0 00 c0 00"));
  EXPECT_EQ(client.read(4), hex("d0 00 d0 00"));
  client.send(hex("e0 00 c0 00"));  // only PINGREQ is answered
  EXPECT_EQ(client.read(2), hex("d0 00"));
  for (const char* expected : {"c0 00", "c0 00", "e0 00", "c0 00"}) {
    auto p = conn->readPacket(kWait);
    ASSERT_TRUE(p);
    EXPECT_EQ(toHex(p->bytes()), expected);
  }
}

TEST(FakeBrokerTest, CloseSendsFinAndKeepsReading) {
  FakeBroker broker;
  Client client(broker.port());
  auto conn = broker.accept(kWait);
  ASSERT_NE(conn, nullptr);
  conn->close();
  EXPECT_EQ(client.readEnd(), 0);
  client.send(hex("e0 00"));  // still read: no reset for late bytes
  auto p = conn->readPacket(kWait);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bytes(), hex("e0 00"));
  EXPECT_FALSE(conn->peerClosed());
  client.shutdownWrite();
  EXPECT_TRUE(conn->waitPeerClosed(kWait));
}

TEST(FakeBrokerTest, ResetGivesThePeerConnectionReset) {
  FakeBroker broker;
  Client client(broker.port());
  auto conn = broker.accept(kWait);
  ASSERT_NE(conn, nullptr);
  conn->reset();
  EXPECT_EQ(client.readEnd(), -ECONNRESET);
  EXPECT_FALSE(conn->send("c0 00"));
}

TEST(FakeBrokerTest, ShutdownWriteIsAHalfClose) {
  FakeBroker broker;
  Client client(broker.port());
  auto conn = broker.accept(kWait);
  ASSERT_NE(conn, nullptr);
  conn->shutdownWrite();
  EXPECT_EQ(client.readEnd(), 0);
  client.send(hex("c0 00"));
  EXPECT_TRUE(conn->readPacket(kWait));
}

TEST(FakeBrokerTest, WaitPeerClosedSeesTheClientGo) {
  FakeBroker broker;
  auto conn = [&] {
    Client client(broker.port());
    auto c = broker.accept(kWait);
    EXPECT_NE(c, nullptr);
    EXPECT_FALSE(c->waitPeerClosed(milliseconds(100)));
    return c;
  }();
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(conn->waitPeerClosed(kWait));
  EXPECT_FALSE(conn->readPacket(milliseconds(5000)));  // at once: the stream has ended
}

// A broker that stops reading holds little in its kernel buffer and records nothing until it reads
// again; a flood stalls when the client stops reading and ends on a packet boundary.
TEST(FakeBrokerTest, PausedReadingAndAFloodThatStalls) {
  FakeBroker broker;
  broker.setReceiveBuffer(4096);
  Client client(broker.port());
  auto conn = broker.accept(kWait);
  ASSERT_NE(conn, nullptr);
  conn->pauseReading();
  // The client writes without blocking until the kernel's buffers are full.
  Bytes chunk(4096, 0x41);
  std::size_t sent = 0;
  for (;;) {
    ssize_t n = ::send(client.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
    ASSERT_LT(sent, std::size_t{64} << 20) << "the paused broker took everything";
  }
  EXPECT_TRUE(conn->received().empty());
  conn->resumeReading();
  for (auto until = Clock::now() + kWait; conn->received().size() < sent && Clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(conn->received().size(), sent);

  const Bytes pubrel = hex("62 02 00 09");
  conn->startFlood(pubrel, 10'000'000);
  // Filling the kernel's buffers (megabytes of 4-byte packets) takes seconds in a sanitizer
  // build on a loaded machine: the bound is for a flood that never stalls.
  ASSERT_TRUE(conn->waitFloodStalled(milliseconds(300), milliseconds(30000)));
  const std::size_t stalledAt = conn->floodSent();
  EXPECT_GT(stalledAt, 0u);
  EXPECT_LT(stalledAt, 10'000'000u);
  // The client reads on; the flood ends after the packet it was writing.
  std::size_t got = 0;
  bool whole = true;
  std::thread reader([&] {
    Bytes buf(65536);
    for (;;) {
      ssize_t n = ::recv(client.fd(), buf.data(), buf.size(), 0);  // times out after 3 s of silence
      if (n <= 0) return;
      const auto count = static_cast<std::size_t>(n);
      for (std::size_t i = 0; i < count; ++i) whole = whole && buf[i] == pubrel[(got + i) % pubrel.size()];
      got += count;
    }
  });
  EXPECT_TRUE(conn->stopFlood(kWait));
  conn->close();
  reader.join();
  EXPECT_TRUE(whole);
  EXPECT_GE(conn->floodSent(), stalledAt);
  EXPECT_EQ(got, conn->floodSent() * pubrel.size());
}

TEST(FakeBrokerTest, StopListeningRefusesAndListenReopensTheSamePort) {
  FakeBroker broker;
  const std::uint16_t port = broker.port();
  broker.stopListening();
  EXPECT_FALSE(broker.listening());
  {
    Client refused(port);
    EXPECT_FALSE(refused.connected());
    EXPECT_EQ(refused.connectErrno(), ECONNREFUSED);
  }
  EXPECT_EQ(broker.accept(milliseconds(100)), nullptr);
  ASSERT_TRUE(broker.listen());
  EXPECT_EQ(broker.port(), port);
  Client client(port);
  EXPECT_TRUE(client.connected());
  EXPECT_NE(broker.accept(kWait), nullptr);
  EXPECT_EQ(broker.acceptedCount(), 1u);
}

// --- Process ---

TEST(ProcessTest, ChildGetsOnlyTheGivenEnvironmentAndItsStderrIsCapturedInLines) {
  ::setenv("FIXTURE_PARENT_ONLY", "leak", 1);
  ::setenv("FIXTURE_INHERITED", "passed", 1);
  Process p({.path = "/bin/sh",
             .args = {"-c",
                      "echo out; echo \"a=$A b=${FIXTURE_PARENT_ONLY-unset} c=$FIXTURE_INHERITED\" >&2; "
                      "printf 'second\\nlast-without-newline' >&2; read x; echo \"stdin=[$x]\" >&2; exit 3"},
             .env = {{"A", "1"}},
             .inherit = {"FIXTURE_INHERITED"}});
  auto status = p.waitExit(milliseconds(10000));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitCode(3));
  std::vector<std::string> texts;
  for (const auto& l : p.lines()) texts.push_back(l.text);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"a=1 b=unset c=passed", "second", "last-without-newlinestdin=[]"}));
  EXPECT_EQ(p.standardOutput(), "out\n");
}

// A child waits for its signal; a signal ends it unless it started with SIGINT ignored, as a
// script's `cmd &` starts it; once it is reaped, signal() says so.
TEST(ProcessTest, SignalsEndTheChildUnlessItStartedWithSigintIgnored) {
  const struct {
    int sig;
    bool ignoreSigint;
    std::optional<ExitStatus> status;  // nullopt: still running
  } cases[] = {
      {SIGTERM, false, ExitStatus::killedBy(SIGTERM)},
      {SIGINT, false, ExitStatus::killedBy(SIGINT)},
      {SIGINT, true, std::nullopt},
      {SIGTERM, true, ExitStatus::killedBy(SIGTERM)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sig == SIGINT ? "SIGINT" : "SIGTERM") +
                 (c.ignoreSigint ? ", SIGINT ignored" : ""));
    Process p(
        {.path = "/bin/sh", .args = {"-c", "echo ready >&2; exec sleep 30"}, .ignoreSigint = c.ignoreSigint});
    auto line = p.waitForLine("ready", milliseconds(10000));
    ASSERT_TRUE(line);
    EXPECT_GE(line->at, p.startedAt());
    EXPECT_FALSE(p.waitForLine(std::regex("^nev(er)$"), milliseconds(100)));
    EXPECT_FALSE(p.waitExit(milliseconds(100)));
    EXPECT_TRUE(p.signal(c.sig));
    EXPECT_EQ(p.waitExit(milliseconds(c.status ? 10000 : 500)), c.status);
    EXPECT_EQ(p.signal(SIGTERM), !c.status);
  }  // the destructor reaps the one SIGTERM has just ended
}

TEST(ProcessTest, ExecFailureIsReported) {
  EXPECT_NONFATAL_FAILURE(
      {
        Process p({.path = "/nonexistent/program"});
        EXPECT_EQ(p.waitExit(milliseconds(5000)), ExitStatus::exitCode(127));
      },
      "cannot run /nonexistent/program");
}

TEST(ProcessTest, LogMessageChecksTheTimeStamp) {
  EXPECT_EQ(logMessage("2026/12/20 07:01:02 connected: x"), "connected: x");
  EXPECT_EQ(logMessage("2026/12/20 07:01:02 "), "");
  EXPECT_FALSE(logMessage("2026/12/20 07:01:02connected"));
  EXPECT_FALSE(logMessage("2026-12-20 07:01:02 connected"));
  EXPECT_FALSE(logMessage("26/12/20 07:01:02 connected: x"));
  EXPECT_FALSE(logMessage("==1234==WARNING: ThreadSanitizer"));
}

// The program under test starts with exactly the environment given plus TZ=UTC, and through its
// launcher when it has one. `env` stands in for the program here: it prints what it was given.
TEST(ProcessTest, StartBackendGivesTheEnvironmentAndRunsTheLauncher) {
  const std::string sanitizerOptions[] = {
      "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "TSAN_OPTIONS=", "LSAN_OPTIONS="};
  const struct {
    const char* name;
    BackendOptions options;
    std::vector<std::string> environment;
  } cases[] = {
      {"plain", {.env = {{"A", "1"}}}, {"A=1", "TZ=UTC"}},
      // The launcher `env LAUNCHED=1` runs the program given as its last argument.
      {"own zone, launched",
       {.env = {{"TZ", "Europe/Paris"}}, .launcher = {"/usr/bin/env", "LAUNCHED=1"}},
       {"LAUNCHED=1", "TZ=Europe/Paris"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = startBackend("/usr/bin/env", c.options);
    ASSERT_EQ(p->waitExit(milliseconds(10000)), ExitStatus::exitCode(0));
    std::vector<std::string> environment;
    std::istringstream out(p->standardOutput());
    for (std::string line; std::getline(out, line);) {
      const bool sanitizer = std::any_of(std::begin(sanitizerOptions), std::end(sanitizerOptions),
                                         [&](const std::string& s) { return line.starts_with(s); });
      if (!sanitizer) environment.push_back(line);
    }
    std::sort(environment.begin(), environment.end());
    EXPECT_EQ(environment, c.environment);
  }
}

}  // namespace
}  // namespace fixture
