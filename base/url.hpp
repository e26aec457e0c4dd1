// base::Url: the few URLs the program meets (mqtt://host:port, socks5://user:pass@host:port).
// parse() accepts scheme://[userinfo@]host[:port][/path][?query][#fragment] and "scheme:opaque";
// the scheme is lower-cased, user information is percent-decoded, an IPv6 host is given without
// its brackets (a zone's escapes decoded: "[fe80::1%25eth0]" gives "fe80::1%eth0"). Control
// characters anywhere are refused. text() prints the URL back (password included: never log it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace base {

struct UrlUser {
  std::string name;
  std::optional<std::string> password;  // absent when the URL has no ':' in its user information
};

struct Url {
  std::string scheme;  // lower case
  std::optional<UrlUser> user;
  std::string host;   // without brackets
  std::string port;   // digits, empty when the URL gives none
  std::string path;   // raw, with its leading '/'
  std::string query;  // raw, without '?'
  std::string fragment;
  std::string opaque;  // "scheme:opaque" URLs without "//"

  // host (in brackets when it contains ':') and ":port" when a port is given.
  std::string hostPort() const;
  // The URL as text; "mqtt://127.0.0.1:18883" for the broker.
  std::string text() const;

  // Errors read 'parse "TEXT": REASON'.
  static std::pair<Url, Error> parse(std::string_view text);
};

// Percent-decodes `in`; nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view in);

}  // namespace base
