// Fuzzes what the proxy route reads from the environment: the proxy URL, the exception list
// and the URL parser under them. The input is "URL\nLIST\nHOST".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.hpp"
#include "mqtt/socks/proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view url = in.substr(0, in.find('\n'));
  std::string_view rest = url.size() < in.size() ? in.substr(url.size() + 1) : std::string_view();
  std::string_view list = rest.substr(0, rest.find('\n'));
  std::string_view host = list.size() < rest.size() ? rest.substr(list.size() + 1) : std::string_view();

  auto [parsed, err] = base::Url::parse(url);
  if (!err) {
    // What parse accepts, it prints back in a form that parses to the same parts.
    auto [again, againErr] = base::Url::parse(parsed.text());
    if (againErr || again.scheme != parsed.scheme || again.host != parsed.host || again.port != parsed.port ||
        again.user.has_value() != parsed.user.has_value()) {
      std::abort();
    }
    if (parsed.user &&
        (again.user->name != parsed.user->name || again.user->password != parsed.user->password)) {
      std::abort();
    }
  }
  if (auto proxy = mqtt::socks::parseProxyUrl(url)) {
    if (proxy->unusable.empty()) {
      if (proxy->host.empty() || proxy->address().empty()) std::abort();
      if (proxy->badPort.empty() && proxy->port == 0) std::abort();
    } else if (!proxy->host.empty() || proxy->username || proxy->password) {
      std::abort();  // an unusable proxy carries its reason and nothing taken from the URL
    }
  }
  (void)mqtt::socks::noProxyMatches(list, host);
  (void)mqtt::socks::noProxyMatches(url, list);
  (void)base::percentDecode(url);
  return 0;
}
