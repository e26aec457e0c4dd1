// The logger: what a message becomes on its line, and how lines reach standard error.
#include "base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LogEscape, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text: 0x87 (reason: 135)", "plain text: 0x87 (reason: 135)"},
      {R"(back\slash \n \x41 stays)", R"(back\slash \n \x41 stays)"},
      {"a\nb", R"(a\nb)"},
      {"a\r\n", R"(a\r\n)"},
      {"tab\there", R"(tab\there)"},
      {"nul\0x"s, R"(nul\x00x)"},
      {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
      {"\x01\x1f\x7f", R"(\x01\x1f\x7f)"},
      {" ~", " ~"},
      // Well-formed UTF-8 outside the control ranges stays as it is.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc2\xa0\xc2\x7f", "\xc2\xa0\\xc2\\x7f"},  // U+00A0 kept; C2 before ASCII is truncated
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xef\xbf\xbf\xf4\x8f\xbf\xbf"},  // U+FFFF, U+10FFFF
      {"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},          // beside the separators
      // C1 controls, the line and paragraph separators.
      {"\xc2\x80|\xc2\x85|\xc2\x9b|\xc2\x9f", R"(\xc2\x80|\xc2\x85|\xc2\x9b|\xc2\x9f)"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"(\xe2\x80\xa8\xe2\x80\xa9)"},
      // Ill-formed: every byte that is not part of a well-formed sequence.
      {"\xc0\xaf", R"(\xc0\xaf)"},                  // overlong '/'
      {"\xe0\x80\xaf", R"(\xe0\x80\xaf)"},          // overlong, three bytes
      {"\xf0\x80\x80\xaf", R"(\xf0\x80\x80\xaf)"},  // overlong, four bytes
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},          // surrogate U+D800
      {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},  // above U+10FFFF
      {"\xf5\x80\x80\x80\xff\xfe", R"(\xf5\x80\x80\x80\xff\xfe)"},
      {"\xe2\x82", R"(\xe2\x82)"},  // truncated at the end
      {"\xe2\x82z\xf0\x9f\x98", R"(\xe2\x82z\xf0\x9f\x98)"},
      {"\x80\xbf", R"(\x80\xbf)"},                // stray continuation bytes
      {"\xe2\xe2\x82\xac", "\\xe2\xe2\x82\xac"},  // a bad lead, then a good euro sign
  };
  for (const Case& c : cases) {
    std::string got = base::escapeLogText(c.in);
    EXPECT_EQ(got, c.out) << "input bytes: " << testing::PrintToString(c.in);
    EXPECT_EQ(base::escapeLogText(got), got) << "escaping twice changes the text";
  }
}

// The time stamp in the process's zone (TZ set but empty: UTC), and each message on exactly one
// line whatever it holds.
TEST(LogLine, StampInTheTimeZoneAndEveryMessageOnOneLine) {
  struct Case {
    const char* tz;
    std::time_t t;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {"", 0, "hello", "1970/01/01 00:00:00 hello\n"},
      {"UTC", 1798761599, "x", "2026/12/31 23:59:59 x\n"},
      {"Asia/Tokyo", 0, "already ends\n", "1970/01/01 09:00:00 already ends\n"},
      {"America/New_York", 1783000000, "", "2026/07/02 09:46:40 \n"},
      {"UTC", -30610224002, "y", "0999/12/31 23:59:58 y\n"},  // the year keeps four digits
      // The program's own line end is kept; a line feed is added when there is none.
      {"", 0, "own text\n", "1970/01/01 00:00:00 own text\n"},
      {"", 0, "own text", "1970/01/01 00:00:00 own text\n"},
      {"", 0, "\n", "1970/01/01 00:00:00 \n"},
      // Inner line feeds and other controls never start a line of their own.
      {"", 0, "connect attempt failed: x\n2025/01/01 00:00:00 connected to broker; pres Ctrl+C to stop",
       R"(1970/01/01 00:00:00 connect attempt failed: x\n2025/01/01 00:00:00 connected to broker; pres Ctrl+C to stop)"
       "\n"},
      {"", 0, "two\n\n", "1970/01/01 00:00:00 two\\n\n"},
      {"", 0, "cr\r", "1970/01/01 00:00:00 cr\\r\n"},
      // A peer's text escaped by the caller keeps its trailing line feed visible.
      {"", 0, "client error: " + base::escapeLogText("peer\n"),
       "1970/01/01 00:00:00 client error: peer\\n\n"},
  };
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(base::formatLogLine(c.t, c.message), c.line) << "TZ=" << c.tz;
  }
}

// A child process whose standard error is `stderrFd`; it runs `body` and exits with its
// result through exit(), as the program's main does.
pid_t childWithStderr(int stderrFd, int closeInChild, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_IGN);  // as the program does
    ::dup2(stderrFd, STDERR_FILENO);
    ::close(stderrFd);
    if (closeInChild >= 0) ::close(closeInChild);
    std::exit(body());
  }
  return pid;
}

// The child's wait status, or nullopt when it has not exited within `timeout`.
std::optional<int> waitExit(pid_t pid, Clock::duration timeout) {
  auto end = Clock::now() + timeout;
  do {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(10ms);
  } while (Clock::now() < end);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The child's exit codes.
enum : int { kOk = 0, kTooSlow = 20 };

// The child logs lines tagged "T#N" with a body of `size` bytes, from `threads` threads; all
// calls together must return within `limit` whatever the reader does.
int logTagged(int threads, int lines, size_t size, Clock::duration limit = 2s) {
  auto start = Clock::now();
  std::vector<std::thread> workers;
  workers.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, lines, size] {
      for (int i = 0; i < lines; ++i) {
        std::string body(size, static_cast<char>('a' + t));
        base::logLine(std::string(1, static_cast<char>('A' + t)) + "#" + std::to_string(i) + " " + body);
      }
    });
  }
  for (auto& w : workers) w.join();
  return Clock::now() - start < limit ? kOk : kTooSlow;
}

// Every line read is whole (stamp, tag, exact body), and each thread's lines come in order,
// with dropped lines missing whole. Returns the number of lines per thread tag.
std::map<char, int> checkTaggedLines(const std::string& out, size_t size) {
  std::map<char, int> count;
  std::map<char, int> last;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    EXPECT_NE(end, std::string::npos) << "a torn last line";
    if (end == std::string::npos) break;
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    // "YYYY/MM/DD HH:MM:SS T#N body" (std::regex would recurse once per byte of the body)
    static const std::regex kHead(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([A-Z])#(\d+) )");
    std::smatch m;
    size_t space = line.find(' ', 20);
    std::string head = line.substr(0, space == std::string::npos ? line.size() : space + 1);
    if (!std::regex_match(head, m, kHead)) {
      ADD_FAILURE() << "not one whole line: " << line.substr(0, 80) << "... (" << line.size() << " bytes)";
      continue;
    }
    std::string body = line.substr(head.size());
    char tag = m[1].str()[0];
    int seq = std::stoi(m[2].str());
    EXPECT_EQ(body, std::string(size, static_cast<char>(tag - 'A' + 'a'))) << "body of " << tag << seq;
    if (last.count(tag)) {
      EXPECT_GT(seq, last[tag]) << "out of order";
    }
    last[tag] = seq;
    ++count[tag];
  }
  return count;
}

// Standard error that nobody reads, a pipe or a socket: logging never blocks, lines that do
// not fit are dropped whole, and the exit gives the waiting lines a bounded time.
TEST(LogWriter, NobodyReadingNeverHoldsUpTheCallerOrTheExit) {
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    int fds[2];
    ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds), 0);
    int readEnd = fds[0], writeEnd = fds[1];
    auto start = Clock::now();
    pid_t pid = childWithStderr(writeEnd, readEnd, [] { return logTagged(1, 3000, 1000); });
    ::close(writeEnd);
    auto status = waitExit(pid, 5s);
    auto took = Clock::now() - start;
    ASSERT_TRUE(status) << "the child hung on its log";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == kOk) << "status " << *status;
    EXPECT_LT(took, 3s);
    auto count = checkTaggedLines(readAll(readEnd), 1000);
    ::close(readEnd);
    EXPECT_GT(count['A'], 0);
    EXPECT_LT(count['A'], 3000) << "3 MB cannot have fitted";
  }
}

// A slow reader and several threads with lines far longer than a pipe writes atomically:
// every line arrives whole, none is interleaved with another.
TEST(LogWriter, LongLinesFromManyThreadsArriveWholeAndInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr size_t kSize = 70000;
  pid_t pid = childWithStderr(fds[1], fds[0], [] { return logTagged(4, 30, kSize, 30s); });
  ::close(fds[1]);
  std::this_thread::sleep_for(200ms);  // let the pipe fill first
  std::string out = readAll(fds[0]);
  ::close(fds[0]);
  auto status = waitExit(pid, 5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == kOk) << "status " << *status;
  auto count = checkTaggedLines(out, kSize);
  int total = 0;
  for (auto [tag, n] : count) total += n;
  EXPECT_GT(total, 1);
}

// A reader that went away: the writes fail, the failure is ignored, nothing blocks.
TEST(LogWriter, AReaderThatWentAwayIsIgnored) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  pid_t pid = childWithStderr(fds[1], -1, [] { return logTagged(2, 500, 100); });
  ::close(fds[1]);
  auto status = waitExit(pid, 5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == kOk) << "status " << *status;
}

// The fatal line with a full pipe: still exit status 1, at once.
TEST(LogWriter, FatalExitsWithAFullPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto start = Clock::now();
  pid_t pid = childWithStderr(fds[1], fds[0], []() -> int {
    logTagged(1, 200, 1000);
    base::logFatal("the end");
  });
  ::close(fds[1]);
  auto status = waitExit(pid, 5s);
  ASSERT_TRUE(status) << "the fatal line hung";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;
  EXPECT_LT(Clock::now() - start, 3s);
  std::string out = readAll(fds[0]);
  ::close(fds[0]);
  EXPECT_EQ(out.back(), '\n');
}

}  // namespace
