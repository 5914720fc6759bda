#pragma once
// The diagnostics text of a support ticket and the ticket message that carries it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::telemetry {

// One entry of the shell's list of recent session errors (ten at most, oldest first).
struct RecentError {
  std::string time;  // UTC, RFC 3339 to the whole second with "Z"
  std::string code;  // a machine token, or "unknown"

  // Builds the entry for a code reported at `when`.
  static RecentError make(std::string_view code, std::chrono::system_clock::time_point when);
};

inline constexpr std::size_t kRecentErrorsMax = 10;

// Keeps the list at its bound: appends and drops the oldest entries beyond ten.
void push_recent_error(std::vector<RecentError>& list, RecentError entry);

struct FeatureSwitch {
  std::string name;
  bool on = false;
};

// An owned snapshot of what the diagnostics text reports; filled by the shell.
struct DiagnosticsContext {
  std::string app_version;
  std::string build;
  std::string os;
  std::string arch;
  std::string session_state;
  std::optional<std::uint64_t> session_secs;
  std::string source_lang;
  std::string target_lang;
  std::vector<FeatureSwitch> feature_switches;
  std::string stt_mode;
  std::string stt_effective;
  bool preset_used = false;
  bool usage_statistics = false;
  std::string microphone;
  std::string mic_permission;
  std::string screen_permission;
  std::vector<RecentError> recent_errors;
  std::string log_path;
  std::vector<std::string> log_lines;
};

inline constexpr std::size_t kTicketMessageChars = 10'000;
inline constexpr std::string_view kDiagnosticsMarkerLine = "--- diagnostics attached by Orvek ---";

// The diagnostics report written within `budget` characters (see the log-line rules in the .cpp).
std::string build_diagnostics(const DiagnosticsContext& ctx, std::uint64_t budget);

// The head (trimmed), the marker line and the diagnostics, at most 10,000 characters.
std::string compose_ticket_message(std::string_view head, const DiagnosticsContext& ctx);

// The head a ticket is framed with from the user's report and, optionally, what they were doing.
std::string ticket_head(std::string_view what_happened, std::string_view what_i_was_doing);

// "Desktop report · {version} · {os}".
std::string ticket_subject(std::string_view app_version, std::string_view os);

}  // namespace orvek::telemetry
