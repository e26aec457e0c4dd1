#include "mqtt/router.hpp"

namespace mqtt {
namespace {

std::vector<std::string_view> splitLevels(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    out.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

bool topicMatches(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic.front() == '$' && !filter.empty() &&
      (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  auto f = splitLevels(filter);
  auto t = splitLevels(topic);
  size_t i = 0;
  for (; i < f.size(); ++i) {
    if (f[i] == "#") return true;
    if (i >= t.size()) return false;
    if (f[i] != "+" && f[i] != t[i]) return false;
  }
  return i == t.size();
}

void Router::addHandler(std::string filter, Handler handler) {
  std::lock_guard lock(mu_);
  entries_.push_back({std::move(filter), std::move(handler)});
  any_.store(true, std::memory_order_release);
}

bool Router::route(const Publish& publish) const {
  if (!any_.load(std::memory_order_acquire)) return false;  // no lock per message while there are none
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mu_);
    if (entries_.empty()) return false;
    entries = entries_;
  }
  bool matched = false;
  for (const auto& e : entries) {
    if (topicMatches(e.filter, publish.topic)) {
      e.handler(publish);
      matched = true;
    }
  }
  return matched;
}

}  // namespace mqtt
