#include "base/url.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/net.hpp"

namespace base {
namespace {

bool isSchemeChar(char c, bool first) {
  if (ascii::isAlpha(c)) return true;
  if (first) return false;
  return ascii::isDigit(c) || c == '+' || c == '-' || c == '.';
}

// Brackets hold an IPv6 address, optionally with a zone after '%'.
bool isIpv6Literal(const std::string& text) {
  in6_addr addr{};
  return ::inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error parseError(std::string_view text, std::string_view reason) {
  std::string msg = "parse \"";
  msg.append(text).append("\": ").append(reason);
  return Error(std::move(msg));
}

// Escapes every byte but letters, digits and those in `keep`.
std::string percentEncode(std::string_view in, std::string_view keep) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (ascii::isAlnum(ch) || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string percentEncodeUser(std::string_view in) { return percentEncode(in, "-._~!$&'()*+,;="); }

bool hasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// The zone of an IPv6 address escaped as the URL's text writes it ("fe80::1%eth0" gives
// "fe80::1%25eth0"); any other host as it is.
std::string withZoneEscaped(const std::string& host) {
  const size_t zone = host.find('%');
  if (zone == std::string::npos || host.find(':') == std::string::npos) return host;
  return host.substr(0, zone) + "%25" + percentEncode(std::string_view(host).substr(zone + 1), "-._~");
}

// The steps of Url::parse, in their order. Each takes its part off the front or the back of what
// is left of `text` and stores it, or returns the error for `text`.

// Cuts `rest` before its first `separator` and returns what followed it (empty when there is none).
std::string_view cutAt(std::string_view& rest, char separator) {
  const size_t at = rest.find(separator);
  if (at == std::string_view::npos) return {};
  std::string_view after = rest.substr(at + 1);
  rest = rest.substr(0, at);
  return after;
}

// The scheme before the first ':', lower-cased; `rest` keeps what follows the ':'.
Error takeScheme(std::string_view text, std::string_view& rest, std::string& scheme) {
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return parseError(text, "missing protocol scheme");
  for (size_t i = 0; i < colon; ++i) {
    if (isSchemeChar(rest[i], i == 0)) continue;
    if (rest[i] == '/' || rest[i] == '?') return parseError(text, "missing protocol scheme");
    return parseError(text, "first path segment in URL cannot contain colon");
  }
  scheme = std::string(rest.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ascii::toLower);
  rest = rest.substr(colon + 1);
  return Error();
}

// The user information before the authority's last '@', "name[:password]" percent-decoded;
// `authority` keeps what follows the '@'. No '@', no user.
Error takeUser(std::string_view text, std::string_view& authority, std::optional<UrlUser>& user) {
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return Error();
  const std::string_view info = authority.substr(0, at);
  authority = authority.substr(at + 1);
  const size_t colon = info.find(':');
  auto name = percentDecode(info.substr(0, colon));
  if (!name) return parseError(text, "invalid userinfo");
  UrlUser found{.name = std::move(*name), .password = std::nullopt};
  if (colon != std::string_view::npos) {
    auto password = percentDecode(info.substr(colon + 1));
    if (!password) return parseError(text, "invalid userinfo");
    found.password = std::move(*password);
  }
  user = std::move(found);
  return Error();
}

// "[IPv6 address]", its zone's escapes decoded, or a name or IPv4 address kept as written (no
// ':', escapes well-formed); `portTail` gets what follows the host: nothing or ':' and the port.
Error takeHost(std::string_view text, std::string_view authority, std::string& host,
               std::string_view& portTail) {
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return parseError(text, "missing ']' in host");
    auto decoded = percentDecode(authority.substr(1, close - 1));
    if (!decoded || !isIpv6Literal(decoded->substr(0, decoded->find('%'))) || hasControl(*decoded))
      return parseError(text, "invalid host");
    host = std::move(*decoded);
    portTail = authority.substr(close + 1);
    if (!portTail.empty() && portTail.front() != ':')
      return parseError(text, "invalid port \"" + std::string(portTail) + "\" after host");
    return Error();
  }
  if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    portTail = authority.substr(colon);
    authority = authority.substr(0, colon);
  }
  if (authority.find(':') != std::string_view::npos ||
      (authority.find('%') != std::string_view::npos && !percentDecode(authority)))
    return parseError(text, "invalid host");
  host = std::string(authority);
  return Error();
}

// The digits after the ':' of `portTail`, none when the tail is empty or ':' alone.
Error takePort(std::string_view text, std::string_view portTail, std::string& port) {
  if (portTail.empty()) return Error();
  const std::string_view digits = portTail.substr(1);
  if (!std::all_of(digits.begin(), digits.end(), ascii::isDigit))
    return parseError(text, "invalid port \"" + std::string(portTail) + "\" after host");
  port = std::string(digits);
  return Error();
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = hexValue(in[i + 1]);
    int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string Url::hostPort() const {
  std::string out = bracketHost(withZoneEscaped(host));
  if (!port.empty()) out.append(":").append(port);
  return out;
}

std::string Url::text() const {
  std::string out = scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    out += "//";
    if (user) {
      out += percentEncodeUser(user->name);
      if (user->password) out += ":" + percentEncodeUser(*user->password);
      out += "@";
    }
    out += hostPort();
    out += path;
  }
  if (!query.empty()) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::pair<Url, Error> Url::parse(std::string_view text) {
  if (hasControl(text)) return {{}, parseError(text, "invalid control character in URL")};
  Url url;
  std::string_view rest = text;
  url.fragment = std::string(cutAt(rest, '#'));
  if (Error e = takeScheme(text, rest, url.scheme)) return {{}, e};
  url.query = std::string(cutAt(rest, '?'));
  if (!rest.starts_with("//")) {
    url.opaque = std::string(rest);
    return {std::move(url), Error()};
  }
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  url.path = std::string(rest.substr(authority.size()));
  std::string_view portTail;
  if (Error e = takeUser(text, authority, url.user)) return {{}, e};
  if (Error e = takeHost(text, authority, url.host, portTail)) return {{}, e};
  if (Error e = takePort(text, portTail, url.port)) return {{}, e};
  return {std::move(url), Error()};
}

}  // namespace base
