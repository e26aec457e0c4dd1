/*
 * Plays the broker's end of a TCP connection on loopback, runs child processes whose standard
 * error it timestamps, and lists the libraries an ELF file names. A listener hands each accepted
 * socket to a peer, which gathers the stream in one buffer, cuts whole MQTT packets out of it and
 * gives each the stamp of the read that brought its first byte. A child's output is split into
 * stamped lines and searched forward only. Stamps use the real-time clock, while deadlines use the
 * steady clock, so that a clock adjustment cannot stretch or cut a wait.
 */
#include "wire.hpp"

#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace bench {

std::int64_t realNow() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The explicit flush is needed because _Exit runs no destructors or exit handlers and need not
// write out stdio buffers; the message could otherwise be lost when stdout is a pipe or a file.
void fail(const std::string& what) {
  std::fprintf(stdout, "bench failed: %s\n", what.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

namespace {

// Rounds up, so 0.3 ms left gives a poll of 1 ms; rounding down would make the callers spin on
// zero timeouts through the last fraction of a millisecond. A deadline already past gives 0, never
// a negative value, which poll would take as no timeout at all.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// --- Peer ---

Peer::Peer(int fd) : fd_(fd) {
  // TCP_NODELAY sends small packets at once instead of holding them until earlier data is
  // acknowledged, which would show up in the measured times.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
}

Peer::~Peer() { close(); }

void Peer::close() {
  // Makes a second close harmless, such as the destructor's after an explicit one.
  if (fd_ < 0) return;
  std::uint8_t sink[4096];
  while (::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  ::close(fd_);
  fd_ = -1;
  ended_ = true;
}

// Leaves the descriptor open: a reader on another thread gets an end of stream from it and sets
// ended_ itself, and the number cannot be reused under that reader.
void Peer::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Loops because the kernel may accept only part of the bytes. MSG_NOSIGNAL turns a write to a
// closed connection into an error return instead of SIGPIPE. After false, part of the data may
// already have gone out; an empty span gives true.
bool Peer::send(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Takes one packet off the front of the buffer, or leaves everything in place and returns nullopt
// while its length field or body is incomplete, so that the next call parses it again from the
// start.
std::optional<Packet> Peer::take() {
  const std::size_t avail = buf_.size() - start_;
  if (avail < 2) return std::nullopt;
  std::size_t header = 1, length = 0;
  bool whole = false;
  for (int shift = 0; header < avail && shift <= 21; shift += 7) {
    const std::uint8_t b = buf_[start_ + header++];
    // Seven bits per byte, lowest group first, with the high bit meaning that more follow: 0xC1
    // 0x02 gives 0x41 + (2 << 7) = 321, and header ends at 3 with the type byte.
    length |= static_cast<std::size_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) {
      whole = true;
      break;
    }
  }
  if (!whole || avail < header + length) return std::nullopt;
  // A stamp holds from its own offset up to the next one's. With reads at offsets 0 and 100, a
  // packet starting at 60 keeps the first stamp even if it ends in the second read; one starting
  // at 100 drops the first and uses the second.
  const std::uint64_t at = consumed_ + start_;
  while (stamps_.size() > 1 && stamps_[1].first <= at) stamps_.pop_front();
  Packet p;
  p.first = buf_[start_];
  p.body.assign(buf_.begin() + static_cast<std::ptrdiff_t>(start_ + header),
                buf_.begin() + static_cast<std::ptrdiff_t>(start_ + header + length));
  p.rxNs = stamps_.empty() ? 0 : stamps_.front().second;
  start_ += header + length;
  // Erasing moves all the remaining bytes, so it waits until the buffer is used up or more than 64
  // KiB of it is taken. Adding start_ to consumed_ keeps stream offsets, and with them stamps_,
  // valid across the move.
  if (start_ > std::size_t{64} * 1024 || start_ == buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    consumed_ += start_;
    start_ = 0;
  }
  return p;
}

bool Peer::fill(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeoutMs);
  if (ready <= 0) return false;
  std::uint8_t chunk[64 * 1024];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  iovec iov{chunk, sizeof chunk};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd_, &msg, 0);
  } while (n < 0 && errno == EINTR);
  // Zero is the peer's orderly end and a negative value an error; both end the stream for good. A
  // poll that merely timed out returned earlier without touching ended_, which is how read() tells
  // the two apart.
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  std::int64_t stamp = realNow();  // only when the kernel gave none
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec t{};
      std::memcpy(&t, CMSG_DATA(c), sizeof t);
      stamp = std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
    }
  }
  // Must come before the insert: buf_.size() is still the old end here, so the sum is the stream
  // offset of the chunk's first byte.
  stamps_.emplace_back(consumed_ + buf_.size(), stamp);
  buf_.insert(buf_.end(), chunk, chunk + n);
  return true;
}

std::optional<Packet> Peer::read(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered packets come first, so those received before the end of the stream are still
    // delivered after ended_ is set.
    if (auto p = take()) return p;
    if (ended_ || fd_ < 0) return std::nullopt;
    if (!fill(remainingMs(deadline)) && (ended_ || Clock::now() >= deadline)) return std::nullopt;
  }
}

// --- Listener ---

Listener::Listener(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets a new run bind the port while connections of an earlier one linger in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set here too so that the kernel stamps segments from the start, before any accept.
  ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
    fail(std::string("cannot listen on the broker port: ") + std::strerror(errno));
  }
}

Listener::~Listener() { ::close(fd_); }

std::unique_ptr<Peer> Listener::accept(milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return nullptr;
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<Peer>(fd);
}

std::optional<Connect> parseConnect(const Packet& p) {
  const auto& b = p.body;
  // Eleven bytes reach just to the first byte of the property length: protocol name with its
  // length (0 to 5), version (6), flags (7), keep alive (8 and 9), property length (from 10).
  if (p.type() != 1 || b.size() < 11) return std::nullopt;
  Connect c;
  c.packet = p;
  c.cleanStart = (b[7] & 0x02) != 0;
  // Properties: a variable byte integer length, then identifier/value pairs; only Receive
  // Maximum (0x21, two bytes) is read, the walk stops at anything it does not know the size of.
  std::size_t pos = 10, length = 0;
  for (int shift = 0; pos < b.size(); shift += 7) {
    const std::uint8_t v = b[pos++];
    length |= static_cast<std::size_t>(v & 0x7F) << shift;
    if (!(v & 0x80) || shift > 21) break;
  }
  // Clamped to the body, so a length that claims too much cannot lead the walk past the end. For
  // 0x03 0x21 0x00 0x14 at index 10, pos is 11, end is 14 and receiveMaximum becomes 20.
  const std::size_t end = std::min(b.size(), pos + length);
  while (pos < end) {
    const std::uint8_t id = b[pos++];
    if (id == 0x21 && pos + 2 <= end) {
      c.receiveMaximum = (std::uint32_t{b[pos]} << 8) | b[pos + 1];
      pos += 2;
    } else if (id == 0x11 || id == 0x27) {  // Session Expiry Interval, Maximum Packet Size
      pos += 4;
    } else if (id == 0x22) {  // Topic Alias Maximum
      pos += 2;
    } else if (id == 0x17 || id == 0x19) {  // Request Problem / Response Information
      pos += 1;
    } else {
      break;
    }
  }
  return c;
}

// --- Child ---

Child::Child(const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::string>& env) {
  int pipeFds[2];
  // Close-on-exec keeps both original ends out of the child; the copy that dup2 puts on descriptor
  // 2 does not carry the flag and survives the exec.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  // The child starts with no signal blocked and the default dispositions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // These arrays only point into path, args and env, which must stay unchanged until the spawn
  // returns. The child gets exactly the entries of env and inherits nothing from the bench's
  // environment.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  spawnedAt_ = realNow();
  const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipeFds[1]);
  errFd_ = pipeFds[0];
  // posix_spawn returns its error number, so rc is what strerror needs, not errno.
  if (rc != 0) fail("cannot start " + path + ": " + std::strerror(rc));
  // The child is not reaped yet, so pid_ still names it even if it has already exited. The
  // descriptor lets waitGone poll for the exit with a timeout.
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidFd_ < 0) fail("pidfd_open failed");
}

Child::~Child() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ::close(pidFd_);
  ::close(errFd_);
}

// Does one read and gives all the lines it completes the same stamp. Text after the last line feed
// stays in partial_: "ab" followed by "c\nd" yields the line "abc" and keeps "d".
bool Child::readSome(int timeoutMs) {
  pollfd p{errFd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char chunk[4096];
  const ssize_t n = ::read(errFd_, chunk, sizeof chunk);
  if (n <= 0) return false;
  const std::int64_t at = realNow();
  partial_.append(chunk, static_cast<std::size_t>(n));
  for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
    lines_.emplace_back(at, partial_.substr(0, nl));
    partial_.erase(0, nl + 1);
  }
  return true;
}

std::optional<std::int64_t> Child::waitForLine(std::string_view needle, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (; seen_ < lines_.size(); ++seen_) {
      // Moves seen_ past the match as well as the lines before it, so a later call finds only
      // later lines; wait for lines in the order the child prints them.
      if (lines_[seen_].second.find(needle) != std::string::npos) return lines_[seen_++].first;
    }
    if (!readSome(remainingMs(deadline)) && Clock::now() >= deadline) return std::nullopt;
  }
}

void Child::drain() {
  while (readSome(0)) {
  }
  // Drops only lines already searched; those from seen_ on stay for a later waitForLine. seen_ is
  // an index into lines_, so it restarts at 0 with the erase.
  if (lines_.size() > 1000) {
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(seen_));
    seen_ = 0;
  }
}

void Child::signal(int sig) {
  // Once reaped, the pid may belong to another process.
  if (!reaped_) ::kill(pid_, sig);
}

// Does not reap, so waitExit must still follow or the destructor does it. The time is when this
// call noticed the exit: called late, it returns a late time.
std::optional<std::int64_t> Child::waitGone(milliseconds timeout) {
  pollfd p{pidFd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  return realNow();
}

bool Child::waitExit(milliseconds timeout) {
  if (reaped_) return true;
  if (!waitGone(timeout)) return false;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  // The pipe outlives the process, so its last lines can still be collected for waitForLine.
  drain();
  return true;
}

// --- ELF ---

std::vector<std::string> neededLibraries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Turns a file offset into a pointer, or null when the range ends beyond the file. An unreadable
  // path leaves the file empty, so even the ELF header comes back null and the run fails below.
  auto at = [&](std::uint64_t offset, std::size_t size) -> const char* {
    return offset + size <= file.size() ? file.data() + offset : nullptr;
  };
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(at(0, sizeof(Elf64_Ehdr)));
  if (!eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) {
    fail(path + " is not a 64-bit ELF file");
  }
  std::vector<const Elf64_Phdr*> loads;
  const Elf64_Phdr* dynamic = nullptr;
  for (unsigned i = 0; i < eh->e_phnum; ++i) {
    const auto* ph =
        reinterpret_cast<const Elf64_Phdr*>(at(eh->e_phoff + i * sizeof(Elf64_Phdr), sizeof(Elf64_Phdr)));
    if (!ph) fail(path + ": program headers out of the file");
    if (ph->p_type == PT_LOAD) loads.push_back(ph);
    if (ph->p_type == PT_DYNAMIC) dynamic = ph;
  }
  if (!dynamic) return {};  // a static executable
  // Maps an address in memory to its place in the file: with a segment at p_vaddr 0x2000 and
  // p_offset 0x1000, 0x2340 becomes 0x1340. The bound is p_filesz because memory beyond it has no
  // bytes in the file.
  auto fileOffset = [&](std::uint64_t vaddr) -> std::uint64_t {
    for (const auto* ph : loads) {
      if (vaddr >= ph->p_vaddr && vaddr < ph->p_vaddr + ph->p_filesz)
        return vaddr - ph->p_vaddr + ph->p_offset;
    }
    fail(path + ": an address outside every segment");
  };
  std::uint64_t strtab = 0;
  std::vector<std::uint64_t> names;
  for (std::uint64_t off = dynamic->p_offset;
       off + sizeof(Elf64_Dyn) <= dynamic->p_offset + dynamic->p_filesz; off += sizeof(Elf64_Dyn)) {
    const auto* d = reinterpret_cast<const Elf64_Dyn*>(at(off, sizeof(Elf64_Dyn)));
    if (!d || d->d_tag == DT_NULL) break;
    if (d->d_tag == DT_STRTAB) strtab = fileOffset(d->d_un.d_ptr);
    // DT_NEEDED holds an offset into the string table, whose DT_STRTAB entry may come later, so
    // names are resolved only after the loop.
    if (d->d_tag == DT_NEEDED) names.push_back(d->d_un.d_val);
  }
  std::vector<std::string> out;
  for (std::uint64_t n : names) {
    const char* s = at(strtab + n, 1);
    if (!s) fail(path + ": a library name outside the file");
    // strnlen stops at the end of the file should the name have no terminating zero.
    out.emplace_back(s, strnlen(s, static_cast<std::size_t>(file.data() + file.size() - s)));
  }
  return out;
}

}  // namespace bench
