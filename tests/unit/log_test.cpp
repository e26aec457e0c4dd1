// The logger: what a message becomes on its line, and how lines reach standard error.
#include <gtest/gtest.h>

#include <string>

#include "base/log.hpp"

namespace {

using namespace std::string_literals;

TEST(LogEscape, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text: 0x87 (reason: 135)", "plain text: 0x87 (reason: 135)"},
      {R"(back\slash \n \x41 stays)", R"(back\slash \n \x41 stays)"},
      {"a\nb", R"(a\nb)"},
      {"a\r\n", R"(a\r\n)"},
      {"tab\there", R"(tab\there)"},
      {"nul\0x"s, R"(nul\x00x)"},
      {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
      {"\x01\x1f\x7f", R"(\x01\x1f\x7f)"},
      {" ~", " ~"},
      // Well-formed UTF-8 outside the control ranges stays as it is.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc2\xa0\xc2\x7f", "\xc2\xa0\\xc2\\x7f"},     // U+00A0 kept; C2 before ASCII is truncated
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xef\xbf\xbf\xf4\x8f\xbf\xbf"},  // U+FFFF, U+10FFFF
      {"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},          // beside the separators
      // C1 controls, the line and paragraph separators.
      {"\xc2\x80|\xc2\x85|\xc2\x9b|\xc2\x9f", R"(\xc2\x80|\xc2\x85|\xc2\x9b|\xc2\x9f)"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"(\xe2\x80\xa8\xe2\x80\xa9)"},
      // Ill-formed: every byte that is not part of a well-formed sequence.
      {"\xc0\xaf", R"(\xc0\xaf)"},                       // overlong '/'
      {"\xe0\x80\xaf", R"(\xe0\x80\xaf)"},               // overlong, three bytes
      {"\xf0\x80\x80\xaf", R"(\xf0\x80\x80\xaf)"},       // overlong, four bytes
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},               // surrogate U+D800
      {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},       // above U+10FFFF
      {"\xf5\x80\x80\x80\xff\xfe", R"(\xf5\x80\x80\x80\xff\xfe)"},
      {"\xe2\x82", R"(\xe2\x82)"},                       // truncated at the end
      {"\xe2\x82z\xf0\x9f\x98", R"(\xe2\x82z\xf0\x9f\x98)"},
      {"\x80\xbf", R"(\x80\xbf)"},                       // stray continuation bytes
      {"\xe2\xe2\x82\xac", "\\xe2\xe2\x82\xac"},         // a bad lead, then a good euro sign
  };
  for (const Case& c : cases) {
    std::string got = base::escapeLogText(c.in);
    EXPECT_EQ(got, c.out) << "input bytes: " << testing::PrintToString(c.in);
    EXPECT_EQ(base::escapeLogText(got), got) << "escaping twice changes the text";
  }
}

TEST(LogEscape, EveryMessageIsOneLine) {
  ::setenv("TZ", "", 1);
  ::tzset();
  struct Case {
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      // The program's own line end is kept; a line feed is added when there is none.
      {"own text\n", "1970/01/01 00:00:00 own text\n"},
      {"own text", "1970/01/01 00:00:00 own text\n"},
      {"\n", "1970/01/01 00:00:00 \n"},
      // Inner line feeds and other controls never start a line of their own.
      {"connect attempt failed: x\n2025/01/01 00:00:00 connected to broker; pres Ctrl+C to stop",
       R"(1970/01/01 00:00:00 connect attempt failed: x\n2025/01/01 00:00:00 connected to broker; pres Ctrl+C to stop)"
       "\n"},
      {"two\n\n", "1970/01/01 00:00:00 two\\n\n"},
      {"cr\r", "1970/01/01 00:00:00 cr\\r\n"},
      // A peer's text escaped by the caller keeps its trailing line feed visible.
      {"client error: " + base::escapeLogText("peer\n"), "1970/01/01 00:00:00 client error: peer\\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::formatLogLine(0, c.message), c.line);
}

}  // namespace
