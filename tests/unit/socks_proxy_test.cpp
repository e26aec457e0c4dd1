#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include "mqtt/socks/proxy.hpp"

namespace mqtt::socks {
namespace {

struct UrlCase {
  const char* url;
  bool proxied;
  const char* address = "";  // ProxySettings::address()
  std::optional<std::string> username = std::nullopt;
  std::optional<std::string> password = std::nullopt;
};

TEST(ParseProxyUrl, Table) {
  const UrlCase cases[] = {
      {"socks5://127.0.0.1:1080", true, "127.0.0.1:1080"},
      {"SOCKS5H://proxy.example:9050", true, "proxy.example:9050"},
      {"Socks5://127.0.0.1", true, "127.0.0.1:1080"},
      {"socks5://127.0.0.1:", true, "127.0.0.1:1080"},
      {"socks5://127.0.0.1:0080", true, "127.0.0.1:80"},
      {"socks5://[::1]:1081", true, "[::1]:1081"},
      {"socks5://[::1]", true, "[::1]:1080"},
      {"socks5://127.0.0.1:1080/ignored/path", true, "127.0.0.1:1080"},
      {"socks5://user:p%40ss%3Aw@h:7", true, "h:7", "user", "p@ss:w"},
      {"socks5://user@h", true, "h:1080", "user", ""},
      {"socks5://:pw@h", true, "h:1080", "", "pw"},
      {"socks5://@h", true, "h:1080", "", ""},
      {"socks5://a:b@c@h", true, "h:1080", "a", "b@c"},
      {"socks5://alice:2024%23Spring@127.0.0.1:1080", true, "127.0.0.1:1080", "alice", "2024#Spring"},
      // A path, query or fragment after a well-formed authority is ignored.
      {"socks5://127.0.0.1:1080/", true, "127.0.0.1:1080"},
      {"socks5://u:p@127.0.0.1:1080/x?y=1#z", true, "127.0.0.1:1080", "u", "p"},
      {"socks5://127.0.0.1:1080?q", true, "127.0.0.1:1080"},
      {"socks5://127.0.0.1:1080#f", true, "127.0.0.1:1080"},
      // Ports outside 1..65535 keep the route; the connection then fails naming the port.
      {"socks5://h:0", true, "h:0"},
      {"socks5://h:65536", true, "h:65536"},
      {"socks5://h:99999999999999999999", true, "h:99999999999999999999"},
      {"http://127.0.0.1:3128", false},
      {"https://127.0.0.1:3128", false},
      {"socks4://127.0.0.1:1080", false},
      {"socks5s://127.0.0.1:1080", false},
      {"127.0.0.1:1080", false},
      {"localhost:1080", false},
      {"", false},
      {"http://alice:2024#Spring@127.0.0.1:1080", false},
      {"socks5://h:12ab", false},
      {"socks5://%zz@h", false},
      {"socks5://[::1", false},
      {"socks5://::1:1080", false},
      {"socks5://h\n:1080", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto proxy = parseProxyUrl(c.url);
    ASSERT_EQ(proxy.has_value(), c.proxied);
    if (!proxy) continue;
    EXPECT_EQ(proxy->address(), c.address);
    EXPECT_EQ(proxy->username, c.username);
    EXPECT_EQ(proxy->password, c.password);
  }
}

// A socks5 URL that names a proxy which cannot be used keeps the route (the operator asked for
// a proxy) and says why, without a byte of the user information.
TEST(ParseProxyUrl, UnusableProxyNamesTheProblemNotTheCredentials) {
  const std::string userInfo = "invalid proxy url: user information holds an unescaped '#', '?' or '/'";
  struct Case {
    const char* url;
    std::string unusable;
  };
  const Case cases[] = {
      {"socks5://alice:2024#Spring@127.0.0.1:1080", userInfo},
      {"socks5://alice:Spring#2024@127.0.0.1:1080", userInfo},  // left part does not parse
      {"socks5h://alice:20?24@127.0.0.1:1080", userInfo},
      {"SOCKS5://alice:20/24@127.0.0.1", userInfo},
      {"socks5://bob#@127.0.0.1:1080", userInfo},
      {"socks5://127.0.0.1:1080/path@x", userInfo},
      {"socks5://:1080", "invalid proxy url: empty host"},
      {"socks5://", "invalid proxy url: empty host"},
      {"socks5://alice:secret@:1080", "invalid proxy url: empty host"},
      {"socks5:///x", "invalid proxy url: empty host"},
      {"socks5:127.0.0.1:1080", "invalid proxy url: opaque form"},
      {"socks5h:alice:secret@127.0.0.1:1080", "invalid proxy url: opaque form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto proxy = parseProxyUrl(c.url);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->unusable, c.unusable);
    for (const char* secret : {"alice", "Spring", "2024", "secret", "bob"}) {
      EXPECT_EQ(proxy->unusable.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(proxy->host, "");
    EXPECT_FALSE(proxy->username);
    EXPECT_FALSE(proxy->password);
  }
  // A usable proxy has nothing in the field.
  EXPECT_EQ(parseProxyUrl("socks5://127.0.0.1:1080")->unusable, "");
  // NO_PROXY still exempts the broker from an unusable proxy.
  ProxyEnvironment kept{"socks5://:1080", "127.0.0.1"};
  EXPECT_FALSE(chooseRoute("on", kept, "127.0.0.1"));
  kept.noProxy = "";
  auto route = chooseRoute("on", kept, "127.0.0.1");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->unusable, "invalid proxy url: empty host");
}

TEST(ParseProxyUrl, OutOfRangePortIsKeptForTheError) {
  auto proxy = parseProxyUrl("socks5://h:070000");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->badPort, "70000");
  auto good = parseProxyUrl("socks5://h:65535");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->port, 65535);
  EXPECT_EQ(good->badPort, "");
}

struct MatchCase {
  const char* list;
  const char* host;
  bool matches;
};

TEST(NoProxyMatches, Table) {
  const MatchCase cases[] = {
      // Addresses and networks, for IP literal hosts.
      {"127.0.0.1", "127.0.0.1", true},
      {" 10.0.0.1 , 127.0.0.1 ", "127.0.0.1", true},
      {"127.0.0.2", "127.0.0.1", false},
      {"127.0.0.0/8", "127.0.0.1", true},
      {"127.0.0.1/32", "127.0.0.1", true},
      {"10.0.0.0/8", "127.0.0.1", false},
      {"0.0.0.0/0", "127.0.0.1", true},
      {"127.0.0.0/33", "127.0.0.1", false},
      {"127.0.0.0/x", "127.0.0.1", false},
      {"127.0.0.1/", "127.0.0.1", false},
      {"localhost/8", "127.0.0.1", false},
      {"::1", "::1", true},
      {"::/0", "::1", true},
      {"fd00::/8", "fd12::5", true},
      {"fd00::/8", "fe80::1", false},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"::/0", "127.0.0.1", false},
      // A network written in IPv4-mapped form holds the IPv4 addresses it maps.
      {"::ffff:127.0.0.1/128", "127.0.0.1", true},
      {"::ffff:127.0.0.0/104", "127.0.0.1", true},
      {"::ffff:0:0/96", "127.0.0.1", true},
      {"::ffff:127.0.0.0/104", "::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.0/104", "127.0.0.1", false},
      {"::ffff:127.0.0.2/128", "127.0.0.1", false},
      {"::ffff:127.0.0.0/104", "::1", false},
      {"0.0.0.0/0", "::1", false},
      // A name never matches an IP literal host, and an address never matches a name.
      {"localhost", "127.0.0.1", false},
      {"*.0.0.1", "127.0.0.1", false},
      {"127.0.0.1", "localhost", false},
      // Suffixes and names, for name hosts.
      {"*.example.com", "example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "badexample.com", false},
      {"*.example.com.", "a.example.com", true},
      {"example.com", "example.com", true},
      {"example.com.", "example.com", true},
      {"example.com", "a.example.com", false},
      {"Example.com", "example.com", false},
      {"*.Example.com", "a.example.com", false},
      {".example.com", "a.example.com", false},
      {"broker:18883", "broker", false},
      {"*", "broker", false},
      {"*", "*", true},
      {"", "broker", false},
      {" , ,", "broker", false},
      {"a,,broker", "broker", true},
      {"\tbroker\n", "broker", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("list \"") + c.list + "\" host \"" + c.host + "\"");
    EXPECT_EQ(noProxyMatches(c.list, c.host), c.matches);
  }
}

using Env = std::map<std::string, std::string>;

EnvLookup lookupIn(const Env& env) {
  return [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

struct RouteCase {
  const char* what;
  Env env;
  const char* proxy;  // the proxy's address, or nullptr for a direct connection
};

TEST(RouteFromEnvironment, Table) {
  const RouteCase cases[] = {
      {"nothing set", {}, nullptr},
      {"all_proxy set", {{"all_proxy", "socks5://10.1.1.1:1080"}}, "10.1.1.1:1080"},
      {"all_proxy empty", {{"all_proxy", ""}}, nullptr},
      {"only ALL_PROXY", {{"ALL_PROXY", "socks5://10.1.1.1:1080"}}, nullptr},
      {"ALL_PROXY wins over all_proxy",
       {{"all_proxy", "socks5://10.1.1.1:1080"}, {"ALL_PROXY", "socks5://10.2.2.2:2"}},
       "10.2.2.2:2"},
      {"empty ALL_PROXY falls back", {{"all_proxy", "socks5://10.1.1.1:1"}, {"ALL_PROXY", ""}}, "10.1.1.1:1"},
      {"ALL_PROXY not socks",
       {{"all_proxy", "socks5://10.1.1.1:1"}, {"ALL_PROXY", "http://p:3128"}},
       nullptr},
      {"http proxy", {{"all_proxy", "http://10.1.1.1:3128"}}, nullptr},
      {"no scheme", {{"all_proxy", "10.1.1.1:1080"}}, nullptr},
      {"no port", {{"all_proxy", "socks5h://proxy"}}, "proxy:1080"},
      {"NO_PROXY loopback", {{"all_proxy", "socks5://p:1"}, {"NO_PROXY", "127.0.0.1"}}, nullptr},
      {"NO_PROXY network", {{"all_proxy", "socks5://p:1"}, {"NO_PROXY", "10.0.0.0/8,127.0.0.0/8"}}, nullptr},
      {"NO_PROXY localhost", {{"all_proxy", "socks5://p:1"}, {"NO_PROXY", "localhost"}}, "p:1"},
      {"no_proxy lower case", {{"all_proxy", "socks5://p:1"}, {"no_proxy", "127.0.0.1"}}, nullptr},
      {"NO_PROXY wins over no_proxy",
       {{"all_proxy", "socks5://p:1"}, {"NO_PROXY", "10.0.0.1"}, {"no_proxy", "127.0.0.1"}},
       "p:1"},
      {"empty NO_PROXY falls back",
       {{"all_proxy", "socks5://p:1"}, {"NO_PROXY", ""}, {"no_proxy", "127.0.0.1"}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto route = routeFromEnvironment(lookupIn(c.env), "127.0.0.1");
    ASSERT_EQ(route.has_value(), c.proxy != nullptr);
    if (route) {
      EXPECT_EQ(route->address(), c.proxy);
    }
  }
}

TEST(ChooseRoute, SwitchDecidesAndKeptValuesName) {
  ProxyEnvironment kept{"socks5://10.9.9.9:9", "broker.local"};
  EXPECT_FALSE(chooseRoute("", kept, "127.0.0.1"));
  auto route = chooseRoute("anything at all", kept, "127.0.0.1");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->address(), "10.9.9.9:9");
  EXPECT_FALSE(chooseRoute("x", kept, "broker.local"));
}

// The process-wide rule: the switch is read at every call, the proxy URL and the exception
// list only at the first proxied call.
TEST(ProxyFor, ReadsTheSwitchEveryTimeAndTheRestOnce) {
  ::unsetenv("ALL_PROXY");
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  ::unsetenv("all_proxy");
  ::setenv("ALL_PROXY", "socks5://10.0.0.1:1", 1);
  EXPECT_FALSE(proxyFor("127.0.0.1"));  // only the lower-case name switches

  ::setenv("all_proxy", "socks5://10.0.0.2:2", 1);
  auto first = proxyFor("127.0.0.1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->address(), "10.0.0.1:1");

  ::setenv("ALL_PROXY", "socks5://10.0.0.3:3", 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  auto second = proxyFor("127.0.0.1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->address(), "10.0.0.1:1");

  ::setenv("all_proxy", "", 1);
  EXPECT_FALSE(proxyFor("127.0.0.1"));
  ::setenv("all_proxy", "on", 1);
  auto third = proxyFor("127.0.0.1");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->address(), "10.0.0.1:1");
}

}  // namespace
}  // namespace mqtt::socks
