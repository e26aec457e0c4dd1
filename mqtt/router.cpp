#include "mqtt/router.hpp"

namespace mqtt {
namespace {

// The level of `s` that starts at `pos`, and the position after it (npos past the last level).
std::string_view levelAt(std::string_view s, std::size_t& pos) {
  const std::size_t start = pos;
  const std::size_t slash = s.find('/', start);
  if (slash == std::string_view::npos) {
    pos = std::string_view::npos;
    return s.substr(start);
  }
  pos = slash + 1;
  return s.substr(start, slash - start);
}

}  // namespace

bool topicMatches(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic.front() == '$' && !filter.empty() &&
      (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  std::size_t f = 0;
  std::size_t t = 0;
  while (f != std::string_view::npos) {
    const std::string_view level = levelAt(filter, f);
    if (level == "#") return true;  // also the parent level: "a/#" matches "a"
    if (t == std::string_view::npos) return false;
    const std::string_view name = levelAt(topic, t);
    if (level != "+" && level != name) return false;
  }
  return t == std::string_view::npos;
}

void Router::addHandler(std::string filter, Handler handler) {
  std::lock_guard lock(mu_);
  auto entries = std::make_shared<std::vector<Entry>>(entries_ ? *entries_ : std::vector<Entry>{});
  entries->push_back({std::move(filter), std::move(handler)});
  entries_ = std::move(entries);
  any_.store(true, std::memory_order_release);
}

bool Router::route(const Publish& publish) const {
  if (!any_.load(std::memory_order_acquire)) return false;  // no lock per message while there are none
  std::shared_ptr<const std::vector<Entry>> entries;
  {
    std::lock_guard lock(mu_);
    entries = entries_;
  }
  bool matched = false;
  for (const auto& e : *entries) {
    if (topicMatches(e.filter, publish.topic)) {
      e.handler(publish);
      matched = true;
    }
  }
  return matched;
}

}  // namespace mqtt
