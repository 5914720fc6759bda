#pragma once
// Guards for the places where an exception would leave the program's own code: the body of a thread, and a
// callback that C code (GLib, libpulse, libcurl, SQLite) calls. An exception that leaves a thread's body ends the
// process, and one that unwinds through C frames is undefined; a guard catches it instead and logs it (target
// "livecore::guard", message "exception escaped") with the calling thread's name, the entry's name and the error.
//
//   std::thread(livecore::guarded("open link", [=] { open(uri); })).detach();
//
//   if (auto error = livecore::run_guarded("model download", [&] { result = download(); })) report(*error);
//
// A long-lived loop guards each pass with a LoopGuard, which logs each kind of error once and lets the loop go
// on. Thread cancellation (glibc's forced unwind) is let through, as it must be.

#include <cxxabi.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace livecore {

namespace guard_detail {

// What the exception being handled is: its kind (type and text), and its text for a person.
struct Escaped {
  std::string kind;
  std::string text;
};

// Only inside a catch block. Never throws: what cannot be described is "unknown exception".
Escaped describe_current() noexcept;

// Logs an escaped error; never throws.
void log_escaped(std::string_view entry, const std::string& text) noexcept;

}  // namespace guard_detail

// Runs `fn`, the body of a thread or of a callback: nothing when it returned; when an exception escaped it, that
// exception is logged and its text returned.
template <class F>
std::optional<std::string> run_guarded(std::string_view entry, F&& fn) {
  try {
    std::forward<F>(fn)();
    return std::nullopt;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    guard_detail::Escaped escaped = guard_detail::describe_current();
    guard_detail::log_escaped(entry, escaped.text);
    return std::optional<std::string>(std::move(escaped.text));
  }
}

// Runs `fn`, a callback that returns a value to C code: its value, or `fallback` when an exception escaped it
// (which is logged).
template <class R, class F>
R run_guarded_or(R fallback, std::string_view entry, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    guard_detail::log_escaped(entry, guard_detail::describe_current().text);
    return fallback;
  }
}

// `fn` as a guarded thread body: what escapes it is logged, and the thread ends.
template <class F>
auto guarded(std::string entry, F fn) {
  return [entry = std::move(entry), fn = std::move(fn)]() mutable { (void)run_guarded(entry, fn); };
}

// The guard of a long-lived loop, used by the loop's own thread: each pass runs under `pass`; what escapes a pass
// is logged the first time its kind (type and text) is met, and the loop goes on. After kMaxKinds kinds, new
// kinds are no longer logged, so a loop that fails each time with a new text does not fill the log.
class LoopGuard {
 public:
  static constexpr std::size_t kMaxKinds = 16;

  explicit LoopGuard(std::string entry) : entry_(std::move(entry)) {}

  // Whether the pass returned (false: an exception escaped it).
  template <class F>
  bool pass(F&& body) {
    try {
      std::forward<F>(body)();
      return true;
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      escaped(guard_detail::describe_current());
      return false;
    }
  }

 private:
  void escaped(guard_detail::Escaped what) noexcept;

  std::string entry_;
  std::set<std::string> kinds_;  // the kinds logged so far
};

}  // namespace livecore
