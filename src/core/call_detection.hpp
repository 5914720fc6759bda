#pragma once
// Call detection: a background thread that notices a call application and offers or starts a meeting.
//
// The platform source on Linux reads /proc: the running programs of this user, named by their executable, their
// `comm` and their argv[0], mapped through an alias table to the application identifiers below. It reports no
// frontmost application, so only a native call application that starts between two checks is detected.

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "livecore/clock.hpp"
#include "src/core/app_state.hpp"

namespace orvek::app {

// The display name of a known call application, by identifier.
std::optional<std::string_view> known_call_app(std::string_view id);
// Whether `id` is a native call application that is not in the baseline.
bool is_call_app(const std::set<std::string>& baseline, std::string_view id);

struct Detection {
  std::string app;        // display name
  std::string bundle_id;  // identifier
  friend bool operator==(const Detection&, const Detection&) = default;
};

class CallDetector {
 public:
  static constexpr std::chrono::seconds kWindow{60};

  std::optional<Detection> detect(livecore::Clock::time_point now, const std::optional<std::string>& frontmost,
                                  const std::vector<std::string>& running);

 private:
  std::set<std::string> baseline_;
  bool primed_ = false;
  std::deque<std::pair<std::string, livecore::Clock::time_point>> recent_;
};

// Where the detector learns what runs.
class RunningApps {
 public:
  virtual ~RunningApps() = default;
  virtual std::optional<std::string> frontmost() = 0;
  // Identifiers of the running applications, each once, in the order first met.
  virtual std::vector<std::string> running() = 0;
};

// The identifier a program name maps to (an executable's file name, a `comm` cut to 15 bytes, or argv[0]'s file
// name), if any.
std::optional<std::string> app_id_for_program(std::string_view name);

// Running programs of one user from a /proc tree (processes in ascending id order); no frontmost application.
// A process seen at the previous look is known by its `comm`, which a new program (exec) replaces: while that
// stays the same, its owner, executable link and command line are not read again. A kernel thread runs no program:
// while its id stays, nothing of it is read again. A process whose `comm`, command line or `stat` cannot be opened
// or read has ended while it was looked at: it is left out, and read anew should its id come back.
class ProcRunningApps final : public RunningApps {
 public:
  // Called with a file's path between its open and its read (for tests: the process may end there).
  using BetweenOpenAndRead = std::function<void(const std::filesystem::path& file)>;

  explicit ProcRunningApps(std::filesystem::path proc_root = "/proc", uid_t uid = ::getuid(),
                           BetweenOpenAndRead between = {});
  std::optional<std::string> frontmost() override { return std::nullopt; }
  std::vector<std::string> running() override;

 private:
  struct Known {
    std::string comm;
    std::optional<std::string> id;
    bool kernel_thread = false;
  };

  std::filesystem::path root_;
  uid_t uid_;
  BetweenOpenAndRead between_;
  std::map<long, Known> known_;  // by process id, from the previous look
};

// Starts the detection thread with a copy of the handle.
void start_call_detection(const App& app);

// One check of the loop: skipped without state, with detection "off" or while a meeting runs; a detection is
// logged and sent as "call_detected", and in "auto" mode starts a meeting.
void call_detection_check(const App& app, CallDetector& detector, RunningApps& source);

}  // namespace orvek::app
