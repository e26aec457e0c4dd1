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

}  // namespace

std::string formatLogLine(std::time_t t, std::string_view message) {
  static std::once_flag zoneLoaded;
  std::call_once(zoneLoaded, [] { ::tzset(); });
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(n)).append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void logLine(std::string_view message) { writeLine(message); }

void logFatal(std::string_view message) {
  writeLine(message);
  ::_exit(1);
}

}  // namespace base
