// Hostile brokers against the built program: floods while the broker does not read, a CONNACK of
// tens of megabytes, topic aliases the program never allowed. Each row bounds what the broker can
// make the program hold (its peak resident memory, read from /proc while it runs), then checks
// that every packet had its answer once the broker reads again, that the connection still answers,
// and that SIGINT ends the program with the DISCONNECT as the last thing it sent and exit 0.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend_harness.hpp"

namespace fixture {
namespace {

using namespace std::chrono_literals;

// The sanitizers run slower and keep shadow memory and quarantine of their own: the memory bounds
// are the default build's, the timings have room for the slower builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr milliseconds kFloodTime = 90s;  // a flood that has not stalled or ended by then fails

// The soft address-space limit of a process in bytes, from /proc/PID/limits; 0 when unlimited.
std::size_t addressSpaceLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Max address space")) {
      std::istringstream value(line.substr(std::string("Max address space").size()));
      std::string soft;
      value >> soft;
      return soft == "unlimited" ? 0 : std::stoull(soft);
    }
  }
  return 0;
}

// A field of /proc/PID/status in bytes ("VmHWM", "VmRSS"); 0 when it cannot be read.
std::size_t statusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) {
      std::istringstream value(line.substr(field.size() + 1));
      std::size_t kb = 0;
      value >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

// QoS 1 PUBLISH with identifier `id`: topic, properties and payload as given.
Bytes publishQos1(std::uint16_t id, const std::string& topic, const Bytes& properties, std::size_t payload) {
  Bytes body{static_cast<std::uint8_t>(topic.size() >> 8), static_cast<std::uint8_t>(topic.size())};
  body.insert(body.end(), topic.begin(), topic.end());
  body.push_back(static_cast<std::uint8_t>(id >> 8));
  body.push_back(static_cast<std::uint8_t>(id));
  Bytes length = remainingLength(properties.size());
  body.insert(body.end(), length.begin(), length.end());
  body.insert(body.end(), properties.begin(), properties.end());
  body.resize(body.size() + payload, 'x');
  return RawPacket{0x32, body, {}}.bytes();
}

// The front of an accepted CONNACK (no session) with `properties` bytes of properties to follow.
Bytes connackHead(std::size_t properties) {
  Bytes head{0x20};
  for (std::uint8_t b : remainingLength(properties + 2 + remainingLength(properties).size()))
    head.push_back(b);
  head.insert(head.end(), {0x00, 0x00});
  for (std::uint8_t b : remainingLength(properties)) head.push_back(b);
  return head;
}

const Bytes kEmptyUserProperty = {0x26, 0x00, 0x00, 0x00, 0x00};

struct HostileCase {
  const char* name;
  std::size_t connackProperties;               // empty User Properties in the CONNACK, 0 for the plain one
  std::function<Bytes(std::size_t)> packetAt;  // the flood, packet by packet
  std::size_t count;
  const char* answer;         // to every packet of the flood, "" for none
  std::size_t peakBound;      // VmHWM of the whole run
  std::size_t addressSpace;   // the run's address-space limit (default build only)
  std::size_t heldBound = 0;  // VmRSS once the CONNACK was handled, 0: not checked
};

Bytes fixed(const char* hexText) { return hex(hexText); }

const Bytes kBigPublish = publishQos1(1, "t", {}, kMiB);

const HostileCase kCases[] = {
    // Every answer is held by the output bound, whatever packet causes it.
    {"PubrelFloodWhileNotReading", 0, [](std::size_t) { return fixed("62 02 00 09"); }, 20'000'000,
     "70 03 00 09 00", 12 * kMiB, 64 * kMiB},
    {"PubrecFloodWhileNotReading", 0, [](std::size_t) { return fixed("50 02 00 05"); }, 20'000'000,
     "62 03 00 05 92", 12 * kMiB, 64 * kMiB},
    // Messages held until their answers can be queued: the backlog's byte budget bounds them
    // before its count does.
    {"Qos2PublishFloodWhileNotReading", 0, [](std::size_t) { return fixed("34 06 00 01 74 00 07 00"); },
     10'000'000, "50 03 00 07 00", 28 * kMiB, 64 * kMiB},
    // Messages of 1 MB: their acknowledgements are small, so each is answered as it comes and
    // only one is held, in the reader.
    {"Qos1MegabytePublishFloodWhileNotReading", 0, [](std::size_t) { return kBigPublish; }, 300,
     "40 04 00 01 00 00", 16 * kMiB, 64 * kMiB},
    // 50 MB of empty User Properties: the decoded CONNACK costs its wire size, and it is dropped
    // once handled. (2 MB in the sanitizer builds, whose decoding on a loaded machine can take
    // most of the attempt's 10-s deadline for 10 MB.)
    {"ConnackWithFiftyMegabytesOfUserProperties", kSanitized ? 400'000 : 10'000'000, nullptr, 0, "",
     110 * kMiB, 160 * kMiB, 8 * kMiB},
    // Aliases with 65,000-byte topics, none of which the program allowed: none is kept.
    {"TopicAliasFloodWithBigTopics", 0,
     [](std::size_t i) {
       const auto alias = static_cast<std::uint16_t>(1 + i % 65535);
       return publishQos1(
           1, std::string(65000, static_cast<char>('a' + i % 26)),
           Bytes{0x23, static_cast<std::uint8_t>(alias >> 8), static_cast<std::uint8_t>(alias)}, 0);
     },
     1000, "40 04 00 01 00 00", 12 * kMiB, 64 * kMiB},
};

// The file named `name` in a directory of PATH, "" when there is none.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/";
    candidate += name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

class HostileBrokerTest : public BackendTest {
 protected:
  // The program under an address-space limit, as `prlimit --as` runs it (same process, same
  // environment). The sanitizers reserve more address space than any such limit allows.
  void startLimited(std::size_t addressSpace) {
    const std::string prlimit = onPath("prlimit");
    if (kSanitized || prlimit.empty()) {
      start(credentials(), true);
      return;
    }
    backend_ =
        startBackend(BACKEND_BINARY, {.env = credentials(),
                                      .launcher = {prlimit, "--as=" + std::to_string(addressSpace), "--"},
                                      .ignoreSigint = true});
  }

  // Sends `head`, then `pattern` over and over up to `total` bytes in all, a few MB at a time.
  static bool sendStreamed(FakeConnection& conn, const Bytes& head, const Bytes& pattern, std::size_t total) {
    if (!conn.send(head)) return false;
    Bytes piece;
    while (piece.size() < 4 * kMiB) piece.insert(piece.end(), pattern.begin(), pattern.end());
    for (std::size_t left = total - head.size(); left > 0;) {
      const std::size_t n = std::min(left, piece.size());
      if (!conn.send(std::span(piece).first(n))) return false;
      left -= n;
    }
    return true;
  }

  // Takes the first attempt up with a CONNACK of `userProperties` empty User Properties: the
  // PINGREQ, the connection-up and ready lines.
  std::shared_ptr<FakeConnection> bringUpWith(std::size_t userProperties) {
    auto conn = acceptAttempt(0xC2);
    if (!conn) return nullptr;
    const Bytes head = connackHead(userProperties * kEmptyUserProperty.size());
    EXPECT_TRUE(sendStreamed(*conn, head, kEmptyUserProperty,
                             head.size() + userProperties * kEmptyUserProperty.size()));
    auto ping = conn->readPacket(kSanitized ? 30s : kQuick);
    EXPECT_TRUE(ping && toHex(ping->bytes()) == "c0 00") << "no PINGREQ after the CONNACK";
    EXPECT_TRUE(waitMessage(kUpFresh, kSanitized ? 30s : kQuick));
    EXPECT_TRUE(waitMessage(kReady, kSanitized ? 30s : kQuick));
    return conn;
  }

  // The packets the broker got after the CONNECT and the first PINGREQ, PINGREQs left out.
  static std::vector<Bytes> packetsAfterStart(const Bytes& all) {
    std::vector<Bytes> out;
    std::size_t at = expectedConnect(0xC2).size() + 2;
    while (at < all.size()) {
      std::size_t length = 0, pos = at + 1;
      for (int shift = 0; pos < all.size(); shift += 7) {
        length |= static_cast<std::size_t>(all[pos] & 0x7F) << shift;
        if ((all[pos++] & 0x80) == 0) break;
      }
      if (pos + length > all.size()) {
        ADD_FAILURE() << "a packet is cut off at byte " << at;
        break;
      }
      Bytes packet(all.begin() + static_cast<std::ptrdiff_t>(at),
                   all.begin() + static_cast<std::ptrdiff_t>(pos + length));
      if (packet != hex("c0 00")) out.push_back(std::move(packet));
      at = pos + length;
    }
    return out;
  }

  // SIGINT: the DISCONNECT, the close and exit 0 within the five-second shutdown bound.
  void expectExitOnSigint(FakeConnection& conn) {
    ASSERT_TRUE(backend_->signal(SIGINT));
    const auto signaledAt = Clock::now();
    EXPECT_TRUE(conn.waitPeerClosed(kQuick));
    auto status = backend_->waitExit(kQuick);
    ASSERT_TRUE(status) << "still running after the signal";
    EXPECT_EQ(*status, ExitStatus::exitCode(0));
    EXPECT_LT(Clock::now() - signaledAt, 5s);
  }
};

class HostileMemoryTest : public HostileBrokerTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileMemoryTest, WhatTheBrokerCanMakeTheProgramHoldIsBounded) {
  const HostileCase& c = GetParam();
  broker_ = std::make_unique<FakeBroker>(kPort);
  broker_->setReceiveBuffer(4096);
  startLimited(c.addressSpace);
  auto conn = bringUpWith(c.connackProperties);
  if (auto ended = backend_->waitExit(0ms)) FAIL() << "the program ended on the CONNACK: " << *ended;
  ASSERT_TRUE(conn);
  const pid_t pid = backend_->pid();
  if (!kSanitized) {
    EXPECT_EQ(addressSpaceLimit(pid), c.addressSpace);
  }
  if (c.heldBound != 0 && !kSanitized) {
    const std::size_t held = statusBytes(pid, "VmRSS");
    EXPECT_LE(held, c.heldBound) << "VmRSS after the CONNACK: " << held / 1024 << " kB";
  }

  std::size_t sent = 0;
  if (c.packetAt) {
    conn->setAutoPingResponse(true);
    conn->pauseReading();
    conn->startFlood(c.packetAt, c.count);
    ASSERT_TRUE(conn->waitFloodStalled(1s, kFloodTime))
        << "the flood goes on: the program reads without bound";
  }
  if (auto ended = backend_->waitExit(0ms)) FAIL() << "the program ended under the flood: " << *ended;
  const std::size_t peak = statusBytes(pid, "VmHWM");
  ASSERT_GT(peak, 0u);
  if (!kSanitized) {
    EXPECT_LE(peak, c.peakBound) << "VmHWM " << peak / 1024 << " kB";
  }
  std::cout << "[ measure  ] " << c.name << ": VmHWM " << peak / 1024 << " kB, VmRSS "
            << statusBytes(pid, "VmRSS") / 1024 << " kB, VmPeak " << statusBytes(pid, "VmPeak") / 1024
            << " kB\n";

  if (c.packetAt) {
    // The broker reads again and the flood ends: every packet sent has had its answer, in order.
    conn->resumeReading();
    ASSERT_TRUE(conn->stopFlood(kFloodTime));
    sent = conn->floodSent();
    EXPECT_GT(sent, 0u);
  }
  // The connection still answers.
  ASSERT_TRUE(conn->send(publishQos1(0x4242, "still/there", {}, 1)));
  const Bytes lastAnswer = hex("40 04 42 42 00 00");
  const std::size_t answerSize = hex(c.answer).size();
  const std::size_t want = expectedConnect(0xC2).size() + 2 + sent * answerSize + lastAnswer.size();
  for (auto until = Clock::now() + kFloodTime; Clock::now() < until;) {
    Bytes all = conn->received();
    if (all.size() >= want && std::equal(lastAnswer.rbegin(), lastAnswer.rend(), all.rbegin())) break;
    std::this_thread::sleep_for(20ms);
  }

  expectExitOnSigint(*conn);

  const std::vector<Bytes> packets = packetsAfterStart(conn->received());
  ASSERT_EQ(packets.size(), sent + 2);
  const Bytes answer = hex(c.answer);
  for (std::size_t i = 0; i < sent; ++i) {
    ASSERT_EQ(toHex(packets[i]), toHex(answer)) << "the answer to packet " << i;
  }
  EXPECT_EQ(toHex(packets[sent]), toHex(lastAnswer));
  EXPECT_EQ(toHex(packets[sent + 1]), "e0 02 00 00") << "the DISCONNECT is the last packet";
  EXPECT_EQ(sorted(messages()), sorted({kUpFresh, kReady}));
}

INSTANTIATE_TEST_SUITE_P(Table, HostileMemoryTest, ::testing::ValuesIn(kCases), caseName);

// The largest packet the protocol allows (Remaining Length 268,435,455), which a client that
// announces no Maximum Packet Size must take: what it costs is the reader's buffer of it and its
// decoded form, about twice its size.
struct LargestCase {
  const char* name;
  bool connack;  // a CONNACK of empty User Properties; else a QoS 1 PUBLISH of that size
  std::size_t peakBound;
};

const LargestCase kLargest[] = {
    {"ConnackOfEmptyUserProperties", true, 560 * kMiB},
    {"Qos1Publish", false, 560 * kMiB},
};

class LargestPacketTest : public HostileBrokerTest, public ::testing::WithParamInterface<LargestCase> {};

TEST_P(LargestPacketTest, CostsAboutTwiceItsSize) {
  const LargestCase& c = GetParam();
  if (kSanitized) GTEST_SKIP() << "the sanitizers multiply the memory of a 256-MB packet";
  constexpr std::size_t kMaxRemaining = 268'435'455;
  broker_ = std::make_unique<FakeBroker>(kPort);
  startLimited(std::size_t{1} << 30);
  std::shared_ptr<FakeConnection> conn;
  if (c.connack) {
    const std::size_t properties = (kMaxRemaining - 6) / 5 * 5;
    const Bytes head = connackHead(properties);
    conn = acceptAttempt(0xC2);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(sendStreamed(*conn, head, kEmptyUserProperty, head.size() + properties));
    auto ping = conn->readPacket(60s);
    ASSERT_TRUE(ping && toHex(ping->bytes()) == "c0 00") << "no PINGREQ after the CONNACK";
    ASSERT_TRUE(waitMessage(kUpFresh));
  } else {
    conn = bringUp();
    ASSERT_TRUE(conn);
    Bytes head{0x32};
    for (std::uint8_t b : remainingLength(kMaxRemaining)) head.push_back(b);
    head.insert(head.end(), {0x00, 0x01, 't', 0x00, 0x01, 0x00});
    ASSERT_TRUE(sendStreamed(*conn, head, Bytes{'x'}, 1 + 4 + kMaxRemaining));
    auto puback = conn->readPacket(60s);
    ASSERT_TRUE(puback) << "no PUBACK";
    EXPECT_EQ(toHex(puback->bytes()), "40 04 00 01 00 00");
  }
  const std::size_t peak = statusBytes(backend_->pid(), "VmHWM");
  EXPECT_LE(peak, c.peakBound) << "VmHWM " << peak / 1024 << " kB";
  std::cout << "[ measure  ] " << c.name << ": VmHWM " << peak / 1024 << " kB, VmRSS "
            << statusBytes(backend_->pid(), "VmRSS") / 1024 << " kB, VmPeak "
            << statusBytes(backend_->pid(), "VmPeak") / 1024 << " kB\n";
  expectExitOnSigint(*conn);
  EXPECT_EQ(toHex(conn->readPacket(kQuick)->bytes()), "e0 02 00 00");
}

INSTANTIATE_TEST_SUITE_P(Table, LargestPacketTest, ::testing::ValuesIn(kLargest), caseName);

// A broker that stops reading while the program's output is full: the DISCONNECT cannot go out,
// the shutdown ends at its five-second deadline with its line, and the exit status is still 0.
class HostileShutdownTest : public BackendTest {};

TEST_F(HostileShutdownTest, AShutdownThatCannotFlushEndsAtItsDeadline) {
  // The kernel grows a socket's send buffer up to this namespace's limit (4 MB by default), so
  // it could still take the program's held output at the shutdown. With the limit far below what
  // the program holds, the output cannot be flushed while the broker does not read.
  {
    std::ofstream wmem("/proc/sys/net/ipv4/tcp_wmem");
    wmem << "4096 16384 65536\n";
    wmem.close();
    if (!wmem) GTEST_SKIP() << "the socket buffers of this network namespace cannot be limited";
  }
  broker_ = std::make_unique<FakeBroker>(kPort);
  broker_->setReceiveBuffer(4096);
  start(credentials(), true);
  auto conn = bringUp();
  ASSERT_TRUE(conn);
  conn->pauseReading();
  conn->startFlood(hex("62 02 00 09"), 20'000'000);
  ASSERT_TRUE(conn->waitFloodStalled(1s, kFloodTime));

  ASSERT_TRUE(backend_->signal(SIGINT));
  const auto signaledAt = Clock::now();
  auto line = waitMessage(kShutdownDeadline, 10s);
  ASSERT_TRUE(line) << "no deadline line: " << testing::PrintToString(messages());
  EXPECT_GT(line->at - signaledAt, 4500ms) << seconds(line->at - signaledAt);
  EXPECT_LT(line->at - signaledAt, 6500ms) << seconds(line->at - signaledAt);
  auto status = backend_->waitExit(kQuick);
  ASSERT_TRUE(status) << "still running after the deadline";
  EXPECT_EQ(*status, ExitStatus::exitCode(0));
  EXPECT_LT(Clock::now() - signaledAt, 6500ms);
  conn->stopFlood(0ms);
}

// Kept as it is, not a fault: a broker that accepts every connection and ends it at once is
// reconnected to at once, every time, thousands of times a second. The rate is printed.
class ChurnTest : public BackendTest {};

TEST_F(ChurnTest, ABrokerThatEndsEveryConnectionAtOnceIsReconnectedToAtOnce) {
  // A broker of its own, one thread and no records: accept, read the CONNECT, CONNACK, close.
  const int listener = listenLoopback(kPort);
  ASSERT_GE(listener, 0) << std::strerror(errno);
  start(credentials(), true);

  const Bytes connack = hex("20 03 00 00 00");
  const std::size_t connectSize = expectedConnect(0xC2).size();
  const auto begin = Clock::now();
  auto lastClose = begin;
  Clock::duration longestGap{};
  std::size_t connections = 0;
  while (Clock::now() - begin < 2s) {
    pollfd pfd{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1) << "no reconnection within 5 s";
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (connections > 0) longestGap = std::max(longestGap, Clock::now() - lastClose);
    Bytes connect(connectSize);
    std::size_t got = 0;
    while (got < connect.size()) {
      ssize_t n = ::recv(fd, connect.data() + got, connect.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(toHex(connect), toHex(expectedConnect(connections == 0 ? 0xC2 : 0xC0)));
    ASSERT_EQ(::send(fd, connack.data(), connack.size(), MSG_NOSIGNAL), ssize_t(connack.size()));
    ::close(fd);
    lastClose = Clock::now();
    ++connections;
  }
  const double rate = static_cast<double>(connections) / seconds(Clock::now() - begin);
  std::cout << "[ measure  ] " << connections << " connections in 2 s: " << static_cast<long>(rate)
            << " a second; the longest wait for a reconnection " << seconds(longestGap) * 1000 << " ms\n";
  EXPECT_GT(connections, 2u);
  EXPECT_LT(longestGap, kImmediate);

  ASSERT_TRUE(backend_->signal(SIGINT));
  auto status = backend_->waitExit(kQuick);
  ::close(listener);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitCode(0));
  EXPECT_GE(countExact(kUpFresh), connections - 1);
}

}  // namespace
}  // namespace fixture
