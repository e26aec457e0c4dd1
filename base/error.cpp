/*
 * Builds errors as chains of shared, immutable nodes, where wrapping puts a new node before the
 * cause's and success is a null pointer.
 */
#include "base/error.hpp"

namespace base {

Error::Error(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node_ = std::move(node);
}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->text.reserve(prefix.size() + cause.text().size());
  node->text.append(prefix).append(cause.text());
  // An empty cause leaves this null, yet the result is still an error, with the prefix as its
  // text.
  node->cause = cause.node_;
  return Error(std::move(node));
}

const std::string& Error::text() const {
  // Static because text() returns a reference, which must outlive the call.
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::is(const Error& target) const {
  // The loop never matches a null target, so two empty errors are matched here.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace base
