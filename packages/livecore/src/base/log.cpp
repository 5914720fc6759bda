/*
 * Turns a message and its key=value fields into one text line and prints it through spdlog, while
 * live Capture objects collect the same records in structured form. A call to write first hands
 * the record to the captures, then applies the level, then fetches the target's logger, whose
 * sinks finish the line with LineFormatter. Sinks, loggers and captures live in one registry
 * behind a mutex; the level is a separate atomic. Calling init first is optional, since the stdout
 * sink is set up on the first use of a logger or added sink.
 */
#include "livecore/log.hpp"

#include <spdlog/details/null_mutex.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>

#include <fmt/chrono.h>
#include <mutex>

namespace livecore::log {

// Held by shared_ptr in both the Capture and the registry, so a write that has already copied the
// list can still append after the Capture is gone.
struct Capture::State {
  mutable std::mutex mu;
  std::vector<Record> records;
};

namespace {

// The mutex guards all the other members. Each logger holds its own copy of the sink list, so a
// change to `sinks` must also be made in every entry of `loggers`.
struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  bool initialised = false;
  std::vector<std::shared_ptr<Capture::State>> captures;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may log during exit
  return *r;
}

// The only level filter in use: write compares against it, and the spdlog loggers themselves are
// left at trace.
std::atomic<int> g_level{static_cast<int>(Level::Info)};

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    default: return Level::Off;
  }
}

// The output line; the level name is the colour range.
class LineFormatter final : public spdlog::formatter {
 public:
  // Reuses format_output_line with an empty target and text to get the time and level, then
  // appends the logger name and payload itself, so that the buffer offsets of the level are known
  // for colouring.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const auto at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(msg.time);
    const std::string stamp = format_output_line(at, from_spdlog(msg.level), {}, {});
    // stamp is "{time} {LEVEL} : "; split it to mark the level for colouring.
    const std::size_t level_start = stamp.find(' ') + 1;
    // Relies on format_output_line padding the level to five characters and on no level name being
    // longer.
    const std::size_t level_end = level_start + 5;
    dest.append(stamp.data(), stamp.data() + level_start);
    // The padding stays outside the coloured range: " INFO" starts it one character in, "ERROR" at
    // once.
    msg.color_range_start = dest.size() + (stamp.find_first_not_of(' ', level_start) - level_start);
    dest.append(stamp.data() + level_start, stamp.data() + level_end);
    msg.color_range_end = dest.size();
    dest.push_back(' ');
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    dest.push_back(':');
    dest.push_back(' ');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// Whole lines to an open file, flushed at once.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes ownership of the file, which the destructor closes.
  explicit FileSink(std::FILE* file) : file_(file) {}
  ~FileSink() override {
    if (file_ != nullptr) std::fclose(file_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
  void flush_() override { std::fflush(file_); }

 private:
  std::FILE* file_;
};

// Called with the registry lock held.
void init_locked(Registry& r) {
  // Makes repeated calls harmless, so each entry point can call this without adding a second
  // stdout sink.
  if (r.initialised) return;
  r.initialised = true;
  auto out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
  if (!colours_wanted(std::getenv("NO_COLOR"))) out->set_color_mode(spdlog::color_mode::never);
  out->set_formatter(std::make_unique<LineFormatter>());
  r.sinks.push_back(out);
}

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  init_locked(r);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  // The logger copies the sinks known now; add_sink appends later ones to it. One logger is kept
  // per target for the life of the process.
  auto lg = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
  lg->set_level(spdlog::level::trace);
  // Warnings and errors are flushed at once; lower levels wait for the sink's own flushing or a
  // call to flush.
  lg->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(target), lg);
  return lg;
}

// An empty value is quoted too, so that `key=` is never followed by nothing.
bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  return std::any_of(v.begin(), v.end(), [](unsigned char c) { return c == ' ' || c == '"' || c == '=' || c < 0x20; });
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Off: return "off";
  }
  return "info";
}

std::optional<std::string> Record::field(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key == key) return f.value;
  }
  return std::nullopt;
}

// Fields follow the message in their given order. A message "sent" with n=3 and to=a b gives: sent
// n=3 to="a b". Inside quotes, a quote or backslash gets a backslash before it, and a line feed is
// written as \n to keep the record on one line.
std::string format_line(const Record& record) {
  std::string line = record.message;
  for (const auto& f : record.fields) {
    line += ' ';
    line += f.key;
    line += '=';
    if (needs_quotes(f.value)) {
      line += '"';
      for (char c : f.value) {
        if (c == '"' || c == '\\') line += '\\';
        if (c == '\n') {
          line += "\\n";
          continue;
        }
        line += c;
      }
      line += '"';
    } else {
      line += f.value;
    }
  }
  return line;
}

void init(Level level) {
  set_level(level);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  init_locked(r);
}

void set_level(Level level) { g_level.store(static_cast<int>(level)); }
Level level() { return static_cast<Level>(g_level.load()); }

// Ignores case and accepts "warning" besides the names from level_name. Other text gives nullopt,
// leaving the fallback to the caller.
std::optional<Level> parse_level(std::string_view text) {
  std::string t(text);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error, Level::Off}) {
    if (t == level_name(l)) return l;
  }
  if (t == "warning") return Level::Warn;
  return std::nullopt;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  // Replaces whatever formatter the sink came with, so all outputs share one line format.
  sink->set_formatter(std::make_unique<LineFormatter>());
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  init_locked(r);
  r.sinks.push_back(sink);
  // Loggers made earlier hold their own sink lists and would otherwise never write to the new
  // sink.
  for (auto& [name, lg] : r.loggers) lg->sinks().push_back(sink);
}

// An empty NO_COLOR counts as unset.
bool colours_wanted(const char* no_color) { return no_color == nullptr || *no_color == '\0'; }

void add_file_output(std::FILE* file) {
  if (file == nullptr) return;
  add_sink(std::make_shared<FileSink>(file));
}

void flush() {
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    // Copied so that the registry lock is not held during the output itself, which would stall
    // other threads that want to log.
    sinks = r.sinks;
  }
  for (auto& s : sinks) s->flush();
}

std::string format_output_line(std::chrono::system_clock::time_point at, Level level, std::string_view target,
                               std::string_view line) {
  std::string name(level_name(level));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // floor, unlike a truncating cast, rounds down for times before 1970 as well, so the
  // microseconds are never negative. A time 1.25 s after the epoch prints as
  // 1970-01-01T00:00:01.250000Z.
  const auto secs = std::chrono::floor<std::chrono::seconds>(at);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z {:>5} {}: {}", secs, micros, name, target, line);
}

void write(Level lvl, std::string_view target, std::string_view message, Fields fields) {
  Record rec{lvl, std::string(target), std::string(message), std::move(fields)};
  {
    Registry& r = registry();
    std::vector<std::shared_ptr<Capture::State>> captures;
    {
      std::lock_guard lock(r.mu);
      captures = r.captures;
    }
    // Captures come before the level check, so they receive records the output leaves out. Each
    // has its own lock, taken after the registry's has been released.
    for (auto& c : captures) {
      std::lock_guard lock(c->mu);
      c->records.push_back(rec);
    }
  }
  if (static_cast<int>(lvl) < g_level.load() || lvl == Level::Off) return;
  // The line is passed as an argument, not as the format string, so braces in it are printed as
  // they are.
  logger_for(target)->log(to_spdlog(lvl), "{}", format_line(rec));
}

Capture::Capture() : state_(std::make_shared<State>()) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.captures.push_back(state_);
}

Capture::~Capture() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Compares pointers, so only this object's state is removed.
  std::erase(r.captures, state_);
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::vector<Record> Capture::find(std::string_view message, std::string_view target) const {
  std::vector<Record> out;
  std::lock_guard lock(state_->mu);
  for (const auto& r : state_->records) {
    // An empty target matches every target; the message must be equal as a whole.
    if (r.message == message && (target.empty() || r.target == target)) out.push_back(r);
  }
  return out;
}

std::size_t Capture::count(std::string_view message, std::string_view target) const {
  return find(message, target).size();
}

void Capture::clear() {
  std::lock_guard lock(state_->mu);
  state_->records.clear();
}

}  // namespace livecore::log
