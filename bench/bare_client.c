/* The limit the program is measured against: the least a client can do and still behave like it
 * on the wire, in C with libc alone, so that no C++ runtime is in its start, memory or exit.
 *
 * It connects to 127.0.0.1:18883 (TCP_NODELAY and the program's TCP keep-alive options, set
 * before connect), sends the program's CONNECT with the credentials of the environment (Clean
 * Start until a first CONNACK, then not), and prints the ready line on standard error at the first
 * CONNACK. It sends PINGREQ at each CONNACK and every 20 s after it, and connects again at once when
 * the socket closes, a DISCONNECT arrives or a PINGREQ went unanswered for 20 s. Every QoS 1
 * PUBLISH is answered with a PUBACK (all those of one read in one write). SIGINT or SIGTERM,
 * taken from a signalfd in the same poll as the socket, writes DISCONNECT (E0 02 00 00), closes
 * and exits 0. One thread, no log, no retry wait. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kPort = 18883, kKeepAliveMs = 20000, kAckRoom = 64 * 1024 };

static bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= (size_t)n;
  }
  return true;
}

static size_t putField(uint8_t* out, const char* s) {
  size_t n = strlen(s);
  if (n > 65535) n = 65535;
  out[0] = (uint8_t)(n >> 8);
  out[1] = (uint8_t)n;
  memcpy(out + 2, s, n); /* NOLINT(bugprone-not-null-terminated-result): a length-prefixed field */
  return 2 + n;
}

/* The CONNECT into `out` (room for 5 + 28 + 2 * 65535 bytes); returns its size. */
static size_t connectPacket(uint8_t* out, bool cleanStart, const char* user, const char* pass) {
  uint8_t* body = out + 5; /* the Remaining Length is moved in front below */
  static const uint8_t head[] = {0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0xC0, 0x00, 0x14, 0x00};
  memcpy(body, head, sizeof head);
  if (cleanStart) body[7] |= 0x02;
  size_t n = sizeof head;
  n += putField(body + n, "lab-backend");
  n += putField(body + n, user);
  n += putField(body + n, pass);
  uint8_t length[4];
  size_t k = 0;
  for (size_t rest = n;;) {
    uint8_t b = rest & 0x7F;
    rest >>= 7;
    length[k++] = (uint8_t)(b | (rest ? 0x80 : 0));
    if (!rest) break;
  }
  uint8_t* start = body - 1 - k;
  start[0] = 0x10;
  memcpy(start + 1, length, k);
  memmove(out, start, 1 + k + n);
  return 1 + k + n;
}

static int connectBroker(void) {
  struct sockaddr_in addr = {
      .sin_family = AF_INET, .sin_port = htons(kPort), .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1, idle = 15, count = 9;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    if (connect(fd, (const struct sockaddr*)&addr, sizeof addr) == 0) return fd;
    close(fd);
    usleep(1000);
  }
  return -1;
}

static int64_t nowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Bytes of one connection: received into data[end..], taken from data[start..end). */
struct Stream {
  uint8_t* data;
  size_t size, start, end;
};

enum Outcome { kContinue, kReconnect };

struct Session {
  bool connacked;     /* on this connection */
  bool pingAnswered;  /* since the last PINGREQ */
  bool everConnacked; /* on any connection: Clean Start turns off */
  uint8_t acks[kAckRoom];
  size_t ackCount;
};

/* Takes every whole packet from the stream. PUBACKs collect in `s->acks` and are flushed to
 * `fd` when the room runs out. */
static enum Outcome consume(struct Stream* in, struct Session* s, int fd) {
  size_t pos = in->start;
  enum Outcome outcome = kContinue;
  while (outcome == kContinue && in->end - pos >= 2) {
    size_t avail = in->end - pos, header = 1;
    uint32_t length = 0;
    bool whole = false;
    for (int shift = 0; header < avail && shift <= 21; shift += 7) {
      uint8_t b = in->data[pos + header++];
      length |= (uint32_t)(b & 0x7F) << shift;
      if (!(b & 0x80)) {
        whole = true;
        break;
      }
    }
    if (!whole || avail < header + length) break;
    const uint8_t first = in->data[pos];
    const uint8_t* body = in->data + pos + header;
    switch (first >> 4) {
      case 2:
        s->connacked = true;
        break;
      case 3:
        if (((first >> 1) & 3) == 1 && length >= 2) {
          size_t topic = ((size_t)body[0] << 8) | body[1];
          if (length >= 4 + topic) {
            if (s->ackCount + 6 > kAckRoom) {
              if (!writeAll(fd, s->acks, s->ackCount)) outcome = kReconnect;
              s->ackCount = 0;
            }
            uint8_t* a = s->acks + s->ackCount;
            a[0] = 0x40, a[1] = 0x04, a[2] = body[2 + topic], a[3] = body[3 + topic], a[4] = 0, a[5] = 0;
            s->ackCount += 6;
          }
        }
        break;
      case 13:
        s->pingAnswered = true;
        break;
      case 14:
        outcome = kReconnect;
        break;
      default:
        break;
    }
    pos += header + length;
  }
  in->start = pos;
  return outcome;
}

int main(void) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, NULL);
  const int sigFd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (sigFd < 0) return 1;
  const char* user = getenv("TEST_MQTT5_MQTT_USERNAME");
  const char* pass = getenv("TEST_MQTT5_MQTT_PASSWORD");
  static const uint8_t kDisconnect[] = {0xE0, 0x02, 0x00, 0x00};
  static const uint8_t kPingreq[] = {0xC0, 0x00};
  static uint8_t connect[5 + 28 + 2 * 65535];
  static struct Session s;
  bool ready = false;
  struct Stream in = {.size = (size_t)256 * 1024};
  in.data = malloc(in.size); /* above the mmap threshold: pages are touched only when used */
  if (!in.data) return 1;

  for (;;) {
    const int fd = connectBroker();
    if (fd < 0) return 1;
    const size_t connectSize = connectPacket(connect, !s.everConnacked, user ? user : "", pass ? pass : "");
    s.connacked = false;
    in.start = in.end = 0;
    int64_t pingAt = -1; /* when the next PINGREQ is due; -1 before the CONNACK */
    if (!writeAll(fd, connect, connectSize)) {
      close(fd);
      continue;
    }
    for (;;) {
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {sigFd, POLLIN, 0}};
      int timeout = -1;
      if (pingAt >= 0) {
        int64_t left = pingAt - nowMs();
        timeout = left > 0 ? (int)left : 0;
      }
      int events = poll(fds, 2, timeout);
      if (events < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      if (fds[1].revents) {
        (void)writeAll(fd, kDisconnect, sizeof kDisconnect);
        close(fd);
        return 0;
      }
      if (events == 0) { /* keep-alive due */
        if (!s.pingAnswered || !writeAll(fd, kPingreq, sizeof kPingreq)) break;
        s.pingAnswered = false;
        pingAt = nowMs() + kKeepAliveMs;
        continue;
      }
      if (in.start > in.size / 2 || in.end == in.size) {
        memmove(in.data, in.data + in.start, in.end - in.start);
        in.end -= in.start;
        in.start = 0;
        if (in.end == in.size) {
          uint8_t* grown = realloc(in.data, in.size * 2);
          if (!grown) return 1;
          in.data = grown;
          in.size *= 2;
        }
      }
      ssize_t n = recv(fd, in.data + in.end, in.size - in.end, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      in.end += (size_t)n;
      const bool wasConnacked = s.connacked;
      const enum Outcome outcome = consume(&in, &s, fd);
      if (s.connacked && !wasConnacked) {
        s.everConnacked = true;
        if (!ready) {
          static const char kReady[] = "connected to broker; pres Ctrl+C to stop\n";
          (void)!write(2, kReady, sizeof kReady - 1);
          ready = true;
        }
        if (!writeAll(fd, kPingreq, sizeof kPingreq)) break;
        s.pingAnswered = false;
        pingAt = nowMs() + kKeepAliveMs;
      }
      if (s.ackCount > 0 && !writeAll(fd, s.acks, s.ackCount)) break;
      s.ackCount = 0;
      if (outcome == kReconnect) break;
    }
    s.ackCount = 0;
    close(fd);
  }
}
