// The floor the program is measured against: the least a client can do and still behave like
// it on the wire. It connects to 127.0.0.1:18883, sends a CONNECT with the credentials of the
// environment, reads the CONNACK and prints the ready line on standard error. Then it only
// reacts: a closed socket or a broker DISCONNECT makes it connect again at once, every QoS 1
// PUBLISH is answered with a PUBACK (all those of one read in one write), and SIGINT or SIGTERM
// writes DISCONNECT (E0 02 00 00), closes and exits 0. No keep-alive, no log, no threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint16_t kPort = 18883;

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void putString(std::vector<std::uint8_t>& out, const std::string& s) {
  out.push_back(static_cast<std::uint8_t>(s.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

std::vector<std::uint8_t> connectPacket(bool cleanStart) {
  const char* user = std::getenv("TEST_MQTT5_MQTT_USERNAME");
  const char* pass = std::getenv("TEST_MQTT5_MQTT_PASSWORD");
  std::vector<std::uint8_t> body = {0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05};
  body.push_back(static_cast<std::uint8_t>(0xC0 | (cleanStart ? 0x02 : 0x00)));
  body.insert(body.end(), {0x00, 0x14, 0x00});  // keep-alive 20 s, no properties
  putString(body, "lab-backend");
  putString(body, user ? user : "");
  putString(body, pass ? pass : "");
  std::vector<std::uint8_t> packet = {0x10};
  for (std::size_t n = body.size();;) {  // Remaining Length
    std::uint8_t b = n & 0x7F;
    n >>= 7;
    packet.push_back(static_cast<std::uint8_t>(b | (n ? 0x80 : 0)));
    if (!n) break;
  }
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

int connectBroker() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    ::usleep(1000);
  }
  return -1;
}

// Stream state of one connection. Bytes are received straight into `buffer` after `end`;
// `start` is the first byte not yet taken; the taken front is dropped only when it is large.
struct Stream {
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(512 * 1024);
  std::size_t start = 0, end = 0;
  bool connacked = false;
};

enum class Outcome { Continue, Reconnect };

// Takes every whole packet from the stream; PUBACKs for QoS 1 PUBLISH go to `acks`.
Outcome consume(Stream& s, std::vector<std::uint8_t>& acks) {
  std::size_t pos = s.start;
  Outcome outcome = Outcome::Continue;
  while (outcome == Outcome::Continue) {
    std::size_t avail = s.end - pos;
    if (avail < 2) break;
    std::uint32_t length = 0;
    std::size_t header = 1;
    bool whole = false;
    for (int shift = 0; header < avail && shift <= 21; shift += 7) {
      std::uint8_t b = s.buffer[pos + header++];
      length |= static_cast<std::uint32_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) {
        whole = true;
        break;
      }
    }
    if (!whole || avail < header + length) break;
    const std::uint8_t first = s.buffer[pos];
    const std::uint8_t* body = s.buffer.data() + pos + header;
    switch (first >> 4) {
      case 2:
        s.connacked = true;
        break;
      case 3:
        if (((first >> 1) & 3) == 1 && length >= 2) {
          std::size_t topic = (std::size_t{body[0]} << 8) | body[1];
          if (length >= 4 + topic)
            acks.insert(acks.end(), {0x40, 0x04, body[2 + topic], body[3 + topic], 0, 0});
        }
        break;
      case 14:
        outcome = Outcome::Reconnect;
        break;
      default:
        break;
    }
    pos += header + length;
  }
  s.start = pos;
  return outcome;
}

}  // namespace

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int sigFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  const std::vector<std::uint8_t> disconnect = {0xE0, 0x02, 0x00, 0x00};
  std::vector<std::uint8_t> acks;
  bool ready = false;

  for (bool first = true;; first = false) {
    const int fd = connectBroker();
    if (fd < 0) return 1;
    const std::vector<std::uint8_t> connect = connectPacket(first);
    if (!writeAll(fd, connect.data(), connect.size())) {
      ::close(fd);
      continue;
    }
    Stream stream;
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {sigFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      if (fds[1].revents) {
        (void)writeAll(fd, disconnect.data(), disconnect.size());
        ::close(fd);
        return 0;
      }
      if (stream.start > stream.buffer.size() / 2 || stream.end == stream.buffer.size()) {
        std::memmove(stream.buffer.data(), stream.buffer.data() + stream.start, stream.end - stream.start);
        stream.end -= stream.start;
        stream.start = 0;
        if (stream.end == stream.buffer.size()) stream.buffer.resize(stream.buffer.size() * 2);
      }
      ssize_t n = ::recv(fd, stream.buffer.data() + stream.end, stream.buffer.size() - stream.end, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      stream.end += static_cast<std::size_t>(n);
      acks.clear();
      const Outcome outcome = consume(stream, acks);
      if (stream.connacked && !ready) {
        static const char kReady[] = "connected to broker; pres Ctrl+C to stop\n";
        (void)!::write(2, kReady, sizeof kReady - 1);
        ready = true;
      }
      if (!acks.empty() && !writeAll(fd, acks.data(), acks.size())) break;
      if (outcome == Outcome::Reconnect) break;
    }
    ::close(fd);
  }
}
