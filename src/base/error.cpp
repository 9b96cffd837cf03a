/*
 * Keeps each error as an immutable node linked to its cause, so copies and wrappers share nodes
 * and Is() compares addresses, not texts.
 */
#include "base/error.hpp"

namespace qora {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

// The kind takes the cause slot, so cause() returns it while message() leaves it out.
Error Error::New(std::string message, const Error& kind) {
  return Error(std::make_shared<const Node>(Node{std::move(message), kind.node_}));
}

const Error& ErrNotFound() {
  static const Error error = Error::New("not found");
  return error;
}

// Wrapping an empty Error still gives a failure, with the prefix as its whole message.
Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string message;
  message.reserve(prefix.size() + cause.message().size());
  message.append(prefix).append(cause.message());
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_}));
}

const std::string& Error::message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::cause() const {
  return node_ ? Error(node_->cause) : Error();
}

bool Error::Is(const Error& target) const {
  if (!target.node_) {
    return false;
  }
  for (const Node* node = node_.get(); node != nullptr; node = node->cause.get()) {
    if (node == target.node_.get()) {
      return true;
    }
  }
  return false;
}

}  // namespace qora
