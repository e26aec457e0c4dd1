/*
 * Converts the std::system_error of a failed thread start into an Error, returned beside a thread
 * that is not joinable.
 */
#include "base/thread.hpp"

#include <system_error>

#include "base/net.hpp"

namespace base {

std::pair<std::thread, Error> startThread(std::function<void()> fn) {
  try {
    return {std::thread(std::move(fn)), Error()};
  } catch (const std::system_error& e) {
    return {std::thread(), Error("cannot start thread: " + errnoText(e.code().value()))};
  }
}

}  // namespace base
