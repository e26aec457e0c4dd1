// The built program speaking the service manager's notification protocol, end to end: the test
// binds the Unix datagram socket a service manager would and passes it in NOTIFY_SOCKET. Checked:
// READY=1 only after the first CONNACK and never on a start-up failure, one STATUS= per change
// of the connection's state with the text of its log line, STOPPING=1 before the DISCONNECT,
// watchdog pings at half of WATCHDOG_USEC in every phase of the connection loop and none when no
// watchdog is meant for the process, and a socket that is missing or full changing nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend_harness.hpp"

namespace fixture {
namespace {

using namespace std::chrono_literals;

const std::string kDeniedLine = deniedLine(135);

// The service manager's end: a bound Unix datagram socket, read only when the test asks, so that
// "already sent" is a plain question about the socket's queue. Every datagram carries the
// kernel's receive time, which no delay of the test's own thread can shift.
class NotifySocket {
 public:
  struct Datagram {
    std::string text;
    std::chrono::nanoseconds at;  // kernel receive time (CLOCK_REALTIME)
  };

  // `name` starting with '@' is an abstract address; else a path.
  explicit NotifySocket(const std::string& name, int receiveBuffer = 0) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    int on = 1;
    EXPECT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0)
        << name << ": " << std::strerror(errno);
  }
  ~NotifySocket() {
    ::close(fd_);
    if (name_[0] == '/') std::filesystem::remove(name_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Reads what is queued, waiting up to `timeout` for the first datagram; gives what it read.
  std::vector<Datagram> read(milliseconds timeout = 0ms) {
    std::vector<Datagram> got;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return got;
    for (;;) {
      char buf[4096];
      char control[CMSG_SPACE(sizeof(timespec))];
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n < 0) break;
      Datagram d{std::string(buf, static_cast<std::size_t>(n)), {}};
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          d.at = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        }
      }
      got.push_back(d);
      all_.push_back(d);
    }
    return got;
  }

  // Reads until a datagram equal to `text` came, for at most `timeout`.
  std::optional<Datagram> waitFor(const std::string& text, milliseconds timeout = kQuick) {
    auto until = Clock::now() + timeout;
    for (;;) {
      for (auto& d :
           read(std::chrono::duration_cast<milliseconds>(std::max(until - Clock::now(), Clock::duration{}))))
        if (d.text == text) return d;
      if (Clock::now() >= until) return std::nullopt;
    }
  }

  // Reads for `period`: the receive times of every datagram equal to `text` in it.
  std::vector<std::chrono::nanoseconds> collect(const std::string& text, milliseconds period) {
    std::vector<std::chrono::nanoseconds> times;
    auto until = Clock::now() + period;
    while (Clock::now() < until) {
      for (auto& d : read(std::chrono::duration_cast<milliseconds>(until - Clock::now())))
        if (d.text == text) times.push_back(d.at);
    }
    return times;
  }

  // Every datagram read so far, and their texts apart from the watchdog's.
  const std::vector<Datagram>& all() const { return all_; }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto& d : all_)
      if (d.text != "WATCHDOG=1") out.push_back(d.text);
    return out;
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int fd_ = -1;
  std::vector<Datagram> all_;
};

// A socket name of this test's own: `prefix` is a directory or '@'.
std::string uniqueName(const char* prefix) {
  std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(test.begin(), test.end(), '/', '-');
  return std::string(prefix) + "backend-notify-" + std::to_string(::getpid()) + "-" + test;
}

class NotifyTest : public BackendTest {
 protected:
  void startNotified(const std::string& socketName, std::map<std::string, std::string> extra = {}) {
    auto env = credentials();
    env.merge(extra);
    env.emplace("NOTIFY_SOCKET", socketName);
    start(std::move(env), true);
  }

  // The gaps between consecutive watchdog pings over `period`, sorted.
  std::vector<double> pingGapsMs(milliseconds period) {
    auto times = notify_->collect("WATCHDOG=1", period);
    std::vector<double> gaps;
    for (std::size_t i = 1; i < times.size(); ++i)
      gaps.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    std::sort(gaps.begin(), gaps.end());
    return gaps;
  }

  // About every 100 ms: the median gap near it; the loop never went quiet for long.
  void expectPingsAboutEvery100ms(const char* phase) {
    auto gaps = pingGapsMs(1200ms);
    ASSERT_GE(gaps.size(), 4u) << "too few watchdog pings while " << phase;
    double median = gaps[gaps.size() / 2];
    EXPECT_GT(median, 80.0) << "while " << phase;
    EXPECT_LT(median, 160.0) << "while " << phase;
    EXPECT_GT(gaps.front(), 20.0) << "pings in a burst while " << phase;
    EXPECT_LT(gaps.back(), 600.0) << "the loop went quiet while " << phase;
  }

  void TearDown() override {
    if (notify_) {
      notify_->read();
      for (const auto& d : notify_->all()) {
        EXPECT_EQ(d.text.find(kPass), std::string::npos) << "the password is in a notification: " << d.text;
      }
    }
    BackendTest::TearDown();
  }

  std::unique_ptr<NotifySocket> notify_;
};

// --- Readiness and status ---

struct AddressCase {
  const char* name;
  const char* prefix;  // of the socket's name: a directory, or '@' for an abstract address
};

class NotifyAddressTest : public NotifyTest, public ::testing::WithParamInterface<AddressCase> {};

// Up, lost, an attempt refused, a signal in the wait: READY=1 only after the CONNACK, a STATUS=
// for each of the loop's events with its log line's text and in its order, then STOPPING=1.
TEST_P(NotifyAddressTest, ReadyAfterTheConnackAndAStatusPerConnectionEvent) {
  broker_ = std::make_unique<FakeBroker>(kPort);
  broker_->setAutoPingResponse(true);
  notify_ = std::make_unique<NotifySocket>(uniqueName(GetParam().prefix));
  startNotified(notify_->name());

  auto conn = acceptAttempt(0xC2);
  ASSERT_TRUE(conn);
  for (auto& d : notify_->read(300ms)) EXPECT_NE(d.text, "READY=1") << "ready before the CONNACK";
  ASSERT_TRUE(conn->send("20 03 00 00 00"));
  ASSERT_TRUE(notify_->waitFor("READY=1")) << "no READY=1 after the CONNACK";
  ASSERT_TRUE(waitMessage(kReady));

  conn->close();  // lost: the client-error line (a report of its own task, no status) and down
  auto next = acceptAttempt(0xC0);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->send("20 03 00 87 00"));
  ASSERT_TRUE(notify_->waitFor("STATUS=" + kDeniedLine));  // the loop is in its wait now
  ASSERT_TRUE(waitMessage(kClientEof));

  ASSERT_TRUE(backend_->signal(SIGINT));
  auto status = backend_->waitExit(kQuick);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitCode(0));
  notify_->read();

  // READY=1 and the first STATUS= come in either order, as the ready and connection-up lines do.
  std::vector<std::string> expected = {"STATUS=" + kUpFresh, "READY=1", "STATUS=" + kDown,
                                       "STATUS=" + kDeniedLine, "STOPPING=1"};
  auto got = notify_->texts();
  if (got.size() >= 2 && got[0] == "READY=1") std::swap(got[0], got[1]);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(countExact(kReady), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, NotifyAddressTest,
                         ::testing::Values(AddressCase{"Path", "/tmp/"}, AddressCase{"Abstract", "@"}),
                         caseName);

// A broker's Reason String is escaped in the status as in the log line: one line, so a line
// feed in it cannot smuggle a READY=1 into the service manager's message.
TEST_F(NotifyTest, AReasonStringCannotAddALineToTheStatus) {
  broker_ = std::make_unique<FakeBroker>(kPort);
  notify_ = std::make_unique<NotifySocket>(uniqueName("@"));
  startNotified(notify_->name());
  auto conn = acceptAttempt(0xC2);
  ASSERT_TRUE(conn);
  const std::string reason = "no\nREADY=1";
  Bytes props = {0x1F, 0x00, static_cast<std::uint8_t>(reason.size())};
  props.insert(props.end(), reason.begin(), reason.end());
  ASSERT_TRUE(conn->sendConnack(false, 0x87, props));
  const std::string line = kDeniedLine + "no\\nREADY=1";
  ASSERT_TRUE(waitMessage(line));
  ASSERT_TRUE(notify_->waitFor("STATUS=" + line));
  ASSERT_TRUE(backend_->signal(SIGINT));
  auto status = backend_->waitExit(kQuick);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitCode(1));
  notify_->read();
  EXPECT_EQ(notify_->texts(), (std::vector<std::string>{"STATUS=" + line, "STOPPING=1"}));
}

TEST_F(NotifyTest, StartupFailuresNeverSendReady) {
  // Missing credentials: nothing at all is sent.
  notify_ = std::make_unique<NotifySocket>(uniqueName("@"));
  start({{"NOTIFY_SOCKET", notify_->name()}, {"TEST_MQTT5_MQTT_USERNAME", kUser}}, true);
  auto status = backend_->waitExit(kQuick);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitCode(1));
  EXPECT_TRUE(notify_->read(200ms).empty());

  // No broker: each failed attempt is the status, and the shutdown begins; never ready. (A
  // second attempt may fail just as the deadline strikes: its status and STOPPING=1 come in
  // either order.)
  startNotified(notify_->name());
  ASSERT_NO_FATAL_FAILURE(expectStartupDeadlineExit());
  notify_->read();
  auto got = notify_->texts();
  auto stopping = std::find(got.begin(), got.end(), "STOPPING=1");
  ASSERT_NE(stopping, got.end());
  got.erase(stopping);
  ASSERT_FALSE(got.empty());
  for (const auto& text : got) EXPECT_EQ(text, "STATUS=" + kRefused);
  EXPECT_EQ(got.size(), countExact(kRefused));
}

// The thread that takes the signal tells the service manager before the manager sends its
// DISCONNECT: by the time the fake broker holds the DISCONNECT, STOPPING=1 is already in the
// socket's queue.
TEST_F(NotifyTest, StoppingIsSentBeforeTheDisconnect) {
  broker_ = std::make_unique<FakeBroker>(kPort);
  notify_ = std::make_unique<NotifySocket>(uniqueName("@"));
  startNotified(notify_->name());
  auto conn = bringUp();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(notify_->waitFor("READY=1"));
  ASSERT_TRUE(backend_->signal(SIGINT));
  auto disconnect = conn->readPacket(kQuick);
  ASSERT_TRUE(disconnect);
  EXPECT_EQ(toHex(disconnect->bytes()), "e0 02 00 00");
  auto queued = notify_->read();
  EXPECT_TRUE(std::any_of(queued.begin(), queued.end(), [](auto& d) { return d.text == "STOPPING=1"; }))
      << "the DISCONNECT went out before STOPPING=1";
  auto status = backend_->waitExit(kQuick);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitCode(0));
}

// --- Watchdog ---

// WATCHDOG_USEC=200000: a ping about every 100 ms while connected, while an attempt waits for
// its CONNACK, and while the loop waits between attempt cycles.
TEST_F(NotifyTest, WatchdogPingsAtHalfTheIntervalInEveryPhase) {
  broker_ = std::make_unique<FakeBroker>(kPort);
  broker_->setAutoPingResponse(true);
  notify_ = std::make_unique<NotifySocket>(uniqueName("@"));
  startNotified(notify_->name(), {{"WATCHDOG_USEC", "200000"}});
  auto conn = bringUp();
  ASSERT_TRUE(conn);
  expectPingsAboutEvery100ms("connected");

  conn->close();
  auto next = acceptAttempt(0xC0);  // the attempt now waits for a CONNACK that does not come yet
  ASSERT_TRUE(next);
  expectPingsAboutEvery100ms("attempting");

  ASSERT_TRUE(next->send("20 03 00 87 00"));
  ASSERT_TRUE(waitMessage(kDeniedLine));
  expectPingsAboutEvery100ms("waiting between attempts");

  ASSERT_TRUE(backend_->signal(SIGINT));
  auto status = backend_->waitExit(kQuick);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitCode(0));
}

// The service manager names the process its watchdog is meant for. A shell that execs the
// program sets WATCHDOG_PID to the program's own id.
TEST_F(NotifyTest, WatchdogMeantForThisProcessPings) {
  broker_ = std::make_unique<FakeBroker>(kPort);
  broker_->setAutoPingResponse(true);
  notify_ = std::make_unique<NotifySocket>(uniqueName("@"));
  auto env = credentials();
  env.insert({{"NOTIFY_SOCKET", notify_->name()}, {"WATCHDOG_USEC", "200000"}});
  backend_ = startBackend(BACKEND_BINARY,
                          {.env = env, .launcher = {"/bin/sh", "-c", "WATCHDOG_PID=$$ exec \"$0\""}});
  auto conn = bringUp();
  ASSERT_TRUE(conn);
  expectPingsAboutEvery100ms("connected");
  expectCleanShutdown(*conn,
                      [] {
                        Bytes sent = expectedConnect(0xC2);
                        sent.insert(sent.end(), {0xC0, 0x00});
                        return sent;
                      }(),
                      {SIGINT});
}

struct NoWatchdogCase {
  const char* name;
  std::map<std::string, std::string> env;
};

class NoWatchdogTest : public NotifyTest, public ::testing::WithParamInterface<NoWatchdogCase> {};

TEST_P(NoWatchdogTest, SendsNoPings) {
  broker_ = std::make_unique<FakeBroker>(kPort);
  broker_->setAutoPingResponse(true);
  notify_ = std::make_unique<NotifySocket>(uniqueName("@"));
  startNotified(notify_->name(), GetParam().env);
  auto conn = bringUp();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(notify_->waitFor("READY=1"));
  EXPECT_TRUE(notify_->collect("WATCHDOG=1", 700ms).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoWatchdogTest,
    ::testing::Values(NoWatchdogCase{"NoVariable", {}},
                      NoWatchdogCase{"AnotherProcess", {{"WATCHDOG_USEC", "200000"}, {"WATCHDOG_PID", "1"}}},
                      NoWatchdogCase{"PidNotANumber",
                                     {{"WATCHDOG_USEC", "200000"}, {"WATCHDOG_PID", "self"}}},
                      NoWatchdogCase{"Zero", {{"WATCHDOG_USEC", "0"}}},
                      NoWatchdogCase{"Negative", {{"WATCHDOG_USEC", "-200000"}}},
                      NoWatchdogCase{"TrailingText", {{"WATCHDOG_USEC", "200000us"}}},
                      NoWatchdogCase{"Empty", {{"WATCHDOG_USEC", ""}}}),
    caseName);

// --- A socket that cannot take the messages ---

// A name that is bound by nobody, or a socket whose queue is full because nobody reads it (a
// watchdog of 2 ms fills it at once): the connection and the shutdown go on as without a socket.
struct UnusableCase {
  const char* name;
  bool bindFull;
};

class UnusableSocketTest : public NotifyTest, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableSocketTest, ChangesNothing) {
  broker_ = std::make_unique<FakeBroker>(kPort);
  std::unique_ptr<NotifySocket> full;
  std::string name = uniqueName("/tmp/");
  if (GetParam().bindFull) full = std::make_unique<NotifySocket>(name, 1);
  startNotified(name, {{"WATCHDOG_USEC", "2000"}});
  auto conn = bringUp();
  ASSERT_TRUE(conn);
  std::this_thread::sleep_for(300ms);  // pings pile up against the socket meanwhile
  Bytes sent = expectedConnect(0xC2);
  sent.insert(sent.end(), {0xC0, 0x00});
  expectCleanShutdown(*conn, sent, {SIGINT});
}

INSTANTIATE_TEST_SUITE_P(Table, UnusableSocketTest,
                         ::testing::Values(UnusableCase{"NoSuchSocket", false},
                                           UnusableCase{"FullSocket", true}),
                         caseName);

}  // namespace
}  // namespace fixture
