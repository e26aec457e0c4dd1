// The SOCKS5 negotiation against a real SOCKS5 server (Debian's microsocks), started by the
// test on 127.0.0.1 inside the test's private network namespace, in front of an echo listener.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/socks/socks5.hpp"

extern char** environ;

namespace mqtt::socks {
namespace {

constexpr const char* kMicrosocks = "/usr/bin/microsocks";

// A free port on 127.0.0.1 at the time of the call.
std::uint16_t freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    ADD_FAILURE() << "no free port: " << std::strerror(errno);
  ::close(s);
  return ntohs(addr.sin_port);
}

// Accepts connections on 127.0.0.1 and sends back whatever each one sends.
class EchoListener {
 public:
  EchoListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "the echo listener cannot listen: " << std::strerror(errno);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        char buf[1024];
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
          if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::close(c);
      }
    });
  }
  ~EchoListener() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the blocked accept
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// microsocks on 127.0.0.1:port(), with user name and password when given.
class Microsocks {
 public:
  Microsocks(const std::string& user, const std::string& pass) : port_(freePort()) {
    std::vector<std::string> args = {kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", pass});
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, kMicrosocks, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Microsocks() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return port_; }

  // Waits (bounded) until the server accepts connections.
  bool ready() const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      auto [fd, err] = base::dialTcp(base::Context(), "127.0.0.1", port_);
      if (!err) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

std::string roundTrip(int fd, std::string_view text) {
  auto [ctx, cancel] = base::Context::withTimeout(base::Context(), std::chrono::seconds(10));
  std::vector<std::uint8_t> out(text.begin(), text.end()), in(text.size());
  base::Error err = base::writeAll(fd, out, ctx);
  if (!err) err = base::readFull(fd, in, ctx);
  cancel();
  if (err) return "error: " + err.text();
  return std::string(in.begin(), in.end());
}

TEST(Microsocks, ThroughTheRealServer) {
  if (::access(kMicrosocks, X_OK) != 0)
    GTEST_SKIP() << "microsocks is not installed (apt-get install microsocks)";
  struct Case {
    const char* what;
    std::string serverUser, serverPass;
    std::optional<std::string> user, pass;
    bool targetListening;
    const char* cause;  // empty for success
  };
  const Case cases[] = {
      {"no authentication", "", "", {}, {}, true, ""},
      {"right password", "backend", "pa:ss w@rd", "backend", "pa:ss w@rd", true, ""},
      {"wrong password", "backend", "pa:ss w@rd", "backend", "wrong", true,
       "username/password authentication failed"},
      {"wrong user", "backend", "pa:ss w@rd", "other", "pa:ss w@rd", true,
       "username/password authentication failed"},
      {"no credentials offered",
       "backend",
       "pa:ss w@rd",
       {},
       {},
       true,
       "no acceptable authentication methods"},
      {"target refuses", "", "", {}, {}, false, "unknown error connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EchoListener echo;
    Microsocks server(c.serverUser, c.serverPass);
    ASSERT_TRUE(server.ready());
    std::uint16_t target = c.targetListening ? echo.port() : freePort();
    ProxySettings proxy{"127.0.0.1", server.port(), c.user, c.pass, {}, {}};
    auto [ctx, cancel] = base::Context::withTimeout(base::Context(), std::chrono::seconds(10));
    auto [fd, err] = connect(ctx, proxy, "127.0.0.1", target);
    cancel();
    if (*c.cause == '\0') {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(roundTrip(fd.get(), "hello through the proxy"), "hello through the proxy");
    } else {
      EXPECT_FALSE(fd);
      EXPECT_EQ(err.text(), "socks connect tcp 127.0.0.1:" + std::to_string(server.port()) +
                                "->127.0.0.1:" + std::to_string(target) + ": " + c.cause);
    }
  }
}

}  // namespace
}  // namespace mqtt::socks
