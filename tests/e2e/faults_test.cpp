// Faults around the built program's connection loop, end to end: a first connection lost at once,
// reconnection attempts that the scripted fake broker on 127.0.0.1:18883 fails in every way it
// can, and signals that arrive in every state of the loop. Each case runs in a private network
// namespace. The checks are the exact log messages, the bytes the broker saw,
// the exit status and the timings, bounded for a loaded machine.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend_harness.hpp"

namespace fixture {
namespace {

using namespace std::chrono_literals;

const std::string kDisconnect = "e0 02 00 00";

// Every run starts with SIGINT ignored, as `cmd &` in a script does.
class FaultsTest : public BackendTest {
 protected:
  void startWithSigintIgnored(std::map<std::string, std::string> extra = {}) {
    auto env = credentials();
    env.merge(extra);
    start(std::move(env), true);
  }

  // SIGINT while no connection is up after start-up: exit 0 at once, nothing more logged.
  void expectQuietExit() {
    auto lines = messages().size();
    ASSERT_TRUE(backend_->signal(SIGINT));
    auto signaledAt = Clock::now();
    auto status = backend_->waitExit(kQuick);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, ExitStatus::exitCode(0));
    EXPECT_LT(Clock::now() - signaledAt, kImmediate);
    EXPECT_EQ(messages().size(), lines) << "lines after the signal";
  }
};

// A first connection that the broker ends at once (its CONNACK and a DISCONNECT in one write)
// was up: the start-up wait must end with it and log the ready line, whatever comes next. Here
// the reconnection never gets an answer, so a start-up wait that missed the connection ends
// after 10 s with "failed to connect to broker: context deadline exceeded" and exit 1.
// The program's threads are pinned to one CPU and its main thread gets the idle scheduling class,
// so that the loop thread takes the connection up and down again before the waiting main thread
// runs: the order a loaded machine produces now and then.
TEST_F(FaultsTest, ReadyLineForAFirstConnectionLostAtOnce) {
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(testing::Message() << "run " << i);
    broker_ = std::make_unique<FakeBroker>(kPort);
    startWithSigintIgnored();
    auto conn = acceptAttempt(0xC2);
    ASSERT_TRUE(conn);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(backend_->pid()) + "/task")) {
      ::sched_setaffinity(std::stoi(entry.path().filename()), sizeof one, &one);
    }
    sched_param idle{};
    ::sched_setscheduler(backend_->pid(), SCHED_IDLE, &idle);  // the main thread only
    ASSERT_TRUE(conn->send("20 03 00 00 00 e0 02 8b 00"));
    auto next = acceptAttempt(0xC0);
    ASSERT_TRUE(next);
    EXPECT_TRUE(waitMessage(kReady, 12s)) << "the start-up wait missed the first connection";
    auto status = backend_->waitExit(0ms);
    if (status) {
      std::string all;
      for (const auto& m : messages()) all += "\n  " + m;
      ADD_FAILURE() << "exited with " << *status << " after:" << all;
    }
    backend_.reset();
    broker_.reset();
  }
}

// --- A reconnection attempt fails: reported once, then the loop waits 10 s before it tries again
// with Clean Start 0; a signal in that wait exits 0 at once ---

struct AttemptCase {
  const char* name;
  const char* reply;  // sent after the CONNECT, "" for none
  enum { kStay, kClose, kReset } then;
  std::string failure;               // the connect-failure line...
  std::string failureEnd = "";       // ...or, when this is set, its beginning, and this its end
  bool waitsForTheDeadline = false;  // the attempt fails at its 10-s deadline, not at once
  bool retried = false;              // the case waits for the retry instead of signalling in the wait
};

class FailedAttemptTest : public FaultsTest, public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(FailedAttemptTest, IsReportedOnceThenTheLoopWaits) {
  const AttemptCase& c = GetParam();
  broker_ = std::make_unique<FakeBroker>(kPort);
  startWithSigintIgnored();
  auto first = bringUp();
  ASSERT_TRUE(first);
  first->close();
  auto bad = acceptAttempt(0xC0);
  ASSERT_TRUE(bad);
  auto attemptAt = connectAt_;
  if (*c.reply) {
    ASSERT_TRUE(bad->send(c.reply));
  }
  const auto repliedAt = Clock::now();
  if (c.then == AttemptCase::kClose) bad->close();
  if (c.then == AttemptCase::kReset) bad->reset();

  auto failure = backend_->waitForLineWhere(
      [&](const std::string& l) {
        auto m = logMessage(l);
        if (!m) return false;
        return c.failureEnd.empty() ? *m == c.failure
                                    : m->starts_with(c.failure) && m->ends_with(c.failureEnd);
      },
      c.waitsForTheDeadline ? 15s : kQuick);
  ASSERT_TRUE(failure) << "no line \"" << c.failure << (c.failureEnd.empty() ? "" : "...") << c.failureEnd
                       << "\"";
  const std::string failureLine = *logMessage(failure->text);
  auto took = failure->at - attemptAt;
  if (c.waitsForTheDeadline) {
    EXPECT_GT(took, kTenSecondsMin) << seconds(took);
    EXPECT_LT(took, kTenSecondsMax) << seconds(took);
  } else {
    EXPECT_LT(took, kImmediate) << seconds(took);
  }
  if (c.then != AttemptCase::kReset) {
    EXPECT_TRUE(bad->waitPeerClosed(kQuick)) << "the attempt stayed open";
  }
  EXPECT_EQ(toHex(bad->received()), toHex(expectedConnect(0xC0))) << "more than the CONNECT";
  EXPECT_EQ(countPrefix(kAttemptFailedPrefix), 1u);
  ASSERT_TRUE(waitMessage(kClientEof));
  ASSERT_TRUE(waitMessage(kDown));
  std::vector<std::string> expected = {kUpFresh, kReady, kClientEof, kDown, failureLine};

  if (!c.retried) {
    expectQuietExit();
    EXPECT_EQ(broker_->acceptedCount(), 2u);
  } else {
    auto retry = acceptAttempt(0xC0, 14s);
    ASSERT_TRUE(retry);
    auto gap = connectAt_ - repliedAt;
    EXPECT_GT(gap, kTenSecondsMin) << seconds(gap);
    EXPECT_LT(gap, kTenSecondsMax) << seconds(gap);
    ASSERT_TRUE(retry->send("20 03 00 00 00"));
    auto ping = retry->readPacket(kQuick);
    ASSERT_TRUE(ping);
    EXPECT_EQ(toHex(ping->bytes()), "c0 00");
    EXPECT_TRUE(waitMessage(kUpFresh, kQuick, 2));
    Bytes sent = expectedConnect(0xC0);
    sent.insert(sent.end(), {0xC0, 0x00});
    expectCleanShutdown(*retry, sent, {SIGINT});
    expected.push_back(kUpFresh);
    EXPECT_EQ(messages().back(), kUpFresh);
    EXPECT_EQ(broker_->acceptedCount(), 3u);
  }
  // The client-error line runs on a task of its own: only the loop's own lines have a fixed order.
  auto all = messages();
  EXPECT_EQ(sorted(all), sorted(expected));
  EXPECT_LT(std::find(all.begin(), all.end(), kDown), std::find(all.begin(), all.end(), failureLine));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailedAttemptTest,
    ::testing::Values(
        AttemptCase{"BrokerClosesAfterTheConnect", "", AttemptCase::kClose, kAttemptFailedToConnect + "EOF"},
        AttemptCase{"BrokerResetsAfterTheConnect", "", AttemptCase::kReset, kAttemptFailedToConnect,
                    "connection reset by peer"},
        AttemptCase{"HalfConnackThenClose", "20 03 00", AttemptCase::kClose, kAttemptFailedToConnect + "EOF"},
        AttemptCase{"TruncatedConnack", "20 02 00 00", AttemptCase::kStay, kAttemptFailedToConnect + "EOF"},
        AttemptCase{"PropertyNotAllowedInConnack", "20 06 00 00 03 23 00 01", AttemptCase::kStay,
                    kAttemptFailedToConnect + "invalid Prop type 35 for packet 2"},
        AttemptCase{"PacketTypeZeroFirst", "00 00", AttemptCase::kStay,
                    kAttemptFailedToConnect + "unknown packet type 0 requested"},
        AttemptCase{"OtherPacketFirst", "d0 00", AttemptCase::kStay,
                    kAttemptFailedToConnect + "received unexpected packet 13"},
        AttemptCase{"AuthFirst", "f0 00", AttemptCase::kStay,
                    kAttemptFailedToConnect +
                        "server started enhanced authentication but no authentication handler is configured"},
        AttemptCase{"AcceptsAndNeverAnswers", "", AttemptCase::kStay,
                    kAttemptFailedToConnect + "context deadline exceeded", "", true},
        AttemptCase{"HalfConnackThenSilence", "20 03 00", AttemptCase::kStay,
                    kAttemptFailedToConnect + "context deadline exceeded", "", true},
        // The one case that waits for the retry, 10 s after the failure.
        AttemptCase{"RefusedThenRetriedTenSecondsLater", "20 03 00 86 00", AttemptCase::kStay,
                    deniedLine(134), "", false, true}),
    caseName);

// --- Signals in the other states of the loop, after the start-up ---

TEST_F(FaultsTest, SignalWhileWaitingAfterARefusedReconnectionExitsZero) {
  broker_ = std::make_unique<FakeBroker>(kPort);
  startWithSigintIgnored();
  auto conn = bringUp();
  ASSERT_TRUE(conn);
  broker_->stopListening();
  conn->close();
  ASSERT_TRUE(waitMessage(kAttemptFailedToConnect + "dial tcp 127.0.0.1:18883: connect: connection refused"));
  ASSERT_TRUE(waitMessage(kClientEof));
  expectQuietExit();
  EXPECT_EQ(broker_->acceptedCount(), 1u);
}

TEST_F(FaultsTest, SignalDuringAReconnectionAttemptAbandonsItSilently) {
  broker_ = std::make_unique<FakeBroker>(kPort);
  startWithSigintIgnored();
  auto conn = bringUp();
  ASSERT_TRUE(conn);
  conn->close();
  auto attempt = acceptAttempt(0xC0);
  ASSERT_TRUE(attempt);
  ASSERT_TRUE(waitMessageStarting(kDownPrefix));
  ASSERT_TRUE(waitMessage(kClientEof));
  expectQuietExit();
  EXPECT_TRUE(attempt->waitPeerClosed(kQuick));
  EXPECT_EQ(toHex(attempt->received()), toHex(expectedConnect(0xC0))) << "more than the CONNECT";
  EXPECT_EQ(countPrefix(kAttemptFailedPrefix), 0u);
}

// The loss and the signal back to back, so the signal meets the loop while it reports the loss
// (or just before, or just after). Whatever it meets: exit 0 at once, no failure reported, at most
// a DISCONNECT on the old connection and nothing but a CONNECT on a new one.
TEST_F(FaultsTest, SignalRightAfterALossExitsZero) {
  for (bool reset : {false, true}) {
    for (auto delay : {0us, 200us, 1000us, 3000us}) {
      SCOPED_TRACE(testing::Message()
                   << (reset ? "reset" : "close") << ", signal " << delay.count() << " us later");
      broker_ = std::make_unique<FakeBroker>(kPort);
      startWithSigintIgnored();
      auto conn = bringUp();
      ASSERT_TRUE(conn);
      const std::string before = toHex(conn->received());
      reset ? conn->reset() : conn->close();
      std::this_thread::sleep_for(delay);
      ASSERT_TRUE(backend_->signal(SIGINT));
      auto signaledAt = Clock::now();
      auto status = backend_->waitExit(kQuick);
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, ExitStatus::exitCode(0));
      EXPECT_LT(Clock::now() - signaledAt, 2s);
      for (const std::string& m : messages()) {
        EXPECT_TRUE(m == kUpFresh || m == kReady || m.starts_with(kDownPrefix) ||
                    m.starts_with(kClientErrorPrefix))
            << "unexpected line: " << m;
      }
      EXPECT_LE(countPrefix(kDownPrefix), 1u);
      EXPECT_LE(countPrefix(kClientErrorPrefix), 1u);
      if (!reset) {
        EXPECT_TRUE(conn->waitPeerClosed(kQuick));
        const std::string after = toHex(conn->received());
        std::string disconnected = before;
        disconnected.append(" ").append(kDisconnect);
        EXPECT_TRUE(after == before || after == disconnected) << after;
      }
      if (auto again = broker_->accept(0ms)) {
        EXPECT_TRUE(again->waitPeerClosed(kQuick));
        Bytes got = again->received();
        EXPECT_TRUE(got.empty() || toHex(got) == toHex(expectedConnect(0xC0))) << toHex(got);
      }
      EXPECT_LE(broker_->acceptedCount(), 2u);
      backend_.reset();
      broker_.reset();
    }
  }
}

// SIGINT just as the first connection comes up: the CONNACK and the signal back to back. Either
// the start-up wait saw the connection (ready line, DISCONNECT, exit 0) or the cancellation
// (exit 1, "context canceled"); never a hang, a crash or another status.
TEST_F(FaultsTest, SigintAsTheFirstConnectionComesUp) {
  int ready = 0, canceled = 0;
  for (int i = 0; i < 16; ++i) {
    auto delay = std::chrono::microseconds(i * 150);
    SCOPED_TRACE(testing::Message() << "signal " << delay.count() << " us after the CONNACK");
    broker_ = std::make_unique<FakeBroker>(kPort);
    startWithSigintIgnored();
    auto conn = acceptAttempt(0xC2);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send("20 03 00 00 00"));
    std::this_thread::sleep_for(delay);
    ASSERT_TRUE(backend_->signal(SIGINT));
    auto status = backend_->waitExit(kQuick);
    ASSERT_TRUE(status) << "hangs";
    ASSERT_TRUE(status->exited) << *status;
    EXPECT_TRUE(conn->waitPeerClosed(kQuick));
    auto all = messages();
    ASSERT_FALSE(all.empty());
    const Bytes got = conn->received();
    const std::string tail =
        toHex(Bytes(got.begin() + static_cast<std::ptrdiff_t>(expectedConnect(0xC2).size()), got.end()));
    if (status->code == 0) {
      ++ready;
      EXPECT_EQ(countExact(kReady), 1u);
      EXPECT_TRUE(tail == "c0 00 " + kDisconnect || tail == kDisconnect) << "no DISCONNECT: " << tail;
    } else {
      ++canceled;
      EXPECT_EQ(status->code, 1);
      EXPECT_EQ(all.back(), kCanceled);
      EXPECT_EQ(countExact(kReady), 0u);
      // A connection the loop took up is still closed with DISCONNECT.
      if (countExact(kUpFresh) == 1) {
        EXPECT_TRUE(tail.ends_with(kDisconnect)) << tail;
      }
    }
    for (const std::string& m : all) {
      EXPECT_TRUE(m == kUpFresh || m == kReady || m == kCanceled) << "unexpected line: " << m;
    }
    backend_.reset();
    broker_.reset();
  }
  std::cout << "[          ] outcomes: " << ready << " ready and exit 0, " << canceled
            << " canceled and exit 1\n";
}

}  // namespace
}  // namespace fixture
