/*
 * Checks that URL text is split into the right parts, that text() joins those parts into a normal
 * form, and that bad input is refused with an exact message. The two table tests run every row
 * through Url::parse and check the error before anything else in the result. Percent decoding is
 * also tested alone, since the user, password and zone expectations depend on it. The tests share
 * no state, so they can run in any order.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Url, BrokerUrlPrintsBackAsGiven) {
  auto [url, err] = Url::parse("mqtt://127.0.0.1:18883");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(url.scheme, "mqtt");
  EXPECT_EQ(url.host, "127.0.0.1");
  EXPECT_EQ(url.port, "18883");
  EXPECT_FALSE(url.user);
  EXPECT_EQ(url.text(), "mqtt://127.0.0.1:18883");
}

// A null pointer means the part is absent and "" means it is present but empty: "u@h" expects no
// password, while ":@h" expects an empty name and an empty password.
struct ParseCase {
  const char* in;
  const char* scheme;
  const char* host;
  const char* port;
  const char* user;      // nullptr: no user information
  const char* password;  // nullptr: none
  const char* text;      // text() of the result
};

TEST(Url, ParseTable) {
  // The last column is the normal form, which can differ from the input: the scheme becomes lower
  // case, "h:" loses its bare colon and %2f becomes %2F. In "a:b@c@h" the last @ ends the user
  // information and the first colon splits it, giving "a" and "b@c", so the inner @ prints as %40.
  const ParseCase cases[] = {
      {"SOCKS5://h:1080", "socks5", "h", "1080", nullptr, nullptr, "socks5://h:1080"},
      {"socks5://[::1]:1080", "socks5", "::1", "1080", nullptr, nullptr, "socks5://[::1]:1080"},
      {"socks5://[fe80::1%25eth0]:1", "socks5", "fe80::1%eth0", "1", nullptr, nullptr,
       "socks5://[fe80::1%25eth0]:1"},
      {"socks5://[fe80::1%25a%2fb]:1", "socks5", "fe80::1%a/b", "1", nullptr, nullptr,
       "socks5://[fe80::1%25a%2Fb]:1"},
      {"socks5://u:p%40ss@h", "socks5", "h", "", "u", "p@ss", "socks5://u:p%40ss@h"},
      {"socks5://u@h:", "socks5", "h", "", "u", nullptr, "socks5://u@h"},
      {"socks5://:@h", "socks5", "h", "", "", "", "socks5://:@h"},
      {"socks5://a:b@c@h", "socks5", "h", "", "a", "b@c", "socks5://a:b%40c@h"},
      {"mqtt://h/p?q=1#f", "mqtt", "h", "", nullptr, nullptr, "mqtt://h/p?q=1#f"},
      // A name's escapes stay as written, and only an IPv6 address's zone is escaped again.
      {"mqtt://a%41b:1", "mqtt", "a%41b", "1", nullptr, nullptr, "mqtt://a%41b:1"},
      {"mailto:x@y", "mailto", "", "", nullptr, nullptr, "mailto:x@y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [url, err] = Url::parse(c.in);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    // Must be an ASSERT, because the lines below dereference c.user and the optional on the
    // strength of this match. A failure ends the whole test, so later rows do not run.
    ASSERT_EQ(url.user.has_value(), c.user != nullptr);
    if (url.user) {
      EXPECT_EQ(url.user->name, c.user);
      ASSERT_EQ(url.user->password.has_value(), c.password != nullptr);
      if (c.password) {
        EXPECT_EQ(*url.user->password, c.password);
      }
    }
    EXPECT_EQ(url.text(), c.text);
  }
}

TEST(Url, ParseErrors) {
  // Messages quote the input unchanged, control characters included.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:1080", "parse \"127.0.0.1:1080\": first path segment in URL cannot contain colon"},
      {"", "parse \"\": missing protocol scheme"},
      {"//h:1", "parse \"//h:1\": missing protocol scheme"},
      {"socks5://[::1", "parse \"socks5://[::1\": missing ']' in host"},
      {"socks5://[::1]x", "parse \"socks5://[::1]x\": invalid port \"x\" after host"},
      {"socks5://h:1a", "parse \"socks5://h:1a\": invalid port \":1a\" after host"},
      {"socks5://::1:1", "parse \"socks5://::1:1\": invalid host"},
      {"socks5://[%25eth0]:1", "parse \"socks5://[%25eth0]:1\": invalid host"},
      {"socks5://[127.0.0.1]:1", "parse \"socks5://[127.0.0.1]:1\": invalid host"},
      {"s5://[fe80::1%00eth0]:1", "parse \"s5://[fe80::1%00eth0]:1\": invalid host"},  // found by fuzzing
      {"socks5://%zz@h", "parse \"socks5://%zz@h\": invalid userinfo"},
      {"socks5://u:%zz@h", "parse \"socks5://u:%zz@h\": invalid userinfo"},
      {"socks5://h%zz:1", "parse \"socks5://h%zz:1\": invalid host"},
      {"socks5://h\x7f", "parse \"socks5://h\x7f\": invalid control character in URL"},
      {"socks5://h\r\n", "parse \"socks5://h\r\n\": invalid control character in URL"},
  };
  for (const auto& [in, text] : cases) {
    SCOPED_TRACE(in);
    auto [url, err] = Url::parse(in);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), text);
  }
}

TEST(Url, PercentDecode) {
  EXPECT_EQ(percentDecode("a%41%2f%2F"), "aA//");
  EXPECT_EQ(percentDecode(""), "");
  // Built by length because a "\0" literal would compare as an empty string.
  EXPECT_EQ(percentDecode("%00"), std::string(1, '\0'));
  // Cut-off or non-hex escapes give no result, unlike "", which decodes to an empty string.
  EXPECT_FALSE(percentDecode("%4"));
  EXPECT_FALSE(percentDecode("%"));
  EXPECT_FALSE(percentDecode("%g1"));
}

}  // namespace
}  // namespace base
