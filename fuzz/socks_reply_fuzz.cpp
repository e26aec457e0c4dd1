// Fuzzes the SOCKS5 client's parsing of the proxy's answers: method selection, user name and
// password status, and the CONNECT reply read piece by piece as the negotiation reads it; and
// the whole negotiation, with the input as everything the proxy answers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "mqtt/socks/socks5.hpp"

using namespace mqtt::socks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (in.size() >= 2) {
    for (bool withCredentials : {false, true}) {
      auto [method, err] = parseMethodSelection(in.first(2), withCredentials);
      if (!err && method == 0xff) std::abort();
      if (!err && withCredentials && method != 0x00 && method != 0x02) std::abort();
    }
    base::Error status = parseAuthStatus(in.first(2));
    if (!status && (in[0] != 0x01 || in[1] != 0x00)) std::abort();
  }

  // The reply loop: ask how much the reply needs, hand over that much more, until whole.
  std::size_t have = 0;
  for (int round = 0; round < 4; ++round) {
    auto [need, err] = replySize(in.first(have));
    if (err) break;
    if (need < 4 || need > 4 + 1 + 255 + 2) std::abort();
    if (need <= have) break;
    if (need > in.size()) break;  // the proxy would have to send more
    have = need;
  }

  // The whole negotiation: it never asks for more than the input offers at once, never wants
  // bytes while it has some to write, and once done wants and writes nothing.
  for (bool withCredentials : {false, true}) {
    ProxySettings proxy;
    proxy.host = "127.0.0.1";
    if (withCredentials) {
      proxy.username = "user";
      proxy.password = "secret";
    }
    Negotiation negotiation(proxy, "127.0.0.1", 18883);
    std::size_t used = 0;
    while (!negotiation.done() && !negotiation.error()) {
      if (!negotiation.output().empty()) {
        if (negotiation.wanted() != 0) std::abort();
        negotiation.written(negotiation.output().size());
        continue;
      }
      std::size_t want = negotiation.wanted();
      if (want == 0 || want > 4 + 1 + 255 + 2) std::abort();
      std::size_t take = std::min({want, in.size() - used, std::size_t{3}});  // split answers too
      if (take == 0) break;  // the proxy would have to send more
      (void)negotiation.feed(in.subspan(used, take));
      used += take;
    }
    if (negotiation.done() && (negotiation.wanted() != 0 || !negotiation.output().empty())) std::abort();
  }

  // Whatever host the attempt names, the request is well formed or refused.
  std::string_view host(reinterpret_cast<const char*>(data), size);
  auto [request, err] = connectRequest(host, 18883);
  if (!err) {
    if (request.size() < 7 || request[0] != 0x05 || request[1] != 0x01 || request[2] != 0x00) std::abort();
    std::size_t expected = request[3] == 0x01   ? 10
                           : request[3] == 0x04 ? 22
                           : request[3] == 0x03 ? 7 + static_cast<std::size_t>(request[4])
                                                : 0;
    if (request.size() != expected) std::abort();
  } else if (host.size() <= 255) {
    std::abort();
  }
  return 0;
}
