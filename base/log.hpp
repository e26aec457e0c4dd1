// The one process-wide logger: lines on standard error, each
// "YYYY/MM/DD HH:MM:SS message\n" in the process's local time zone (TZ when set, where set
// but empty means UTC; else the system's local time; else UTC). Every line is assembled whole
// and written with one write(2) under a lock; a failed write is ignored. No levels.
// Thread-safe.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace base {

// Writes one line; a line feed is added unless `message` already ends in one.
void logLine(std::string_view message);

// Writes the line like logLine, then ends the process at once with exit status 1, running
// no destructors or exit handlers.
[[noreturn]] void logFatal(std::string_view message);

// The line logLine writes for `message` at time `t`, in the current local time zone.
std::string formatLogLine(std::time_t t, std::string_view message);

}  // namespace base
