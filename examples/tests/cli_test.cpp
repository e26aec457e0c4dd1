// The pieces both tools share: the command line, the broker URL, the settings from the
// environment, the texts of refusals and what the subscriber prints.
#include "cli.hpp"

#include <gtest/gtest.h>

#include <map>

#include "output.hpp"

namespace cli {
namespace {

// One option that takes a value, two flags that can be bundled behind one dash, and one option
// with no short form (0). A null value name marks a flag.
const std::vector<OptionSpec> kSpecs = {
    {'t', "topic", "TOPIC", ""},
    {'r', "retain", nullptr, ""},
    {'n', "null-message", nullptr, ""},
    {0, "version", nullptr, ""},
};

// Runs parseOptions as main would and flattens the result into pairs of long name and value, which
// compare and print easily. The error text comes back beside them, so a case can check either.
std::pair<std::vector<std::pair<std::string, std::string>>, std::string> parse(
    std::vector<const char*> args) {
  // The parser gets an argv whose first entry is the program name, so the cases can leave it out.
  args.insert(args.begin(), "tool");
  auto [options, err] = parseOptions(kSpecs, static_cast<int>(args.size()), args.data());
  std::vector<std::pair<std::string, std::string>> named;
  for (const auto& o : options) named.emplace_back(o.spec->longName, o.value);
  return {named, err};
}

using Named = std::vector<std::pair<std::string, std::string>>;

TEST(CliOptions, TakesEveryFormOfAnOptionInOrder) {
  struct Case {
    std::vector<const char*> args;
    Named want;
  };
  // In "-rntx", r and n take no value, so the scan goes on to t, which takes the rest, "x", as its
  // value. In "--topic=a=b" the first equals sign ends the name and the second belongs to the
  // value. An option that needs a value takes the next argument even if it looks like an option.
  const Case cases[] = {
      {{"-t", "a/b"}, {{"topic", "a/b"}}},
      {{"-ta/b"}, {{"topic", "a/b"}}},
      {{"--topic", "a/b"}, {{"topic", "a/b"}}},
      {{"--topic=a=b"}, {{"topic", "a=b"}}},
      {{"--topic="}, {{"topic", ""}}},
      {{"-t", "-r"}, {{"topic", "-r"}}},  // a value may start with '-'
      {{"-rn"}, {{"retain", ""}, {"null-message", ""}}},
      {{"-rnt", "x"}, {{"retain", ""}, {"null-message", ""}, {"topic", "x"}}},
      {{"-rntx"}, {{"retain", ""}, {"null-message", ""}, {"topic", "x"}}},
      {{"-t", "a", "-t", "b"}, {{"topic", "a"}, {"topic", "b"}}},
      {{"--version", "--"}, {{"version", ""}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto [got, err] = parse(c.args);
    EXPECT_EQ(err, "") << c.args.size();
    // The case without arguments has no first element to name in the failure message.
    EXPECT_EQ(got, c.want) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(CliOptions, RefusesWithOneClearReason) {
  struct Case {
    std::vector<const char*> args;
    std::string want;
  };
  // A bad letter in a bundle is named alone: "-rz" reports '-z', as r is valid. An unknown long
  // option is reported without its value. A lone "-" counts as an argument, and so does whatever
  // follows "--"; neither tool takes such arguments, so both are refused.
  const Case cases[] = {
      {{"-z"}, "unknown option '-z'"},
      {{"-rz"}, "unknown option '-z'"},
      {{"--nope"}, "unknown option '--nope'"},
      {{"--nope=1"}, "unknown option '--nope'"},
      {{"-t"}, "option '-t' needs a value TOPIC"},
      {{"--topic"}, "option '--topic' needs a value TOPIC"},
      {{"--retain=1"}, "option '--retain' takes no value"},
      {{"stray"}, "unexpected argument 'stray'"},
      {{"-"}, "unexpected argument '-'"},
      {{"--", "x"}, "unexpected argument 'x'"},
      {{"-r", "x"}, "unexpected argument 'x'"},
  };
  for (const auto& c : cases) {
    auto [got, err] = parse(c.args);
    EXPECT_EQ(err, c.want) << c.args[0];
  }
}

TEST(CliOptions, HelpAlignsEveryOption) {
  std::string help =
      optionHelp({{'t', "topic", "TOPIC", "the topic"}, {0, "version", nullptr, "the version"}});
  // The widest entry, "--topic TOPIC" with 13 characters, sets the column of the descriptions.
  // "--version" has 9, so it gets 4 blanks of padding before the usual 2. An option with no short
  // form is indented past the place of "-t, " so that the long names line up.
  EXPECT_EQ(help,
            "  -t, --topic TOPIC  the topic\n"
            "      --version      the version\n");
}

TEST(CliNumber, TakesPlainDecimalsUpToTheBound) {
  // The bound itself is accepted: 10 passes with a bound of 10, while 11 below does not.
  EXPECT_EQ(parseNumber("0", 10), 0u);
  EXPECT_EQ(parseNumber("10", 10), 10u);
  EXPECT_EQ(parseNumber("4294967295", 4294967295u), 4294967295u);
  for (const char* bad :
       {"", "11", "-1", "+1", " 1", "1 ", "0x1", "1e3", "4294967296", "99999999999999999999"}) {
    // The list mixes wrong forms (signs, blanks, hexadecimal, exponent) with numbers that are too
    // large. 4294967296 would turn into 0 if cut to 32 bits and so slip under the bound; the last
    // one does not fit in 64 bits either.
    EXPECT_EQ(parseNumber(bad, 10), std::nullopt) << bad;
  }
}

TEST(CliBrokerUrl, TakesMqttHostAndPort) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
  };
  // The scheme matches in upper case too, the brackets of an IPv6 address are not part of the
  // host, and a missing port stays empty here instead of being filled in. A single slash at the
  // end is accepted and leaves the path empty.
  const Case cases[] = {
      {"mqtt://127.0.0.1:18883", "127.0.0.1", "18883"},
      {"MQTT://broker.example:1", "broker.example", "1"},
      {"mqtt://localhost", "localhost", ""},
      {"mqtt://[::1]:1883/", "::1", "1883"},
  };
  for (const auto& c : cases) {
    auto [url, err] = parseBrokerUrl(c.text);
    EXPECT_EQ(err, "") << c.text;
    EXPECT_EQ(url.host, c.host) << c.text;
    EXPECT_EQ(url.port, c.port) << c.text;
    EXPECT_EQ(url.path, "") << c.text;
  }
}

TEST(CliBrokerUrl, RefusesOthersWithoutShowingCredentials) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Most refusals quote the URL to show what was wrong, but the one for credentials leaves it out,
  // since quoting it would print the password. Ports 0 and 65536 lie just outside the range on
  // either side.
  const Case cases[] = {
      {"http://127.0.0.1:18883", "invalid broker URL \"http://127.0.0.1:18883\": the scheme must be mqtt"},
      {"mqtts://127.0.0.1", "invalid broker URL \"mqtts://127.0.0.1\": the scheme must be mqtt"},
      {"127.0.0.1:18883",
       "invalid broker URL \"127.0.0.1:18883\": first path segment in URL cannot contain colon"},
      {"mqtt:host", "invalid broker URL \"mqtt:host\": no host"},
      {"mqtt://:1883", "invalid broker URL \"mqtt://:1883\": no host"},
      {"mqtt://h:0", "invalid broker URL \"mqtt://h:0\": the port must be from 1 to 65535"},
      {"mqtt://h:65536", "invalid broker URL \"mqtt://h:65536\": the port must be from 1 to 65535"},
      {"mqtt://h:x", "invalid broker URL \"mqtt://h:x\": invalid port \":x\" after host"},
      {"mqtt://h:1/topic", "invalid broker URL \"mqtt://h:1/topic\": nothing may follow the port"},
      {"mqtt://h:1?a", "invalid broker URL \"mqtt://h:1?a\": nothing may follow the port"},
      {"mqtt://alice:s3cret@h:1",
       "invalid broker URL: credentials are not taken from the URL (set TEST_MQTT5_MQTT_USERNAME and "
       "TEST_MQTT5_MQTT_PASSWORD)"},
  };
  for (const auto& c : cases) {
    auto [url, err] = parseBrokerUrl(c.text);
    EXPECT_EQ(err, c.want) << c.text;
  }
}

TEST(CliConnect, TakesValuesAndRefusesOutOfRange) {
  auto specs = withCommonOptions({});
  // Finds a common option by its short letter. The pointer leads into specs, which therefore has
  // to outlive its use.
  auto spec = [&](char name) {
    for (const auto& s : specs)
      if (s.shortName == name) return &s;
    // The cast gives both return statements the same type; a bare nullptr would break the
    // deduction of the lambda's return type.
    return static_cast<const OptionSpec*>(nullptr);
  };
  CommonOptions o;
  // takeCommonOption has three outcomes: an empty text when it took the option, an error text when
  // the value is bad, and nullopt when the option is not a common one.
  EXPECT_EQ(takeCommonOption({spec('L'), "mqtt://10.0.0.1:1"}, o), "");
  EXPECT_EQ(takeCommonOption({spec('i'), "me"}, o), "");
  // Zero is a valid keep-alive; in MQTT it turns the mechanism off.
  EXPECT_EQ(takeCommonOption({spec('k'), "0"}, o), "");
  EXPECT_EQ(takeCommonOption({spec('x'), "4294967295"}, o), "");
  EXPECT_EQ(o.url.host, "10.0.0.1");
  EXPECT_EQ(o.clientId, "me");
  EXPECT_EQ(o.keepAlive, 0);
  EXPECT_EQ(o.sessionExpiry, 4294967295u);

  EXPECT_EQ(takeCommonOption({spec('k'), "65536"}, o),
            "invalid keep-alive '65536': a number of seconds from 0 to 65535");
  EXPECT_EQ(takeCommonOption({spec('x'), "-1"}, o),
            "invalid session expiry '-1': a number of seconds from 0 to 4294967295");
  EXPECT_EQ(takeCommonOption({spec('i'), ""}, o), "the client identifier must not be empty");
  OptionSpec other{'t', "topic", "TOPIC", ""};
  // With nullopt the tools go on to match the option against their own names, as they do for -t.
  EXPECT_EQ(takeCommonOption({&other, "x"}, o), std::nullopt);

  CommonOptions resume;
  EXPECT_EQ(takeCommonOption({spec('c'), ""}, resume), "");
  // Taking -c succeeds by itself; the missing identifier is found in a separate check after the
  // loop, because -i may follow -c on the command line.
  EXPECT_EQ(checkCommonOptions(resume), "-c needs a client identifier (-i)");
  resume.clientId = "me";
  EXPECT_EQ(checkCommonOptions(resume), "");
}

TEST(CliConnect, CredentialsComeFromTheEnvironmentWhenSet) {
  CommonOptions o;
  o.url = parseBrokerUrl(kDefaultUrl).first;
  // Stands in for the process environment, so the result does not depend on where the test runs.
  // The returned lambda copies the map, since vars refers to a temporary of the caller.
  auto envOf = [](const std::map<std::string, std::string>& vars) -> EnvLookup {
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  auto withBoth = connectionSettings(
      o, "tool", envOf({{"TEST_MQTT5_MQTT_USERNAME", "u"}, {"TEST_MQTT5_MQTT_PASSWORD", "p"}}));
  // Checking the CONNECT built from the settings, and not just the settings, shows that the values
  // reach the packet.
  mqtt::Connect c = mqtt::makeConnect(withBoth, true);
  EXPECT_EQ(c.username, "u");
  EXPECT_EQ(c.password, mqtt::Bytes{'p'});
  // Without -i the identifier is the program name and the process id, so two copies on one machine
  // differ. A broker closes the older connection when a second client uses the same identifier.
  EXPECT_EQ(c.clientId, "tool-" + std::to_string(::getpid()));
  EXPECT_EQ(c.keepAlive, kDefaultKeepAlive);
  EXPECT_TRUE(c.cleanStart);
  EXPECT_EQ(withBoth.serverUrls.at(0).text(), kDefaultUrl);

  c = mqtt::makeConnect(connectionSettings(o, "tool", envOf({})), true);
  EXPECT_EQ(c.username, std::nullopt);
  EXPECT_EQ(c.password, std::nullopt);

  // An empty password variable counts as unset: the user name is sent and the password field stays
  // absent, not present with zero length.
  c = mqtt::makeConnect(
      connectionSettings(o, "tool",
                         envOf({{"TEST_MQTT5_MQTT_USERNAME", "u"}, {"TEST_MQTT5_MQTT_PASSWORD", ""}})),
      true);
  EXPECT_EQ(c.username, "u");
  EXPECT_EQ(c.password, std::nullopt);

  o.clientId = "fixed";
  o.sessionExpiry = 300;
  o.resumeSession = true;
  auto resumed = connectionSettings(o, "tool", envOf({}));
  EXPECT_FALSE(resumed.cleanStartOnInitialConnection);
  c = mqtt::makeConnect(resumed, false);
  EXPECT_EQ(c.clientId, "fixed");
  EXPECT_EQ(c.properties.sessionExpiryInterval, 300u);
}

TEST(CliRefusal, NamesTheReasonAndQuotesTheBroker) {
  // The code is printed in decimal, so 0x87 shows as 135. Its name comes before it if there is
  // one, and the broker's own text follows if it is not empty. 0xF0 has no name, so the number
  // comes straight after the first part.
  EXPECT_EQ(refusalText("refused", 0x87, ""), "refused: not authorized (reason: 135)");
  EXPECT_EQ(refusalText("refused", 0x97, "slow down"), "refused: quota exceeded (reason: 151): slow down");
  EXPECT_EQ(refusalText("refused", 0xF0, ""), "refused (reason: 240)");
  // Reason codes below 0x80 report success in MQTT 5, so they have no refusal name.
  EXPECT_EQ(reasonName(0x00), "");
  EXPECT_EQ(reasonName(0x10), "");
  EXPECT_EQ(reasonName(0xA2), "wildcard subscriptions not supported");

  mqtt::ConnectRefusal refusal{0x86, "who are you", {}};
  // describeError goes by the payload the error carries: a ConnectRefusal or a ReasonError
  // replaces the error's own text, and an error without a payload keeps it.
  EXPECT_EQ(describeError(base::Error::withPayload("server denied connect", refusal)),
            "the broker refused the connection: bad user name or password (reason: 134): who are you");
  mqtt::ReasonError refused{mqtt::PacketType::Pubrec, 0x99, ""};
  EXPECT_EQ(describeError(base::Error::withPayload("publish failed (reason: 153): ", refused)),
            "the broker refused the message: payload format invalid (reason: 153)");
  EXPECT_EQ(describeError(base::Error("failed to connect to x: EOF")), "failed to connect to x: EOF");
}

// Leaves the properties unset, so a test adds just those it wants to see. The payload is a
// std::string so that it can hold NUL bytes.
mqtt::Publish message(std::string topic, std::string payload) {
  mqtt::Publish p;
  p.topic = std::move(topic);
  p.payload.assign(payload.begin(), payload.end());
  return p;
}

TEST(CliOutput, TopicBlankPayloadAsTheyAreOrEscaped) {
  struct Case {
    const char* topic;
    std::string payload;
    bool escape;
    std::string want;
  };
  // The NUL case passes its lengths, 8 and 13, because a string built from the bare literal would
  // end at the NUL. The last case shows that escaping leaves tabs and bytes that are not UTF-8
  // alone.
  const Case cases[] = {
      {"a/b", "hello", false, "a/b hello\n"},
      {"a/b", "", false, "a/b \n"},
      {"a/b", "two\nlines", false, "a/b two\nlines\n"},
      {"a/b", std::string("nul\0byte", 8), false, std::string("a/b nul\0byte\n", 13)},
      {"a/b", "two\nlines\r\\", true, "a/b two\\nlines\\r\\\\\n"},
      {"new\nline", "x", true, "new\\nline x\n"},
      {"a/b", "tab\there \xff", true, "a/b tab\there \xff\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatMessage(message(c.topic, c.payload), {.escape = c.escape}), c.want) << c.want;
  }
}

TEST(CliOutput, PropertiesFollowOneALine) {
  mqtt::Publish p = message("t", "x");
  p.properties.payloadFormat = 1;
  p.properties.messageExpiry = 60;
  p.properties.contentType = "text/plain";
  p.properties.responseTopic = "reply\nto";
  p.properties.correlationData = mqtt::Bytes{0x00, 0xab};
  p.properties.subscriptionIdentifiers.add(7);
  p.properties.user.add({"k", "v"});
  p.properties.user.add({"k", "w=2"});
  // The line feed in the response topic comes out as \n although escape is not set. Both user
  // properties with the key "k" are kept, in the order they were added.
  EXPECT_EQ(formatMessage(p, {.properties = true}),
            "t x\n"
            "  payload-format-indicator: 1\n"
            "  message-expiry-interval: 60\n"
            "  content-type: text/plain\n"
            "  response-topic: reply\\nto\n"
            "  correlation-data: 00ab\n"
            "  subscription-identifier: 7\n"
            "  user-property: k=v\n"
            "  user-property: k=w=2\n");
  EXPECT_EQ(formatMessage(p, {}), "t x\n");
  // Asking for properties adds nothing, not even an empty line, when the message carries none.
  EXPECT_EQ(formatMessage(message("t", "x"), {.properties = true}), "t x\n");
}

}  // namespace
}  // namespace cli
