/*
 * Forks and execs a child with pipes on its output and follows it to its exit. The constructor
 * waits for the outcome of the exec, then a reader thread turns standard error into time-stamped
 * lines and collects standard output. Callers and reader share the captured output, streamsEnded_
 * and status_ under mu_, and cv_ wakes waiters when lines arrive or the streams end. waitExit()
 * reaps the child, stores its status for later calls and gives the reader time to drain the pipes.
 * startBackend() builds the options for the program under test.
 */
#include "process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>

namespace fixture {
namespace {

// How long waitExit gives a grandchild that holds our pipes before it stops reading them.
constexpr milliseconds kDrainTimeout{2000};

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The words of BACKEND_WRAPPER when it is set and `path` names the program under test (file name
// "backend"), else nothing. The first word is looked up in our PATH, since the child's
// environment may have none.
std::vector<std::string> wrapperFor(const std::string& path) {
  const char* wrapper = std::getenv("BACKEND_WRAPPER");
  const auto slash = path.rfind('/');
  if (!wrapper || path.substr(slash == std::string::npos ? 0 : slash + 1) != "backend") return {};
  std::vector<std::string> words;
  std::istringstream in(wrapper);
  for (std::string w; in >> w;) words.push_back(w);
  // execve does not search PATH, so a bare word becomes a full path here: with PATH "/a:/usr/bin",
  // "valgrind" turns into the first of "/a/valgrind" and "/usr/bin/valgrind" that is executable,
  // or stays bare if neither is.
  if (words.empty() || words[0].find('/') != std::string::npos) return words;
  const char* pathVar = std::getenv("PATH");
  std::istringstream dirs(pathVar ? pathVar : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + words[0];
    if (::access(candidate.c_str(), X_OK) == 0) {
      words[0] = candidate;
      break;
    }
  }
  return words;
}

// Fills the pipe whose write end is `writeEnd` to the brim, through an open file of its own
// with O_NONBLOCK, so that the child's descriptor stays blocking as an inherited one is.
bool fillPipe(int writeEnd) {
  int fd = ::open(("/proc/self/fd/" + std::to_string(writeEnd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string filler(4096, 'f');
  // On Linux a 4096-byte write to a pipe goes in whole or not at all, so up to 4095 bytes may
  // still be free when it fails; the single-byte writes below fill those.
  while (::write(fd, filler.data(), filler.size()) > 0) {
  }
  while (::write(fd, filler.data(), 1) > 0) {
  }
  bool full = errno == EAGAIN;
  ::close(fd);
  return full;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const ExitStatus& s) {
  if (s.exited) return os << "exit code " << s.code;
  return os << "killed by signal " << s.signal << " (" << ::strsignal(s.signal) << ")";
}

Process::Process(ProcessOptions options) {
  std::vector<std::string> envStrings;
  for (const auto& [key, value] : options.env)
    envStrings.push_back(std::string(key).append("=").append(value));
  for (const auto& name : options.inherit) {
    if (options.env.count(name)) continue;
    if (const char* v = std::getenv(name.c_str()))
      envStrings.push_back(std::string(name).append("=").append(v));
  }
  // execve takes raw pointers into envStrings, which must not change from here to the fork. Built
  // before the fork, because allocating in the child could block on a lock another thread held.
  std::vector<char*> envp;
  envp.reserve(envStrings.size() + 1);
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // With the wrapper "valgrind -q", argv is valgrind's path, "-q", the program, then its
  // arguments; without one the program is argv[0].
  std::vector<std::string> argStrings = wrapperFor(options.path);
  argStrings.push_back(options.path);
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  argv.reserve(argStrings.size() + 1);
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // execPipe tells whether exec worked: O_CLOEXEC closes its write end on success, so the parent
  // reads end of file. The flag also keeps children forked by other threads from holding the write
  // ends open after an exec of their own.
  int errPipe[2], outPipe[2], execPipe[2];
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0 || ::pipe2(errPipe, O_CLOEXEC) < 0 || ::pipe2(outPipe, O_CLOEXEC) < 0 ||
      ::pipe2(execPipe, O_CLOEXEC) < 0) {
    ADD_FAILURE() << "cannot make the pipes for " << options.path << ": " << std::strerror(errno);
    status_ = ExitStatus::exitCode(127);
    return;
  }
  standardError_ = options.standardError;
  closeStandardErrorAfter_ = options.closeStandardErrorAfter;
  // Filled before the fork, so that even the child's first write blocks. The read end stays open
  // in errFd_; without it the write would fail with EPIPE.
  if (standardError_ == StandardError::fullUnread && !fillPipe(errPipe[1])) {
    ADD_FAILURE() << "cannot fill the standard error pipe: " << std::strerror(errno);
  }
  const bool ignoreSigint = options.ignoreSigint;
  startedAt_ = Clock::now();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    sigset_t none;
    // The signal mask and ignored signals survive exec, so the test runner's settings would
    // otherwise reach the program.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    if (ignoreSigint) {
      sa.sa_handler = SIG_IGN;
      ::sigaction(SIGINT, &sa, nullptr);
    }
    ::dup2(devNull, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // Nothing of ours but the exec-failure pipe survives, as descriptor 3, closed by exec.
    int execFd = execPipe[1] == 3 ? 3 : ::dup3(execPipe[1], 3, O_CLOEXEC);
    ::syscall(SYS_close_range, 4U, ~0U, 0U);
    ::execve(argv[0], argv.data(), envp.data());
    int e = errno;
    [[maybe_unused]] auto n = ::write(execFd, &e, sizeof e);
    ::_exit(127);
  }
  int forkErrno = errno;
  ::close(devNull);
  ::close(errPipe[1]);
  ::close(outPipe[1]);
  ::close(execPipe[1]);
  errFd_ = errPipe[0];
  outFd_ = outPipe[0];
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(forkErrno);
    ::close(execPipe[0]);
    status_ = ExitStatus::exitCode(127);
    return;
  }
  int execErrno = 0;
  ssize_t n;
  // The parent's write end is closed by now, so the read returns 0 bytes once exec closes the
  // child's copy, or the errno the child wrote. After a failed exec the child exits with 127 and
  // waitExit() reaps it as usual.
  do {
    n = ::read(execPipe[0], &execErrno, sizeof execErrno);
  } while (n < 0 && errno == EINTR);
  ::close(execPipe[0]);
  if (n > 0) ADD_FAILURE() << "cannot run " << options.path << ": " << std::strerror(execErrno);
  pidFd_ = pidfdOpen(pid_);
  reader_ = std::thread([this] { readLoop(); });
}

Process::~Process() {
  // The zero wait reaps a child that has already ended; SIGKILL also ends one that is stopped or
  // ignores SIGTERM.
  if (pid_ > 0 && !waitExit(milliseconds(0))) {
    signal(SIGKILL);
    (void)waitExit(milliseconds(10000));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    streamsEnded_ = true;  // tells the reader to stop even if a grandchild holds the pipes
  }
  // Joined before the descriptors are closed, or the reader could poll a number already reused for
  // another file.
  if (reader_.joinable()) reader_.join();
  for (int fd : {errFd_, outFd_, pidFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Process::readLoop() {
  bool errOpen = standardError_ != StandardError::fullUnread, outOpen = true;
  char buf[4096];
  while (errOpen || outOpen) {
    // poll skips negative descriptors, which drops a finished stream; the 100 ms bound lets the
    // loop notice streamsEnded_ when no data comes.
    pollfd fds[2] = {{errOpen ? errFd_ : -1, POLLIN, 0}, {outOpen ? outFd_ : -1, POLLIN, 0}};
    int r = ::poll(fds, 2, 100);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (streamsEnded_) break;  // given up on by waitExit or the destructor
    }
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (n <= 0) {
        (i == 0 ? errOpen : outOpen) = false;
        continue;
      }
      if (i == 1) {
        stdout_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // A read can end inside a line: "ab\ncd" gives the line "ab" and keeps "cd", which a later
      // "ef\n" completes to "cdef".
      partial_.append(buf, static_cast<std::size_t>(n));
      std::size_t pos;
      while ((pos = partial_.find('\n')) != std::string::npos) {
        lines_.push_back({Clock::now(), partial_.substr(0, pos)});
        partial_.erase(0, pos + 1);
      }
      // With a limit of 2 and three lines in one read, the third is dropped. This happens under
      // the same lock as the pushes, so other threads never see the list shrink and their line
      // numbers stay valid.
      if (standardError_ == StandardError::readThenClose && lines_.size() >= closeStandardErrorAfter_) {
        lines_.resize(closeStandardErrorAfter_);  // what came after them in the same read is not read
        partial_.clear();
        ::close(errFd_);
        errFd_ = -1;
        errOpen = false;
      }
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!partial_.empty()) lines_.push_back({Clock::now(), partial_});
  partial_.clear();
  streamsEnded_ = true;
  cv_.notify_all();
}

std::optional<Line> Process::waitForLineWhere(const std::function<bool(const std::string&)>& match,
                                              milliseconds timeout, std::size_t from) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<Line> found;
  // The predicate is tested before any waiting, so a zero timeout still finds a line already
  // captured. It runs with mu_ held: `match` must not call members of this Process that lock mu_.
  cv_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (match(lines_[i].text)) {
        found = lines_[i];
        return true;
      }
    }
    return streamsEnded_;
  });
  return found;
}

std::optional<Line> Process::waitForLine(std::string_view needle, milliseconds timeout, std::size_t from) {
  return waitForLineWhere([&](const std::string& t) { return t.find(needle) != std::string::npos; }, timeout,
                          from);
}

std::optional<Line> Process::waitForLine(const std::regex& pattern, milliseconds timeout, std::size_t from) {
  return waitForLineWhere([&](const std::string& t) { return std::regex_search(t, pattern); }, timeout, from);
}

std::vector<Line> Process::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::string Process::standardOutput() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stdout_;
}

bool Process::signal(int sig) {
  if (pid_ <= 0) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_) return false;
  }
  // A pidfd keeps naming this child, so a signal sent just after the reaping fails and cannot hit
  // a process that was given the same pid.
  if (pidFd_ >= 0) return ::syscall(SYS_pidfd_send_signal, pidFd_, sig, nullptr, 0U) == 0;
  return ::kill(pid_, sig) == 0;
}

std::optional<ExitStatus> Process::waitExit(milliseconds timeout) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_) return status_;
  }
  // A pid of -1 would make waitpid take any child of the test process.
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return std::nullopt;
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    // A pidfd becomes readable when the child exits, so poll returns promptly; without one the
    // loop checks about every 5 ms.
    if (pidFd_ >= 0) {
      pollfd pfd{pidFd_, POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(left));
    } else {
      std::this_thread::sleep_for(std::min(milliseconds(left), milliseconds(5)));
    }
  }
  ExitStatus s =
      WIFEXITED(raw) ? ExitStatus::exitCode(WEXITSTATUS(raw)) : ExitStatus::killedBy(WTERMSIG(raw));
  std::unique_lock<std::mutex> lock(mu_);
  status_ = s;
  // A grandchild can hold the write ends open after the child is gone, so end of file may not
  // come. After kDrainTimeout the flag tells the reader to stop at its next wake-up; the call can
  // therefore outlast `timeout` by that much.
  if (!cv_.wait_for(lock, kDrainTimeout, [&] { return streamsEnded_; })) streamsEnded_ = true;
  cv_.notify_all();
  return s;
}

std::unique_ptr<Process> startBackend(const std::string& binary, BackendOptions options) {
  options.env.emplace("TZ", "UTC");
  ProcessOptions process{.path = binary,
                         .env = std::move(options.env),
                         .inherit = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"},
                         .ignoreSigint = options.ignoreSigint,
                         .standardError = options.standardError,
                         .closeStandardErrorAfter = options.closeStandardErrorAfter};
  // For {"/bin/sh", "-c", script} the shell gets the program's path as $0. The BACKEND_WRAPPER
  // check then sees the file name "sh", not the program's.
  if (!options.launcher.empty()) {
    process.path = options.launcher.front();
    process.args.assign(options.launcher.begin() + 1, options.launcher.end());
    process.args.push_back(binary);
  }
  return std::make_unique<Process>(std::move(process));
}

std::optional<std::string> logMessage(std::string_view line) {
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // Date, space, time, space: 10 + 1 + 8 + 1 = 20 characters. The size test must come first, since
  // begin() + 20 needs that many. A line holding only the stamp gives an empty message, not
  // nullopt.
  if (line.size() < 20 || !std::regex_search(line.begin(), line.begin() + 20, kStamp)) return std::nullopt;
  return std::string(line.substr(20));
}

}  // namespace fixture
