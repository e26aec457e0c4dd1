#include "fake_broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fixture {
namespace {

// Limits a whole writeAll call, however many sends it takes.
constexpr milliseconds kSendTimeout{5000};

// Where the packet at `offset` of `data` lies, once it is whole.
struct Frame {
  std::uint8_t firstByte;
  // An index into the whole buffer, not into the packet, so end() is the offset of the next
  // packet.
  std::size_t bodyStart;
  std::size_t bodyLength;
  std::size_t end() const { return bodyStart + bodyLength; }
};

// Decodes the Remaining Length, seven bits a byte with the lowest first and the high bit meaning
// "more follows": 80 01 gives 0 + (1 << 7) = 128. Returns nothing while the header or body is
// incomplete, so a caller just tries again when more data is in.
std::optional<Frame> frameAt(const Bytes& data, std::size_t offset) {
  if (offset >= data.size()) return std::nullopt;
  std::size_t length = 0;
  std::size_t pos = offset + 1;
  for (int shift = 0; shift < 28; shift += 7) {
    if (pos >= data.size()) return std::nullopt;
    std::uint8_t b = data[pos++];
    length |= static_cast<std::size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) {
      if (data.size() - pos < length) return std::nullopt;
      return Frame{data[offset], pos, length};
    }
  }
  return std::nullopt;  // a Remaining Length over four bytes never completes
}

// Adds one to an eventfd, which stays readable until it is read. The wake descriptors are never
// read, so a request to stop cannot be missed.
void wake(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

// Reads the MQTT text or binary field at `pos` of `body`.
bool readField(const Bytes& body, std::size_t& pos, std::string& out) {
  // Needs pos <= body.size(), or the unsigned difference would wrap around.
  if (body.size() - pos < 2) return false;
  // The length prefix is big-endian: 00 04 announces four bytes.
  const std::size_t n = std::size_t{body[pos]} << 8 | body[pos + 1];
  pos += 2;
  if (body.size() - pos < n) return false;
  const auto field = std::span(body).subspan(pos, n);
  out.assign(field.begin(), field.end());
  pos += n;
  return true;
}

// The same encoding as in frameAt. Fails when the body ends early or a fourth byte still announces
// another.
bool readVarint(const Bytes& body, std::size_t& pos, std::size_t& out) {
  out = 0;
  for (int shift = 0; shift < 28 && pos < body.size(); shift += 7) {
    std::uint8_t b = body[pos++];
    out |= static_cast<std::size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Takes the fields in their order on the wire and rejects the packet if one is cut short.
std::optional<ConnectInfo> parseConnect(const RawPacket& p) {
  if (p.firstByte != 0x10) return std::nullopt;
  ConnectInfo c;
  c.raw = p;
  const Bytes& b = p.body;
  std::size_t pos = 0;
  // The four bytes are the level, the flags and the two of the keep-alive, so the reads below need
  // no checks of their own.
  if (!readField(b, pos, c.protocolName) || b.size() - pos < 4) return std::nullopt;
  c.protocolLevel = b[pos++];
  c.flags = b[pos++];
  c.keepAlive = static_cast<std::uint16_t>((b[pos] << 8) | b[pos + 1]);
  pos += 2;
  std::size_t propLength = 0;
  if (!readVarint(b, pos, propLength) || b.size() - pos < propLength) return std::nullopt;
  const auto properties = std::span(b).subspan(pos, propLength);
  c.properties.assign(properties.begin(), properties.end());
  pos += propLength;
  if (!readField(b, pos, c.clientId)) return std::nullopt;
  if (c.flags & 0x04) return std::nullopt;  // no will expected from the program
  std::string field;
  // The flags say which fields follow, the username before the password: 0xC2 is 0x80 (username) +
  // 0x40 (password) + 0x02 (clean start).
  if (c.flags & 0x80) {
    if (!readField(b, pos, field)) return std::nullopt;
    c.username = field;
  }
  if (c.flags & 0x40) {
    if (!readField(b, pos, field)) return std::nullopt;
    c.password = field;
  }
  // Bytes left over mean that the flags or lengths do not match the content.
  if (pos != b.size()) return std::nullopt;
  return c;
}

}  // namespace

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The reverse of the decoding in frameAt: 321 gives C1 02, that is 65 with the high bit set, then
// 2. The loop runs at least once, so 0 gives the single byte 00.
Bytes remainingLength(std::size_t n) {
  Bytes out;
  do {
    std::uint8_t b = n & 0x7F;
    n >>= 7;
    if (n > 0) b |= 0x80;
    out.push_back(b);
  } while (n > 0);
  return out;
}

Bytes RawPacket::bytes() const {
  Bytes out{firstByte};
  for (std::uint8_t b : remainingLength(body.size())) out.push_back(b);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// --- FakeConnection ---

FakeConnection::FakeConnection(int fd, std::uint16_t peerPort, bool autoPing)
    : fd_(fd),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      nudgeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      peerPort_(peerPort),
      acceptedAt_(Clock::now()),
      autoPing_(autoPing) {
  // Started in the body, when all members are constructed, because the thread uses them at once.
  reader_ = std::thread([this] { readLoop(); });
}

FakeConnection::~FakeConnection() {
  // This wake also releases a flooder blocked on a full socket, which polls the same wakeFd_. Both
  // threads are joined before the descriptors they use are closed.
  stopReader();
  if (flooder_.joinable()) flooder_.join();
  std::lock_guard<std::mutex> lock(writeMu_);
  if (fd_ >= 0) ::close(fd_);
  ::close(wakeFd_);
  ::close(nudgeFd_);
}

void FakeConnection::stopReader() {
  wake(wakeFd_);
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

void FakeConnection::readLoop() {
  std::uint8_t buf[65536];
  for (;;) {
    // Read once per round, so that the state announced to pauseReading() and the set polled below
    // agree.
    const bool paused = readingPaused_;
    {
      std::lock_guard<std::mutex> lock(mu_);
      readerPaused_ = paused;
      cv_.notify_all();
    }
    // A negative descriptor is left out of the poll: paused, the socket is not looked at.
    pollfd fds[3] = {{paused ? -1 : fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {nudgeFd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (fds[2].revents) {
      // Resets the counter; otherwise poll would return at once from now on.
      std::uint64_t count;
      [[maybe_unused]] auto r = ::read(nudgeFd_, &count, sizeof count);
    }
    if (paused || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    std::unique_lock<std::mutex> lock(mu_);
    // An orderly end (0) and an error such as a reset both count as the peer having closed.
    if (n <= 0) {
      peerClosed_ = true;
      break;
    }
    // Noted before the append, so the offset is that of the chunk's first byte; readPacket() and
    // arrivalOf() look arrival times up by it.
    chunks_.push_back({data_.size(), Clock::now()});
    data_.insert(data_.end(), buf, buf + n);
    cv_.notify_all();
    if (autoPing_) {
      // answerPings() locks mu_ itself, and a std::mutex cannot be locked twice by one thread.
      lock.unlock();
      answerPings();
    }
  }
  // Reached on every way out of the loop, so that nobody goes on waiting for a reader that has
  // ended.
  std::lock_guard<std::mutex> lock(mu_);
  readerDone_ = true;
  cv_.notify_all();
}

// Has an offset of its own, so an answered PINGREQ still comes out of readPacket(). The pings are
// counted under mu_ but answered after its release, since a write can block for seconds.
void FakeConnection::answerPings() {
  int pings = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (auto f = frameAt(data_, pingOffset_)) {
      if (f->firstByte == 0xC0 && f->bodyLength == 0) ++pings;
      pingOffset_ = f->end();
    }
  }
  static const Bytes kPingresp{0xD0, 0x00};
  for (; pings > 0; --pings) writeAll(kPingresp);
}

void FakeConnection::setAutoPingResponse(bool on) {
  autoPing_ = on;
  // Answers the PINGREQs that came in while the automatic answer was off.
  if (on) answerPings();
}

void FakeConnection::nudgeReader() { wake(nudgeFd_); }

void FakeConnection::pauseReading() {
  readingPaused_ = true;
  nudgeReader();
  // Returns once the reader has stopped looking at the socket.
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return readerPaused_ || readerDone_; });
}

void FakeConnection::resumeReading() {
  readingPaused_ = false;
  nudgeReader();
}

void FakeConnection::startFlood(Bytes packet, std::size_t count) {
  startFlood([packet = std::move(packet)](std::size_t) { return packet; }, count);
}

void FakeConnection::startFlood(std::function<Bytes(std::size_t)> packetAt, std::size_t count) {
  // A finished flood stays joinable until stopFlood() joins it, so that call is needed before the
  // next flood.
  if (flooder_.joinable()) {
    ADD_FAILURE() << "a flood is already running";
    return;
  }
  {
    // Reset before the thread starts, or a waiter could take the previous flood's end for this
    // one's.
    std::lock_guard<std::mutex> lock(mu_);
    floodDone_ = false;
    floodSent_ = 0;
    floodProgressAt_ = Clock::now();
  }
  floodStop_ = false;
  flooder_ = std::thread([this, packetAt = std::move(packetAt), count] { floodLoop(packetAt, count); });
}

void FakeConnection::floodLoop(const std::function<Bytes(std::size_t)>& packetAt, std::size_t count) {
  // Batches of whole packets, about 256 KiB each, so that a small packet costs no call of its own.
  constexpr std::size_t kBatch = std::size_t{256} * 1024;
  std::size_t sent = 0;
  bool failed = false;
  Bytes batch;
  std::vector<std::size_t> ends;  // where each packet of the batch ends
  while (sent < count && !floodStop_ && !failed) {
    batch.clear();
    ends.clear();
    // The last packet may take the batch past kBatch: packets of 100 KiB go out three at a time.
    for (std::size_t i = sent; i < count && batch.size() < kBatch; ++i) {
      Bytes p = packetAt(i);
      batch.insert(batch.end(), p.begin(), p.end());
      ends.push_back(batch.size());
    }
    {
      // Building a batch is progress too: on a slow machine it can take longer than the quiet
      // a caller waits for, which must not be mistaken for a peer that stopped reading.
      std::lock_guard<std::mutex> lock(mu_);
      floodProgressAt_ = Clock::now();
    }
    std::size_t done = 0;
    // Held for the whole batch, so that a PINGRESP from the reader cannot land inside a packet.
    std::lock_guard<std::mutex> writing(writeMu_);
    while (done < batch.size()) {
      ssize_t n = fd_ < 0 ? -1 : ::send(fd_, batch.data() + done, batch.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        // Counts the packets that went out whole: with ends 10, 20, 30 and 25 bytes done,
        // upper_bound points at 30, index 2, so two are complete.
        const auto whole = std::upper_bound(ends.begin(), ends.end(), done) - ends.begin();
        std::lock_guard<std::mutex> lock(mu_);
        floodSent_ = sent + static_cast<std::size_t>(whole);
        floodProgressAt_ = Clock::now();
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        failed = true;
        break;
      }
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) failed = true;
      if (fds[1].revents) failed = true;  // the connection is being destroyed
      if (failed) break;
    }
    if (!failed) sent += ends.size();
  }
  std::lock_guard<std::mutex> lock(mu_);
  floodDone_ = true;
  cv_.notify_all();
}

std::size_t FakeConnection::floodSent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return floodSent_;
}

bool FakeConnection::waitFloodStalled(milliseconds quiet, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // A flood that has finished or failed counts as stalled too.
    if (floodDone_ || Clock::now() - floodProgressAt_ >= quiet) return true;
    if (Clock::now() >= deadline) return false;
    // Progress is not notified, so the clock is looked at again every 20 ms.
    cv_.wait_for(lock, milliseconds(20));
  }
}

bool FakeConnection::stopFlood(milliseconds timeout) {
  // Looked at only between batches: while the peer does not read, the flood cannot end and this
  // returns false after the timeout.
  floodStop_ = true;
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return floodDone_; })) return false;
  lock.unlock();
  if (flooder_.joinable()) flooder_.join();
  return true;
}

std::optional<RawPacket> FakeConnection::readPacket(milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<Frame> f;
  // The predicate leaves the frame it found in f. It looks for a packet before it looks at
  // readerDone_, so packets already received can still be read after the connection has ended.
  cv_.wait_for(lock, timeout, [&] {
    f = frameAt(data_, readOffset_);
    return f.has_value() || readerDone_;
  });
  if (!f) return std::nullopt;
  RawPacket p;
  p.firstByte = f->firstByte;
  const auto body = std::span(data_).subspan(f->bodyStart, f->bodyLength);
  p.body.assign(body.begin(), body.end());
  // The chunk holding the first byte: the last one that starts at or before it.
  for (auto it = chunks_.rbegin(); it != chunks_.rend(); ++it) {
    if (it->offset <= readOffset_) {
      p.arrivedAt = it->at;
      break;
    }
  }
  // Only the offset moves; data_ keeps all bytes, so received() and the indexes of arrivalOf()
  // stay valid.
  readOffset_ = f->end();
  return p;
}

// Records the test failure itself, so the caller only has to stop on an empty result.
std::optional<ConnectInfo> FakeConnection::expectConnect(milliseconds timeout) {
  auto p = readPacket(timeout);
  if (!p) {
    ADD_FAILURE() << "no CONNECT within " << timeout.count() << " ms";
    return std::nullopt;
  }
  auto c = parseConnect(*p);
  if (!c) ADD_FAILURE() << "not a well-formed CONNECT: " << toHex(p->bytes());
  return c;
}

// Holds writeMu_ until all is sent, so packets from the test and the reader do not mix. On false,
// part of the bytes may already have gone out.
bool FakeConnection::writeAll(std::span<const std::uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(writeMu_);
  auto deadline = Clock::now() + kSendTimeout;
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{fd_, POLLOUT, 0};
    ::poll(&pfd, 1, static_cast<int>(left));
  }
  return true;
}

bool FakeConnection::send(std::span<const std::uint8_t> bytes) { return writeAll(bytes); }

bool FakeConnection::sendConnack(bool sessionPresent, std::uint8_t reason,
                                 std::span<const std::uint8_t> properties) {
  // A fresh session with reason 0 and no properties gives 20 03 00 00 00: two bytes here, then the
  // property length 0.
  Bytes body{static_cast<std::uint8_t>(sessionPresent ? 1 : 0), reason};
  for (std::uint8_t b : remainingLength(properties.size())) body.push_back(b);
  body.insert(body.end(), properties.begin(), properties.end());
  RawPacket p{0x20, body, {}};
  return writeAll(p.bytes());
}

// Only the sending side ends: the peer reads EOF, while the reader goes on collecting what it
// still sends. The descriptor is closed by the destructor.
void FakeConnection::close() { shutdownWrite(); }

void FakeConnection::shutdownWrite() {
  std::lock_guard<std::mutex> lock(writeMu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void FakeConnection::reset() {
  // The reader uses fd_ without writeMu_, so it has to be gone before the descriptor is closed.
  stopReader();
  std::lock_guard<std::mutex> lock(writeMu_);
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close send a RST instead of an orderly FIN.
  linger lin{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
  ::close(fd_);
  fd_ = -1;
}

bool FakeConnection::waitPeerClosed(milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Only the reader notices the end, so this does not come true while reading is paused.
  return cv_.wait_for(lock, timeout, [&] { return peerClosed_; });
}

bool FakeConnection::peerClosed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peerClosed_;
}

Bytes FakeConnection::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_;
}

std::optional<Clock::time_point> FakeConnection::arrivalOf(std::size_t index) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (index >= data_.size()) return std::nullopt;
  // Bytes received together share one time. With chunks starting at 0 and 30, byte 29 belongs to
  // the first and byte 30 to the second.
  for (auto it = chunks_.rbegin(); it != chunks_.rend(); ++it) {
    if (it->offset <= index) return it->at;
  }
  return std::nullopt;
}

// --- FakeBroker ---

FakeBroker::FakeBroker(std::uint16_t port) : port_(port) {
  std::lock_guard<std::mutex> lock(listenMu_);
  if (!openListener()) {
    ADD_FAILURE() << "fake broker cannot listen on 127.0.0.1:" << port << ": " << std::strerror(errno);
    port_ = 0;
  }
}

FakeBroker::~FakeBroker() {
  // First, so that the acceptor adds nothing more. A connection the test still holds a pointer to
  // outlives the broker.
  stopListening();
  std::lock_guard<std::mutex> lock(mu_);
  pending_.clear();
  all_.clear();
}

int listenLoopback(std::uint16_t port, int receiveBuffer, int socketFlags) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | socketFlags, 0);
  if (fd < 0) return -1;
  // Lets the same port be bound again while old connections linger in TIME_WAIT, as listen() after
  // stopListening() needs.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen, so that accepted sockets inherit it from their handshake on.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 64) < 0) {
    // Closing may overwrite errno, which the callers print.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Called with listenMu_ held.
bool FakeBroker::openListener() {
  int fd = listenLoopback(port_, receiveBuffer_, SOCK_NONBLOCK);
  if (fd < 0) return false;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // With port 0 the kernel chose one; keeping it makes a later listen() reopen the same port.
  port_ = ntohs(addr.sin_port);
  listenFd_ = fd;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

void FakeBroker::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // The client may have gone between poll and accept; the listener is non-blocking, so this
    // fails instead of hanging.
    if (fd < 0) continue;
    int on = 1;  // like a real broker: small packets go out at once, not after a delayed ACK
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (int size = receiveBuffer_; size > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    std::shared_ptr<FakeConnection> conn(new FakeConnection(fd, ntohs(peer.sin_port), autoPing_));
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(conn);
    // This second reference keeps the socket open after the test has dropped its own pointer.
    all_.push_back(std::move(conn));
    ++acceptedCount_;
    cv_.notify_all();
  }
}

void FakeBroker::stopAccepting() {
  if (!acceptor_.joinable()) return;
  wake(wakeFd_);
  acceptor_.join();
  ::close(wakeFd_);
  wakeFd_ = -1;
}

void FakeBroker::stopListening() {
  std::lock_guard<std::mutex> lock(listenMu_);
  // The acceptor polls listenFd_, so it is joined before the close. Connections already accepted
  // are left alone.
  stopAccepting();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

bool FakeBroker::listen() {
  std::lock_guard<std::mutex> lock(listenMu_);
  if (listenFd_ >= 0) return true;
  if (openListener()) return true;
  ADD_FAILURE() << "fake broker cannot listen again on 127.0.0.1:" << port_ << ": " << std::strerror(errno);
  return false;
}

bool FakeBroker::listening() const {
  std::lock_guard<std::mutex> lock(listenMu_);
  return listenFd_ >= 0;
}

std::shared_ptr<FakeConnection> FakeBroker::accept(milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Hands out the oldest connection first, at once if it came before the call.
  if (!cv_.wait_for(lock, timeout, [&] { return !pending_.empty(); })) return nullptr;
  auto conn = pending_.front();
  pending_.pop_front();
  return conn;
}

void FakeBroker::setReceiveBuffer(int bytes) {
  // Kept for listeners opened later and for each socket accepted from now on; existing connections
  // keep their size.
  receiveBuffer_ = bytes;
  std::lock_guard<std::mutex> lock(listenMu_);
  if (listenFd_ >= 0) ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

std::size_t FakeBroker::acceptedCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return acceptedCount_;
}

}  // namespace fixture
