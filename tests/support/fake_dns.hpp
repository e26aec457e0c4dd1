// A name server that never answers, installed as the only resolver of the test process and
// the children it starts from then on: a UDP socket on 127.0.0.1:53, and a resolv.conf naming
// it bound over /etc/resolv.conf in a private mount namespace of the calling thread (make it on
// the thread that starts the children). Needs the test's private network namespace
// (netns-run) and the right to make a mount namespace; ready() tells whether it is set up.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace fixture {

class SilentNameServer {
 public:
  SilentNameServer();
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  // Empty when set up; else why not.
  const std::string& problem() const { return problem_; }
  bool ready() const { return problem_.empty(); }
  // Waits until a query has arrived (true), or `timeout` passes; the queries stay unanswered.
  bool waitQuery(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string confPath_;
  std::string problem_;
};

}  // namespace fixture
