// The measuring side of the bench: a broker end that stamps every packet with the kernel's
// receive time, and child processes started with a real-time stamp taken just before the spawn.
//
// Times are nanoseconds of CLOCK_REALTIME, the clock of the kernel's receive timestamps
// (SO_TIMESTAMPNS): a packet's stamp is when its bytes were handed to the loopback device, so
// the bench's own wake-up is not in any figure that ends with a packet's arrival.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::int64_t realNow();  // CLOCK_REALTIME in ns

[[noreturn]] void fail(const std::string& what);  // prints "bench failed: WHAT" and exits 1

struct Packet {
  std::uint8_t first = 0;          // type and flags
  std::vector<std::uint8_t> body;  // after the Remaining Length
  std::int64_t rxNs = 0;           // kernel receive time of the segment holding the first byte
  int type() const { return first >> 4; }
};

// One accepted connection, read and written by the bench. Reading and sending may happen on two
// threads (one each); nothing else is thread-safe.
class Peer {
 public:
  explicit Peer(int fd);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int fd() const { return fd_; }
  // The next whole packet; nullopt after `timeout` or at the end of the stream (ended() is then true).
  std::optional<Packet> read(milliseconds timeout);
  bool ended() const { return ended_; }
  bool send(std::span<const std::uint8_t> bytes);
  bool send(std::initializer_list<std::uint8_t> bytes) {
    return send(std::span(bytes.begin(), bytes.size()));
  }
  // Reads what has already arrived, so that the close is a FIN and not a reset, then closes.
  void close();
  // Wakes a reader blocked in read() on another thread, for good.
  void shutdown();

 private:
  std::optional<Packet> take();
  bool fill(int timeoutMs);

  int fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;                                      // first byte of buf_ not yet taken
  std::uint64_t consumed_ = 0;                                 // stream offset of buf_[0]
  std::deque<std::pair<std::uint64_t, std::int64_t>> stamps_;  // stream offset of a read, its stamp
  bool ended_ = false;
};

// A listening socket on 127.0.0.1:port whose connections carry kernel receive timestamps.
class Listener {
 public:
  explicit Listener(std::uint16_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::unique_ptr<Peer> accept(milliseconds timeout);

 private:
  int fd_;
};

// What a CONNECT said that the bench needs.
struct Connect {
  Packet packet;
  bool cleanStart = false;
  std::uint32_t receiveMaximum = 65535;  // the property, or the value of a CONNECT that states none
};
std::optional<Connect> parseConnect(const Packet& p);

// A child process: standard input and output on /dev/null, standard error read by the bench.
class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env);
  ~Child();  // kills and reaps a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::int64_t spawnedAt() const { return spawnedAt_; }  // just before the spawn
  // When a line of standard error containing `needle` was read (real time); nullopt after the timeout.
  std::optional<std::int64_t> waitForLine(std::string_view needle, milliseconds timeout);
  // Reads what standard error holds, so that a chatty child never blocks on a full pipe.
  void drain();
  void signal(int sig);
  // Real time at which the process was seen gone (its pidfd readable); nullopt after the timeout.
  std::optional<std::int64_t> waitGone(milliseconds timeout);
  // Waits for the exit and reaps; false after the timeout.
  bool waitExit(milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int errFd_ = -1;
  bool reaped_ = false;
  std::int64_t spawnedAt_ = 0;
  std::string partial_;                                      // a line not yet ended
  std::vector<std::pair<std::int64_t, std::string>> lines_;  // read at, text
  std::size_t seen_ = 0;                                     // lines_ before this are already matched
  bool readSome(int timeoutMs);
};

// The shared libraries an ELF executable names (DT_NEEDED), in order.
std::vector<std::string> neededLibraries(const std::string& path);

}  // namespace bench
