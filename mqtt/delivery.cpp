/*
 * Queues messages from the loop thread under mu_ and routes them on a second thread, which swaps
 * out the whole queue so that handlers run without the lock. Progress comes back through the
 * atomics bytes_ and handled_, which hasRoom() holds against the limits. deliver() doesn't check
 * for room itself, so the caller must ask first.
 */
#include "mqtt/delivery.hpp"

#include <utility>
#include <vector>

#include "base/thread.hpp"
#include "mqtt/message.hpp"

namespace mqtt {
namespace {
std::size_t weight(const Publish& p) { return sizeof(Publish) + p.topic.size() + p.payload.size(); }
}  // namespace

Delivery::Delivery(const Router& router, std::function<void()> wake)
    : router_(router), wake_(std::move(wake)) {}

bool Delivery::hasRoom() const {
  return delivered_ - handled() < limits::kDeliveryLimit &&
         bytes_.load(std::memory_order_acquire) < limits::kDeliveryBytes;
}

std::uint64_t Delivery::deliver(Publish publish) {
  const std::uint64_t number = ++delivered_;
  if (!thread_.joinable()) {
    {
      // finish() leaves closing_ set; a new thread would then exit at its first empty queue while
      // thread_ still looked joinable, stranding later messages.
      std::lock_guard lock(mu_);
      closing_ = false;
    }
    auto [thread, err] = base::startThread([this] { run(); });
    if (err) {  // no thread to spare: handled here, on the loop thread, late but never lost
      router_.route(publish);
      handled_.store(number, std::memory_order_release);
      return number;
    }
    thread_ = std::move(thread);
  }
  // Counted before the push, so the thread's subtraction can't come first and wrap the unsigned
  // total.
  bytes_.fetch_add(weight(publish), std::memory_order_acq_rel);
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(publish));
  }
  changed_.notify_one();
  return number;
}

void Delivery::run() {
  std::uint64_t handled = handled_.load(std::memory_order_relaxed);
  std::deque<Publish> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      // An empty queue here means closing_ is set, so queued messages are drained before the
      // thread ends.
      if (queue_.empty()) return;
      batch.swap(queue_);
    }
    // The batch still counts against the bounds while its handlers run.
    for (Publish& p : batch) {
      router_.route(p);
      bytes_.fetch_sub(weight(p), std::memory_order_acq_rel);
      handled_.store(++handled, std::memory_order_release);
    }
    batch.clear();
    if (wake_) wake_();
  }
}

void Delivery::finish() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

}  // namespace mqtt
