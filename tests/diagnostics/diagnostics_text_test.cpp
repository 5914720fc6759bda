/*
 * Checks the plain-text report that goes under a user's problem description: a context struct is
 * rendered as header lines, then log lines, and the result is fitted to a budget. Lengths are
 * counted in characters, so several cases use multi-byte text. Two ways of shortening are kept
 * apart: log lines are dropped whole, oldest first, while text that is still too long is cut and
 * ends in the marker. The report tests start from one shared context and change the fields they
 * need.
 */
#include "src/telemetry/diagnostics.hpp"

#include "src/encoding/text.hpp"
#include "src/telemetry/log_tail.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace orvek::telemetry {
namespace {

using encoding::text::count_chars;

// Microphone, preset use, session time, recent errors and log lines stay unset so that their
// default wording shows. The empty source language prints as "auto".
DiagnosticsContext base_context() {
  DiagnosticsContext c;
  c.app_version = "0.1.4";
  c.build = "release";
  c.os = "linux";
  c.arch = "x86_64";
  c.session_state = "idle";
  c.source_lang = "";
  c.target_lang = "ru";
  c.feature_switches = {{"transcript", true}, {"translation", true}, {"prompter", true},
                        {"prompterAuto", true}, {"recording", true}};
  c.stt_mode = "auto";
  c.stt_effective = "cloud";
  c.usage_statistics = true;
  c.mic_permission = "granted";
  c.screen_permission = "granted";
  c.log_path = "~/Library/Logs/Orvek/orvek.log";
  return c;
}

// A final newline adds no empty last entry, because the position then equals the size and the loop
// ends. Empty lines in between are kept, so a stray blank line in the report fails the comparison.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto nl = s.find('\n', pos);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

TEST(BuildDiagnostics, HeaderLinesAndDefaults) {
  auto ctx = base_context();
  const auto lines = lines_of(build_diagnostics(ctx, 10'000));
  const std::vector<std::string> expected = {
      "app: 0.1.4 (release)",
      "system: linux, x86_64",
      "session: idle",
      "languages: counterpart auto -> you ru",
      "features: transcript on, translation on, prompter on, prompterAuto on, recording on",
      "speech recognition: auto (cloud)",
      "context preset in use: no",
      "usage statistics: on",
      "microphone: system default",
      "permissions: microphone granted, screen recording granted",
      "recent errors: none",
      "log: not available",
  };
  // Comparing the whole list also fixes the order and catches extra lines. The log line reads "not
  // available" although log_path is set, since there are no log lines.
  EXPECT_EQ(lines, expected);

  ctx.feature_switches.clear();
  ctx.microphone = "USB Mic";
  ctx.preset_used = true;
  ctx.usage_statistics = false;
  ctx.source_lang = "en";
  ctx.session_state = "paused";
  ctx.session_secs = 65;
  ctx.recent_errors = {{"2025-03-01T10:15:02Z", "ws_closed"}, {"2025-03-01T10:16:00Z", "unknown"},
                       {"2025-03-01T10:17:00Z", "quota_exceeded"}};
  const auto text = build_diagnostics(ctx, 10'000);
  for (const char* want : {"session: paused for 1m 05s\n", "features: unknown\n", "microphone: USB Mic\n",
                           "context preset in use: yes\n", "usage statistics: off\n",
                           "languages: counterpart en -> you ru\n",
                           "recent errors (codes only, newest last, max 10):\n  2025-03-01T10:15:02Z ws_closed\n"
                           "  2025-03-01T10:16:00Z unknown\n  2025-03-01T10:17:00Z quota_exceeded\nlog: not available\n"}) {
    // The expected pieces end with a newline, so stray text after a value fails as well.
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
}

// From one hour on the seconds are left out, so 3661 gives "1h 01m". Hours are not carried into
// days: 90000 gives "25h 00m".
TEST(BuildDiagnostics, SessionDurations) {
  const std::pair<std::uint64_t, const char*> cases[] = {{0, "0s"},         {59, "59s"},        {60, "1m 00s"},
                                                         {3599, "59m 59s"}, {3600, "1h 00m"},   {3661, "1h 01m"},
                                                         {90000, "25h 00m"}};
  for (const auto& [secs, want] : cases) {
    auto ctx = base_context();
    ctx.session_state = "listening";
    ctx.session_secs = secs;
    EXPECT_NE(build_diagnostics(ctx, 10'000).find(fmt::format("session: listening for {}\n", want)), std::string::npos)
        << secs;
  }
}

TEST(BuildDiagnostics, WithoutLogLinesTheWholeTextIsCut) {
  const auto full = build_diagnostics(base_context(), 10'000);
  const auto cut = build_diagnostics(base_context(), 100);
  EXPECT_EQ(count_chars(cut), 100u);
  EXPECT_TRUE(cut.ends_with(kTruncatedMarker));
  // The marker takes 12 of the 100 characters, which leaves 88 of the text. Byte offsets serve
  // here because this text is ASCII.
  EXPECT_EQ(cut.substr(0, 88), full.substr(0, 88));
}

TEST(BuildDiagnostics, LogLinesFitTheBudgetNewestFirst) {
  auto ctx = base_context();
  ctx.log_lines = {"oldest line", "middle", ""};
  // 100 Cyrillic letters cost 103 of the budget, not 203.
  for (int i = 0; i < 100; ++i) ctx.log_lines[2] += "\u0436";

  // The large budget keeps this text uncut. Removing its closing log line leaves exactly what
  // precedes the log section.
  auto before_log = build_diagnostics([&] { auto c = ctx; c.log_lines.clear(); return c; }(), 1'000'000);
  before_log.resize(before_log.size() - std::string("log: not available\n").size());
  const std::string header = "log (~/Library/Logs/Orvek/orvek.log), last 50 lines, each capped at 500 characters:\n";
  // The 44 characters of the notice are reserved even when no line is dropped.
  const std::uint64_t fixed = count_chars(before_log) + count_chars(header) + 44;
  // A log line costs its characters plus 3, for the two-space indent and the newline: 14 + 9 + 103
  // = 126 beyond the fixed part.
  const std::uint64_t all = fixed + (11 + 3) + (6 + 3) + (100 + 3);

  // All fit: no notice, and the text is at least 44 characters shorter than the budget.
  auto text = build_diagnostics(ctx, all);
  EXPECT_EQ(text, before_log + header + "  oldest line\n  middle\n  " + ctx.log_lines[2] + "\n");
  EXPECT_LE(count_chars(text) + 44, all);

  // One less: the oldest line is dropped, the notice stands between the header and the lines taken.
  const std::string notice = "  \u2026 earlier lines dropped to fit the ticket\n";
  EXPECT_EQ(count_chars(notice), 44u);
  // From the remaining 125, the newest two lines take 103 and 9. That leaves 13, one short of the
  // 14 for "oldest line".
  text = build_diagnostics(ctx, all - 1);
  EXPECT_EQ(text, before_log + header + notice + "  middle\n  " + ctx.log_lines[2] + "\n");

  // The walk stops at the first line that does not fit, even if an older one would.
  ctx.log_lines = {"a", std::string(50, 'b'), "c"};
  // "c" takes 4 of the 24, and the 50 letters need 53 of the remaining 20. "a" would need just 4
  // but is not reached.
  text = build_diagnostics(ctx, fixed + 4 + 20);
  EXPECT_EQ(text, before_log + header + notice + "  c\n");

  // A budget below the text before the log: header and notice, no lines, longer than the budget.
  text = build_diagnostics(ctx, 10);
  EXPECT_EQ(text, before_log + header + notice);
}

TEST(ComposeTicketMessage, FramesTheHeadAndKeepsToTenThousandCharacters) {
  auto ctx = base_context();
  const std::string head = ticket_head("  Audio stopped \n", "\tTalking\n");
  EXPECT_EQ(head, "What happened:\nAudio stopped\n\nWhat I was doing:\nTalking\n");
  // A blank second answer drops its heading too.
  EXPECT_EQ(ticket_head("x", "  \n"), "What happened:\nx\n");
  EXPECT_EQ(ticket_subject("0.1.4", "linux"), "Desktop report \u00b7 0.1.4 \u00b7 linux");

  const auto msg = compose_ticket_message(head, ctx);
  EXPECT_TRUE(msg.starts_with(
      "What happened:\nAudio stopped\n\nWhat I was doing:\nTalking\n\n--- diagnostics attached by Orvek ---\napp: 0.1.4 (release)\n"));
  EXPECT_TRUE(compose_ticket_message("", ctx).starts_with("\n\n--- diagnostics attached by Orvek ---\napp:"));

  // Many log lines of multi-byte text: the message never exceeds 10,000 characters and stays valid UTF-8.
  for (int i = 0; i < 50; ++i) {
    std::string line;
    for (int j = 0; j < 200 + i; ++j) line += (j % 2) ? "\u0436" : "\U0001F600";
    // The 50 lines hold 200 to 249 characters, 11,375 with their extra 3 each, so some must go
    // even when the head is empty.
    ctx.log_lines.push_back(line);
  }
  for (std::size_t head_chars : {0u, 100u, 5'000u, 9'950u}) {
    std::string big_head;
    for (std::size_t i = 0; i < head_chars; ++i) big_head += "\u044f";
    const auto m = compose_ticket_message(big_head, ctx);
    EXPECT_LE(count_chars(m), 10'000u) << head_chars;
    EXPECT_EQ(encoding::text::decode_lossy(m), m);  // never cut inside a character
    // With 9,950 characters the head block is 9,990 long and leaves a budget of 10. The message
    // itself is then cut, so it need not end in a newline.
    if (head_chars <= 5'000) {
      EXPECT_TRUE(m.ends_with("\n")) << head_chars;  // log lines were dropped whole
    }
  }

  // A head block of exactly 10,000 characters (or more) leaves no budget; the message is cut with the marker.
  const std::string h2(10'000 - 40, 'h');  // head block of exactly 10,000 characters
  // Of the 9,988 characters kept before the marker, 9,960 are the head, 2 are newlines and 26
  // belong to the divider.
  auto m = compose_ticket_message(h2, ctx);
  EXPECT_EQ(count_chars(m), 10'000u);
  EXPECT_TRUE(m.ends_with(kTruncatedMarker));
  EXPECT_EQ(m.find("app:"), std::string::npos);
  m = compose_ticket_message(h2 + "hhhhh", ctx);
  EXPECT_EQ(count_chars(m), 10'000u);
  EXPECT_EQ(m.find("--- diagnostics attached by Orvek ---"), std::string::npos);
}

TEST(RecentErrors, RecordTextAndBound) {
  using namespace std::chrono;
  // The 900 milliseconds show that the time is cut to the whole second, not rounded up.
  const auto t = sys_days{year{2025} / 3 / 1} + hours{10} + minutes{15} + seconds{2} + milliseconds{900};
  EXPECT_EQ(RecentError::make(" WS_Closed ", t).time, "2025-03-01T10:15:02Z");
  EXPECT_EQ(RecentError::make(" WS_Closed ", t).code, "ws_closed");
  // Outer spaces are trimmed and letters lowered, but spaces inside make the code "unknown".
  EXPECT_EQ(RecentError::make("not a token", t).code, "unknown");
  std::vector<RecentError> list;
  for (int i = 0; i < 12; ++i) push_recent_error(list, {"t", fmt::format("e{}", i)});
  // Twelve entries against a bound of ten push out the oldest two, e0 and e1.
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list.front().code, "e2");
  EXPECT_EQ(list.back().code, "e11");
}

}  // namespace
}  // namespace orvek::telemetry
