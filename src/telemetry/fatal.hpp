#pragma once
// Fatal internal errors: one replaceable process-wide handler, run on the failing thread before the process
// aborts. `fatal(...)` records where it was raised and what kind of payload it carries; an uncaught
// exception (std::terminate) is routed here too once `install_terminate_bridge` ran.
//
//   fatal("history lock poisoned");             // payload kind "str" (fixed text)
//   fatal(fmt::format("bad state {}", n));      // payload kind "string" (text built at run time)
//   fatal_with(some_object);                    // payload kind "other"

#include <any>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace orvek::telemetry {

struct FatalInfo {
  std::string file;  // source path relative to the source tree when it lies inside it
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::any payload;  // const char* (fixed text), std::string (built text) or anything else
};

using FatalHandler = std::function<void(const FatalInfo&)>;

// Takes the installed handler out of the slot (the default handler when none was installed), leaving the
// default in its place.
FatalHandler take_fatal_handler();
// Puts a handler into the slot.
void set_fatal_handler(FatalHandler handler);
// The handler used when none was installed: prints the location (and a text payload) to standard error.
void default_fatal_handler(const FatalInfo& info);

// Runs the installed handler on this thread, then aborts the process.
[[noreturn]] void raise_fatal(FatalInfo info);

[[noreturn]] void fatal(const char* fixed_text, std::source_location where = std::source_location::current());
[[noreturn]] void fatal(std::string message, std::source_location where = std::source_location::current());

template <class T>
[[noreturn]] void fatal_with(T payload, std::source_location where = std::source_location::current());

// Builds the information for a location (shortening paths inside the source tree).
FatalInfo fatal_info(std::source_location where, std::any payload);

// "str", "string" or "other", by the payload's type alone.
std::string_view payload_kind(const std::any& payload);
// "{file}:{line}:{column}".
std::string location_text(const FatalInfo& info);

// Routes std::terminate (an uncaught exception, a throw from a noexcept function) to the fatal handler.
void install_terminate_bridge();

template <class T>
void fatal_with(T payload, std::source_location where) {
  raise_fatal(fatal_info(where, std::any(std::move(payload))));
}

}  // namespace orvek::telemetry
