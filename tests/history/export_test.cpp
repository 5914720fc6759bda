// Plain-text and Markdown export of one stored meeting.

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace orvek::history {
namespace {

using namespace testing;

// Each test exports a meeting from a fresh in-memory store and compares the text, for the most
// part as a whole, so a changed blank line or space fails it. SetUp writes meeting m1 through the
// calls a running meeting uses, then sets its end by hand; the clock stands still, so the dates in
// the expected text are literals. The tests differ in format, in the translation switch and in how
// much the meeting holds.
class HistoryExport : public ::testing::Test {
 protected:
  std::shared_ptr<History> h = must(history_open_in_memory(manual_clock()));

  // 125 s, automatic source language, a preset, a summary with white space around it, a named speaker on the
  // microphone, a multi-line text, an unlabelled speaker, times past the hour, a row made by a translation
  // alone, and suggestions with and without native text.
  void SetUp() override {
    must(history_begin_meeting(*h, "m1", "", "ru", "Weekly sync"));
    // S1 is used on both channels: the microphone line is still exported as "You", while the name
    // set below shows on the other side's line.
    add_utterance(*h, "m1", "u1", "mic", 0, 900, "Hello everyone", "S1");
    add_translation(*h, "m1", "u1", "Всем привет");
    // 65'999 ms must show as [01:05]: the part of a second is cut off, as rounding would give
    // [01:06].
    add_utterance(*h, "m1", "u2", "speaker", 65'999, 70'000, "Line one\nline two", "S1");
    // 3'723'000 ms is 3723 s, shown as [62:03]: minutes run on past 59 and no hour field appears.
    add_utterance(*h, "m1", "u3", "speaker", 3'723'000, 3'725'000, "Final point");
    add_translation(*h, "m1", "u3", "Последний пункт");
    add_utterance(*h, "m1", "u4", "speaker", 6'000'000, 6'001'000, "Wrap up", "S2");
    // No utterance u5 was recorded, so its row has an empty original and time 0, and the export
    // labels it "Them".
    add_translation(*h, "m1", "u5", "Только перевод");
    add_suggestion(*h, "m1", "u2", "Sounds good", "Звучит хорошо");
    add_suggestion(*h, "m1", std::nullopt, "", "");
    add_suggestion(*h, "m1", std::nullopt, "Manual ask", "");
    must(history_set_speaker_name(*h, "m1", "S1", "Ann"));
    must(history_set_summary(*h, "m1", "  \n## Outcome\nShip it.\n  "));
    // 18:50:12 plus 125 s is 18:52:17, shown as 2 min 5 s.
    end_meeting(*h, "m1", "2026-12-15T18:52:17+03:00", 125);
  }
};

TEST_F(HistoryExport, MarkdownGolden) {
  const std::string expected =
      "# Meeting 2026-12-15T18:50:12+03:00\n"
      "\n"
      "- Duration: 2 min 5 s\n"
      "- Languages: auto \u2192 ru\n"
      "- Preset: Weekly sync\n"
      "\n"
      "## Summary\n"
      "\n"
      "## Outcome\n"
      "Ship it.\n"
      "\n"
      "## Transcript\n"
      "\n"
      "**You [00:00]:** Hello everyone\n"
      "> Всем привет\n"
      "\n"
      "**Ann [01:05]:** Line one\n"
      "line two\n"
      "\n"
      "**Them [62:03]:** Final point\n"
      "> Последний пункт\n"
      "\n"
      "**S2 [100:00]:** Wrap up\n"
      "\n"
      "**Them [00:00]:** \n"
      "> Только перевод\n"
      "\n"
      "## AI answers\n"
      "\n"
      "- Sounds good\n"
      "  (Звучит хорошо)\n"
      "- \n"
      "- Manual ask\n";
  EXPECT_EQ(must(history_export_text(*h, "m1", "md", true)), expected);
  // Plain text needs exactly "txt"; a different case, a trailing space, an empty or an unknown
  // format gives Markdown.
  for (const char* format : {"TXT", "", "markdown", "txt "}) {
    EXPECT_EQ(must(history_export_text(*h, "m1", format, true)), expected) << format;
  }
}

TEST_F(HistoryExport, PlainTextGolden) {
  // Unlike Markdown, this form has neither the preset nor the AI answers. Translations are
  // indented by eight spaces, but the second line of a multi-line text is not.
  const std::string expected =
      "Meeting 2026-12-15T18:50:12+03:00  (2 min 5 s, auto -> ru)\n"
      "\n"
      "SUMMARY\n"
      "## Outcome\n"
      "Ship it.\n"
      "\n"
      "TRANSCRIPT\n"
      "[00:00] You: Hello everyone\n"
      "        Всем привет\n"
      "[01:05] Ann: Line one\n"
      "line two\n"
      "[62:03] Them: Final point\n"
      "        Последний пункт\n"
      "[100:00] S2: Wrap up\n"
      "[00:00] Them: \n"
      "        Только перевод\n";
  EXPECT_EQ(must(history_export_text(*h, "m1", "txt", true)), expected);
}

TEST_F(HistoryExport, TranslationsLeftOutWhenSwitchedOff) {
  // The row made by a translation alone stays, with nothing after its label.
  const std::string text = must(history_export_text(*h, "m1", "txt", false));
  EXPECT_EQ(text.substr(text.find("TRANSCRIPT")),
            "TRANSCRIPT\n"
            "[00:00] You: Hello everyone\n"
            "[01:05] Ann: Line one\n"
            "line two\n"
            "[62:03] Them: Final point\n"
            "[100:00] S2: Wrap up\n"
            "[00:00] Them: \n");
  const std::string md = must(history_export_text(*h, "m1", "md", false));
  // This works for Markdown only, where "> " marks a translation; the plain-text heading has "auto
  // -> ru". The native text of a suggestion does not count as a translation and stays.
  EXPECT_EQ(md.find("> "), std::string::npos);
  EXPECT_NE(md.find("- Sounds good\n  (Звучит хорошо)\n"), std::string::npos);
}

TEST_F(HistoryExport, EmptyMeetingAndBlankSummary) {
  must(history_begin_meeting(*h, "empty", "en", "ru", ""));
  // The start is read back from the store, and the meeting has not ended, so its duration is 0.
  const std::string started = must(history_meeting_detail(*h, "empty"))->meeting.started_at;
  EXPECT_EQ(must(history_export_text(*h, "empty", "md", true)),
            "# Meeting " + started + "\n\n- Duration: 0 min 0 s\n- Languages: en \u2192 ru\n\n## Transcript\n\n");
  EXPECT_EQ(must(history_export_text(*h, "empty", "txt", true)),
            "Meeting " + started + "  (0 min 0 s, en -> ru)\n\nTRANSCRIPT\n");

  // A summary of spaces still counts as one: its heading appears over an empty body, whereas the
  // meeting without a summary above has no such section.
  must(history_set_summary(*h, "empty", "   "));
  EXPECT_EQ(must(history_export_text(*h, "empty", "md", true)),
            "# Meeting " + started +
                "\n\n- Duration: 0 min 0 s\n- Languages: en \u2192 ru\n\n## Summary\n\n\n\n## Transcript\n\n");
  EXPECT_EQ(must(history_export_text(*h, "empty", "txt", true)),
            "Meeting " + started + "  (0 min 0 s, en -> ru)\n\nSUMMARY\n\n\nTRANSCRIPT\n");
}

TEST_F(HistoryExport, UnknownMeeting) {
  auto r = history_export_text(*h, "nope", "txt", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "meeting not found");
}

}  // namespace
}  // namespace orvek::history
