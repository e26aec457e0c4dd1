#include "base/context.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

const Error& canceled() {
  static const Error kCanceled("context canceled");
  return kCanceled;
}

const Error& deadlineExceeded() {
  static const Error kDeadline("context deadline exceeded");
  return kDeadline;
}

namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable changed;  // err set, or a callback finished
  Error err;
  std::optional<Clock::time_point> deadline;
  struct Callback {
    std::uint64_t id;
    std::function<void(const Error&)> fn;
  };
  std::vector<Callback> callbacks;
  std::uint64_t nextId = 1;
  std::uint64_t firingId = 0;  // callback running now, 0 for none
  std::thread::id firingThread;
  int fd = -1;
  Context::Registration parentRegistration;

  ~ContextState() {
    if (fd >= 0) ::close(fd);
  }

  bool expiredLocked() const { return deadline && Clock::now() >= *deadline; }

  Error errLocked() const {
    if (err) return err;
    if (expiredLocked()) return deadlineExceeded();
    return {};
  }

  static void signalFd(int fd) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }

  void cancel(const Error& cause) {
    std::vector<Callback> fire;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = expiredLocked() ? deadlineExceeded() : cause;  // the first cause wins
      if (fd >= 0) signalFd(fd);
      fire.swap(callbacks);
      changed.notify_all();
    }
    for (auto& cb : fire) {
      {
        std::lock_guard lock(mu);
        firingId = cb.id;
        firingThread = std::this_thread::get_id();
      }
      cb.fn(err);
      std::lock_guard lock(mu);
      firingId = 0;
      changed.notify_all();
    }
    parentRegistration.reset();  // nothing more to hear from the parent
  }

  std::uint64_t add(std::function<void(const Error&)> fn, bool& alreadyDone, Error& doneErr) {
    std::lock_guard lock(mu);
    if (err) {
      alreadyDone = true;
      doneErr = err;
      return 0;
    }
    std::uint64_t id = nextId++;
    callbacks.push_back({id, std::move(fn)});
    return id;
  }

  void remove(std::uint64_t id) {
    std::unique_lock lock(mu);
    auto it = std::find_if(callbacks.begin(), callbacks.end(), [&](auto& c) { return c.id == id; });
    if (it != callbacks.end()) {
      callbacks.erase(it);
      return;
    }
    if (firingThread == std::this_thread::get_id()) return;  // removed from inside a callback
    changed.wait(lock, [&] { return firingId != id; });
  }
};

}  // namespace detail

namespace {
const std::shared_ptr<detail::ContextState>& rootState() {
  static const auto kRoot = std::make_shared<detail::ContextState>();
  return kRoot;
}
}  // namespace

Context::Context() : state_(rootState()) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void Context::Registration::reset() {
  if (state_ && id_ != 0) state_->remove(id_);
  state_.reset();
  id_ = 0;
}

std::pair<Context, CancelFn> Context::makeChild(const Context& parent,
                                                std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<detail::ContextState>();
  auto parentDeadline = parent.deadline();
  if (parentDeadline && (!deadline || *parentDeadline < *deadline)) deadline = parentDeadline;
  child->deadline = deadline;

  std::weak_ptr<detail::ContextState> weak = child;
  bool parentDone = false;
  Error parentErr;
  std::uint64_t id = parent.state_->add(
      [weak](const Error& e) {
        if (auto c = weak.lock()) c->cancel(e);
      },
      parentDone, parentErr);
  if (parentDone) {
    child->err = parentErr;
  } else {
    child->parentRegistration.state_ = parent.state_;
    child->parentRegistration.id_ = id;
  }
  CancelFn cancel = [child] { child->cancel(canceled()); };
  return {Context(child), std::move(cancel)};
}

std::pair<Context, CancelFn> Context::withCancel(const Context& parent) {
  return makeChild(parent, std::nullopt);
}

std::pair<Context, CancelFn> Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  return makeChild(parent, deadline);
}

std::pair<Context, CancelFn> Context::withTimeout(const Context& parent, Clock::duration timeout) {
  return makeChild(parent, Clock::now() + timeout);
}

Error Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->errLocked();
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

int Context::cancelFd() const {
  std::lock_guard lock(state_->mu);
  if (state_ == rootState()) return -1;  // the root is never cancelled
  if (state_->fd < 0) {
    state_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->fd >= 0 && state_->err) detail::ContextState::signalFd(state_->fd);
  }
  return state_->fd;
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (state_->errLocked()) return;
    if (state_->deadline) {
      state_->changed.wait_until(lock, *state_->deadline);
    } else {
      state_->changed.wait(lock);
    }
  }
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
  Registration reg;
  bool done = false;
  Error doneErr;
  std::uint64_t id = state_->add([fn](const Error&) { fn(); }, done, doneErr);
  if (done) {
    fn();
    return reg;
  }
  reg.state_ = state_;
  reg.id_ = id;
  return reg;
}

}  // namespace base
