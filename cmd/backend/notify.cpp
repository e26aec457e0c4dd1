#include "cmd/backend/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace notify {
namespace {

int fd = -1;
sockaddr_un address{};
socklen_t addressLength = 0;
std::chrono::microseconds watchdog{0};

// The environment variable's value as a positive decimal number; nullopt when unset, empty,
// zero, or not made of digits alone.
std::optional<std::uint64_t> positiveNumber(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing sets the environment
  if (!value) return std::nullopt;
  std::string_view text(value);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

}  // namespace

void openNotify() {
  const char* path = std::getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe): as above
  if (!path) return;
  std::size_t length = std::strlen(path);
  // A path is absolute; an abstract name has its leading '@' replaced by a NUL byte and is not
  // NUL-terminated. Anything else, or a name too long for the address, is not a socket.
  if (length < 2 || (path[0] != '/' && path[0] != '@') || length >= sizeof address.sun_path) return;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = '\0';
  addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;

  auto usec = positiveNumber("WATCHDOG_USEC");
  if (!usec) return;
  if (std::getenv("WATCHDOG_PID")) {  // NOLINT(concurrency-mt-unsafe): as above
    auto pid = positiveNumber("WATCHDOG_PID");
    if (!pid || *pid != static_cast<std::uint64_t>(::getpid())) return;
  }
  watchdog = std::chrono::microseconds(*usec / 2);
}

bool active() { return fd >= 0; }

void send(std::string_view message) {
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::sendto(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                     reinterpret_cast<const sockaddr*>(&address), addressLength);
}

std::chrono::microseconds watchdogInterval() { return watchdog; }

}  // namespace notify
