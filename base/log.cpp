#include "base/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/context.hpp"
#include "base/net.hpp"
#include "base/thread.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;

// Lines waiting for a slow reader, at most; a line that does not fit is dropped whole.
constexpr size_t kMaxQueuedBytes = size_t{1} << 20;
// What waiting lines get at exit (and before a fatal exit) before they are dropped.
constexpr auto kExitDrainTimeout = 500ms;

// Standard error as the logger writes it.
//
// A line is written whole by one non-blocking write when it fits, which is the normal case:
// no thread, one write per line, as a blocking logger would do. When the reader is slow or
// gone, the rest of that line and the lines after it wait in a bounded queue of whole lines
// that a writer thread, started then, empties as the reader makes room; no caller ever
// blocks on the reader. Lines never interleave: every write happens under mu_, and a line is
// only begun once the one before it is finished.
//
// The inherited descriptor's open file is shared with the parent (a shell, a terminal), so
// it is never made non-blocking: a pipe, FIFO or terminal is written through an open file of
// our own on the same object, opened with O_NONBLOCK; a socket is written with MSG_DONTWAIT.
// A regular file or another device does not block for long and is written as it is.
class Logger {
 public:
  void write(std::string line) {
    std::lock_guard lock(mu_);
    open();
    if (kind_ == Kind::plain) {
      writeAllBlocking(line);
      return;
    }
    if (!queue_.empty()) {
      if (queuedBytes_ + line.size() <= kMaxQueuedBytes && !stopped_) {
        queuedBytes_ += line.size();
        queue_.push_back(std::move(line));
      }
      if (!writer_.joinable()) flushLocked();  // no writer: whoever logs moves the queue on
      return;
    }
    ssize_t n = writeSome(line.data(), line.size());
    if (n == static_cast<ssize_t>(line.size()) || (n < 0 && errno != EAGAIN)) return;
    if (stopped_) return;  // after the exit drain nothing waits any more
    frontWritten_ = n > 0 ? static_cast<size_t>(n) : 0;
    queuedBytes_ = line.size();
    queue_.push_back(std::move(line));
    startWriterLocked();
  }

  // Gives waiting lines until `timeout` from now, then drops the rest and ends the writer.
  // Later lines are only written when they fit at once.
  void drainAndStop(Clock::duration timeout) {
    std::thread writer;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      stopDeadline_ = Clock::now() + timeout;
      writer = std::move(writer_);
      if (writer.joinable()) wakeLocked();
    }
    if (writer.joinable()) writer.join();
    std::lock_guard lock(mu_);
    clearLocked();
  }

 private:
  enum class Kind { plain, nonBlocking, socket };

  void open() {
    if (opened_) return;
    opened_ = true;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
      kind_ = Kind::socket;
      fd_ = STDERR_FILENO;
    } else if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(STDERR_FILENO))) {
      own_.reset(::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
      // Without /proc (or with the reader already gone) the descriptor is written as it is.
      if (own_) {
        kind_ = Kind::nonBlocking;
        fd_ = own_.get();
      }
    }
  }

  ssize_t writeSome(const char* data, size_t size) {
    for (;;) {
      ssize_t n = kind_ == Kind::socket ? ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                        : ::write(fd_, data, size);
      if (n >= 0 || errno != EINTR) {
        if (n < 0 && errno == EWOULDBLOCK) errno = EAGAIN;
        return n;
      }
    }
  }

  void writeAllBlocking(const std::string& line) {
    for (size_t done = 0; done < line.size();) {
      ssize_t n = writeSome(line.data() + done, line.size() - done);
      if (n <= 0) return;  // a failed write is ignored
      done += static_cast<size_t>(n);
    }
  }

  // Writes waiting lines while the reader takes them; true when the queue is empty.
  bool flushLocked() {
    while (!queue_.empty()) {
      const std::string& front = queue_.front();
      ssize_t n = writeSome(front.data() + frontWritten_, front.size() - frontWritten_);
      if (n < 0 && errno == EAGAIN) return false;
      // A failed write (a reader gone) drops the rest of the line; the lines after it still try.
      frontWritten_ = n <= 0 ? front.size() : frontWritten_ + static_cast<size_t>(n);
      if (frontWritten_ < front.size()) continue;
      queuedBytes_ -= front.size();
      queue_.pop_front();
      frontWritten_ = 0;
    }
    return true;
  }

  void clearLocked() {
    queue_.clear();
    queuedBytes_ = 0;
    frontWritten_ = 0;
  }

  void wakeLocked() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

  void startWriterLocked() {
    if (stopped_) return;
    if (writer_.joinable()) {
      wakeLocked();
      return;
    }
    // Without a wake-up descriptor or a thread the queue still moves on at the next line.
    if (!wake_) wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return;
    auto [writer, err] = startThread([this] { runWriter(); });
    if (err) return;
    writer_ = std::move(writer);
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit([] { logger().drainAndStop(kExitDrainTimeout); }); });
  }

  void runWriter() {
    std::unique_lock lock(mu_);
    for (;;) {
      bool empty = flushLocked();
      int timeout = -1;
      if (stopped_) {  // draining for the exit: the writer has been handed to drainAndStop
        auto left = std::chrono::ceil<std::chrono::milliseconds>(stopDeadline_ - Clock::now());
        if (empty || left <= 0ms) return;
        timeout = static_cast<int>(left.count());
      }
      // With nothing to write the log descriptor is left out: a reader that went away would
      // otherwise report an error on every poll.
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {empty ? -1 : fd_, POLLOUT, 0}};
      lock.unlock();
      ::poll(fds, 2, timeout);
      std::uint64_t drained;
      [[maybe_unused]] auto n = ::read(wake_.get(), &drained, sizeof drained);
      lock.lock();
    }
  }

 public:
  static Logger& logger() {
    static Logger* one = new Logger;  // never destroyed: lines may come until the very end
    return *one;
  }

 private:
  std::mutex mu_;
  bool opened_ = false;
  Kind kind_ = Kind::plain;
  int fd_ = STDERR_FILENO;
  Fd own_;
  std::deque<std::string> queue_;
  size_t queuedBytes_ = 0;
  size_t frontWritten_ = 0;  // bytes of queue_.front() already written
  Fd wake_;
  std::thread writer_;
  bool stopped_ = false;
  Clock::time_point stopDeadline_;
};

// The length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0 when the
// first byte does not begin one (the ranges of the Unicode standard's table of well-formed
// byte sequences).
size_t wellFormedLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto in = [&](size_t i, unsigned lo, unsigned hi) { return i < s.size() && b(i) >= lo && b(i) <= hi; };
  unsigned c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Whether the well-formed sequence `seq` is one of the characters a log line never shows raw.
bool mustEscape(std::string_view seq) {
  auto c = static_cast<unsigned char>(seq[0]);
  if (seq.size() == 1) return c < 0x20 || c == 0x7F;
  if (seq.size() == 2) return c == 0xC2 && static_cast<unsigned char>(seq[1]) <= 0x9F;  // C1
  return seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9";  // line, paragraph separator
}

void appendEscaped(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : bytes) {
    switch (ch) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        auto c = static_cast<unsigned char>(ch);
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
  }
}

}  // namespace

std::string escapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t plain = i;
    while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7F) ++plain;
    out.append(text.substr(i, plain - i));
    i = plain;
    if (i == text.size()) break;
    std::string_view rest = text.substr(i);
    size_t n = wellFormedLength(rest);
    if (n == 0) {
      appendEscaped(out, rest.substr(0, 1));
      i += 1;
      continue;
    }
    std::string_view seq = rest.substr(0, n);
    if (mustEscape(seq))
      appendEscaped(out, seq);
    else
      out.append(seq);
    i += n;
  }
  return out;
}

std::string formatLogLine(std::time_t t, std::string_view message) {
  static std::once_flag zoneLoaded;
  std::call_once(zoneLoaded, [] { ::tzset(); });
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // "YYYY/MM/DD HH:MM:SS ", written by hand: printf's machinery is large, and an idle program
  // would touch it for this alone.
  char stamp[40];
  char* p = stamp;
  const int year = tm.tm_year + 1900;
  for (int tens = 1000; year >= 0 && year < tens && tens > 1; tens /= 10) *p++ = '0';  // as %04d
  p = std::to_chars(p, stamp + 16, year).ptr;
  auto put2 = [&p](char separator, int value) {
    *p++ = separator;
    *p++ = static_cast<char>('0' + value / 10 % 10);
    *p++ = static_cast<char>('0' + value % 10);
  };
  put2('/', tm.tm_mon + 1);
  put2('/', tm.tm_mday);
  put2(' ', tm.tm_hour);
  put2(':', tm.tm_min);
  put2(':', tm.tm_sec);
  *p++ = ' ';
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line(stamp, p);
  line += escapeLogText(message);
  line.push_back('\n');
  return line;
}

void logLine(std::string_view message) { Logger::logger().write(formatLogLine(std::time(nullptr), message)); }

void logFatal(std::string_view message) {
  Logger::logger().write(formatLogLine(std::time(nullptr), message));
  exitNow(1);
}

void exitNow(int status) {
  Logger::logger().drainAndStop(kExitDrainTimeout);
  ::_exit(status);
}

}  // namespace base
