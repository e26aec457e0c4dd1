// The consumer's own packet names, at the path of one of the library's headers.
#pragma once

namespace app {

inline constexpr const char* kClientId = "consumer";

}  // namespace app
