/*
 * Occupies UDP port 53 on loopback and points the resolver there, so that lookups hang instead of
 * failing at once. The constructor goes through socket, temporary file, mount namespace and bind
 * mount in that order, and stops at the first failure with its text in problem_. The destructor
 * closes the socket and deletes the file, but leaves the mount and the namespace alone.
 */
#include "support/fake_dns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fixture {

namespace {
std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }
}  // namespace

SilentNameServer::SilentNameServer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    {
      problem_ = failure("bind 127.0.0.1:53");
      return;
    }
  }

  std::string path = (std::filesystem::temp_directory_path() / "resolv.XXXXXX").string();
  int conf = ::mkstemp(path.data());
  if (conf < 0) {
    problem_ = failure("mkstemp");
    return;
  }
  ::close(conf);
  // Stored before the mount steps, so the destructor removes the file even if one of them fails.
  confPath_ = path;
  // A resolver that waits 2 x 20 s for the answer before it gives up.
  std::ofstream(path) << "nameserver 127.0.0.1\noptions timeout:20 attempts:2\n";

  if (::unshare(CLONE_NEWNS) != 0) {
    problem_ = failure("unshare");
    return;
  }
  // Must precede the bind mount: under shared propagation that mount would also appear in the
  // namespace this one was copied from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    problem_ = failure("mount --make-rprivate /");
    return;
  }
  if (::mount(path.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    {
      problem_ = failure("mount --bind over /etc/resolv.conf");
      return;
    }
  }
}

SilentNameServer::~SilentNameServer() {
  if (fd_ >= 0) ::close(fd_);
  if (!confPath_.empty()) ::unlink(confPath_.c_str());
}

bool SilentNameServer::waitQuery(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // The datagram is never read, so once one query has arrived later calls return true at once.
  return ready() && ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace fixture
