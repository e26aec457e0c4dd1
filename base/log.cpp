#include "base/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace base {
namespace {

std::mutex& writeMutex() {
  static std::mutex mu;
  return mu;
}

void writeLine(std::string_view message) {
  std::string line = formatLogLine(std::time(nullptr), message);
  std::lock_guard lock(writeMutex());
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

// The length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0 when the
// first byte does not begin one (the ranges of the Unicode standard's table of well-formed
// byte sequences).
size_t wellFormedLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto in = [&](size_t i, unsigned lo, unsigned hi) { return i < s.size() && b(i) >= lo && b(i) <= hi; };
  unsigned c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Whether the well-formed sequence `seq` is one of the characters a log line never shows raw.
bool mustEscape(std::string_view seq) {
  auto c = static_cast<unsigned char>(seq[0]);
  if (seq.size() == 1) return c < 0x20 || c == 0x7F;
  if (seq.size() == 2) return c == 0xC2 && static_cast<unsigned char>(seq[1]) <= 0x9F;  // C1
  return seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9";  // line, paragraph separator
}

void appendEscaped(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : bytes) {
    switch (ch) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        auto c = static_cast<unsigned char>(ch);
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
  }
}

}  // namespace

std::string escapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    size_t n = wellFormedLength(rest);
    if (n == 0) {
      appendEscaped(out, rest.substr(0, 1));
      i += 1;
      continue;
    }
    std::string_view seq = rest.substr(0, n);
    if (mustEscape(seq))
      appendEscaped(out, seq);
    else
      out.append(seq);
    i += n;
  }
  return out;
}

std::string formatLogLine(std::time_t t, std::string_view message) {
  static std::once_flag zoneLoaded;
  std::call_once(zoneLoaded, [] { ::tzset(); });
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line(stamp, static_cast<size_t>(n));
  line += escapeLogText(message);
  line.push_back('\n');
  return line;
}

void logLine(std::string_view message) { writeLine(message); }

void logFatal(std::string_view message) {
  writeLine(message);
  ::_exit(1);
}

}  // namespace base
