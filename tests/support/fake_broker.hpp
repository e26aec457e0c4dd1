// A scriptable fake MQTT broker for tests: a TCP listener on 127.0.0.1 that accepts every
// connection on a thread of its own and hands the connections to the test, which then reads
// whole raw packets and sends whatever bytes it likes. Every byte received is recorded with
// its arrival time. Every wait takes a timeout, so a test never hangs on a silent peer.
//
// All members are thread-safe. A connection lives while the broker or a test holds it; its
// socket is closed when the last holder lets go.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hex.hpp"

namespace fixture {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The bytes of a text, for building packets.
Bytes bytesOf(std::string_view text);
// A Remaining Length as its variable byte integer: 200 -> {0xC8, 0x01}.
Bytes remainingLength(std::size_t n);
// A TCP socket listening on 127.0.0.1:port (0: an ephemeral one) with SO_REUSEADDR, the receive
// buffer given (0: the system's) and the extra socket flags (SOCK_NONBLOCK); -1 with errno set.
int listenLoopback(std::uint16_t port, int receiveBuffer = 0, int socketFlags = 0);

// One whole MQTT packet as it came off the wire.
struct RawPacket {
  std::uint8_t firstByte = 0;
  Bytes body;                   // exactly Remaining Length bytes
  Clock::time_point arrivedAt;  // arrival of its first byte
  std::uint8_t type() const { return firstByte >> 4; }
  Bytes bytes() const;  // fixed header and body, as sent
};

// The fields of a CONNECT that the tests look at, parsed by hand from the raw packet.
struct ConnectInfo {
  RawPacket raw;
  std::string protocolName;
  std::uint8_t protocolLevel = 0;
  std::uint8_t flags = 0;
  std::uint16_t keepAlive = 0;
  Bytes properties;
  std::string clientId;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool cleanStart() const { return (flags & 0x02) != 0; }
};

class FakeConnection {
 public:
  ~FakeConnection();
  FakeConnection(const FakeConnection&) = delete;
  FakeConnection& operator=(const FakeConnection&) = delete;

  // The next whole packet after the ones already read, or nullopt when none is complete
  // within `timeout` or the peer closed before it was.
  std::optional<RawPacket> readPacket(milliseconds timeout);
  // readPacket, then checks that it is a well-formed CONNECT; nullopt (and a test failure
  // describing the bytes) otherwise.
  std::optional<ConnectInfo> expectConnect(milliseconds timeout);

  // Writes all of `bytes` (within a few seconds); false when the socket fails.
  bool send(std::span<const std::uint8_t> bytes);
  bool send(std::string_view hexText) { return send(hex(hexText)); }
  // CONNACK: 20, length, flags, reason, property length, properties.
  bool sendConnack(bool sessionPresent, std::uint8_t reason, std::span<const std::uint8_t> properties = {});

  // Orderly close: sends FIN, keeps reading (so the peer never gets a reset) until it closes.
  void close();
  // Abortive close: the peer gets RST. Reading stops.
  void reset();
  // Half-close: sends FIN; the peer may go on sending and the bytes are still recorded.
  void shutdownWrite();

  // True once the peer closed its side (end of stream or a socket error).
  bool waitPeerClosed(milliseconds timeout);
  bool peerClosed() const;

  // Answers every PINGREQ (C0 00) with PINGRESP (D0 00) on its own; the packets are still
  // returned by readPacket. Off by default unless the broker's setting says otherwise.
  void setAutoPingResponse(bool on);

  // A broker that stops reading: the bytes the peer sends stay in the kernel's buffers (kept
  // small by FakeBroker::setReceiveBuffer) and then in the peer, until resumeReading().
  // pauseReading() returns once the reader no longer looks at the socket.
  void pauseReading();
  void resumeReading();

  // Sends `packet` `count` times on a thread of its own, as fast as the peer takes it, or the
  // packets packetAt(0) to packetAt(count - 1). Packets go out whole, never interleaved with
  // send() or the PINGRESPs.
  void startFlood(Bytes packet, std::size_t count);
  void startFlood(std::function<Bytes(std::size_t)> packetAt, std::size_t count);
  // Packets of the flood written whole so far.
  std::size_t floodSent() const;
  // True once the flood has sent nothing for `quiet` (the peer stopped reading), or has ended,
  // within `timeout`.
  bool waitFloodStalled(milliseconds quiet, milliseconds timeout);
  // Ends the flood after the packet it is writing and waits for that, at most `timeout`; true
  // when it ended.
  bool stopFlood(milliseconds timeout);

  // Every byte received so far, and the arrival time of byte number `index`.
  Bytes received() const;
  std::optional<Clock::time_point> arrivalOf(std::size_t index) const;
  Clock::time_point acceptedAt() const { return acceptedAt_; }
  // The client's port, as seen by the broker.
  std::uint16_t peerPort() const { return peerPort_; }

 private:
  friend class FakeBroker;
  struct Chunk {
    std::size_t offset;
    Clock::time_point at;
  };
  FakeConnection(int fd, std::uint16_t peerPort, bool autoPing);
  void readLoop();
  void floodLoop(const std::function<Bytes(std::size_t)>& packetAt, std::size_t count);
  void nudgeReader();
  void answerPings();  // called with mu_ held
  bool writeAll(std::span<const std::uint8_t> bytes);
  void stopReader();

  int fd_;
  int wakeFd_;   // the end of every thread of the connection
  int nudgeFd_;  // the reader looks at readingPaused_ again
  const std::uint16_t peerPort_;
  const Clock::time_point acceptedAt_;
  std::atomic<bool> autoPing_;
  std::atomic<bool> readingPaused_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Bytes data_;
  std::vector<Chunk> chunks_;
  std::size_t readOffset_ = 0;  // next packet for readPacket
  std::size_t pingOffset_ = 0;  // next packet for the auto-responder
  bool peerClosed_ = false;
  bool readerDone_ = false;
  bool readerPaused_ = false;  // the reader has seen readingPaused_ and waits without the socket

  std::mutex writeMu_;
  std::thread reader_;

  std::thread flooder_;
  std::atomic<bool> floodStop_{false};
  bool floodDone_ = true;              // under mu_
  std::size_t floodSent_ = 0;          // under mu_
  Clock::time_point floodProgressAt_;  // under mu_
};

class FakeBroker {
 public:
  // Listens on 127.0.0.1:port (0: an ephemeral port) with SO_REUSEADDR. A failure to listen
  // fails the calling test; port() is then 0.
  explicit FakeBroker(std::uint16_t port = 0);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  std::uint16_t port() const { return port_; }
  bool listening() const;

  // Closes the listener: new connects are refused; connections not yet accepted are dropped.
  // Accepted connections stay as they are.
  void stopListening();
  // Listens again on the same port. False (and a test failure) when that fails.
  bool listen();

  // The next accepted connection not yet handed out, or nullptr after `timeout`.
  std::shared_ptr<FakeConnection> accept(milliseconds timeout);
  // How many connections were accepted since the broker was made.
  std::size_t acceptedCount() const;

  // Applies to connections accepted from now on (off by default).
  void setAutoPingResponse(bool on) { autoPing_ = on; }
  // SO_RCVBUF of the listener and of the connections accepted from now on, so that a broker
  // that stops reading holds little in its kernel buffer.
  void setReceiveBuffer(int bytes);

 private:
  bool openListener();
  void acceptLoop();
  void stopAccepting();

  mutable std::mutex listenMu_;  // the listener and its accept thread
  std::atomic<std::uint16_t> port_{0};
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> autoPing_{false};
  std::atomic<int> receiveBuffer_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<FakeConnection>> pending_;
  std::vector<std::shared_ptr<FakeConnection>> all_;
  std::size_t acceptedCount_ = 0;
  std::thread acceptor_;
};

}  // namespace fixture
