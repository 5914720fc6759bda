#include "livecore/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

namespace livecore::log {

struct Capture::State {
  mutable std::mutex mu;
  std::vector<Record> records;
};

namespace {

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

// Called with the registry lock held.
void init_locked(Registry& r) {
  if (r.initialised) return;
  r.initialised = true;
  auto out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') out->set_color_mode(spdlog::color_mode::never);
  r.sinks.push_back(out);
}

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  init_locked(r);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto lg = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
  lg->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %n: %v", spdlog::pattern_time_type::utc);
  lg->set_level(spdlog::level::trace);
  lg->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(target), lg);
  return lg;
}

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
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  init_locked(r);
  r.sinks.push_back(sink);
  for (auto& [name, lg] : r.loggers) lg->sinks().push_back(sink);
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
    for (auto& c : captures) {
      std::lock_guard lock(c->mu);
      c->records.push_back(rec);
    }
  }
  if (static_cast<int>(lvl) < g_level.load() || lvl == Level::Off) return;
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
