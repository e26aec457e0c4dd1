// mqtt-publish and mqtt-subscribe end to end: against the real broker (Debian's mosquitto) with
// its own clients mosquitto_sub and mosquitto_pub on the other side, through microsocks, and
// against the scripted fake broker for answers mosquitto does not give. Each case runs in a
// private network namespace, so 127.0.0.1:18883 is its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_broker.hpp"
#include "support/microsocks.hpp"
#include "support/process.hpp"
#include "support/real_broker.hpp"

namespace fixture {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPublish = MQTT_PUBLISH_BINARY;
constexpr const char* kSubscribe = MQTT_SUBSCRIBE_BINARY;
constexpr const char* kMosquittoSub = "/usr/bin/mosquitto_sub";
constexpr const char* kMosquittoPub = "/usr/bin/mosquitto_pub";

const std::string kUser = "tool-user";
const std::string kPass = "pw-3Kd!tools";
constexpr milliseconds kQuick = 10s;  // a tool's whole run, sanitizers included

const std::vector<std::string> kSanitizerOptions = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                                                    "LSAN_OPTIONS"};

std::map<std::string, std::string> credentials(const std::string& user = kUser,
                                               const std::string& pass = kPass) {
  return {{"TEST_MQTT5_MQTT_USERNAME", user}, {"TEST_MQTT5_MQTT_PASSWORD", pass}};
}

std::unique_ptr<Process> startTool(const char* tool, std::vector<std::string> args,
                                   std::map<std::string, std::string> env = credentials(),
                                   bool ignoreSigint = false) {
  return std::make_unique<Process>(ProcessOptions{.path = tool,
                                                  .args = std::move(args),
                                                  .env = std::move(env),
                                                  .inherit = kSanitizerOptions,
                                                  .ignoreSigint = ignoreSigint});
}

// A tool's run to its end: exit status, standard output and standard error.
struct ToolRun {
  ExitStatus status;
  std::string out;
  std::vector<std::string> err;
};

ToolRun finish(Process& p, milliseconds timeout = kQuick) {
  ToolRun r;
  auto status = p.waitExit(timeout);
  EXPECT_TRUE(status) << "the tool did not exit within " << timeout.count() << " ms";
  if (!status) {
    p.signal(SIGKILL);
    status = p.waitExit(kQuick);
  }
  r.status = status.value_or(ExitStatus{});
  r.out = p.standardOutput();
  for (const auto& l : p.lines()) r.err.push_back(l.text);
  return r;
}

ToolRun runTool(const char* tool, std::vector<std::string> args,
                std::map<std::string, std::string> env = credentials(), milliseconds timeout = kQuick) {
  auto p = startTool(tool, std::move(args), std::move(env));
  return finish(*p, timeout);
}

// A file in a directory of the test's own, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tools-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::string& content) const {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

 private:
  std::string dir_;
};

// mqtt-publish with its standard input read from `path`.
ToolRun publishFrom(const std::string& path, std::vector<std::string> args) {
  std::vector<std::string> shArgs = {"-c", "exec \"$0\" \"$@\" < \"$TOOL_INPUT\"", kPublish};
  shArgs.insert(shArgs.end(), args.begin(), args.end());
  auto env = credentials();
  env["TOOL_INPUT"] = path;
  auto p = std::make_unique<Process>(
      ProcessOptions{.path = "/bin/sh", .args = shArgs, .env = env, .inherit = kSanitizerOptions});
  return finish(*p);
}

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FIXTURE_REQUIRE_MOSQUITTO();
    if (::access(kMosquittoSub, X_OK) != 0 || ::access(kMosquittoPub, X_OK) != 0)
      GTEST_SKIP() << "mosquitto_sub and mosquitto_pub are not installed (apt-get install mosquitto-clients)";
    broker_ = std::make_unique<RealBroker>(kUser, kPass, 18883, extraConfig());
    ASSERT_TRUE(broker_->start());
  }

  // The broker keeps every message queued for a slow peer: it drops none on its own.
  virtual std::vector<std::string> extraConfig() const { return {"max_queued_messages 0"}; }

  // mosquitto_sub as the other side, printing "QOS RETAIN TOPIC PAYLOAD" per message; returns
  // once the broker has its subscription.
  std::unique_ptr<Process> mosquittoSub(const std::string& filter, int count,
                                        std::vector<std::string> extra = {}) {
    std::string id = "peer-sub-" + std::to_string(peers_++);
    std::vector<std::string> args = {"-V", "mqttv5",     "-h", "127.0.0.1", "-p", "18883",
                                     "-u", kUser,        "-P", kPass,       "-i", id,
                                     "-q", "2",          "-t", filter,      "-C", std::to_string(count),
                                     "-F", "%q %r %t %p"};
    args.insert(args.end(), extra.begin(), extra.end());  // a later -q replaces the first
    std::size_t from = broker_->log().size();
    auto p = std::make_unique<Process>(ProcessOptions{.path = kMosquittoSub, .args = args});
    EXPECT_TRUE(broker_->waitForLog("Sending SUBACK to " + id, kQuick, from))
        << "mosquitto_sub did not subscribe";
    return p;
  }

  void mosquittoPub(std::vector<std::string> args) {
    std::vector<std::string> all = {"-V",    "mqttv5", "-h",  "127.0.0.1", "-p",
                                    "18883", "-u",     kUser, "-P",        kPass};
    all.insert(all.end(), args.begin(), args.end());
    Process p({.path = kMosquittoPub, .args = all});
    auto status = p.waitExit(kQuick);
    ASSERT_TRUE(status);
    ASSERT_EQ(*status, ExitStatus::exitCode(0)) << "mosquitto_pub failed";
  }

  // mqtt-subscribe, once the broker has sent it its SUBACK.
  std::unique_ptr<Process> subscriber(std::vector<std::string> args, bool ignoreSigint = false) {
    std::size_t from = broker_->log().size();
    auto given = std::find(args.begin(), args.end(), "-i");
    std::optional<std::string> id;
    if (given != args.end() && given + 1 != args.end()) id = *(given + 1);
    auto p = startTool(kSubscribe, std::move(args), credentials(), ignoreSigint);
    if (!id) id = "mqtt-subscribe-" + std::to_string(p->pid());
    EXPECT_TRUE(broker_->waitForLog("Sending SUBACK to " + *id, kQuick, from))
        << "mqtt-subscribe did not subscribe";
    return p;
  }

  // mqtt-publish -l sends `input` at `qos` on `topic`; mqtt-subscribe, subscribed at the same QoS,
  // prints exactly `want` for its `count` messages.
  void expectLinesReachSubscriber(const std::string& topic, const std::string& qos, int count,
                                  const std::string& input, const std::string& want);

  std::string peerOutput(Process& p) {
    auto status = p.waitExit(kQuick);
    EXPECT_TRUE(status) << "the peer did not get all its messages";
    return p.standardOutput();
  }

  std::unique_ptr<RealBroker> broker_;
  int peers_ = 0;
};

void expectSuccess(const ToolRun& r) {
  EXPECT_EQ(r.status, ExitStatus::exitCode(0));
  EXPECT_TRUE(r.err.empty()) << r.err.front();
}

TEST_F(ToolsTest, MosquittoSubReceivesAMessageAtEachQos) {
  for (int qos : {0, 1, 2}) {
    SCOPED_TRACE("QoS " + std::to_string(qos));
    std::string topic = "tools/q" + std::to_string(qos);
    auto peer = mosquittoSub(topic, 1);
    std::size_t from = broker_->log().size();
    expectSuccess(
        runTool(kPublish, {"-t", topic, "-m", "hello at " + std::to_string(qos), "-q", std::to_string(qos)}));
    EXPECT_EQ(peerOutput(*peer),
              std::to_string(qos) + " 0 " + topic + " hello at " + std::to_string(qos) + "\n");
    auto received = broker_->waitForLog("Received PUBLISH from mqtt-publish-", kQuick, from);
    ASSERT_TRUE(received);
    EXPECT_NE(received->find("(d0, q" + std::to_string(qos) + ", r0,"), std::string::npos) << *received;
    EXPECT_TRUE(broker_->waitForLog("Received DISCONNECT from mqtt-publish-", kQuick, from));
    if (qos == 2) {
      EXPECT_TRUE(broker_->waitForLog("Received PUBREL from mqtt-publish-", kQuick, from));
    }
  }
}

TEST_F(ToolsTest, EveryLineOfStandardInputIsAMessageInOrder) {
  TempDir dir;
  auto peer = mosquittoSub("tools/lines", 4);
  expectSuccess(publishFrom(dir.write("in", "one\ntwo words\n\nlast without line feed"),
                            {"-t", "tools/lines", "-l", "-q", "1"}));
  EXPECT_EQ(peerOutput(*peer),
            "1 0 tools/lines one\n"
            "1 0 tools/lines two words\n"
            "1 0 tools/lines \n"
            "1 0 tools/lines last without line feed\n");
}

// Long outputs compared by their size and their first difference, not printed whole.
void expectSameOutput(const std::string& got, const std::string& want) {
  if (got == want) return;
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  std::size_t line = want.rfind('\n', at == 0 ? 0 : at - 1);
  line = line == std::string::npos ? 0 : line + 1;
  ADD_FAILURE() << got.size() << " bytes instead of " << want.size() << "; from byte " << line
                << " on, got \"" << got.substr(line, 60) << "\" where \"" << want.substr(line, 60)
                << "\" was due";
}

void ToolsTest::expectLinesReachSubscriber(const std::string& topic, const std::string& qos, int count,
                                           const std::string& input, const std::string& want) {
  TempDir dir;
  auto sub = subscriber({"-t", topic, "-q", qos, "-C", std::to_string(count)});
  expectSuccess(publishFrom(dir.write("in", input), {"-t", topic, "-l", "-q", qos}));
  ToolRun r = finish(*sub);
  expectSuccess(r);
  expectSameOutput(r.out, want);
}

constexpr int kLines = 3000;  // more than mqtt-publish keeps in flight at a time

// The publisher's 3000 lines and what a subscriber prints for them with the given prefix.
std::pair<std::string, std::string> manyLines(const std::string& prefix) {
  std::string input, output;
  for (int i = 0; i < kLines; ++i) {
    input += "line " + std::to_string(i) + "\n";
    output += prefix + "line " + std::to_string(i) + "\n";
  }
  return {input, output};
}

// mosquitto_sub subscribes at QoS 1 here: at QoS 2 it fails on a stream of this size with "A
// network protocol error occurred" whoever publishes (mosquitto_pub -l alike).
TEST_F(ToolsTest, ManyLinesAtQos2ReachMosquittoSubInOrder) {
  TempDir dir;
  auto [input, want] = manyLines("1 0 tools/many ");
  auto peer = mosquittoSub("tools/many", kLines, {"-q", "1"});
  expectSuccess(publishFrom(dir.write("in", input), {"-t", "tools/many", "-l", "-q", "2"}));
  expectSameOutput(peerOutput(*peer), want);
}

// Both tools at QoS 2 end to end: every line once, in order.
TEST_F(ToolsTest, ManyLinesAtQos2ReachMqttSubscribeOnceEachInOrder) {
  auto [input, want] = manyLines("tools/many ");
  expectLinesReachSubscriber("tools/many", "2", kLines, input, want);
}

// Lines of many lengths, some longer than one read of standard input, so that line ends fall
// anywhere within a read and lines continue across several reads: each arrives whole.
TEST_F(ToolsTest, LinesLongerThanAReadArriveWholeInOrder) {
  std::string input, want;
  constexpr int kLong = 40;
  for (int i = 0; i < kLong; ++i) {
    std::string line(static_cast<std::size_t>((i * 7919 + i * i * 131) % 300000),
                     static_cast<char>('a' + i % 26));
    input += line + "\n";
    want += "tools/long " + line + "\n";
  }
  expectLinesReachSubscriber("tools/long", "1", kLong, input, want);
}

TEST_F(ToolsTest, WholeStandardInputIsOneMessage) {
  TempDir dir;
  auto peer = mosquittoSub("tools/file", 1);
  expectSuccess(publishFrom(dir.write("in", "a\nb\n"), {"-t", "tools/file", "-s"}));
  EXPECT_EQ(peerOutput(*peer), "0 0 tools/file a\nb\n\n");
}

TEST_F(ToolsTest, RetainedMessageReachesALaterSubscriberUntilCleared) {
  expectSuccess(runTool(kPublish, {"-t", "tools/kept", "-m", "still here", "-r", "-q", "1"}));
  auto later = mosquittoSub("tools/kept", 1);
  EXPECT_EQ(peerOutput(*later), "1 1 tools/kept still here\n");

  expectSuccess(runTool(kPublish, {"-t", "tools/kept", "-rn"}));
  auto after = mosquittoSub("tools/kept", 1, {"-W", "1"});
  EXPECT_EQ(peerOutput(*after), "");
}

TEST_F(ToolsTest, SubscriberPrintsWhatMosquittoPubSentAndExitsAfterCount) {
  auto sub = subscriber({"-t", "tools/in/#", "-t", "tools/other/+", "-q", "2", "-C", "3", "-v"});
  std::size_t from = broker_->log().size();
  mosquittoPub({"-t", "tools/in/a", "-m", "plain", "-q", "0"});
  mosquittoPub({"-t", "tools/other/b", "-m", "with properties", "-q", "1", "-D", "publish", "content-type",
                "text/plain", "-D", "publish", "user-property", "unit", "C"});
  mosquittoPub({"-t", "tools/in/c", "-m", "two\nlines", "-q", "2"});
  ToolRun r = finish(*sub);
  expectSuccess(r);
  EXPECT_EQ(r.out,
            "tools/in/a plain\n"
            "tools/other/b with properties\n"
            "  content-type: text/plain\n"
            "  user-property: unit=C\n"
            "tools/in/c two\nlines\n");
  std::string id = "mqtt-subscribe-" + std::to_string(sub->pid());
  auto q2 = broker_->waitForLog("Sending PUBLISH to " + id + " (d0, q2, r0,", kQuick, from);
  EXPECT_TRUE(q2) << "the QoS 2 message was not delivered at QoS 2";
  EXPECT_TRUE(broker_->waitForLog("Received DISCONNECT from " + id, kQuick, from));
}

TEST_F(ToolsTest, SubscriberEscapesWhenAskedAndGetsRetainedMessages) {
  mosquittoPub({"-t", "tools/esc", "-m", "a\\b\nc", "-r"});
  auto sub = subscriber({"-t", "tools/esc", "-e", "-C", "1"});
  ToolRun r = finish(*sub);
  expectSuccess(r);
  EXPECT_EQ(r.out, "tools/esc a\\\\b\\nc\n");
}

// The broker restarts without the session: the subscriber reconnects (within the 10-s wait
// between attempts) and subscribes again, and prints what comes after.
TEST_F(ToolsTest, SubscriberSubscribesAgainAfterTheBrokerRestarted) {
  auto sub = subscriber({"-t", "tools/again", "-q", "1", "-C", "2"});
  mosquittoPub({"-t", "tools/again", "-m", "before", "-q", "1"});
  ASSERT_TRUE(broker_->waitForLog("Sending PUBLISH to mqtt-subscribe-", kQuick));
  ASSERT_TRUE(broker_->restart());
  ASSERT_TRUE(broker_->waitForLog("Sending SUBACK to mqtt-subscribe-" + std::to_string(sub->pid()), 15s))
      << "mqtt-subscribe did not subscribe again";
  mosquittoPub({"-t", "tools/again", "-m", "after", "-q", "1"});
  ToolRun r = finish(*sub);
  expectSuccess(r);
  EXPECT_EQ(r.out, "tools/again before\ntools/again after\n");
}

// A reader of standard output that went away: one line, status 1, and a DISCONNECT all the same.
// The reader closes its end and says so ("gone") before anything is published.
TEST_F(ToolsTest, SubscriberWhoseReaderLeftFailsWithOneLine) {
  std::size_t from = broker_->log().size();
  Process pipeline({.path = "/bin/bash",
                    .args = {"-o", "pipefail", "-c", "\"$0\" \"$@\" | { exec 0<&-; echo gone >&2; }",
                             kSubscribe, "-t", "tools/gone", "-i", "reader-gone"},
                    .env = credentials(),
                    .inherit = kSanitizerOptions});
  ASSERT_TRUE(broker_->waitForLog("Sending SUBACK to reader-gone", kQuick, from));
  ASSERT_TRUE(pipeline.waitForLine("gone", kQuick));
  mosquittoPub({"-t", "tools/gone", "-m", "nobody reads this"});
  ToolRun r = finish(pipeline);
  EXPECT_EQ(r.status, ExitStatus::exitCode(1));
  EXPECT_EQ(r.err, (std::vector<std::string>{"gone", "mqtt-subscribe: standard output: broken pipe"}));
  EXPECT_TRUE(broker_->waitForLog("Received DISCONNECT from reader-gone", kQuick, from));
}

// -i, -x and -c: a subscriber that left keeps its session on the broker, and resuming it gets
// what was published meanwhile.
TEST_F(ToolsTest, ResumedSessionDeliversWhatCameWhileAway) {
  auto first =
      subscriber({"-i", "keeper", "-x", "300", "-q", "1", "-t", "tools/queued"}, /*ignoreSigint=*/true);
  ASSERT_TRUE(broker_->waitForLog("as keeper (p5, c1, k60", kQuick));
  ASSERT_TRUE(first->signal(SIGINT));
  expectSuccess(finish(*first));
  mosquittoPub({"-t", "tools/queued", "-m", "while away", "-q", "1"});

  std::size_t from = broker_->log().size();
  ToolRun r =
      runTool(kSubscribe, {"-i", "keeper", "-x", "300", "-c", "-q", "1", "-t", "tools/queued", "-C", "1"});
  expectSuccess(r);
  EXPECT_EQ(r.out, "tools/queued while away\n");
  EXPECT_TRUE(broker_->waitForLog("as keeper (p5, c0, k60", kQuick, from));
}

TEST_F(ToolsTest, SigintEndsTheSubscriberWithDisconnectAndStatus0) {
  // Started with SIGINT ignored, as `mqtt-subscribe &` in a script is.
  auto sub = subscriber({"-t", "tools/#"}, /*ignoreSigint=*/true);
  std::size_t from = broker_->log().size();
  ASSERT_TRUE(sub->signal(SIGINT));
  EXPECT_TRUE(broker_->waitForLog("Received DISCONNECT from mqtt-subscribe-" + std::to_string(sub->pid()),
                                  kQuick, from));
  ToolRun r = finish(*sub);
  expectSuccess(r);
  EXPECT_EQ(r.out, "");
}

TEST_F(ToolsTest, BadCredentialsAndUnreachableBrokersFailWithOneLine) {
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string line;
  };
  const Case cases[] = {
      {kPublish,
       {"-t", "a", "-m", "x"},
       credentials(kUser, "wrong"),
       "mqtt-publish: the broker refused the connection: not authorized (reason: 135)"},
      {kSubscribe,
       {"-t", "a"},
       {},
       "mqtt-subscribe: the broker refused the connection: not authorized (reason: 135)"},
      {kPublish,
       {"-t", "a", "-m", "x", "-L", "mqtt://127.0.0.1:1"},
       credentials(),
       "mqtt-publish: failed to connect to mqtt://127.0.0.1:1: dial tcp 127.0.0.1:1: connect: connection "
       "refused"},
      {kSubscribe,
       {"-t", "a", "-L", "mqtt://127.0.0.1:1"},
       credentials(),
       "mqtt-subscribe: failed to connect to mqtt://127.0.0.1:1: dial tcp 127.0.0.1:1: connect: connection "
       "refused"},
      {kPublish,
       {"-t", "a", "-m", "x", "-L", "mqtt://10.1.2.3:1883"},
       credentials(),
       "mqtt-publish: failed to connect to mqtt://10.1.2.3:1883: dial tcp 10.1.2.3:1883: connect: network is "
       "unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ToolRun r = runTool(c.tool, c.args, c.env);
    EXPECT_EQ(r.status, ExitStatus::exitCode(1));
    EXPECT_EQ(r.err, std::vector<std::string>{c.line});
    EXPECT_EQ(r.out, "");
    for (const auto& l : r.err)
      EXPECT_EQ(l.find("wrong"), std::string::npos) << "the password is shown: " << l;
  }
}

TEST(ToolsUsage, BadOptionsFailWithStatus2AndOneLine) {
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {kPublish, {"-z"}, "mqtt-publish: unknown option '-z' (see --help)"},
      {kPublish, {"-m", "x"}, "mqtt-publish: no topic: give one with -t TOPIC (see --help)"},
      {kPublish,
       {"-t", "a"},
       "mqtt-publish: no message: give one with -m MESSAGE, -n, -l or -s (see --help)"},
      {kPublish,
       {"-t", "a", "-m", "x", "-l"},
       "mqtt-publish: give only one of -m, -n, -l and -s (see --help)"},
      {kPublish, {"-t", "a", "-n", "-q", "3"}, "mqtt-publish: invalid QoS '3': 0, 1 or 2 (see --help)"},
      {kPublish, {"-t", "a", "-n", "-k"}, "mqtt-publish: option '-k' needs a value SECONDS (see --help)"},
      {kPublish, {"-t", "a", "-n", "-c"}, "mqtt-publish: -c needs a client identifier (-i) (see --help)"},
      {kPublish,
       {"-t", "a", "-n", "-L", "http://127.0.0.1"},
       "mqtt-publish: invalid broker URL \"http://127.0.0.1\": the scheme must be mqtt (see --help)"},
      {kPublish,
       {"-t", "a", "-n", "-L", "mqtt://u:secret@127.0.0.1"},
       "mqtt-publish: invalid broker URL: credentials are not taken from the URL (set "
       "TEST_MQTT5_MQTT_USERNAME "
       "and TEST_MQTT5_MQTT_PASSWORD) (see --help)"},
      {kSubscribe, {}, "mqtt-subscribe: no topic filter: give one with -t FILTER (see --help)"},
      {kSubscribe, {"-t", "a", "extra"}, "mqtt-subscribe: unexpected argument 'extra' (see --help)"},
      {kSubscribe, {"-t", "a", "-C", "0"}, "mqtt-subscribe: invalid count '0': a number from 1 (see --help)"},
      {kSubscribe, {"--topic"}, "mqtt-subscribe: option '--topic' needs a value FILTER (see --help)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ToolRun r = runTool(c.tool, c.args);
    EXPECT_EQ(r.status, ExitStatus::exitCode(2));
    EXPECT_EQ(r.err, std::vector<std::string>{c.line});
    EXPECT_EQ(r.out, "");
  }
}

TEST(ToolsUsage, HelpGoesToStandardOutputWithStatus0) {
  for (const char* tool : {kPublish, kSubscribe}) {
    ToolRun r = runTool(tool, {"--help"});
    expectSuccess(r);
    EXPECT_TRUE(r.out.starts_with("Usage: ")) << r.out;
    EXPECT_NE(r.out.find("-t, --topic"), std::string::npos) << r.out;
  }
}

// A listener that takes the TCP connection and never answers the CONNECT.
TEST(ToolsTimeout, SilentBrokerEndsTheAttemptAfterItsDeadline) {
  int fd = listenLoopback(0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string url = "mqtt://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto started = Clock::now();
  ToolRun r = runTool(kPublish, {"-t", "a", "-m", "x", "-L", url}, credentials(), 30s);
  auto took = Clock::now() - started;
  ::close(fd);
  EXPECT_EQ(r.status, ExitStatus::exitCode(1));
  EXPECT_EQ(r.err, std::vector<std::string>{"mqtt-publish: failed to connect to " + url +
                                            ": context deadline exceeded"});
  EXPECT_GT(took, 8500ms);
  EXPECT_LT(took, 15s);
}

// The next packet the client sent that is not a PINGREQ (the fake broker answers those itself).
std::optional<RawPacket> readRequest(FakeConnection& conn) {
  for (;;) {
    auto packet = conn.readPacket(kQuick);
    if (!packet || packet->type() != 12) return packet;
  }
}

// The next connection, once its CONNECT has been answered with a CONNACK that accepts it;
// nullptr (and a test failure) when none comes.
std::shared_ptr<FakeConnection> acceptSession(FakeBroker& fake) {
  auto conn = fake.accept(kQuick);
  if (!conn) {
    ADD_FAILURE() << "no connection came";
    return nullptr;
  }
  if (!conn->expectConnect(kQuick) || !conn->sendConnack(false, 0)) return nullptr;
  return conn;
}

// A broker that refuses what the tools ask for: a SUBACK and a PUBACK with reason codes.
TEST(ToolsFakeBroker, RefusedSubscriptionAndMessageGiveTheirReasonCodes) {
  FakeBroker fake;
  fake.setAutoPingResponse(true);
  std::string url = "mqtt://127.0.0.1:" + std::to_string(fake.port());

  auto sub = startTool(kSubscribe, {"-t", "secret/#", "-L", url}, {});
  auto conn = acceptSession(fake);
  ASSERT_TRUE(conn);
  auto subscribe = readRequest(*conn);
  ASSERT_TRUE(subscribe);
  ASSERT_EQ(subscribe->type(), 8);
  // SUBACK for its packet identifier: property length 9, a Reason String "no", reason 0x87.
  Bytes suback = {0x90, 0x09, subscribe->body[0], subscribe->body[1], 0x05, 0x1f, 0x00, 0x02, 'n', 'o', 0x87};
  ASSERT_TRUE(conn->send(suback));
  ToolRun r = finish(*sub);
  EXPECT_EQ(r.status, ExitStatus::exitCode(1));
  EXPECT_EQ(r.err, std::vector<std::string>{"mqtt-subscribe: the broker refused the subscription to "
                                            "secret/#: not authorized (reason: 135): no"});
  auto disconnect = readRequest(*conn);
  ASSERT_TRUE(disconnect);
  EXPECT_EQ(disconnect->type(), 14);

  auto pub = startTool(kPublish, {"-t", "a/b", "-m", "x", "-q", "1", "-L", url}, {});
  conn = acceptSession(fake);
  ASSERT_TRUE(conn);
  auto publish = readRequest(*conn);
  ASSERT_TRUE(publish);
  ASSERT_EQ(publish->type(), 3);
  // PUBACK after the topic (2 + 3 bytes): its packet identifier, reason 0x97 Quota exceeded.
  ASSERT_TRUE(conn->send(Bytes{0x40, 0x04, publish->body[5], publish->body[6], 0x97, 0x00}));
  r = finish(*pub);
  EXPECT_EQ(r.status, ExitStatus::exitCode(1));
  EXPECT_EQ(r.err, std::vector<std::string>{
                       "mqtt-publish: the broker refused the message: quota exceeded (reason: 151)"});
}

// SIGINT while a QoS 1 message waits for its PUBACK: DISCONNECT, and status 1 with what was lost;
// SIGINT while every message is complete and -l waits for input: DISCONNECT, status 0.
TEST(ToolsFakeBroker, SigintEndsThePublisherWithDisconnect) {
  FakeBroker fake;
  fake.setAutoPingResponse(true);
  std::string url = "mqtt://127.0.0.1:" + std::to_string(fake.port());

  auto pub = startTool(kPublish, {"-t", "a/b", "-m", "x", "-q", "1", "-L", url}, {}, /*ignoreSigint=*/true);
  auto conn = acceptSession(fake);
  ASSERT_TRUE(conn);
  auto publish = readRequest(*conn);
  ASSERT_TRUE(publish);
  ASSERT_EQ(publish->type(), 3);
  ASSERT_TRUE(pub->signal(SIGINT));
  auto disconnect = readRequest(*conn);
  ASSERT_TRUE(disconnect);
  EXPECT_EQ(disconnect->type(), 14);
  ToolRun r = finish(*pub);
  EXPECT_EQ(r.status, ExitStatus::exitCode(1));
  EXPECT_EQ(r.err,
            std::vector<std::string>{"mqtt-publish: interrupted: 1 message not confirmed by the broker"});

  // Standard input is a pipe the test holds open and writes one line into.
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::write(input[1], "one\n", 4), 4);
  std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(input[0]);
  auto lines = std::make_unique<Process>(ProcessOptions{
      .path = "/bin/sh",
      .args = {"-c", "exec \"$0\" \"$@\" < \"$TOOL_INPUT\"", kPublish, "-t", "a/b", "-l", "-L", url},
      .env = {{"TOOL_INPUT", path}},
      .inherit = kSanitizerOptions,
      .ignoreSigint = true});
  conn = acceptSession(fake);
  ASSERT_TRUE(conn);
  publish = readRequest(*conn);
  ASSERT_TRUE(publish);
  EXPECT_EQ(publish->bytes(), hex("30 09 00 03 61 2f 62 00 6f 6e 65"));  // QoS 0 a/b "one"
  ASSERT_TRUE(lines->signal(SIGINT));
  disconnect = readRequest(*conn);
  ASSERT_TRUE(disconnect);
  EXPECT_EQ(disconnect->type(), 14);
  r = finish(*lines);
  ::close(input[0]);
  ::close(input[1]);
  expectSuccess(r);
}

// One PUBLISH that matches two of the filters is one line; each SUBSCRIBE entry has its QoS.
TEST(ToolsFakeBroker, AMessageMatchingTwoFiltersIsPrintedOnce) {
  FakeBroker fake;
  fake.setAutoPingResponse(true);
  std::string url = "mqtt://127.0.0.1:" + std::to_string(fake.port());
  auto sub = startTool(kSubscribe, {"-t", "a/#", "-t", "a/+", "-q", "1", "-C", "2", "-L", url}, {});
  auto conn = acceptSession(fake);
  ASSERT_TRUE(conn);
  auto subscribe = readRequest(*conn);
  ASSERT_TRUE(subscribe);
  ASSERT_EQ(subscribe->type(), 8);
  // Packet identifier, no properties, then each filter with its options byte (QoS 1).
  Bytes entries(subscribe->body.begin() + 3, subscribe->body.end());
  EXPECT_EQ(entries, (Bytes{0x00, 0x03, 'a', '/', '#', 0x01, 0x00, 0x03, 'a', '/', '+', 0x01}));
  ASSERT_TRUE(conn->send(Bytes{0x90, 0x05, subscribe->body[0], subscribe->body[1], 0x00, 0x01, 0x01}));
  ASSERT_TRUE(conn->send("30 09 00 03 61 2f 62 00 6f 6e 65"));  // a/b "one"
  ASSERT_TRUE(conn->send("30 09 00 03 61 2f 63 00 74 77 6f"));  // a/c "two"
  ToolRun r = finish(*sub);
  expectSuccess(r);
  EXPECT_EQ(r.out, "a/b one\na/c two\n");
}

// mosquitto refusing a message by its ACL, and the limits it announces in its CONNACK.
class ToolsLimitsTest : public ToolsTest {
 protected:
  std::vector<std::string> extraConfig() const override {
    return {"acl_file " + acl_, "max_qos 1", "retain_available false", "max_packet_size 200"};
  }
  void SetUp() override {
    acl_ = dir_.write("acl", "user " + kUser + "\ntopic readwrite open/#\n");
    ToolsTest::SetUp();
  }
  TempDir dir_;
  std::string acl_;
};

TEST_F(ToolsLimitsTest, RefusedMessagesFailWithTheirReason) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"-t", "closed/x", "-m", "x", "-q", "1"},
       "mqtt-publish: the broker refused the message: not authorized (reason: 135)"},
      {{"-t", "open/x", "-m", "x", "-q", "2"}, "mqtt-publish: QoS 2 not supported by the broker (maximum 1)"},
      {{"-t", "open/x", "-m", "x", "-r"}, "mqtt-publish: retain not available on the broker"},
      {{"-t", "open/x", "-m", std::string(300, 'x')},
       "mqtt-publish: packet too large for the broker (312 bytes, maximum 200)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ToolRun r = runTool(kPublish, c.args);
    EXPECT_EQ(r.status, ExitStatus::exitCode(1));
    EXPECT_EQ(r.err, std::vector<std::string>{c.line});
  }
  expectSuccess(runTool(kPublish, {"-t", "open/x", "-m", "x", "-q", "1"}));
}

// The SOCKS5 route from the environment, as the program takes it, through microsocks.
TEST_F(ToolsTest, ToolsReachTheBrokerThroughMicrosocks) {
  FIXTURE_REQUIRE_MICROSOCKS();
  constexpr const char* kProxyPort = "18080";
  Microsocks proxy(18080, "pu", "pp");
  ASSERT_TRUE(proxy.start());
  auto env = credentials();
  env["all_proxy"] = std::string("socks5://pu:pp@127.0.0.1:") + kProxyPort;
  auto peer = mosquittoSub("tools/socks", 1);
  ToolRun r = runTool(kPublish, {"-t", "tools/socks", "-m", "via proxy", "-q", "1"}, env);
  expectSuccess(r);
  EXPECT_EQ(peerOutput(*peer), "1 0 tools/socks via proxy\n");

  env["all_proxy"] = std::string("socks5://pu:wrong@127.0.0.1:") + kProxyPort;
  r = runTool(kSubscribe, {"-t", "tools/socks"}, env);
  EXPECT_EQ(r.status, ExitStatus::exitCode(1));
  EXPECT_EQ(r.err, std::vector<std::string>{
                       std::string("mqtt-subscribe: failed to connect to mqtt://127.0.0.1:18883: "
                                   "socks connect tcp 127.0.0.1:") +
                       kProxyPort + "->127.0.0.1:18883: username/password authentication failed"});
}

}  // namespace
}  // namespace fixture
