#include "base/context.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/net.hpp"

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

// The HeldWakes in force on this thread, if any.
thread_local HeldWakes* tHeld = nullptr;

struct Trigger {
  int fd = -1;
  std::function<void()> take;
  std::function<void()> claimsChanged;
  CancelFn cancel;
  std::atomic<bool> fired{false};
  std::atomic<int> claims{0};

  // Once the trigger has fired nobody needs to hear of its claims any more.
  void changedClaims() const {
    if (claimsChanged && !fired.load()) claimsChanged();
  }

  void fire() {
    if (fired.exchange(true)) return;
    if (tHeld != nullptr) {
      tHeld->work_.push_back(take);
    } else {
      take();
    }
    cancel();
  }
};

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable changed;  // err set, or a callback finished
  Error err;
  std::optional<Clock::time_point> deadline;
  struct Callback {
    std::uint64_t id;
    std::function<void()> fn;
  };
  std::vector<Callback> callbacks;
  std::vector<std::weak_ptr<ContextState>> children;
  std::uint64_t nextId = 1;
  std::uint64_t firingId = 0;  // callback running now, 0 for none
  std::thread::id firingThread;
  int fd = -1;
  std::shared_ptr<Trigger> trigger;  // this context's own or its nearest ancestor's; fixed at creation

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

  // Cancels this context and its whole subtree. Every context of the subtree has its error set
  // before anyone is woken, so whoever wakes first sees the cancellation everywhere.
  void cancel(const Error& cause) {
    std::vector<std::shared_ptr<ContextState>> marked;
    mark(cause, marked);
    // Descriptors first: they wake the threads that act on a cancellation (an I/O loop sending
    // its last packet); then the waiters and callbacks. A thread that holds its wake-ups
    // (HeldWakes) runs the callbacks now and makes the descriptors readable later.
    for (auto& state : marked) state->signalDescriptor();
    for (auto& state : marked) state->fire();
  }

  void mark(const Error& cause, std::vector<std::shared_ptr<ContextState>>& marked) {
    std::vector<std::shared_ptr<ContextState>> live;
    Error mine;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = expiredLocked() ? deadlineExceeded() : cause;  // the first cause wins
      mine = err;
      for (auto& weak : children) {
        if (auto child = weak.lock()) live.push_back(std::move(child));
      }
      children.clear();
    }
    marked.push_back(shared_from_this());
    for (auto& child : live) child->mark(mine, marked);
  }

  // The descriptor, once made, stays until the state is destroyed, which `marked` prevents: it is
  // written outside the lock, so that a thread woken by it does not wait for the lock at once.
  void signalDescriptor() {
    int made = -1;
    {
      std::lock_guard lock(mu);
      made = fd;
    }
    if (made < 0) return;
    if (tHeld == nullptr) {
      signalFd(made);
      return;
    }
    tHeld->work_.push_back([self = shared_from_this(), made] { signalFd(made); });
  }

  void fire() {
    std::vector<Callback> run;
    {
      std::lock_guard lock(mu);
      run.swap(callbacks);
      changed.notify_all();
    }
    for (auto& cb : run) {
      {
        std::lock_guard lock(mu);
        firingId = cb.id;
        firingThread = std::this_thread::get_id();
      }
      cb.fn();
      std::lock_guard lock(mu);
      firingId = 0;
      changed.notify_all();
    }
  }

  // Links a new child; false (with the error) when this context has ended already.
  bool adopt(const std::shared_ptr<ContextState>& child, Error& doneErr) {
    std::lock_guard lock(mu);
    if (err) {
      doneErr = err;
      return false;
    }
    std::erase_if(children, [](auto& w) { return w.expired(); });
    children.push_back(child);
    return true;
  }

  // Registers `fn` and returns its id; 0, leaving `fn` untouched, when the context has ended.
  std::uint64_t add(std::function<void()>& fn) {
    std::lock_guard lock(mu);
    if (err) return 0;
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

void HeldWakes::release() {
  while (!work_.empty()) {
    std::vector<std::function<void()>> work;
    work.swap(work_);
    for (auto& w : work) w();
  }
}

HeldWakes::Scope::Scope(HeldWakes* held) : previous_(detail::tHeld) {
  if (held != nullptr) detail::tHeld = held;
}

HeldWakes::Scope::~Scope() { detail::tHeld = previous_; }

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
  child->trigger = parent.state_->trigger;  // set before the child is shared, never changed
  auto parentDeadline = parent.deadline();
  if (parentDeadline && (!deadline || *parentDeadline < *deadline)) deadline = parentDeadline;
  child->deadline = deadline;

  Error parentErr;
  if (!parent.state_->adopt(child, parentErr)) child->err = parentErr;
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

std::pair<Context, CancelFn> Context::withTrigger(const Context& parent, int fd, std::function<void()> take,
                                                  std::function<void()> claimsChanged) {
  auto [ctx, cancel] = makeChild(parent, std::nullopt);
  auto trigger = std::make_shared<detail::Trigger>();
  trigger->fd = fd;
  trigger->take = std::move(take);
  trigger->claimsChanged = std::move(claimsChanged);
  // Weak: the context holds its trigger, so a strong reference back would keep both alive.
  trigger->cancel = [weak = std::weak_ptr<detail::ContextState>(ctx.state_)] {
    if (auto state = weak.lock()) state->cancel(canceled());
  };
  ctx.state_->trigger = std::move(trigger);  // before the context is handed out
  return {ctx, cancel};
}

// Once fired, the trigger is polled no more: its event may stay unconsumed until held wake-ups are
// released, and a later event (a second signal) makes the descriptor readable again, so a poll of
// it would return at once, again and again, with nothing to take.
int Context::triggerFd() const {
  return state_->trigger && !state_->trigger->fired.load() ? state_->trigger->fd : -1;
}

bool Context::takeTrigger() const {
  if (!state_->trigger) return false;
  state_->trigger->fire();
  return true;
}

Context::TriggerClaim Context::claimTrigger() const {
  TriggerClaim claim;
  if (!state_->trigger) return claim;
  claim.trigger_ = state_->trigger;
  if (claim.trigger_->claims.fetch_add(1) == 0) claim.trigger_->changedClaims();
  return claim;
}

bool Context::triggerClaimed() const { return state_->trigger && state_->trigger->claims.load() > 0; }

Context::TriggerClaim& Context::TriggerClaim::operator=(TriggerClaim&& other) noexcept {
  if (this != &other) {
    reset();
    trigger_ = std::move(other.trigger_);
  }
  return *this;
}

void Context::TriggerClaim::reset() {
  if (!trigger_) return;
  if (trigger_->claims.fetch_sub(1) == 1) trigger_->changedClaims();
  trigger_.reset();
}

Error Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->errLocked();
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::pair<int, Error> Context::cancelFd() const {
  std::lock_guard lock(state_->mu);
  if (state_ == rootState()) return {-1, {}};  // the root is never cancelled
  if (state_->fd < 0) {
    state_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->fd < 0) return {-1, Error("eventfd: " + errnoText(errno))};
    if (state_->err) detail::ContextState::signalFd(state_->fd);
  }
  return {state_->fd, {}};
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
  std::uint64_t id = state_->add(fn);
  if (id == 0) {
    fn();
    return reg;
  }
  reg.state_ = state_;
  reg.id_ = id;
  return reg;
}

}  // namespace base
