/*
 * Turns a snapshot of the app's state into the plain text of a support ticket. ticket_head frames
 * the user's words; compose_ticket_message puts such a head and a marker line first, then gives
 * build_diagnostics the characters still free. The report writes its fixed lines first and fills
 * the rest with the newest log lines. It copies log lines as they stand, so they must be redacted,
 * as collect_log_tail does, before they enter the context.
 */
#include "src/telemetry/diagnostics.hpp"

#include "src/encoding/text.hpp"
#include "src/telemetry/events.hpp"
#include "src/telemetry/log_tail.hpp"

#include <fmt/format.h>

#include <ctime>

namespace orvek::telemetry {
namespace {

// Length of the notice "  … earlier lines dropped to fit the ticket" with its line feed.
constexpr std::uint64_t kDropNoticeChars = 44;
constexpr std::string_view kDropNotice = "  \u2026 earlier lines dropped to fit the ticket\n";

// Shows the two largest units only: 75 seconds give "1m 15s" and 3725 seconds give "1h 02m", the
// last 5 seconds being dropped. Without a duration the state stands alone.
std::string session_text(const DiagnosticsContext& ctx) {
  if (!ctx.session_secs) return ctx.session_state;
  const std::uint64_t s = *ctx.session_secs;
  std::string duration;
  if (s < 60) {
    duration = fmt::format("{}s", s);
  } else if (s < 3600) {
    duration = fmt::format("{}m {:02}s", s / 60, s % 60);
  } else {
    duration = fmt::format("{}h {:02}m", s / 3600, (s % 3600) / 60);
  }
  return fmt::format("{} for {}", ctx.session_state, duration);
}

std::string switch_list(const std::vector<FeatureSwitch>& switches) {
  if (switches.empty()) return "unknown";
  std::string out;
  for (const auto& sw : switches) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", sw.name, sw.on ? "on" : "off");
  }
  return out;
}

}  // namespace

// A code that machine_token rejects, such as one with a space inside, becomes "unknown", so free
// text never reaches the list.
RecentError RecentError::make(std::string_view code, std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // The literal "Z" in the format below is true only because this converts to UTC, not to local
  // time.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return RecentError{buf, machine_token(code).value_or("unknown")};
}

void push_recent_error(std::vector<RecentError>& list, RecentError entry) {
  list.push_back(std::move(entry));
  // Removes the whole surplus from the front, so a list that came in longer than the bound is also
  // brought back to it.
  if (list.size() > kRecentErrorsMax) list.erase(list.begin(), list.end() - kRecentErrorsMax);
}

std::string build_diagnostics(const DiagnosticsContext& ctx, std::uint64_t budget) {
  std::string out;
  out += fmt::format("app: {} ({})\n", ctx.app_version, ctx.build);
  out += fmt::format("system: {}, {}\n", ctx.os, ctx.arch);
  out += fmt::format("session: {}\n", session_text(ctx));
  out += fmt::format("languages: counterpart {} -> you {}\n", ctx.source_lang.empty() ? "auto" : ctx.source_lang,
                     ctx.target_lang);
  out += fmt::format("features: {}\n", switch_list(ctx.feature_switches));
  out += fmt::format("speech recognition: {} ({})\n", ctx.stt_mode, ctx.stt_effective);
  out += fmt::format("context preset in use: {}\n", ctx.preset_used ? "yes" : "no");
  out += fmt::format("usage statistics: {}\n", ctx.usage_statistics ? "on" : "off");
  out += fmt::format("microphone: {}\n", ctx.microphone.empty() ? "system default" : ctx.microphone);
  out += fmt::format("permissions: microphone {}, screen recording {}\n", ctx.mic_permission, ctx.screen_permission);

  if (ctx.recent_errors.empty()) {
    out += "recent errors: none\n";
  } else {
    out += fmt::format("recent errors (codes only, newest last, max {}):\n", kRecentErrorsMax);
    for (const auto& e : ctx.recent_errors) out += fmt::format("  {} {}\n", e.time, e.code);
  }

  if (ctx.log_lines.empty()) {
    out += "log: not available\n";
    return truncate_chars(out, static_cast<std::size_t>(std::min<std::uint64_t>(budget, SIZE_MAX)));
  }

  out += fmt::format("log ({}), last {} lines, each capped at {} characters:\n", ctx.log_path, kLogTailLines,
                     kLogLineChars);
  // Room for the drop notice is set aside before it is known whether lines will be dropped, so
  // adding it later cannot push the chosen lines over the budget.
  std::uint64_t total = encoding::text::count_chars(out) + kDropNoticeChars;
  std::size_t taken = 0;
  // Walks from the newest line back and stops at the first that does not fit, so the lines kept
  // are an unbroken tail of the log.
  for (auto it = ctx.log_lines.rbegin(); it != ctx.log_lines.rend(); ++it) {
    // The 3 covers the two spaces of indent and the line feed: a line of 500 characters costs 503.
    total += encoding::text::count_chars(*it) + 3;
    if (total > budget) break;
    ++taken;
  }
  if (taken < ctx.log_lines.size()) out += kDropNotice;
  // Writes the kept lines oldest first: with 50 lines and 12 taken, it starts at index 38.
  for (std::size_t i = ctx.log_lines.size() - taken; i < ctx.log_lines.size(); ++i) {
    out += "  ";
    out += ctx.log_lines[i];
    out += '\n';
  }
  return out;
}

std::string compose_ticket_message(std::string_view head, const DiagnosticsContext& ctx) {
  std::string message(encoding::text::trim_white_space(head));
  message += "\n\n";
  message += kDiagnosticsMarkerLine;
  message += '\n';
  const std::size_t head_chars = encoding::text::count_chars(message);
  // The subtraction is unsigned, so a head already over the limit must give 0 here instead of
  // wrapping round to a huge budget.
  const std::uint64_t budget = head_chars > kTicketMessageChars ? 0 : kTicketMessageChars - head_chars;
  message += build_diagnostics(ctx, budget);
  // Holds the limit even when the head or the report's fixed lines alone take more than their
  // share.
  return truncate_chars(message, kTicketMessageChars);
}

std::string ticket_head(std::string_view what_happened, std::string_view what_i_was_doing) {
  std::string head = "What happened:\n";
  head += encoding::text::trim_white_space(what_happened);
  head += '\n';
  // Trimmed before the test, so an answer of white space alone leaves out the whole section.
  const std::string_view doing = encoding::text::trim_white_space(what_i_was_doing);
  if (!doing.empty()) {
    head += "\nWhat I was doing:\n";
    head += doing;
    head += '\n';
  }
  return head;
}

std::string ticket_subject(std::string_view app_version, std::string_view os) {
  return fmt::format("Desktop report \u00b7 {} \u00b7 {}", app_version, os);
}

}  // namespace orvek::telemetry
