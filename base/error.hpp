// base::Error: an error value. Empty means success; otherwise it has a text, an optional
// wrapped cause that stays retrievable, and an optional typed payload.
//
// Errors are immutable and cheap to copy (one shared pointer). Identity matters for
// sentinel errors such as base::canceled(): is() compares nodes, not texts.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text);

  // An error whose text is prefix + cause.text() and whose cause is `cause`.
  static Error wrap(std::string_view prefix, const Error& cause);

  // An error carrying a typed payload, reachable with as<T>() from any error that wraps it.
  template <class T>
  static Error withPayload(std::string text, T payload, Error cause = {}) {
    auto node = std::make_shared<Node>();
    node->text = std::move(text);
    node->cause = std::move(cause.node_);
    node->payload = std::move(payload);
    return Error(std::move(node));
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The text; empty for success.
  const std::string& text() const;
  // The wrapped cause, or an empty error.
  Error cause() const;

  // True when this error or one it wraps is `target` (same node).
  bool is(const Error& target) const;

  // The first payload of type T in the chain, or nullptr.
  template <class T>
  const T* as() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (const T* p = std::any_cast<T>(&n->payload)) return p;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

}  // namespace base
