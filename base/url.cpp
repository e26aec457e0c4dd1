#include "base/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace base {
namespace {

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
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
    if (std::isalnum(c) || keep.find(ch) != std::string_view::npos) {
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
  std::string out = host;
  if (host.find(':') != std::string::npos) {
    size_t zone = host.find('%');
    out = "[" + host.substr(0, zone);
    if (zone != std::string::npos)
      out += "%25" + percentEncode(std::string_view(host).substr(zone + 1), "-._~");
    out += "]";
  }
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
  Url url;
  std::string_view rest = text;
  if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return {{}, parseError(text, "invalid control character in URL")};
  }

  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }

  size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return {{}, parseError(text, "missing protocol scheme")};
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(rest[i], i == 0)) {
      if (rest[i] == '/' || rest[i] == '?') return {{}, parseError(text, "missing protocol scheme")};
      return {{}, parseError(text, "first path segment in URL cannot contain colon")};
    }
  }
  url.scheme = std::string(rest.substr(0, colon));
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  rest = rest.substr(colon + 1);

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.substr(0, 2) != "//") {
    url.opaque = std::string(rest);
    return {std::move(url), Error()};
  }
  rest = rest.substr(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) url.path = std::string(rest.substr(slash));

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    UrlUser user;
    size_t c = info.find(':');
    auto name = percentDecode(info.substr(0, c));
    if (!name) return {{}, parseError(text, "invalid userinfo")};
    user.name = std::move(*name);
    if (c != std::string_view::npos) {
      auto pass = percentDecode(info.substr(c + 1));
      if (!pass) return {{}, parseError(text, "invalid userinfo")};
      user.password = std::move(*pass);
    }
    url.user = std::move(user);
  }

  std::string_view portPart;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {{}, parseError(text, "missing ']' in host")};
    auto decoded = percentDecode(authority.substr(1, close - 1));
    auto isControl = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
    if (!decoded || !isIpv6Literal(decoded->substr(0, decoded->find('%'))) ||
        std::any_of(decoded->begin(), decoded->end(), isControl)) {
      return {{}, parseError(text, "invalid host")};
    }
    url.host = std::move(*decoded);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      return {{}, parseError(text, "invalid port \"" + std::string(after) + "\" after host")};
    }
    portPart = after;
  } else {
    size_t c = authority.rfind(':');
    if (c != std::string_view::npos) {
      portPart = authority.substr(c);
      authority = authority.substr(0, c);
    }
    if (authority.find(':') != std::string_view::npos || authority.find('%') != std::string_view::npos) {
      auto decoded = percentDecode(authority);
      if (!decoded || authority.find(':') != std::string_view::npos) {
        return {{}, parseError(text, "invalid host")};
      }
    }
    url.host = std::string(authority);
  }
  if (!portPart.empty()) {
    std::string_view digits = portPart.substr(1);
    if (!std::all_of(digits.begin(), digits.end(), [](unsigned char ch) { return std::isdigit(ch); })) {
      return {{}, parseError(text, "invalid port \"" + std::string(portPart) + "\" after host")};
    }
    url.port = std::string(digits);
  }
  return {std::move(url), Error()};
}

}  // namespace base
