// mqtt::Router: hands received PUBLISH messages to the handlers whose topic filter matches.
// The handler list is replaced whole when a handler is added, under a lock that route() holds
// only while it takes the current list, so handlers may be added from any thread and run without
// the lock. With no handler, every message is dropped after its acknowledgement.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/packet.hpp"

namespace mqtt {

// MQTT topic filter matching with '+' and '#'; topics starting with '$' match no leading wildcard.
bool topicMatches(std::string_view filter, std::string_view topic);

class Router {
 public:
  using Handler = std::function<void(const Publish&)>;

  void addHandler(std::string filter, Handler handler);
  // Calls every matching handler in the order added; true when at least one matched.
  bool route(const Publish& publish) const;
  // False until the first handler is added; from then on true.
  bool hasHandlers() const { return any_.load(std::memory_order_acquire); }

 private:
  struct Entry {
    std::string filter;
    Handler handler;
  };
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<Entry>> entries_;  // null until the first handler
  std::atomic<bool> any_{false};
};

}  // namespace mqtt
