// Host name lookups that a wait can give up on.
//
// The C library's getaddrinfo blocks and cannot be interrupted, so lookupHost runs it on a
// helper thread of its own and waits for the answer in the caller's Waiter: the lookup ends at
// the waiter's deadline and at once on its cancellation or abandonment. A lookup given up on
// is left to finish on its own: its thread holds the only other share of the lookup's state,
// drops the answer and ends; nobody waits for it. An IP literal needs no lookup and no thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/wait.hpp"

namespace base {

// The addresses of host:port for a stream socket, in the order the system gives them. Errors:
// "no such host", the resolver's own text for other failures ("Temporary failure in name
// resolution"), the waiter's error when the wait ends first, or "eventfd: TEXT" / "cannot start
// thread: TEXT" when the lookup cannot be started.
[[nodiscard]] std::pair<std::vector<sockaddr_storage>, Error> lookupHost(const Waiter& waiter,
                                                                         const std::string& host,
                                                                         std::uint16_t port);

}  // namespace base
