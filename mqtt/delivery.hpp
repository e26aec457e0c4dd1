// mqtt::Delivery: the manager's delivery thread. Received messages are handed to it in arrival
// order by the loop thread; it runs the router's handlers for each, in that order, and then says
// how far it got, so that the loop thread sends each acknowledgement after its handlers returned.
// What it holds is bounded (limits::kDeliveryLimit messages, limits::kDeliveryBytes bytes): when
// it is full the connection keeps received messages in its own bounded backlog and then stops
// reading, so a slow handler slows the broker down instead of growing memory.
//
// The thread starts with the first message; the loop thread is the only one that hands messages
// on. handled() and the wake-up callback may be used from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "mqtt/packet.hpp"
#include "mqtt/router.hpp"

namespace mqtt {

// Where a connection hands received messages when their handlers run off the loop thread.
class Inbox {
 public:
  virtual ~Inbox() = default;
  virtual bool hasRoom() const = 0;
  // Hands a message on; gives its number, counting from 1 over the inbox's life.
  virtual std::uint64_t deliver(Publish publish) = 0;
  // Every message up to this number has been handled.
  virtual std::uint64_t handled() const = 0;
};

class Delivery final : public Inbox {
 public:
  // `wake` runs on the delivery thread after a batch of messages has been handled.
  Delivery(const Router& router, std::function<void()> wake);
  // Handles what is still queued, then joins the thread.
  ~Delivery() override { finish(); }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  bool hasRoom() const override;
  std::uint64_t deliver(Publish publish) override;
  std::uint64_t handled() const override { return handled_.load(std::memory_order_acquire); }
  // Handles what is queued and joins the thread; a later deliver() starts it again.
  void finish();

 private:
  void run();

  const Router& router_;
  const std::function<void()> wake_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Publish> queue_;
  std::atomic<std::size_t> bytes_{0};  // what the messages not yet handled hold
  bool closing_ = false;
  std::uint64_t delivered_ = 0;  // loop thread only
  std::atomic<std::uint64_t> handled_{0};
  std::thread thread_;  // loop thread only (deliver, finish)
};

}  // namespace mqtt
