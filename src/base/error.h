// Errors as values.
//
// An Error is an immutable node shared by pointer: a message, the causes it
// wraps, and optionally a typed kind. Sentinels are compared by identity
// (the node itself), so a sentinel stays recognisable through any depth of
// wrapping. Typed kinds (a class deriving from ErrorKind) are found through
// the chain with as<T>().
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corv::base {

// Base of typed error kinds. text() is the error's message.
class ErrorKind {
 public:
  virtual ~ErrorKind() = default;
  virtual std::string text() const = 0;
};

class Error {
 public:
  // A plain error with a fixed message.
  explicit Error(std::string message);

  // A distinct error with this message, recognised by identity with is().
  static Error sentinel(std::string message) { return Error(std::move(message)); }

  // An error of a typed kind; its message is kind.text(). Causes the kind
  // carries are passed along so is()/as() still reach them.
  template <typename Kind>
  static Error of(Kind kind, std::vector<Error> causes = {}) {
    auto k = std::make_shared<const Kind>(std::move(kind));
    std::string msg = k->text();
    return Error(std::move(msg), std::move(causes), std::move(k));
  }

  // An error whose message is already composed and that wraps the given causes
  // (for formats such as "%w: %w").
  static Error withCauses(std::string message, std::vector<Error> causes) {
    return Error(std::move(message), std::move(causes), nullptr);
  }

  const std::string& message() const { return node_->message; }
  const std::vector<Error>& causes() const { return node_->causes; }
  const ErrorKind* kind() const { return node_->kind.get(); }

  // Same node: the identity used for sentinels.
  bool same(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const ErrorKind> kind;
  };
  Error(std::string message, std::vector<Error> causes, std::shared_ptr<const ErrorKind> kind);

  std::shared_ptr<const Node> node_;
};

// "context: cause".
Error wrap(std::string_view context, const Error& cause);

// True when err or any error it wraps is target (by identity).
bool is(const Error& err, const Error& target);

// The first error of kind T in err's chain (depth first), or null.
template <typename T>
const T* as(const Error& err) {
  if (auto* k = dynamic_cast<const T*>(err.kind())) return k;
  for (const auto& c : err.causes()) {
    if (auto* k = as<T>(c)) return k;
  }
  return nullptr;
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

}  // namespace corv::base
