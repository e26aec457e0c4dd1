/*
 * Plays one fixed list of steps to each client and records what the client did. The accept thread
 * adds a record, a descriptor and a serving thread per connection, and the record's index links
 * them. Serving threads run the steps, then usually drain the socket, and mark the record done
 * last. mu_ guards the three vectors, changed_ wakes waiters, and stopFd_ ends every blocking poll
 * at shutdown.
 */
#include "support/fake_socks.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fixture {

FakeSocks::FakeSocks(std::vector<Step> script) : script_(std::move(script)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || stopFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("FakeSocks: listen");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeSocks::~FakeSocks() {
  std::uint64_t one = 1;
  // Nobody reads the eventfd, so this one write stays visible to every polling thread.
  [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
  // Joined first, because only the accept thread adds to threads_; after this the list is final.
  acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  // Joined without mu_, which the serving threads still need to finish their records.
  for (auto& t : threads) t.join();
  // Descriptors are closed only now, so no number can be reused while a thread still works with
  // it.
  for (int fd : fds_) ::close(fd);
  ::close(listenFd_);
  ::close(stopFd_);
}

void FakeSocks::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // An index is passed on because a reference would dangle when records_ grows and reallocates.
    std::size_t index = records_.size();
    records_.emplace_back();
    fds_.push_back(fd);
    threads_.emplace_back([this, fd, index] { serve(fd, index); });
    changed_.notify_all();
  }
}

std::size_t FakeSocks::readSome(int fd, std::size_t index, std::uint8_t* buf, std::size_t max) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;
    // Stop is checked before the socket, so a client that keeps sending cannot delay shutdown.
    if (fds[1].revents != 0) return 0;
    ssize_t n = ::recv(fd, buf, max, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      std::lock_guard lock(mu_);
      records_[index].clientClosed = true;
    }
    return 0;
  }
}

void FakeSocks::append(std::size_t index, const std::uint8_t* data, std::size_t n) {
  std::lock_guard lock(mu_);
  records_[index].received.insert(records_[index].received.end(), data, data + n);
}

void FakeSocks::serve(int fd, std::size_t index) {
  auto finish = [&] {
    std::lock_guard lock(mu_);
    records_[index].done = true;
    changed_.notify_all();
  };
  std::uint8_t buf[4096];
  bool drain = true;
  for (const Step& step : script_) {
    if (step.kind == Step::Kind::kExpect) {
      std::vector<std::uint8_t> got;
      while (got.size() < step.bytes.size()) {
        // Asks only for what this step still lacks: with 3 expected and 2 read, at most 1 more.
        // Bytes beyond that stay in the socket for the next step.
        std::size_t n = readSome(fd, index, buf, step.bytes.size() - got.size());
        if (n == 0) break;
        got.insert(got.end(), buf, buf + n);
        append(index, buf, n);
      }
      // Also true when EOF, an error or a stop cut the read short. The script ends here, but the
      // drain still runs, so done is set only after that.
      if (got != step.bytes) {
        std::lock_guard lock(mu_);
        records_[index].mismatch = "expected " + hexDump(step.bytes) + ", got " + hexDump(got);
        break;
      }
    } else if (step.kind == Step::Kind::kSend) {
      if (::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(step.bytes.size())) {
        break;
      }
    } else if (step.kind == Step::Kind::kClose) {
      ::shutdown(fd, SHUT_RDWR);
      // After the shutdown there is nothing to drain, so clientClosed stays false.
      drain = false;
      break;
    } else if (step.kind == Step::Kind::kEcho) {
      for (std::size_t n; (n = readSome(fd, index, buf, sizeof buf)) > 0;) {
        append(index, buf, n);
        if (::send(fd, buf, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
      }
      drain = false;
      break;
    } else {  // kStall: the rest of the script is never reached; the drain reads without answering
      break;
    }
  }
  if (drain) {
    for (std::size_t n; (n = readSome(fd, index, buf, sizeof buf)) > 0;) append(index, buf, n);
  }
  finish();
}

FakeSocks::Record FakeSocks::waitDone(std::size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The index is tested first, since the connection may not have been accepted yet; if it never
  // is, the result is an empty Record.
  changed_.wait_for(lock, timeout, [&] { return index < records_.size() && records_[index].done; });
  return index < records_.size() ? records_[index] : Record{};
}

std::size_t FakeSocks::accepted() {
  std::lock_guard lock(mu_);
  return records_.size();
}

}  // namespace fixture
