#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qora {

// An error value: a message and an optional cause. An empty Error means success.
// Wrapping keeps the cause reachable, so a sentinel is recognised by identity at any depth.
class [[nodiscard]] Error {
 public:
  Error() = default;

  static Error New(std::string message);
  // A new error with a message of its own that Is() `kind` too: a sentinel of a family whose
  // members keep their own texts (see ErrNotFound()).
  static Error New(std::string message, const Error& kind);
  // "prefix" + cause's message, with the cause kept for Is().
  static Error Wrap(std::string_view prefix, const Error& cause);

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& message() const;
  Error cause() const;
  // True when this error or any error in its cause chain is `target` itself.
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// The kind of every answer that the thing asked for does not exist (the no-rows error, the nil
// reply), as opposed to a failure to ask.
const Error& ErrNotFound();

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error, or an empty Error when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace qora
