/*
 * Runs one replaceable handler when the process hits a fatal error, then aborts. The fatal
 * overloads and the terminate bridge build a FatalInfo and pass it to raise_fatal, which loads the
 * handler from a shared atomic slot, or uses the default when the slot is empty. The payload's
 * static type, kept in std::any, decides how it is printed and classified.
 */
#include "src/telemetry/fatal.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#ifndef ORVEK_SOURCE_DIR_PREFIX
// With an empty prefix fatal_info leaves paths as the compiler recorded them.
#define ORVEK_SOURCE_DIR_PREFIX ""
#endif

namespace orvek::telemetry {
namespace {

std::atomic<std::shared_ptr<const FatalHandler>> handler_slot;
// Kept per thread, so a failure on one thread does not stop another from running the handler.
thread_local bool in_fatal = false;

std::shared_ptr<const FatalHandler> default_handler_ptr() {
  static const auto h = std::make_shared<const FatalHandler>(default_fatal_handler);
  return h;
}

void terminate_bridge() {
  // Stays empty when terminate was called without an exception or the exception is not a
  // std::exception; payload_kind then gives "other".
  std::any payload;
  if (auto ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      payload = std::string(e.what());
    } catch (...) {
    }
  }
  // The location is that of this call, since the place of the throw is not known here.
  raise_fatal(fatal_info(std::source_location::current(), std::move(payload)));
}

}  // namespace

void default_fatal_handler(const FatalInfo& info) {
  std::string text;
  // The pointer form of any_cast gives null on another type instead of throwing.
  if (const auto* s = std::any_cast<const char*>(&info.payload)) {
    text = *s != nullptr ? *s : "";
  } else if (const auto* m = std::any_cast<std::string>(&info.payload)) {
    text = *m;
  } else {
    text = "fatal error";
  }
  const std::string line = fmt::format("fatal error at {}: {}\n", location_text(info), text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

FatalHandler take_fatal_handler() {
  auto previous = handler_slot.exchange(default_handler_ptr());
  if (!previous) previous = default_handler_ptr();
  return *previous;
}

void set_fatal_handler(FatalHandler handler) {
  handler_slot.store(std::make_shared<const FatalHandler>(std::move(handler)));
}

void raise_fatal(FatalInfo info) {
  if (!in_fatal) {
    in_fatal = true;  // a failure inside a handler does not run the handlers again
    // This shared_ptr keeps the handler alive while it runs, even if the slot is replaced
    // meanwhile.
    auto handler = handler_slot.load();
    if (!handler) handler = default_handler_ptr();
    (*handler)(info);
  }
  std::abort();
}

FatalInfo fatal_info(std::source_location where, std::any payload) {
  std::string_view file = where.file_name();
  constexpr std::string_view prefix = ORVEK_SOURCE_DIR_PREFIX;
  // With the prefix "/b/app/", "/b/app/src/x.cpp" becomes "src/x.cpp"; the prefix needs its final
  // slash.
  if (!prefix.empty() && file.starts_with(prefix)) file.remove_prefix(prefix.size());
  return FatalInfo{std::string(file), where.line(), where.column(), std::move(payload)};
}

// Only the pointer is stored, so the text must live until the handler has run, as a string literal
// does.
void fatal(const char* fixed_text, std::source_location where) { raise_fatal(fatal_info(where, fixed_text)); }

void fatal(std::string message, std::source_location where) {
  raise_fatal(fatal_info(where, std::move(message)));
}

std::string_view payload_kind(const std::any& payload) {
  if (payload.type() == typeid(const char*)) return "str";
  if (payload.type() == typeid(std::string)) return "string";
  return "other";
}

std::string location_text(const FatalInfo& info) { return fmt::format("{}:{}:{}", info.file, info.line, info.column); }

void install_terminate_bridge() { std::set_terminate(terminate_bridge); }

}  // namespace orvek::telemetry
