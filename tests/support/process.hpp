// A child process for tests: started with exactly the environment it is given, standard input
// on /dev/null, standard error (and standard output, kept apart) captured line by line with the
// arrival time of each line. The destructor kills and reaps a child still running and closes
// every descriptor it opened. Every wait takes a timeout.
//
// When the environment variable BACKEND_WRAPPER is set (for example "valgrind -q"), a child whose
// file name is "backend" runs under that command line instead: the wrapper's words, then the path
// and the arguments. Other children (the brokers, the proxies) run as they are.
//
// All members are thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fixture {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How the child's standard error is read: whole (lines()), not at all (a pipe already full
// that nobody reads, so that the child's next write would block), or for the first
// `closeStandardErrorAfter` lines, after which the reader closes its end and the child's next
// write fails with EPIPE (SIGPIPE).
enum class StandardError { read, fullUnread, readThenClose };

struct ProcessOptions {
  std::string path;
  std::vector<std::string> args = {};           // after argv[0], which is `path`
  std::map<std::string, std::string> env = {};  // the child's whole environment...
  std::vector<std::string> inherit = {};        // ...plus these variables of ours, when set
  bool ignoreSigint = false;                    // start with SIGINT ignored, as `cmd &` in a script does
  StandardError standardError = StandardError::read;
  std::size_t closeStandardErrorAfter = 0;  // lines, for StandardError::readThenClose
};

struct ExitStatus {
  bool exited = false;  // true: exit code in `code`; false: killed by `signal`
  int code = 0;
  int signal = 0;
  bool operator==(const ExitStatus&) const = default;
  static ExitStatus exitCode(int c) { return {true, c, 0}; }
  static ExitStatus killedBy(int s) { return {false, 0, s}; }
};
std::ostream& operator<<(std::ostream& os, const ExitStatus& s);

struct Line {
  Clock::time_point at;  // when the reader got it
  std::string text;      // without the line feed
};

class Process {
 public:
  // Starts the child. A failure to start (spawn or exec) fails the calling test; running()
  // is then false and waitExit gives exit code 127.
  explicit Process(ProcessOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point startedAt() const { return startedAt_; }

  // The first line of standard error, counting from line number `from`, that contains
  // `needle` / matches `pattern` (std::regex_search) / satisfies `match`; nullopt after `timeout` or once the
  // stream ended without one.
  std::optional<Line> waitForLine(std::string_view needle, milliseconds timeout, std::size_t from = 0);
  std::optional<Line> waitForLine(const std::regex& pattern, milliseconds timeout, std::size_t from = 0);
  std::optional<Line> waitForLineWhere(const std::function<bool(const std::string&)>& match,
                                       milliseconds timeout, std::size_t from = 0);
  // The lines of standard error so far; a last line without a line feed counts once the stream ended.
  std::vector<Line> lines() const;
  // Everything the child wrote on standard output.
  std::string standardOutput() const;

  // Sends `sig`; false once the child has been reaped.
  bool signal(int sig);
  // The exit status, or nullopt when the child still runs after `timeout`. Once it returns a
  // status, lines() holds everything the child wrote (its pipes were read to the end, within
  // a bound, should a grandchild hold them open).
  std::optional<ExitStatus> waitExit(milliseconds timeout);

 private:
  void readLoop();

  pid_t pid_ = -1;
  int pidFd_ = -1;
  int errFd_ = -1;
  int outFd_ = -1;
  StandardError standardError_ = StandardError::read;
  std::size_t closeStandardErrorAfter_ = 0;
  Clock::time_point startedAt_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  std::string partial_;
  std::string stdout_;
  bool streamsEnded_ = false;
  std::optional<ExitStatus> status_;
  std::thread reader_;
};

// How a test starts the program under test. Its environment is exactly `env`, plus TZ=UTC unless
// `env` names TZ, plus the sanitizers' option variables of ours (ASAN_OPTIONS, UBSAN_OPTIONS,
// TSAN_OPTIONS, LSAN_OPTIONS). With a `launcher`, that command runs instead and is given the
// program's path as its last argument, to exec it after changing what the program starts with:
// {"/bin/sh", "-c", "ulimit -n 16 && exec \"$0\""} or {"prlimit", "--as=N", "--"}.
struct BackendOptions {
  std::map<std::string, std::string> env = {};
  std::vector<std::string> launcher = {};
  bool ignoreSigint = false;  // as `backend &` in a script starts it
  StandardError standardError = StandardError::read;
  std::size_t closeStandardErrorAfter = 0;
};
std::unique_ptr<Process> startBackend(const std::string& binary, BackendOptions options = {});

// The message of a log line "YYYY/MM/DD HH:MM:SS message": nullopt when the line does not
// start with such a 20-character time stamp.
std::optional<std::string> logMessage(std::string_view line);

}  // namespace fixture
