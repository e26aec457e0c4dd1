// The TCP connection of one connection attempt: direct, or through the SOCKS5 proxy that the
// environment names for this attempt.
#pragma once

#include <utility>

#include "base/context.hpp"
#include "base/net.hpp"
#include "base/url.hpp"
#include "base/wait.hpp"

namespace mqtt {

// Connects to the URL's host and port (protocol::kDefaultPort when the URL gives none), waiting in
// `waiter`; the socket gets defaults::kSocketOptions.
std::pair<base::Fd, base::Error> dialBroker(const base::Waiter& waiter, const base::Url& url);

}  // namespace mqtt
