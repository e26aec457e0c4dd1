// A scripted fake SOCKS5 server for tests: a listener on 127.0.0.1 (ephemeral port) that runs
// one script on every connection it accepts, each on a thread of its own. A script is a list of
// steps: expect bytes from the client, send bytes, close, stall (answer nothing), or echo
// everything back. After its last step a connection keeps reading until the client closes,
// so the record shows whatever else the client sent and whether it closed the socket.
//
// All members are thread-safe. The destructor stops and joins every thread and closes every
// socket; waits take a timeout, so a test never hangs on a silent client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hex.hpp"

namespace fixture {

class FakeSocks {
 public:
  struct Step {
    enum class Kind { kExpect, kSend, kClose, kStall, kEcho };
    Kind kind;
    std::vector<std::uint8_t> bytes;
  };
  static Step expect(std::string_view hexText) { return {Step::Kind::kExpect, hex(hexText)}; }
  static Step expectRaw(std::vector<std::uint8_t> raw) { return {Step::Kind::kExpect, std::move(raw)}; }
  static Step send(std::string_view hexText) { return {Step::Kind::kSend, hex(hexText)}; }
  static Step close() { return {Step::Kind::kClose, {}}; }
  static Step stall() { return {Step::Kind::kStall, {}}; }
  static Step echo() { return {Step::Kind::kEcho, {}}; }

  // What one connection saw.
  struct Record {
    std::vector<std::uint8_t> received;  // every byte, in order
    std::string mismatch;                // the first expect step that failed, empty if none
    bool clientClosed = false;           // the client closed its side (EOF seen)
    bool done = false;                   // the connection has ended
  };

  explicit FakeSocks(std::vector<Step> script);
  ~FakeSocks();
  FakeSocks(const FakeSocks&) = delete;
  FakeSocks& operator=(const FakeSocks&) = delete;

  std::uint16_t port() const { return port_; }

  // The record of the index-th accepted connection once it has ended, or as it stands when
  // `timeout` passes first (done false then).
  Record waitDone(std::size_t index, std::chrono::milliseconds timeout);
  // The number of connections accepted so far.
  std::size_t accepted();

 private:
  void acceptLoop();
  void serve(int fd, std::size_t index);
  // Reads up to `max` bytes; 0 on EOF, error or stop.
  std::size_t readSome(int fd, std::size_t index, std::uint8_t* buf, std::size_t max);
  void append(std::size_t index, const std::uint8_t* data, std::size_t n);

  std::vector<Step> script_;
  int listenFd_ = -1;
  int stopFd_ = -1;  // eventfd, readable once the server stops
  std::uint16_t port_ = 0;
  std::thread acceptThread_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Record> records_;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;
};

}  // namespace fixture
