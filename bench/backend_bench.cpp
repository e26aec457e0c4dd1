// Drives the built program against the fake broker on 127.0.0.1:18883, inside a private network
// namespace, and prints what a connection costs and how fast it reacts, each figure beside the
// limit measured in the same run: the lean client `bare_client` for the reactions, start and
// shutdown, and the same client acknowledging a flood for the inbound load. Usage:
//   backend_bench [--quick] [--only losses|start|flood|idle]
// --quick shortens every measurement (a smoke run). For a profile, BACKEND_BENCH_WRAP names a
// command (split at blanks) that the program is started under, e.g. "valgrind --tool=callgrind";
// the waits for it are then longer and its figures are those of the wrapped program.
// Not a test: it prints figures, and fails only when a measurement cannot be made at all
// ("bench failed: ...", exit status 1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_broker.hpp"
#include "support/process.hpp"

namespace fixture {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 18883;
const std::string kReady = "connected to broker; pres Ctrl+C to stop";
milliseconds kQuickWait = 5s;  // longer under BACKEND_BENCH_WRAP
constexpr auto kSettle = 5ms;  // after a CONNACK, before the next fault

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stdout, "bench failed: %s\n", what.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
  double median = 0, p10 = 0, p90 = 0;
  std::size_t n = 0;
};

Stats statsOf(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
  };
  s.median = at(0.5);
  s.p10 = at(0.1);
  s.p90 = at(0.9);
  return s;
}

// --- The two clients ---

enum class Client { Backend, Bare };
const char* nameOf(Client c) { return c == Client::Backend ? "backend" : "bare"; }

std::vector<std::string> gWrap;  // BACKEND_BENCH_WRAP, split at blanks

std::unique_ptr<Process> startClient(Client c) {
  ProcessOptions options{.path = c == Client::Backend ? BACKEND_BINARY : BARE_CLIENT_BINARY,
                         .env = {{"TEST_MQTT5_MQTT_USERNAME", "lab-user"},
                                 {"TEST_MQTT5_MQTT_PASSWORD", "pw-7Xq!secret"},
                                 {"TZ", "UTC"}},
                         .inherit = {"PATH", "HOME"}};
  if (c == Client::Backend && !gWrap.empty()) {
    options.args.assign(gWrap.begin() + 1, gWrap.end());
    options.args.push_back(options.path);
    options.path = gWrap.front();
  }
  return std::make_unique<Process>(std::move(options));
}

// A client connected to the fake broker: the CONNECT answered, PINGREQs answered from now on.
struct Connected {
  std::unique_ptr<Process> process;
  std::shared_ptr<FakeConnection> conn;
  ConnectInfo connect;
};

// `answerPings` off keeps the broker silent after its CONNACK: the fake broker writes without
// TCP_NODELAY, so a PINGRESP still unacknowledged holds a following DISCONNECT back for the
// peer's delayed ACK (about 40 ms) and would be measured instead of the client.
std::shared_ptr<FakeConnection> acceptConnack(FakeBroker& broker, ConnectInfo& info,
                                              bool answerPings = true) {
  auto conn = broker.accept(kQuickWait);
  if (!conn) fail("no connection within 5 s");
  auto c = conn->expectConnect(kQuickWait);
  if (!c) fail("no CONNECT within 5 s");
  info = *c;
  conn->setAutoPingResponse(answerPings);
  if (!conn->sendConnack(false, 0)) fail("cannot send CONNACK");
  return conn;
}

Connected connectClient(FakeBroker& broker, Client c, bool answerPings = true) {
  Connected s;
  s.process = startClient(c);
  s.conn = acceptConnack(broker, s.connect, answerPings);
  if (!s.process->waitForLine(kReady, kQuickWait)) fail(std::string(nameOf(c)) + " printed no ready line");
  std::this_thread::sleep_for(kSettle);
  return s;
}

void stopClient(Connected& s) {
  s.process->signal(SIGINT);
  if (!s.process->waitExit(kQuickWait)) fail("client did not exit within 5 s of SIGINT");
}

// --- /proc ---

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long statusField(const std::string& status, const std::string& key) {
  auto pos = status.find("\n" + key + ":");
  if (pos == std::string::npos) return -1;
  return std::strtol(status.c_str() + pos + key.size() + 2, nullptr, 10);
}

struct ThreadSample {
  long voluntary = 0, involuntary = 0;
  std::uint64_t runNs = 0;  // time on a CPU, from schedstat
};

struct ProcSample {
  long rssKb = 0, hwmKb = 0, threads = 0;
  long cpuTicks = 0;  // utime + stime
  std::map<std::string, ThreadSample> tasks;
};

ProcSample sampleProc(pid_t pid) {
  ProcSample s;
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string status = "\n" + readFile(base + "/status");
  s.rssKb = statusField(status, "VmRSS");
  s.hwmKb = statusField(status, "VmHWM");
  s.threads = statusField(status, "Threads");
  const std::string stat = readFile(base + "/stat");
  if (auto close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {  // field 3 is the state
      if (i == 14) utime = std::stol(f);
      if (i == 15) {
        stime = std::stol(f);
        break;
      }
    }
    s.cpuTicks = utime + stime;
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base + "/task", ec)) {
    const std::string tid = entry.path().filename();
    const std::string ts = "\n" + readFile(entry.path().string() + "/status");
    ThreadSample t;
    t.voluntary = statusField(ts, "voluntary_ctxt_switches");
    t.involuntary = statusField(ts, "nonvoluntary_ctxt_switches");
    t.runNs = std::strtoull(readFile(entry.path().string() + "/schedstat").c_str(), nullptr, 10);
    s.tasks[tid] = t;
  }
  return s;
}

// --- The table ---

struct Row {
  std::string figure, unit;
  std::optional<Stats> program, limit;
  std::string goal;
};
std::vector<Row> gRows;

std::string fmt(const Stats& s) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.1f [%.1f..%.1f] n=%zu", s.median, s.p10, s.p90, s.n);
  return buf;
}

void printTable() {
  std::printf("\n%-44s %-8s %-34s %-34s %-7s %s\n", "figure", "unit", "backend median [p10..p90]",
              "limit median [p10..p90]", "ratio", "goal");
  for (const Row& r : gRows) {
    std::string ratio = "-";
    if (r.program && r.limit && r.limit->median > 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.2f", r.program->median / r.limit->median);
      ratio = buf;
    }
    std::printf("%-44s %-8s %-34s %-34s %-7s %s\n", r.figure.c_str(), r.unit.c_str(),
                r.program ? fmt(*r.program).c_str() : "-", r.limit ? fmt(*r.limit).c_str() : "-",
                ratio.c_str(), r.goal.c_str());
  }
  std::fflush(stdout);
}

Stats one(double v) { return Stats{v, v, v, 1}; }

// --- 1. Reaction to a loss ---

enum class Loss { Close, Disconnect };

// `count` losses of one kind, in blocks; a new broker per block keeps the descriptors few.
std::vector<double> lossReactions(Client c, Loss kind, int count, int block) {
  std::vector<double> samples;
  for (int done = 0; done < count;) {
    FakeBroker broker(kPort);
    Connected s = connectClient(broker, c, false);
    auto conn = s.conn;
    for (int i = 0; i < block && done < count; ++i, ++done) {
      const auto t0 = Clock::now();
      if (kind == Loss::Close) {
        conn->close();
      } else if (!conn->send("e0 02 8b 00")) {
        fail("cannot send DISCONNECT");
      }
      ConnectInfo info;
      conn = acceptConnack(broker, info, false);
      samples.push_back(micros(info.raw.arrivedAt - t0));
      std::this_thread::sleep_for(kSettle);
    }
    stopClient(s);
  }
  return samples;
}

void measureLosses(int count, int block) {
  for (Loss kind : {Loss::Close, Loss::Disconnect}) {
    std::vector<double> program, limit;
    for (int done = 0; done < count; done += block) {  // alternate, so drift hits both alike
      auto p = lossReactions(Client::Backend, kind, block, block);
      auto l = lossReactions(Client::Bare, kind, block, block);
      program.insert(program.end(), p.begin(), p.end());
      limit.insert(limit.end(), l.begin(), l.end());
    }
    gRows.push_back({kind == Loss::Close ? "reaction to broker close -> next CONNECT"
                                         : "reaction to broker DISCONNECT -> next CONNECT",
                     "us", statsOf(program), statsOf(limit), "<= 2x limit, well under 1 ms"});
  }
}

// --- 2 and 3. Start and shutdown ---

void measureStartAndShutdown(int runs) {
  std::map<Client, std::vector<double>> toConnect, toReady, toDisconnect, toExit;
  for (int run = 0; run < runs; ++run) {
    for (Client c : {Client::Backend, Client::Bare}) {
      FakeBroker broker(kPort);
      Connected s;
      s.process = startClient(c);
      s.conn = acceptConnack(broker, s.connect);
      auto ready = s.process->waitForLine(kReady, kQuickWait);
      if (!ready) fail(std::string(nameOf(c)) + " printed no ready line");
      toConnect[c].push_back(micros(s.connect.raw.arrivedAt - s.process->startedAt()));
      toReady[c].push_back(micros(ready->at - s.process->startedAt()));
      std::this_thread::sleep_for(20ms);

      const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, s.process->pid(), 0));
      if (pidFd < 0) fail("pidfd_open failed");
      const auto t0 = Clock::now();
      s.process->signal(SIGINT);
      pollfd p{pidFd, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) fail("no exit within 5 s of SIGINT");
      const auto exitedAt = Clock::now();
      ::close(pidFd);
      std::optional<Clock::time_point> disconnectAt;
      while (auto packet = s.conn->readPacket(kQuickWait)) {
        if (packet->type() == 14) {
          disconnectAt = packet->arrivedAt;
          break;
        }
      }
      if (!disconnectAt) fail(std::string(nameOf(c)) + " sent no DISCONNECT after SIGINT");
      toDisconnect[c].push_back(micros(*disconnectAt - t0));
      toExit[c].push_back(micros(exitedAt - t0));
      if (!s.process->waitExit(kQuickWait)) fail("client not reaped");
    }
  }
  auto row = [&](const char* figure, std::map<Client, std::vector<double>>& m, const char* goal) {
    gRows.push_back({figure, "us", statsOf(m[Client::Backend]), statsOf(m[Client::Bare]), goal});
  };
  row("start: exec -> CONNECT arriving", toConnect, "< 3 ms");
  row("start: exec -> ready line", toReady, "-");
  row("shutdown: SIGINT -> DISCONNECT arriving", toDisconnect, "< 0.3 ms");
  row("shutdown: SIGINT -> process exit", toExit, "< 1 ms");
}

// --- 4. Idle cost ---

void measureIdle(std::chrono::seconds window) {
  ProcSample bare;
  {
    FakeBroker broker(kPort);
    Connected s = connectClient(broker, Client::Bare);
    std::this_thread::sleep_for(200ms);
    bare = sampleProc(s.process->pid());
    stopClient(s);
  }
  FakeBroker broker(kPort);
  Connected s = connectClient(broker, Client::Backend);
  std::this_thread::sleep_for(1s);  // past the start's first PINGREQ and its answer
  const auto from = Clock::now();
  const ProcSample a = sampleProc(s.process->pid());
  std::this_thread::sleep_for(window);
  const ProcSample b = sampleProc(s.process->pid());
  const auto to = Clock::now();
  int pings = 0;
  while (auto packet = s.conn->readPacket(0ms)) {
    if (packet->type() == 12 && packet->arrivedAt >= from && packet->arrivedAt < to) ++pings;
  }
  const double minutes = std::chrono::duration<double>(to - from).count() / 60.0;

  long voluntary = 0, involuntary = 0;
  std::uint64_t runNs = 0;
  std::string perThread;
  for (const auto& [tid, t] : b.tasks) {
    ThreadSample was;
    if (auto it = a.tasks.find(tid); it != a.tasks.end()) was = it->second;
    const long v = t.voluntary - was.voluntary, iv = t.involuntary - was.involuntary;
    voluntary += v;
    involuntary += iv;
    runNs += t.runNs - was.runNs;
    perThread += " " + tid + ":" + std::to_string(v) + "/" + std::to_string(iv);
  }
  stopClient(s);

  const long wakeups = voluntary + involuntary;
  const long beyond = wakeups - 2L * pings;  // each exchange: the timer, then the PINGRESP
  char line[256];
  std::printf("idle over %.0f s: %d PINGREQ; context switches per thread (tid:voluntary/involuntary):%s\n",
              minutes * 60, pings, perThread.c_str());
  gRows.push_back({"idle: VmRSS", "kB", one(static_cast<double>(b.rssKb)),
                   one(static_cast<double>(bare.rssKb)), "< 3500 kB (3.5 MB)"});
  gRows.push_back(
      {"idle: VmHWM", "kB", one(static_cast<double>(b.hwmKb)), one(static_cast<double>(bare.hwmKb)), "-"});
  gRows.push_back({"idle: threads", "count", one(static_cast<double>(b.threads)),
                   one(static_cast<double>(bare.threads)), "-"});
  gRows.push_back({"idle: CPU utime+stime per minute", "ms",
                   one(static_cast<double>(b.cpuTicks - a.cpuTicks) * 1000.0 /
                       static_cast<double>(sysconf(_SC_CLK_TCK)) / minutes),
                   std::nullopt, "< 1 ms (10-ms ticks)"});
  gRows.push_back({"idle: CPU on-CPU time per minute (schedstat)", "us",
                   one(static_cast<double>(runNs) / 1000.0 / minutes), std::nullopt, "< 1000 us"});
  gRows.push_back({"idle: voluntary context switches per minute", "count",
                   one(static_cast<double>(voluntary) / minutes), std::nullopt, "-"});
  gRows.push_back({"idle: involuntary context switches per minute", "count",
                   one(static_cast<double>(involuntary) / minutes), std::nullopt, "-"});
  std::snprintf(line, sizeof line, "idle: wake-ups beyond keep-alive (%d PINGREQ)", pings);
  gRows.push_back({line, "count", one(static_cast<double>(beyond)), std::nullopt, "0"});
}

// --- 5. Inbound load ---

// A lean flood sender on 127.0.0.1:18883: one connection, pre-encoded PUBLISH packets written
// as fast as the socket takes them, and a reader thread that counts the PUBACKs. The same
// sender serves the program and the bare client, so the ratio compares the receivers alone.
class FloodBroker {
 public:
  FloodBroker() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 8) != 0) {
      fail(std::string("flood sender cannot listen: ") + std::strerror(errno));
    }
  }
  ~FloodBroker() {
    if (reader_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);
      reader_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    ::close(listenFd_);
  }

  // Accepts the client, reads its CONNECT, answers CONNACK and starts counting PUBACKs.
  void acceptClient() {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kQuickWait.count())) != 1) fail("no connection to the flood sender");
    fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::uint8_t connectBuf[512];
    std::size_t got = 0;
    while (got < 2 || got < 2 + static_cast<std::size_t>(connectBuf[1])) {  // the CONNECT is short
      ssize_t n = ::recv(fd_, connectBuf + got, sizeof connectBuf - got, 0);
      if (n <= 0) fail("no CONNECT at the flood sender");
      got += static_cast<std::size_t>(n);
    }
    const std::uint8_t connack[] = {0x20, 0x03, 0x00, 0x00, 0x00};
    writeAll(connack, sizeof connack);
    reader_ = std::thread([this] { readLoop(); });
  }

  struct Result {
    double seconds = 0;
    std::uint64_t packets = 0, bytes = 0;
  };

  // Sends `count` PUBLISH (stopping early after `cap`); for QoS 0 one QoS 1 PUBLISH follows as a
  // marker. Ends when the last PUBACK arrived. QoS 1 keeps at most 65,535 unacknowledged, the
  // Receive Maximum of a CONNECT that states none.
  Result flood(int qos, std::size_t payloadSize, std::uint64_t count, Clock::duration cap) {
    const std::size_t batch = payloadSize > 4096 ? 1 : 1024;
    const std::uint64_t window = 65535;
    std::vector<std::uint8_t> wire;
    std::vector<std::size_t> offsets;  // of each packet in `wire`; ids 1..n in order
    const std::size_t distinct = payloadSize > 4096 ? 1 : 65535;
    for (std::size_t i = 0; i < distinct; ++i) {
      offsets.push_back(wire.size());
      appendPublish(wire, qos, static_cast<std::uint16_t>(i + 1), payloadSize);
    }
    offsets.push_back(wire.size());
    const std::size_t packetSize = offsets[1] - offsets[0];

    const std::uint64_t ackedBefore = acked_.load();
    const auto t0 = Clock::now();
    std::uint64_t sent = 0;
    while (sent < count && Clock::now() - t0 < cap) {
      std::uint64_t k = std::min<std::uint64_t>(batch, count - sent);
      if (qos == 1) {
        for (;;) {
          std::uint64_t a = acked_.load() - ackedBefore;
          if (sent + k - a <= window) break;
          acked_.wait(a + ackedBefore);
        }
      }
      std::size_t first = static_cast<std::size_t>(sent % distinct);
      std::size_t last = std::min<std::size_t>(first + k, distinct);
      writeAll(wire.data() + offsets[first], offsets[last] - offsets[first]);
      sent += last - first;
    }
    std::uint64_t expect = sent;
    if (qos == 0) {
      std::vector<std::uint8_t> marker;
      appendPublish(marker, 1, 1, 0);
      writeAll(marker.data(), marker.size());
      expect = 1;
    }
    const auto deadline = Clock::now() + 30s;
    for (;;) {
      std::uint64_t a = acked_.load();
      if (a - ackedBefore >= expect) break;
      if (Clock::now() > deadline || readerDone_) fail("PUBACKs missing at the end of the flood");
      acked_.wait(a);
    }
    Result r;
    r.seconds = std::chrono::duration<double>(lastAckAt_.load() - t0).count();
    r.packets = sent;
    r.bytes = sent * packetSize;
    return r;
  }

 private:
  static void appendPublish(std::vector<std::uint8_t>& out, int qos, std::uint16_t id,
                            std::size_t payloadSize) {
    static const std::string kTopic = "lab/sensors/temperature";
    std::size_t length = 2 + kTopic.size() + (qos ? 2 : 0) + 1 + payloadSize;
    out.push_back(static_cast<std::uint8_t>(0x30 | (qos << 1)));
    for (std::size_t n = length;;) {
      std::uint8_t b = n & 0x7F;
      n >>= 7;
      out.push_back(static_cast<std::uint8_t>(b | (n ? 0x80 : 0)));
      if (!n) break;
    }
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(kTopic.size()));
    out.insert(out.end(), kTopic.begin(), kTopic.end());
    if (qos) {
      out.push_back(static_cast<std::uint8_t>(id >> 8));
      out.push_back(static_cast<std::uint8_t>(id));
    }
    out.push_back(0);  // no properties
    out.insert(out.end(), payloadSize, 0x5a);
  }

  void writeAll(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail(std::string("flood sender write failed: ") + std::strerror(errno));
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  // Counts PUBACKs (40 04 id 00 00 from the program, the same from the bare client) and skips
  // everything else by its fixed header.
  void readLoop() {
    std::vector<std::uint8_t> buf(64 * 1024);
    std::vector<std::uint8_t> pending;
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.insert(pending.end(), buf.begin(), buf.begin() + n);
      std::size_t pos = 0;
      std::uint64_t acks = 0;
      while (pending.size() - pos >= 2) {
        std::size_t length = pending[pos + 1];  // every packet a client sends here is short
        if (pending.size() - pos < 2 + length) break;
        if ((pending[pos] >> 4) == 4) ++acks;
        pos += 2 + length;
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
      if (acks) {
        lastAckAt_.store(Clock::now());
        acked_.fetch_add(acks);
        acked_.notify_all();
      }
    }
    readerDone_ = true;
    acked_.fetch_add(0);
    acked_.notify_all();
  }

  int listenFd_ = -1;
  int fd_ = -1;
  std::atomic<std::uint64_t> acked_{0};
  std::atomic<Clock::time_point> lastAckAt_{};
  std::atomic<bool> readerDone_{false};
  std::thread reader_;
};

void measureFlood(int reps, std::uint64_t smallCount, std::uint64_t largeCount, Clock::duration cap) {
  struct Kind {
    const char* name;
    int qos;
    std::size_t payload;
    std::uint64_t count;
    const char* goal;
  };
  const Kind kinds[] = {
      {"QoS 0, 16-byte payload", 0, 16, smallCount, "-"},
      {"QoS 1, 16-byte payload", 1, 16, smallCount, ">= 0.70 of limit"},
      {"QoS 0, 64 KiB payload", 0, 64 * 1024, largeCount, "-"},
      {"QoS 1, 64 KiB payload", 1, 64 * 1024, largeCount, ">= 0.70 of limit"},
  };
  for (const Kind& k : kinds) {
    std::map<Client, std::vector<double>> rate, bytes;
    std::vector<double> rssBefore, rssHalf, rssAfter, hwmAfter, busiest;
    for (int rep = 0; rep < reps; ++rep) {
      for (Client c : {Client::Backend, Client::Bare}) {
        FloodBroker sender;
        auto process = startClient(c);
        sender.acceptClient();
        if (!process->waitForLine(kReady, kQuickWait))
          fail(std::string(nameOf(c)) + " printed no ready line");
        std::this_thread::sleep_for(20ms);
        // Two halves with a look at the memory between them: flat means the second half
        // added nothing to what the first half made the program take.
        const ProcSample before = sampleProc(process->pid());
        const FloodBroker::Result first = sender.flood(k.qos, k.payload, k.count / 2, cap / 2);
        const ProcSample half = sampleProc(process->pid());
        const FloodBroker::Result second = sender.flood(k.qos, k.payload, k.count / 2, cap / 2);
        const ProcSample after = sampleProc(process->pid());
        const double seconds = first.seconds + second.seconds;
        rate[c].push_back(static_cast<double>(first.packets + second.packets) / seconds);
        bytes[c].push_back(static_cast<double>(first.bytes + second.bytes) / seconds / 1e6);
        if (c == Client::Backend) {
          rssBefore.push_back(static_cast<double>(before.rssKb));
          rssHalf.push_back(static_cast<double>(half.rssKb));
          // The share of the flood's wall time that the busiest thread spent on a CPU: near 100 %
          // means the program's own work, not the socket, sets the rate.
          double most = 0;
          for (const auto& [tid, t] : after.tasks) {
            auto it = before.tasks.find(tid);
            const std::uint64_t was = it == before.tasks.end() ? 0 : it->second.runNs;
            most = std::max(most, static_cast<double>(t.runNs - was) / 1e9 / seconds * 100.0);
          }
          busiest.push_back(most);
          rssAfter.push_back(static_cast<double>(after.rssKb));
          hwmAfter.push_back(static_cast<double>(after.hwmKb));
        }
        process->signal(SIGINT);
        if (!process->waitExit(kQuickWait)) fail("client did not exit after the flood");
      }
    }
    const std::string name = k.name;
    // Rates: higher is better, so the ratio reads as the share of the limit reached.
    gRows.push_back({"inbound " + name + ": packets/s", "1/s", statsOf(rate[Client::Backend]),
                     statsOf(rate[Client::Bare]), k.goal});
    gRows.push_back({"inbound " + name + ": MB/s", "MB/s", statsOf(bytes[Client::Backend]),
                     statsOf(bytes[Client::Bare]), "-"});
    gRows.push_back(
        {"inbound " + name + ": VmRSS before flood", "kB", statsOf(rssBefore), std::nullopt, "-"});
    gRows.push_back({"inbound " + name + ": VmRSS end (limit col: half)", "kB", statsOf(rssAfter),
                     statsOf(rssHalf), "flat: end = half"});
    gRows.push_back({"inbound " + name + ": VmHWM after", "kB", statsOf(hwmAfter), std::nullopt, "-"});
    gRows.push_back(
        {"inbound " + name + ": busiest thread on CPU", "%", statsOf(busiest), std::nullopt, "-"});
  }
}

int benchMain(bool quick, const std::string& only) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::printf("backend_bench%s: program %s, limit %s\n", quick ? " --quick" : "", BACKEND_BINARY,
              BARE_CLIENT_BINARY);
  std::fflush(stdout);
  if (const char* wrap = std::getenv("BACKEND_BENCH_WRAP"); wrap && *wrap) {
    std::istringstream words(wrap);
    for (std::string w; words >> w;) gWrap.push_back(w);
    if (!gWrap.empty() && gWrap.front().find('/') == std::string::npos) {  // exec wants a path
      std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
      for (std::string dir; std::getline(dirs, dir, ':');) {
        if (::access((dir + "/" + gWrap.front()).c_str(), X_OK) == 0) {
          gWrap.front() = dir + "/" + gWrap.front();
          break;
        }
      }
    }
    kQuickWait = 60s;
  }
  if (only.empty() || only == "losses") measureLosses(quick ? 10 : 200, quick ? 5 : 50);
  if (only.empty() || only == "start") measureStartAndShutdown(quick ? 3 : 20);
  if (only.empty() || only == "flood") {
    measureFlood(quick ? 1 : 3, quick ? 20000 : 400000, quick ? 200 : 4000, quick ? 2s : 8s);
  }
  if (only.empty() || only == "idle") measureIdle(quick ? std::chrono::seconds(2) : std::chrono::seconds(60));
  printTable();
  return 0;
}

}  // namespace
}  // namespace fixture

int main(int argc, char** argv) {
  bool quick = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: backend_bench [--quick] [--only losses|start|flood|idle]\n");
      return 2;
    }
  }
  // Port 18883 must be our own: run in a private network namespace with only loopback.
  if (!std::getenv("BACKEND_BENCH_NETNS")) {
    ::setenv("BACKEND_BENCH_NETNS", "1", 1);
    std::error_code ec;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) self = argv[0];
    std::vector<char*> args = {const_cast<char*>(NETNS_RUN), self.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(NETNS_RUN, args.data());
    std::printf("bench failed: cannot run %s: %s\n", NETNS_RUN, std::strerror(errno));
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  return fixture::benchMain(quick, only);
}
