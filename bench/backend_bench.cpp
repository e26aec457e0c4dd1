// Drives the built program, the libc-only limit `bare_client` and, when it is installed,
// mosquitto_sub against a measuring broker on 127.0.0.1:18883 inside a private network
// namespace, and prints each figure of them side by side. Usage:
//   backend_bench [--quick] [--only losses|start|flood|idle] [--also NAME=PATH]...
// --quick shortens every measurement (a smoke run). --also measures another build of the program
// in the same run, in a column of its own (a change before and after). For a profile, BACKEND_BENCH_WRAP
// names a command (split at blanks) that the program is started under, e.g. "valgrind --tool=callgrind"; the
// waits for it are then longer and its figures are those of the wrapped program. Not a test: it prints
// figures, and fails only when a measurement cannot be made at all
// ("bench failed: ...", exit status 1), or when the limit needs more than libc.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netns.hpp"
#include "support/backend_texts.hpp"
#include "wire.hpp"

namespace bench {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 18883;
using fixture::kReady;  // the program's ready line
const std::string kTopic = "lab/sensors/temperature";
milliseconds gWait = 5s;       // longer under BACKEND_BENCH_WRAP
constexpr auto kSettle = 5ms;  // after a CONNACK, before the next fault

double micros(std::int64_t ns) { return static_cast<double>(ns) / 1000.0; }

struct Stats {
  double median = 0, p10 = 0, p90 = 0;
  std::size_t n = 0;
};

std::optional<Stats> statsOf(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  Stats s;
  s.n = v.size();
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[static_cast<std::size_t>(std::lround(q * static_cast<double>(v.size() - 1)))];
  };
  s.median = at(0.5);
  s.p10 = at(0.1);
  s.p90 = at(0.9);
  return s;
}
std::optional<Stats> one(double v) { return Stats{v, v, v, 1}; }

// --- The clients ---

// The clients measured, in the table's column order: the program, the limit, any other builds of
// the program given with --also (to compare two builds in one run), then mosquitto_sub when it
// is installed.
struct ClientSpec {
  enum Kind { Ours, Limit, Sub } kind;
  std::string name, path;
};
std::vector<ClientSpec> gClients;
using Client = std::size_t;  // index into gClients: the program is 0, the limit 1
constexpr Client kLimit = 1;

const char* nameOf(Client c) { return gClients[c].name.c_str(); }
bool isSub(Client c) { return gClients[c].kind == ClientSpec::Sub; }

std::vector<std::string> gWrap;  // BACKEND_BENCH_WRAP, split at blanks

std::string onPath(const std::string& name) {
  std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/";
    candidate += name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::vector<Client> clients() {
  std::vector<Client> out;
  for (Client c = 0; c < gClients.size(); ++c) out.push_back(c);
  return out;
}

std::unique_ptr<Child> startClient(Client c) {
  std::vector<std::string> env = {"TEST_MQTT5_MQTT_USERNAME=lab-user",
                                  "TEST_MQTT5_MQTT_PASSWORD=pw-7Xq!secret", "TZ=UTC"};
  for (const char* keep : {"PATH", "HOME"}) {
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  if (isSub(c)) {
    // The same identifier, keep-alive and credentials, MQTT 5, a QoS 1 subscription (it must
    // subscribe to something), and Nagle off, as the other two have it.
    return std::make_unique<Child>(
        gClients[c].path,
        std::vector<std::string>{"-h", "127.0.0.1", "-p", std::to_string(kPort), "-V", "mqttv5", "-i",
                                 "lab-backend", "-k", "20", "-u", "lab-user", "-P", "pw-7Xq!secret", "-t",
                                 kTopic, "-q", "1", "--nodelay"},
        env);
  }
  std::string path = gClients[c].path;
  std::vector<std::string> args;
  if (gClients[c].kind == ClientSpec::Ours && !gWrap.empty()) {
    args.assign(gWrap.begin() + 1, gWrap.end());
    args.push_back(path);
    path = gWrap.front();
  }
  return std::make_unique<Child>(path, args, env);
}

// Accepts the client's connection and answers its CONNECT; for mosquitto_sub also its SUBSCRIBE.
struct Session {
  std::unique_ptr<Peer> peer;
  Connect connect;
};

Session acceptSession(Listener& listener, Client c) {
  Session s;
  s.peer = listener.accept(gWait);
  if (!s.peer) fail(std::string("no connection from ") + nameOf(c));
  auto packet = s.peer->read(gWait);
  auto connect = packet ? parseConnect(*packet) : std::nullopt;
  if (!connect) fail(std::string("no CONNECT from ") + nameOf(c));
  s.connect = *connect;
  if (!s.peer->send({0x20, 0x03, 0x00, 0x00, 0x00})) fail("cannot send CONNACK");
  if (isSub(c)) {
    for (;;) {
      auto p = s.peer->read(gWait);
      if (!p) fail("no SUBSCRIBE from mosquitto_sub");
      if (p->type() != 8 || p->body.size() < 2) continue;
      if (!s.peer->send({0x90, 0x04, p->body[0], p->body[1], 0x00, 0x01})) fail("cannot send SUBACK");
      break;
    }
  }
  return s;
}

// Reads for `d`, answering PINGREQ; returns the packets read.
std::vector<Packet> serve(Peer& peer, milliseconds d) {
  std::vector<Packet> seen;
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
    auto p = peer.read(std::chrono::duration_cast<milliseconds>(until - Clock::now()) + 1ms);
    if (!p) break;
    if (p->type() == 12) peer.send({0xD0, 0x00});
    seen.push_back(std::move(*p));
  }
  return seen;
}

struct Running {
  std::unique_ptr<Child> child;
  Session session;
};

Running connectClient(Listener& listener, Client c) {
  Running r;
  r.child = startClient(c);
  r.session = acceptSession(listener, c);
  if (!isSub(c) && !r.child->waitForLine(kReady, gWait))
    fail(std::string(nameOf(c)) + " printed no ready line");
  serve(*r.session.peer, kSettle);
  return r;
}

void stopClient(Running& r) {
  r.child->signal(SIGINT);
  if (!r.child->waitExit(gWait)) fail("client did not exit within 5 s of SIGINT");
}

// --- /proc ---

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long field(const std::string& text, const std::string& key) {
  auto pos = ("\n" + text).find("\n" + key + ":");
  if (pos == std::string::npos) return -1;
  return std::strtol(text.c_str() + pos + key.size() + 1, nullptr, 10);
}

struct ThreadSample {
  long voluntary = 0, involuntary = 0;
  std::uint64_t runNs = 0;  // time on a CPU, from schedstat
};

struct ProcSample {
  long rssKb = 0, pssKb = 0, anonKb = 0, hwmKb = 0, threads = 0;
  std::map<std::string, ThreadSample> tasks;
  std::uint64_t runNs() const {
    std::uint64_t sum = 0;
    for (const auto& [tid, t] : tasks) sum += t.runNs;
    return sum;
  }
};

ProcSample sampleProc(pid_t pid) {
  ProcSample s;
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string status = readFile(base + "/status");
  s.rssKb = field(status, "VmRSS");
  s.anonKb = field(status, "RssAnon");
  s.hwmKb = field(status, "VmHWM");
  s.threads = field(status, "Threads");
  const std::string rollup = readFile(base + "/smaps_rollup");
  if (auto nl = rollup.find('\n'); nl != std::string::npos) s.pssKb = field(rollup.substr(nl + 1), "Pss");
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base + "/task", ec)) {
    const std::string ts = readFile(entry.path().string() + "/status");
    ThreadSample t;
    t.voluntary = field(ts, "voluntary_ctxt_switches");
    t.involuntary = field(ts, "nonvoluntary_ctxt_switches");
    t.runNs = std::strtoull(readFile(entry.path().string() + "/schedstat").c_str(), nullptr, 10);
    s.tasks[entry.path().filename()] = t;
  }
  return s;
}

// --- The table ---

struct Row {
  std::string figure, unit;
  std::map<Client, std::optional<Stats>> value;
  std::string goal;
};
std::vector<Row> gRows;

std::string fmt(const std::optional<Stats>& s) {
  if (!s) return "-";
  char buf[96];
  if (s->n == 1) {
    std::snprintf(buf, sizeof buf, "%.1f", s->median);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f [%.1f..%.1f] n=%zu", s->median, s->p10, s->p90, s->n);
  }
  return buf;
}

void printTable() {
  std::printf("\n%-48s %-6s", "figure", "unit");
  for (const ClientSpec& spec : gClients) {
    const std::string head = spec.name + (spec.kind == ClientSpec::Limit ? " (limit)" : "");
    std::printf(" %-34s", head.c_str());
  }
  std::printf(" %-12s %s\n", "ratio", "goal");
  for (const Row& r : gRows) {
    auto get = [&](Client c) {
      auto it = r.value.find(c);
      return it == r.value.end() ? std::optional<Stats>() : it->second;
    };
    std::printf("%-48s %-6s", r.figure.c_str(), r.unit.c_str());
    for (Client c : clients()) std::printf(" %-34s", fmt(get(c)).c_str());
    // Each build of the program against the limit.
    std::string ratio;
    for (Client c : clients()) {
      if (gClients[c].kind != ClientSpec::Ours) continue;
      std::string one = "-";
      if (auto p = get(c), l = get(kLimit); p && l && l->median > 0) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", p->median / l->median);
        one = buf;
      }
      ratio += (ratio.empty() ? "" : "/") + one;
    }
    std::printf(" %-12s %s\n", ratio.c_str(), r.goal.c_str());
  }
  std::fflush(stdout);
}

// --- 0. The limit needs libc alone ---

void checkLimitLinks() {
  const auto needed = neededLibraries(BARE_CLIENT_BINARY);
  std::string list;
  for (const auto& n : needed) list += (list.empty() ? "" : " ") + n;
  std::printf("bare_client needs: %s\n", list.empty() ? "(static)" : list.c_str());
  for (const auto& n : needed) {
    if (n != "libc.so.6") fail("the limit needs more than libc: " + n);
  }
  for (const ClientSpec& spec : gClients) {
    if (spec.kind != ClientSpec::Ours) continue;
    std::printf("%s needs:", spec.name.c_str());
    for (const auto& n : neededLibraries(spec.path)) std::printf(" %s", n.c_str());
    std::printf("\n");
  }
}

// --- 1. Reaction to a loss ---

enum class Loss { Close, Disconnect };

// `count` losses of one kind: from just before the close or the DISCONNECT's send to the kernel's
// receive stamp of the next CONNECT. nullopt entries never came (a client that does not reconnect).
std::vector<double> lossReactions(Client c, Loss kind, int count) {
  std::vector<double> samples;
  Listener listener(kPort);
  Running r = connectClient(listener, c);
  // mosquitto_sub waits a fixed second before reconnecting; the others at once.
  const milliseconds wait = isSub(c) ? gWait + 2s : gWait;
  for (int i = 0; i < count; ++i) {
    r.child->drain();
    const std::int64_t t0 = realNow();
    if (kind == Loss::Close) {
      r.session.peer->close();
    } else if (!r.session.peer->send({0xE0, 0x02, 0x8B, 0x00})) {
      fail("cannot send DISCONNECT");
    }
    auto next = listener.accept(wait);
    if (!next) {
      std::printf("%s did not connect again within %lld ms of a broker %s%s\n", nameOf(c),
                  static_cast<long long>(wait.count()), kind == Loss::Close ? "close" : "DISCONNECT",
                  r.child->waitGone(0ms) ? "; it had exited" : "");
      break;
    }
    r.session.peer = std::move(next);
    auto packet = r.session.peer->read(gWait);
    if (!packet || packet->type() != 1) fail(std::string("no CONNECT from ") + nameOf(c) + " after a loss");
    samples.push_back(micros(packet->rxNs - t0));
    r.session.peer->send({0x20, 0x03, 0x00, 0x00, 0x00});
    if (isSub(c)) {
      for (auto& p : serve(*r.session.peer, 50ms)) {
        if (p.type() == 8) r.session.peer->send({0x90, 0x04, p.body[0], p.body[1], 0x00, 0x01});
      }
    }
    serve(*r.session.peer, kSettle);
  }
  stopClient(r);
  return samples;
}

void measureLosses(int count, int block, int subCount) {
  for (Loss kind : {Loss::Close, Loss::Disconnect}) {
    std::map<Client, std::vector<double>> got;
    // Alternate in short blocks, a new process each: drift, and the CPUs a process's threads land
    // on and keep, then hit both alike.
    for (int done = 0; done < count; done += block) {
      for (Client c : clients()) {
        if (isSub(c)) continue;
        auto s = lossReactions(c, kind, block);
        got[c].insert(got[c].end(), s.begin(), s.end());
      }
    }
    for (Client c : clients()) {
      if (isSub(c)) got[c] = lossReactions(c, kind, subCount);
    }
    Row row{
        kind == Loss::Close ? "broker close -> next CONNECT sent" : "broker DISCONNECT -> next CONNECT sent",
        "us",
        {},
        "<= 1.3x limit"};
    for (auto& [c, v] : got) row.value[c] = statsOf(v);
    gRows.push_back(row);
  }
}

// --- 2 and 3. Start and shutdown ---

void measureStartAndShutdown(int runs) {
  std::map<Client, std::vector<double>> toConnect, toReady, toDisconnect, toGone;
  for (int run = 0; run < runs; ++run) {
    // A different client first in each run, so that none always follows the same one.
    std::vector<Client> order = clients();
    std::rotate(order.begin(), order.begin() + run % std::ssize(order), order.end());
    for (Client c : order) {
      Listener listener(kPort);
      Running r;
      r.child = startClient(c);
      r.session = acceptSession(listener, c);
      toConnect[c].push_back(micros(r.session.connect.packet.rxNs - r.child->spawnedAt()));
      if (!isSub(c)) {
        auto ready = r.child->waitForLine(kReady, gWait);
        if (!ready) fail(std::string(nameOf(c)) + " printed no ready line");
        toReady[c].push_back(micros(*ready - r.child->spawnedAt()));
      }
      serve(*r.session.peer, 20ms);

      const std::int64_t t0 = realNow();
      r.child->signal(SIGINT);
      auto gone = r.child->waitGone(gWait);
      if (!gone) fail(std::string(nameOf(c)) + " did not exit within 5 s of SIGINT");
      toGone[c].push_back(micros(*gone - t0));
      while (auto p = r.session.peer->read(gWait)) {
        if (p->type() == 14) {
          toDisconnect[c].push_back(micros(p->rxNs - t0));
          break;
        }
      }
      if (!r.child->waitExit(gWait)) fail("client not reaped");
    }
  }
  auto row = [&](const char* figure, std::map<Client, std::vector<double>>& m, const char* goal) {
    Row out{figure, "us", {}, goal};
    for (auto& [c, v] : m) out.value[c] = statsOf(v);
    gRows.push_back(out);
  };
  row("start: spawn -> CONNECT sent", toConnect, "<= 1.7x limit");
  row("start: spawn -> ready line read", toReady, "-");
  row("shutdown: SIGINT -> DISCONNECT sent", toDisconnect, "<= 100 us");
  row("shutdown: SIGINT -> process gone", toGone, "<= mosquitto_sub");
}

// --- 4. Idle cost ---

// The clients connected at once, each answered by the same broker, over one window.
void measureIdle(std::chrono::seconds window) {
  Listener listener(kPort);
  std::map<Client, Running> running;
  for (Client c : clients()) running[c] = connectClient(listener, c);
  const auto settleUntil = Clock::now() + 1s;  // past the first PINGREQ and its answer
  auto serveAll = [&](Clock::time_point until, std::map<Client, int>* pings, std::int64_t from) {
    while (Clock::now() < until) {
      for (auto& [c, r] : running) {
        while (auto p = r.session.peer->read(0ms)) {
          if (p->type() != 12) continue;
          r.session.peer->send({0xD0, 0x00});
          if (pings && p->rxNs >= from) ++(*pings)[c];
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  };
  serveAll(settleUntil, nullptr, 0);
  const std::int64_t from = realNow();
  const auto start = Clock::now();
  std::map<Client, ProcSample> a, b;
  for (auto& [c, r] : running) a[c] = sampleProc(r.child->pid());
  std::map<Client, int> pings;
  serveAll(start + window, &pings, from);
  for (auto& [c, r] : running) b[c] = sampleProc(r.child->pid());
  const double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60.0;

  Row rss{"idle: VmRSS", "kB", {}, "< 2400 kB"}, pss{"idle: Pss", "kB", {}, "beside VmRSS"},
      anon{"idle: RssAnon", "kB", {}, "-"}, hwm{"idle: VmHWM", "kB", {}, "-"},
      threads{"idle: threads", "count", {}, "-"},
      cpu{"idle: on-CPU time per minute (schedstat)", "us", {}, "-"},
      voluntary{"idle: voluntary switches per minute", "count", {}, "-"},
      involuntary{"idle: involuntary switches per minute", "count", {}, "-"},
      beyond{"idle: wake-ups beyond keep-alive per minute", "count", {}, "0"};
  for (auto& [c, r] : running) {
    long v = 0, iv = 0;
    std::uint64_t runNs = 0;
    for (const auto& [tid, t] : b[c].tasks) {
      ThreadSample was;
      if (auto it = a[c].tasks.find(tid); it != a[c].tasks.end()) was = it->second;
      v += t.voluntary - was.voluntary;
      iv += t.involuntary - was.involuntary;
      runNs += t.runNs - was.runNs;
    }
    std::printf("idle over %.0f s, %s: %d PINGREQ, %ld voluntary and %ld involuntary switches\n",
                minutes * 60, nameOf(c), pings[c], v, iv);
    rss.value[c] = one(static_cast<double>(b[c].rssKb));
    pss.value[c] = one(static_cast<double>(b[c].pssKb));
    anon.value[c] = one(static_cast<double>(b[c].anonKb));
    hwm.value[c] = one(static_cast<double>(b[c].hwmKb));
    threads.value[c] = one(static_cast<double>(b[c].threads));
    cpu.value[c] = one(static_cast<double>(runNs) / 1000.0 / minutes);
    voluntary.value[c] = one(static_cast<double>(v) / minutes);
    involuntary.value[c] = one(static_cast<double>(iv) / minutes);
    // Each exchange wakes a client twice: its timer, then the PINGRESP.
    beyond.value[c] = one(static_cast<double>(v + iv - 2L * pings[c]) / minutes);
  }
  for (auto& [c, r] : running) stopClient(r);
  for (Row* row : {&rss, &pss, &anon, &hwm, &threads, &cpu, &voluntary, &involuntary, &beyond})
    gRows.push_back(*row);
}

// --- 5. Inbound load ---

// A lean flood sender on the measuring broker's connection: pre-encoded PUBLISH packets written
// as fast as the socket takes them, and a reader thread that counts the PUBACKs. The same
// sender serves every client, so the ratio compares the receivers alone.
class Flood {
 public:
  explicit Flood(Session& s)
      : peer_(*s.peer), window_(std::min<std::uint32_t>(s.connect.receiveMaximum, 65535)) {
    reader_ = std::thread([this] { readLoop(); });
  }
  ~Flood() {
    peer_.shutdown();
    reader_.join();
  }

  struct Result {
    double seconds = 0;
    std::uint64_t packets = 0, bytes = 0;
  };

  // Sends `count` PUBLISH (stopping early after `cap`); for QoS 0 one QoS 1 PUBLISH follows as a
  // marker. Ends when the last PUBACK arrived. QoS 1 keeps at most the client's Receive Maximum
  // unacknowledged.
  Result run(int qos, std::size_t payloadSize, std::uint64_t count, Clock::duration cap) {
    const std::size_t distinct = payloadSize > 4096 ? 1 : 65535;
    const std::size_t batch = payloadSize > 4096 ? 1 : 1024;
    std::vector<std::uint8_t> wire;
    std::vector<std::size_t> offsets;  // of each packet in `wire`; ids 1..n in order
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
      std::uint64_t k = std::min<std::uint64_t>({batch, count - sent, window_});
      if (qos == 1) {
        for (;;) {
          const std::uint64_t a = acked_.load() - ackedBefore;
          if (sent + k - a <= window_) break;
          if (readerDone_) fail("the client closed the connection during the flood");
          acked_.wait(a + ackedBefore);
        }
      }
      const std::size_t first = static_cast<std::size_t>(sent % distinct);
      const std::size_t last = std::min<std::size_t>(first + k, distinct);
      if (!peer_.send(std::span(wire.data() + offsets[first], offsets[last] - offsets[first]))) {
        fail(std::string("flood sender write failed: ") + std::strerror(errno));
      }
      sent += last - first;
    }
    std::uint64_t expect = sent;
    if (qos == 0) {
      std::vector<std::uint8_t> marker;
      appendPublish(marker, 1, 1, 0);
      peer_.send(marker);
      expect = 1;
    }
    const auto deadline = Clock::now() + 30s;
    for (;;) {
      const std::uint64_t a = acked_.load();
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
    const std::size_t length = 2 + kTopic.size() + (qos ? 2 : 0) + 1 + payloadSize;
    out.push_back(static_cast<std::uint8_t>(0x30 | (qos << 1)));
    for (std::size_t n = length;;) {
      const std::uint8_t b = n & 0x7F;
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

  // Counts PUBACKs and skips everything else by its fixed header (every packet a client sends
  // here is short); reads the socket directly, so counting never limits the rate.
  void readLoop() {
    std::vector<std::uint8_t> buf(std::size_t{64} * 1024), pending;
    for (;;) {
      const ssize_t n = ::recv(peer_.fd(), buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.insert(pending.end(), buf.begin(), buf.begin() + n);
      std::size_t pos = 0;
      std::uint64_t acks = 0;
      while (pending.size() - pos >= 2) {
        const std::size_t length = pending[pos + 1];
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

  Peer& peer_;
  const std::uint64_t window_;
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
      {"QoS 0, 64 KiB payload", 0, std::size_t{64} * 1024, largeCount, "-"},
      {"QoS 1, 64 KiB payload", 1, std::size_t{64} * 1024, largeCount, "unchanged or better"},
  };
  for (const Kind& k : kinds) {
    std::map<Client, std::vector<double>> rate, bytes, cpuNs, rssBefore, rssHalf, rssEnd;
    for (int rep = 0; rep < reps; ++rep) {
      std::vector<Client> order = clients();
      std::rotate(order.begin(), order.begin() + rep % std::ssize(order), order.end());
      for (Client c : order) {
        Listener listener(kPort);
        Running r;
        r.child = startClient(c);
        r.session = acceptSession(listener, c);
        if (!isSub(c) && !r.child->waitForLine(kReady, gWait))
          fail(std::string(nameOf(c)) + " printed no ready line");
        serve(*r.session.peer, 20ms);
        {
          Flood flood(r.session);
          // Two halves with a look at the memory between them: flat means the second half added
          // nothing to what the first half made the client take.
          const ProcSample before = sampleProc(r.child->pid());
          const Flood::Result first = flood.run(k.qos, k.payload, k.count / 2, cap / 2);
          const ProcSample half = sampleProc(r.child->pid());
          const Flood::Result second = flood.run(k.qos, k.payload, k.count / 2, cap / 2);
          const ProcSample after = sampleProc(r.child->pid());
          const double seconds = first.seconds + second.seconds;
          const double packets = static_cast<double>(first.packets + second.packets);
          rate[c].push_back(packets / seconds);
          bytes[c].push_back(static_cast<double>(first.bytes + second.bytes) / seconds / 1e6);
          cpuNs[c].push_back(static_cast<double>(after.runNs() - before.runNs()) / packets);
          rssBefore[c].push_back(static_cast<double>(before.rssKb));
          rssHalf[c].push_back(static_cast<double>(half.rssKb));
          rssEnd[c].push_back(static_cast<double>(after.rssKb));
        }
        r.child->signal(SIGINT);
        if (!r.child->waitExit(gWait)) {
          // Ours must exit; mosquitto_sub is an outside peer, noted and killed.
          const std::string what =
              std::string(nameOf(c)) + " did not exit within 5 s of SIGINT after the flood " + k.name;
          if (!isSub(c)) fail(what);
          std::printf("%s; killed\n", what.c_str());
        }
      }
    }
    const std::string name = std::string("inbound ") + k.name;
    auto row = [&](const std::string& figure, const char* unit, std::map<Client, std::vector<double>>& m,
                   const char* goal) {
      Row out{figure, unit, {}, goal};
      for (auto& [c, v] : m) out.value[c] = statsOf(v);
      gRows.push_back(out);
    };
    // Rates: higher is better, so the ratio reads as the share of the limit reached.
    row(name + ": packets/s", "1/s", rate, k.goal);
    row(name + ": MB/s", "MB/s", bytes, "-");
    row(name + ": CPU per message", "ns", cpuNs, "-");
    row(name + ": VmRSS before", "kB", rssBefore, "-");
    row(name + ": VmRSS half-way", "kB", rssHalf, "-");
    row(name + ": VmRSS at the end", "kB", rssEnd, "flat: end = half-way");
  }
}

int benchMain(bool quick, const std::string& only, int startRuns,
              const std::vector<std::pair<std::string, std::string>>& also) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  gClients = {{ClientSpec::Ours, "backend", BACKEND_BINARY},
              {ClientSpec::Limit, "bare_client", BARE_CLIENT_BINARY}};
  for (const auto& [name, path] : also) gClients.push_back({ClientSpec::Ours, name, path});
  if (std::string sub = onPath("mosquitto_sub"); !sub.empty()) {
    gClients.push_back({ClientSpec::Sub, "mosquitto_sub", sub});
  }
  std::printf("backend_bench%s:", quick ? " --quick" : "");
  for (const ClientSpec& spec : gClients) std::printf(" %s=%s", spec.name.c_str(), spec.path.c_str());
  std::printf("%s\n", isSub(gClients.size() - 1) ? "" : " (mosquitto_sub not installed)");
  checkLimitLinks();
  std::fflush(stdout);
  if (const char* wrap = std::getenv("BACKEND_BENCH_WRAP"); wrap && *wrap) {
    std::istringstream words(wrap);
    for (std::string w; words >> w;) gWrap.push_back(w);
    if (!gWrap.empty() && gWrap.front().find('/') == std::string::npos) {  // exec wants a path
      if (auto found = onPath(gWrap.front()); !found.empty()) gWrap.front() = found;
    }
    gWait = 60s;
  }
  if (only.empty() || only == "losses") measureLosses(quick ? 10 : 200, quick ? 5 : 10, quick ? 1 : 3);
  if (only.empty() || only == "start") measureStartAndShutdown(startRuns > 0 ? startRuns : quick ? 3 : 20);
  if (only.empty() || only == "flood") {
    measureFlood(quick ? 1 : 3, quick ? 20000 : 4000000, quick ? 200 : 20000, quick ? 2s : 8s);
  }
  if (only.empty() || only == "idle") measureIdle(quick ? std::chrono::seconds(2) : std::chrono::seconds(60));
  printTable();
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  bool quick = false;
  std::string only;
  int startRuns = 0;  // 0: the default for --quick or a full run
  std::vector<std::pair<std::string, std::string>> also;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      startRuns = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--also") == 0 && i + 1 < argc && std::strchr(argv[i + 1], '=')) {
      const std::string spec = argv[++i];
      also.emplace_back(spec.substr(0, spec.find('=')), spec.substr(spec.find('=') + 1));
    } else {
      std::fprintf(stderr,
                   "usage: backend_bench [--quick] [--only losses|start|flood|idle] [--runs N] [--also "
                   "NAME=PATH]...\n");
      return 2;
    }
  }
  // Port 18883 must be our own: run in a private network namespace with only loopback.
  if (bench::reexecInPrivateNetwork("BACKEND_BENCH_NETNS", argc, argv)) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  return bench::benchMain(quick, only, startRuns, also);
}
