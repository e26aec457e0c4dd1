// Fuzzes the CONNECT exchange as the broker's side of a socket pair: the input is everything the
// broker sends after the CONNECT, then it closes. An accepted CONNACK hands its trailing bytes to
// the established connection, which must take them and end (at the latest on the close) without
// crashing; the exchange must judge the reason code as the program does.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/context.hpp"
#include "base/net.hpp"
#include "mqtt/connection.hpp"
#include "mqtt/manager.hpp"
#include "mqtt/session.hpp"

namespace {

// Writes all of `bytes` to a socket that nobody reads yet; the input stays below the buffer size.
bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return -1;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  base::Fd client(pair[0]);
  base::Fd broker(pair[1]);
  int bufSize = 1 << 20;
  ::setsockopt(broker.get(), SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
  if (!writeAll(broker.get(), std::span(data, size))) std::abort();
  ::shutdown(broker.get(), SHUT_WR);
  ::fcntl(client.get(), F_SETFL, ::fcntl(client.get(), F_GETFL) | O_NONBLOCK);

  mqtt::ConnectionSettings settings;
  settings.clientId = "lab-backend";
  settings.username = "user";
  settings.password = mqtt::Bytes{'p', 'w'};
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(5));
  mqtt::ConnectResult result = mqtt::connectExchange(client.get(), mqtt::makeConnect(settings, true), ctx);
  cancel();

  if (!result.error) {
    if (result.connack.reasonCode >= 0x80) std::abort();
    mqtt::Session session;
    const auto now = mqtt::Clock::now();
    mqtt::Connection conn(session, result.connack, {.keepAlive = settings.keepAlive}, now,
                          std::move(result.reader));
    conn.readFailed(base::eof());
    if (!conn.ended()) std::abort();
    conn.markLost();
  } else if (const auto* refusal = result.error.as<mqtt::ConnectRefusal>()) {
    if (refusal->reasonCode < 0x80 || refusal->reasonCode != result.connack.reasonCode) std::abort();
  }
  return 0;
}
