// The one process-wide logger: lines on standard error, each
// "YYYY/MM/DD HH:MM:SS message\n" in the process's local time zone (TZ when set, where set
// but empty means UTC; else the system's local time; else UTC). Every line is assembled whole
// and written with one write(2) under a lock; a failed write is ignored. No levels.
// Every message is escaped (escapeLogText), so each line is exactly one line on any terminal.
// Thread-safe.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace base {

// `text` made safe for one log line: the C0 controls, DEL, the C1 controls (U+0080..U+009F),
// U+2028, U+2029 and every byte of ill-formed UTF-8 (overlong forms, surrogates, code points
// above U+10FFFF, stray or truncated sequences) become `\n`, `\r`, `\t`, or else `\xhh` per
// byte with two lower-case hex digits. Everything else, the backslash included, is kept as it
// is. The result is well-formed UTF-8 without any of those characters, so escaping it again
// changes nothing.
std::string escapeLogText(std::string_view text);

// Writes one line. A line feed that ends `message` is the line's own end; every other byte is
// escaped, and a line feed is added unless `message` already ends in one. Text from a peer that
// may end in a line feed is escaped by the caller first, so that line feed shows as `\n`.
void logLine(std::string_view message);

// Writes the line like logLine, then ends the process like exitNow(1).
[[noreturn]] void logFatal(std::string_view message);

// Gives the lines still waiting for a slow reader the time a normal exit gives them, then ends
// the process at once with `status`, running no destructors or exit handlers.
[[noreturn]] void exitNow(int status);

// The line logLine writes for `message` at time `t`, in the current local time zone.
std::string formatLogLine(std::time_t t, std::string_view message);

}  // namespace base
