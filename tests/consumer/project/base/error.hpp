// The consumer's own error helper, at the path of one of the library's headers.
#pragma once

#include <string>

namespace app {

inline std::string failure(const std::string& what) { return "app: " + what; }

}  // namespace app
