#pragma once
// Structured logging over spdlog: one named logger per target ("livecore::ws",
// "orvek_desktop_lib::history", ...), a short lower-case message and named fields.
//
//   log::warn("livecore::ws", "outbound full, dropping frame", {{"count", n}});
//
// Lines go to standard output (colours off when NO_COLOR is set to a non-empty value) and to any sink added
// later (the shell's log file). Tests observe records with a `log::Capture`.

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace livecore::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view level_name(Level level);

struct Field {
  std::string key;
  std::string value;

  Field(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class T>
    requires(std::is_arithmetic_v<T> && !std::same_as<T, bool>)
  Field(std::string_view k, T v) : key(k), value(fmt::format("{}", v)) {}
};

using Fields = std::vector<Field>;

struct Record {
  Level level = Level::Info;
  std::string target;
  std::string message;
  Fields fields;

  // The value of a field, if the record has it.
  [[nodiscard]] std::optional<std::string> field(std::string_view key) const;
};

// The line as it is written: "{message} key=value key=value".
std::string format_line(const Record& record);

// The whole output line without its line feed: the UTC time stamp in RFC 3339 form with six fraction digits and
// "Z", the level name in capitals right-aligned in five characters, the target, ": " and the formatted line:
//   2026-12-17T02:31:10.123456Z  INFO orvek_desktop_lib: api client ready signed_in=false
std::string format_output_line(std::chrono::system_clock::time_point at, Level level, std::string_view target,
                               std::string_view line);

// Whether standard output is coloured for this NO_COLOR value: only a non-empty value turns colours off.
bool colours_wanted(const char* no_color);

// Sets up standard output (honouring NO_COLOR) and the level filter. Safe to call more than once.
void init(Level level = Level::Info);

// The level filter for output; records below it are not written (captures still see them).
void set_level(Level level);
Level level();

// Parses "trace", "debug", "info", "warn", "error", "off" (any case); unknown text gives nothing.
std::optional<Level> parse_level(std::string_view text);

// Adds an output sink (for example the log file) used by every logger from now on; it writes the output line.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);

// Adds an output that writes whole lines, without colour codes, to the open file, which it then owns. Each line
// is written under the output's own lock and flushed at once.
void add_file_output(std::FILE* file);

// Writes out what the outputs hold.
void flush();

void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Trace, target, message, Fields(fields));
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, Fields(fields));
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, Fields(fields));
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, Fields(fields));
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, Fields(fields));
}

// Records every log record written while it lives (all levels, every thread). For tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  [[nodiscard]] std::vector<Record> records() const;
  // Records with this message (and target, when given).
  [[nodiscard]] std::vector<Record> find(std::string_view message, std::string_view target = {}) const;
  [[nodiscard]] std::size_t count(std::string_view message, std::string_view target = {}) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace livecore::log
