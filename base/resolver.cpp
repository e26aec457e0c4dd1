/*
 * Runs getaddrinfo on a detached thread and waits for its answer through an eventfd, so the caller
 * can leave while the resolver still blocks. The order matters: the caller fills in the names and
 * the eventfd before starting the thread, and the thread stores its result before signalling. Both
 * hold a shared_ptr to the same Lookup, so neither can outlive it.
 */
#include "base/resolver.hpp"

#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/net.hpp"
#include "base/thread.hpp"

namespace base {
namespace {

// What the caller and the helper thread share; whoever lets go last frees it.
struct Lookup {
  std::string host;
  std::string service;
  Fd done;  // eventfd, readable once the answer is in

  // Guards `addrs` and `error`; the fields above are set before the thread starts and only read
  // afterwards.
  std::mutex mu;
  std::vector<sockaddr_storage> addrs;
  Error error;
};

std::string resolverText(int rc) { return rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc); }

void run(Lookup& lookup) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(lookup.host.c_str(), lookup.service.c_str(), &hints, &res);
  std::vector<sockaddr_storage> addrs;
  for (addrinfo* ai = rc == 0 ? res : nullptr; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage one{};
    std::memcpy(&one, ai->ai_addr, ai->ai_addrlen);
    addrs.push_back(one);
  }
  if (res) ::freeaddrinfo(res);
  {
    std::lock_guard lock(lookup.mu);
    lookup.addrs = std::move(addrs);
    if (rc != 0) lookup.error = Error(resolverText(rc));
  }
  // Signalled last, so a caller woken by it finds the result in place.
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(lookup.done.get(), &one, sizeof one);
}

}  // namespace

std::pair<std::vector<sockaddr_storage>, Error> lookupHost(const Waiter& waiter, const std::string& host,
                                                           std::uint16_t port) {
  if (Error e = waiter.err()) return {{}, e};
  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  lookup->service = std::to_string(port);
  lookup->done.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!lookup->done) return {{}, Error("eventfd: " + errnoText(errno))};

  auto [thread, threadErr] = startThread([lookup] { run(*lookup); });
  if (threadErr) return {{}, threadErr};
  thread.detach();  // given up on, it ends by itself; its share of `lookup` keeps it safe

  if (Error e = waiter.wait(lookup->done.get(), POLLIN)) return {{}, e};
  std::lock_guard lock(lookup->mu);
  return {std::move(lookup->addrs), lookup->error};
}

}  // namespace base
