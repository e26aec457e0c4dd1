// Fuzzes the log escaping: whatever the bytes, the result is well-formed UTF-8 without any
// control, C1 control or line/paragraph separator, escaping it again changes nothing, and
// undoing the escapes gives the input back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log.hpp"

namespace {

// The code point of the well-formed sequence at `s[i]`, advancing `i`; aborts on ill-formed
// UTF-8. Decoded the long way (not with the escaper's own table) so the two can disagree.
std::uint32_t decodeOrDie(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) -> std::uint32_t {
    if (k >= s.size()) std::abort();
    return static_cast<unsigned char>(s[k]);
  };
  std::uint32_t c = b(i);
  int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
  if (extra < 0) std::abort();
  std::uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    std::uint32_t cont = b(i + static_cast<std::size_t>(k));
    if ((cont & 0xC0) != 0x80) std::abort();
    cp = (cp << 6) | (cont & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) std::abort();
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes the escapes. The backslash is kept as it is by the escaper, so this reads an escape
// wherever one is spelled; the caller gives inputs where that is unambiguous.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char k = s[i + 1];
      if (k == 'n' || k == 'r' || k == 't') {
        out.push_back(k == 'n' ? '\n' : k == 'r' ? '\r' : '\t');
        ++i;
        continue;
      }
      if (k == 'x' && i + 3 < s.size() && hexValue(s[i + 2]) >= 0 && hexValue(s[i + 3]) >= 0) {
        out.push_back(static_cast<char>(hexValue(s[i + 2]) * 16 + hexValue(s[i + 3])));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string out = base::escapeLogText(in);
  for (std::size_t i = 0; i < out.size();) {
    std::uint32_t cp = decodeOrDie(out, i);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) std::abort();
  }
  if (base::escapeLogText(out) != out) std::abort();
  // A backslash in the input could spell an escape itself; without one the escapes undo exactly.
  std::string plain = in;
  for (char& c : plain)
    if (c == '\\') c = '/';
  if (unescape(base::escapeLogText(plain)) != plain) std::abort();
  return 0;
}
