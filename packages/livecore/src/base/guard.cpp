#include "livecore/guard.hpp"

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "livecore/log.hpp"
#include "livecore/text.hpp"
#include "livecore/thread_name.hpp"

namespace livecore {

namespace {

constexpr std::string_view kTarget = "livecore::guard";

// The readable name of a type, or its mangled one when it cannot be demangled.
std::string type_name(const std::type_info* type) {
  if (type == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

}  // namespace

namespace guard_detail {

Escaped describe_current() noexcept {
  try {
    const std::string type = type_name(abi::__cxa_current_exception_type());
    std::string text;
    try {
      throw;
    } catch (const std::exception& e) {
      // The text may carry outside input (a parser's error quotes what it read).
      text = text::quote(e.what());
    } catch (...) {
      text = "exception of type " + type;
    }
    return Escaped{type + ": " + text, std::move(text)};
  } catch (...) {
    return Escaped{"unknown", "unknown exception"};
  }
}

void log_escaped(std::string_view entry, const std::string& text) noexcept {
  try {
    log::error(kTarget, "exception escaped", {{"thread", current_thread_name()}, {"entry", entry}, {"error", text}});
  } catch (...) {
    // Nothing is left to tell it with.
  }
}

}  // namespace guard_detail

void LoopGuard::escaped(guard_detail::Escaped what) noexcept {
  try {
    if (kinds_.size() >= kMaxKinds || !kinds_.insert(std::move(what.kind)).second) return;
  } catch (...) {
    return;
  }
  guard_detail::log_escaped(entry_, what.text);
}

}  // namespace livecore
