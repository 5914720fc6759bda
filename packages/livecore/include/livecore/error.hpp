#pragma once
// The error type used with std::expected across the system: a message, an optional kind that callers test
// (for example "rate_limited"), and an optional cause beneath it. What reaches a user is the outermost message.

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace livecore {

struct Error {
  std::string message;
  std::string kind;                    // empty for an ordinary failure
  std::shared_ptr<const Error> cause;  // the failure beneath this one, if any

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::string k) : message(std::move(msg)), kind(std::move(k)) {}

  // A new error whose message is `outer` and whose cause is this error.
  [[nodiscard]] Error context(std::string outer) const {
    Error e(std::move(outer));
    e.cause = std::make_shared<const Error>(*this);
    return e;
  }

  // Whether this error or any cause beneath it has the kind.
  [[nodiscard]] bool has_kind(std::string_view k) const {
    for (const Error* e = this; e != nullptr; e = e->cause.get()) {
      if (e->kind == k) return true;
    }
    return false;
  }

  // "outer: cause: cause" for logs.
  [[nodiscard]] std::string chain() const {
    std::string out = message;
    for (const Error* e = cause.get(); e != nullptr; e = e->cause.get()) {
      out += ": ";
      out += e->message;
    }
    return out;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.message == b.message && a.kind == b.kind; }
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("session already running");`
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace livecore
