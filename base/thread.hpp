// Starting a thread without an exception: a process at its thread or memory limit gets an
// error value it can report, never std::system_error.
#pragma once

#include <functional>
#include <thread>
#include <utility>

#include "base/error.hpp"

namespace base {

// `fn` running on a new thread; else no thread and "cannot start thread: TEXT" (for example
// "cannot start thread: resource temporarily unavailable").
[[nodiscard]] std::pair<std::thread, Error> startThread(std::function<void()> fn);

}  // namespace base
