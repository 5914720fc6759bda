// Plain-text and Markdown rendering of one stored meeting.

#include <fmt/format.h>

#include "src/history/history.hpp"
#include "src/encoding/text.hpp"

namespace orvek::history {

namespace {

// "mm:ss" from a start in milliseconds; minutes do not wrap at 60.
std::string stamp(std::int64_t t_start_ms) {
  // Whole seconds are cut, not rounded: 3725900 ms gives 62 minutes and 3725 - 3720 = 5 seconds,
  // so "62:05".
  const std::int64_t minutes = t_start_ms / 60000;
  const std::int64_t seconds = t_start_ms / 1000 - 60 * minutes;
  return fmt::format("{:02}:{:02}", minutes, seconds);
}

// The microphone is the user whatever speaker is stored; otherwise a name given by the user wins
// over the speaker label, and "Them" stands in when both are empty. The view may point into `u`,
// so it must not outlive the row.
std::string_view who(const UtteranceRow& u) {
  if (u.channel == "mic") return "You";
  if (!u.speaker_name.empty()) return u.speaker_name;
  if (!u.speaker.empty()) return u.speaker;
  return "Them";
}

std::string render_text(const MeetingDetail& d, bool include_translation) {
  const MeetingItem& m = d.meeting;
  // An empty source language is shown as "auto".
  const std::string_view source = m.langs.source.empty() ? std::string_view("auto") : m.langs.source;
  std::string out = fmt::format("Meeting {}  ({} min {} s, {} -> {})\n\n", m.started_at, m.duration_sec / 60,
                                m.duration_sec % 60, source, m.langs.target);
  if (!m.summary.empty()) out += fmt::format("SUMMARY\n{}\n\n", encoding::text::trim_white_space(m.summary));
  out += "TRANSCRIPT\n";
  for (const auto& u : d.utterances) {
    out += fmt::format("[{}] {}: {}\n", stamp(u.t_start_ms), who(u), u.original);
    // The indent sets the translation under its original; an empty one leaves no line.
    if (include_translation && !u.translation.empty()) out += fmt::format("        {}\n", u.translation);
  }
  return out;
}

// Holds more than the text form: the preset name and the AI answers appear only here.
std::string render_markdown(const MeetingDetail& d, bool include_translation) {
  const MeetingItem& m = d.meeting;
  const std::string_view source = m.langs.source.empty() ? std::string_view("auto") : m.langs.source;
  std::string out = fmt::format("# Meeting {}\n\n", m.started_at);
  out += fmt::format("- Duration: {} min {} s\n", m.duration_sec / 60, m.duration_sec % 60);
  out += fmt::format("- Languages: {} \u2192 {}\n", source, m.langs.target);
  if (!m.preset_name.empty()) out += fmt::format("- Preset: {}\n", m.preset_name);
  out += "\n";
  if (!m.summary.empty()) out += fmt::format("## Summary\n\n{}\n\n", encoding::text::trim_white_space(m.summary));
  out += "## Transcript\n\n";
  for (const auto& u : d.utterances) {
    out += fmt::format("**{} [{}]:** {}\n", who(u), stamp(u.t_start_ms), u.original);
    if (include_translation && !u.translation.empty()) out += fmt::format("> {}\n", u.translation);
    // The blank line ends the paragraph or quote, so Markdown does not run consecutive utterances
    // together.
    out += "\n";
  }
  if (!d.suggestions.empty()) {
    out += "## AI answers\n\n";
    for (const auto& s : d.suggestions) {
      out += fmt::format("- {}\n", s.text_target);
      // Two spaces of indent keep the native text inside the list item above it.
      if (!s.text_native.empty()) out += fmt::format("  ({})\n", s.text_native);
    }
  }
  return out;
}

}  // namespace

// Reads the whole meeting first and renders from that copy, so formatting a long one does not hold
// up writes to the store.
Result<std::string> history_export_text(History& history, std::string_view meeting_id, std::string_view format,
                                        bool include_translation) {
  auto detail = history_meeting_detail(history, meeting_id);  // the connection lock is released on return
  if (!detail) return livecore::fail(detail.error());
  // The outer result tells of a failed read, the inner optional of an unknown id; both become
  // errors here.
  if (!*detail) return livecore::fail("meeting not found");
  // Only the exact string "txt" selects plain text; every other format gives Markdown.
  return format == "txt" ? render_text(**detail, include_translation) : render_markdown(**detail, include_translation);
}

}  // namespace orvek::history
