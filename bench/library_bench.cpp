// library_bench: the library as a publisher and as a subscriber against a real broker, beside
// Debian's command-line clients in the same run. It starts its own mosquitto (anonymous, on
// 127.0.0.1:18883 inside a private network namespace, queues unlimited) and measures, for QoS 0,
// 1 and 2 with 16-byte and 64-KiB payloads:
//   - publish rate: the library publishing through completion callbacks, as many in flight as the
//     broker's Receive Maximum allows (the library keeps to it), against `mosquitto_pub -l` fed
//     the same payloads as lines from a file, and `mqtt-publish -l` when it is built;
//   - receive rate: the library's handler against `mosquitto_sub -C N`, each subscribed at the
//     same QoS while the library publishes the messages;
//   - peak resident memory (VmHWM): this process for the library (its publisher and subscriber
//     together), the largest of the command-line clients' for them.
// Rates are messages over the time from the first publish (the client's spawn for the tools) to
// the last completion (the subscriber's last message). Not a test: it prints figures, and fails
// only when a measurement cannot be made ("bench failed: ...", exit status 1).
// Usage: library_bench [--quick] [--only "QoS 1, 16 B"]   (--only: one QoS and payload size)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/url.hpp"
#include "mqtt/manager.hpp"
#include "netns.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kUrl = "mqtt://127.0.0.1:18883";
constexpr const char* kTopic = "bench/load";

pid_t gBroker = -1;  // stopped on the way out, also by fail()

[[noreturn]] void fail(const std::string& what) {
  if (gBroker > 0) ::kill(gBroker, SIGTERM);
  std::printf("bench failed: %s\n", what.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

long statusKb(const std::string& path, const char* field) {
  std::ifstream status(path);
  const std::size_t n = std::strlen(field);
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  }
  return 0;
}

// A child process, and the peak of its resident size (VmHWM) while it ran, sampled every 2 ms:
// the reaped child's ru_maxrss would also count the memory of the process it was spawned from.
struct Child {
  pid_t pid = -1;
  long maxRssKb = 0;
  std::shared_ptr<std::atomic<long>> peak = std::make_shared<std::atomic<long>>(0);
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::thread sampler;

  static Child spawn(const std::vector<std::string>& argv, const std::string& stdinPath = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stdinPath.empty()) posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!std::getenv("LIBRARY_BENCH_VERBOSE"))
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Child c;
    if (::posix_spawn(&c.pid, args[0], &actions, nullptr, args.data(), environ) != 0)
      fail("cannot run " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    c.sampler =
        std::thread([status = "/proc/" + std::to_string(c.pid) + "/status", peak = c.peak, done = c.done] {
          while (!done->load()) {
            if (long kb = statusKb(status, "VmHWM:"); kb > peak->load()) peak->store(kb);
            std::this_thread::sleep_for(2ms);
          }
        });
    return c;
  }
  // False when it exited with a status other than 0.
  bool wait() {
    int status = 0;
    // Reaped only once the sampler has seen it gone: until then its /proc entry stays its own.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) return false;
    done->store(true);
    if (sampler.joinable()) sampler.join();
    maxRssKb = peak->load();
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

bool portOpen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(18883);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::unique_ptr<mqtt::Manager> connect(const std::string& clientId) {
  auto [url, urlErr] = base::Url::parse(kUrl);
  if (urlErr) fail(urlErr.text());
  mqtt::ConnectionSettings s;
  s.serverUrls = {url};
  s.clientId = clientId;
  auto [m, err] = mqtt::Manager::create(base::Context::background(), std::move(s));
  if (err) fail(err.text());
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 5s);
  if (base::Error e = m->awaitConnection(ctx)) fail("library: " + e.text());
  cancel();
  return std::move(m);
}

void disconnect(mqtt::Manager& m) {
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 5s);
  (void)m.disconnect(ctx);
  cancel();
}

// Publishes `count` messages through completion callbacks, at most `window` not yet completed
// (QoS 0 too, whose messages complete when written); the time from the first publish to the last
// completion. The caller waits only when the window is full, and is woken only once half of it
// has drained, so that the harness adds no wake-up per message.
double publishRate(mqtt::Manager& m, int qos, std::size_t payload, std::size_t count) {
  std::mutex mu;
  std::condition_variable changed;
  std::size_t completed = 0, failed = 0, wakeAt = 0;      // wakeAt: 0 while nobody waits
  const std::size_t window = payload > 1024 ? 64 : 1000;  // well beyond the broker's Receive Maximum
  const Clock::time_point t0 = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    {
      std::unique_lock lock(mu);
      if (i - completed >= window) {
        wakeAt = i - window / 2;
        changed.wait(lock, [&] { return i - completed < window; });
        wakeAt = 0;
      }
    }
    mqtt::Message msg;
    msg.topic = kTopic;
    msg.payload = mqtt::Bytes(payload, 0x5a);
    msg.qos = static_cast<std::uint8_t>(qos);
    m.publish(std::move(msg), [&](const mqtt::PublishResult&, const base::Error& e) {
      bool wake;
      {
        std::lock_guard lock(mu);
        ++completed;
        if (e) ++failed;
        wake = completed == count || (wakeAt != 0 && completed >= wakeAt);
      }
      if (wake) changed.notify_all();
    });
  }
  std::unique_lock lock(mu);
  wakeAt = count;
  changed.wait(lock, [&] { return completed == count; });
  if (failed) fail("library publish: " + std::to_string(failed) + " messages failed");
  return static_cast<double>(count) / seconds(Clock::now() - t0);
}

// A file of `count` lines, each a payload of `payload` bytes.
std::string linesFile(const std::string& dir, std::size_t payload, std::size_t count) {
  std::string path = dir + "/lines." + std::to_string(payload) + "." + std::to_string(count);
  if (std::filesystem::exists(path)) return path;
  std::ofstream out(path, std::ios::binary);
  std::string line(payload, 'Z');
  line.push_back('\n');
  for (std::size_t i = 0; i < count; ++i) out.write(line.data(), static_cast<std::streamsize>(line.size()));
  return path;
}

// A tool that publishes one message per line of standard input; its rate over its whole run.
double toolPublishRate(const std::vector<std::string>& argv, const std::string& lines, std::size_t count,
                       long& maxRssKb) {
  const Clock::time_point t0 = Clock::now();
  Child c = Child::spawn(argv, lines);
  if (!c.wait()) fail(argv[0] + " failed");
  maxRssKb = c.maxRssKb;
  return static_cast<double>(count) / seconds(Clock::now() - t0);
}

// The library's handler receives `count` messages that the library publishes at `qos`.
double libraryReceiveRate(int qos, std::size_t payload, std::size_t count) {
  auto sub = connect("bench-sub");
  std::atomic<std::size_t> got{0};
  std::mutex mu;
  std::condition_variable all;
  sub->addHandler(kTopic, [&](const mqtt::Publish&) {
    if (got.fetch_add(1) + 1 == count) {
      std::lock_guard lock(mu);
      all.notify_all();
    }
  });
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 5s);
  auto [result, err] = sub->subscribe(ctx, {mqtt::TopicSubscription{kTopic, static_cast<std::uint8_t>(qos)}});
  cancel();
  if (err) fail("library subscribe: " + err.text());
  auto pub = connect("bench-pub");
  const Clock::time_point t0 = Clock::now();
  (void)publishRate(*pub, qos, payload, count);
  std::unique_lock lock(mu);
  if (!all.wait_for(lock, 60s, [&] { return got.load() >= count; }))
    fail("library subscriber got " + std::to_string(got.load()) + " of " + std::to_string(count));
  const double rate = static_cast<double>(count) / seconds(Clock::now() - t0);
  lock.unlock();
  disconnect(*pub);
  disconnect(*sub);
  return rate;
}

// mosquitto_sub -C count receives what the library publishes at `qos`.
double subReceiveRate(const std::string& sub, int qos, std::size_t payload, std::size_t count,
                      long& maxRssKb) {
  // At QoS 2 over MQTT 5, mosquitto_sub 2.0 ends with "A network protocol error occurred" after
  // a few messages, whoever publishes: it is measured over 3.1.1 there.
  Child c =
      Child::spawn({sub, "-h", "127.0.0.1", "-p", "18883", "-V", qos == 2 ? "mqttv311" : "mqttv5", "-i",
                    "bench-sub2", "-t", kTopic, "-q", std::to_string(qos), "-C", std::to_string(count)});
  // Subscribed once a retained-free probe would reach it: wait until the broker has it connected.
  std::this_thread::sleep_for(300ms);
  auto pub = connect("bench-pub2");
  const Clock::time_point t0 = Clock::now();
  (void)publishRate(*pub, qos, payload, count);
  if (!c.wait()) fail("mosquitto_sub failed");
  maxRssKb = c.maxRssKb;
  const double rate = static_cast<double>(count) / seconds(Clock::now() - t0);
  disconnect(*pub);
  return rate;
}

struct Row {
  std::string figure;
  double library = 0, mosquitto = 0, tool = -1;
};

int benchMain(bool quick, const std::string& only) {
  const std::string mosquitto = onPath("mosquitto");
  const std::string pub = onPath("mosquitto_pub");
  const std::string sub = onPath("mosquitto_sub");
  if (mosquitto.empty() || pub.empty() || sub.empty()) fail("needs mosquitto and mosquitto-clients");
  const std::string tool = MQTT_PUBLISH_BINARY;
  const bool haveTool = ::access(tool.c_str(), X_OK) == 0;

  std::string dirTemplate = (std::filesystem::temp_directory_path() / "library_bench.XXXXXX").string();
  if (!::mkdtemp(dirTemplate.data())) fail("mkdtemp");
  const std::string dir = dirTemplate;
  {
    std::ofstream conf(dir + "/mosquitto.conf");
    conf << "listener 18883 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n"
            "max_queued_messages 0\nmax_queued_bytes 0\nlog_type none\n";
  }
  Child broker = Child::spawn({mosquitto, "-c", dir + "/mosquitto.conf"});
  gBroker = broker.pid;
  for (int i = 0; i < 200 && !portOpen(); ++i) std::this_thread::sleep_for(10ms);
  if (!portOpen()) fail("mosquitto did not listen");

  std::printf("library_bench%s: mosquitto=%s mosquitto_pub=%s mosquitto_sub=%s mqtt-publish=%s\n",
              quick ? " --quick" : "", mosquitto.c_str(), pub.c_str(), sub.c_str(),
              haveTool ? tool.c_str() : "(not built)");
  std::fflush(stdout);

  std::vector<Row> rows;
  long libHwm = 0, pubRss = 0, toolRss = 0, subRss = 0;
  for (std::size_t payload : {std::size_t{16}, std::size_t{64} << 10}) {
    for (int qos : {0, 1, 2}) {
      const std::size_t count =
          payload > 1024 ? (quick ? 50 : 2000) : (quick ? 2000 : (qos == 0 ? 200000 : 50000));
      const std::string label = "QoS " + std::to_string(qos) + (payload > 1024 ? ", 64 KiB" : ", 16 B");
      if (!only.empty() && label != only) continue;
      const std::string lines = linesFile(dir, payload, count);
      Row publish{"publish " + label + " (msg/s)"};
      {
        auto m = connect("bench-pub");
        publish.library = publishRate(*m, qos, payload, count);
        disconnect(*m);
      }
      long rss = 0;
      publish.mosquitto = toolPublishRate({pub, "-h", "127.0.0.1", "-p", "18883", "-V", "mqttv5", "-i",
                                           "bench-mp", "-t", kTopic, "-q", std::to_string(qos), "-l"},
                                          lines, count, rss);
      pubRss = std::max(pubRss, rss);
      if (haveTool) {
        publish.tool = toolPublishRate({tool, "-L", kUrl, "-t", kTopic, "-q", std::to_string(qos), "-l"},
                                       lines, count, rss);
        toolRss = std::max(toolRss, rss);
      }
      rows.push_back(publish);
      Row receive{"receive " + label + " (msg/s)"};
      receive.library = libraryReceiveRate(qos, payload, count);
      receive.mosquitto = subReceiveRate(sub, qos, payload, count, rss);
      subRss = std::max(subRss, rss);
      rows.push_back(receive);
      libHwm = statusKb("/proc/self/status", "VmHWM:");
    }
  }
  ::kill(broker.pid, SIGTERM);
  (void)broker.wait();
  std::filesystem::remove_all(dir);

  std::printf("\n%-36s %14s %16s %14s %10s\n", "figure", "library", "mosquitto_*", "mqtt-publish", "ratio");
  for (const Row& r : rows) {
    char toolRate[32] = "-";
    if (r.tool >= 0) std::snprintf(toolRate, sizeof toolRate, "%.0f", r.tool);
    std::printf("%-36s %14.0f %16.0f %14s %10.2f\n", r.figure.c_str(), r.library, r.mosquitto, toolRate,
                r.library / r.mosquitto);
  }
  std::printf("%-36s %14ld %16ld %14s\n", "peak resident memory, kB (VmHWM)", libHwm,
              std::max(pubRss, subRss), haveTool ? std::to_string(toolRss).c_str() : "-");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: library_bench [--quick] [--only \"QoS N, 16 B\"|\"QoS N, 64 KiB\"]\n");
      return 2;
    }
  }
  // Port 18883 must be our own: run in a private network namespace with only loopback.
  if (bench::reexecInPrivateNetwork("LIBRARY_BENCH_NETNS", argc, argv)) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  return benchMain(quick, only);
}
