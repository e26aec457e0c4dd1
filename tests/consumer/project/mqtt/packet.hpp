// The consumer's own names, at the path of one of the library's headers.
#pragma once

namespace app {

inline constexpr const char* kClientId = "consumer";
inline constexpr const char* kGreetingTopic = "consumer/greeting";
inline constexpr const char* kNewsTopic = "consumer/news";

}  // namespace app
