// History operations: meeting rows, paging, previews, detail, speaker names, search, transcript, deletion.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "fixture.hpp"
#include "livecore/log.hpp"
#include "support/temp_dir.hpp"

namespace orvek::history {
namespace {

using namespace testing;
using namespace std::chrono;

class HistoryOps : public ::testing::Test {
 protected:
  std::shared_ptr<ManualWallClock> clock = manual_clock();
  std::shared_ptr<History> h = must(history_open_in_memory(clock));

  // Meetings m0..m{n-1}, one second apart, each with one utterance holding `word`.
  void add_meetings(int n, std::string_view word = "") {
    for (int i = 0; i < n; ++i) {
      const std::string id = "m" + std::to_string(i);
      must(history_begin_meeting(*h, id, "", "ru", ""));
      if (!word.empty()) add_utterance(*h, id, "u", "speaker", i, i + 1, std::string(word) + " " + id);
      clock->advance(1s);
    }
  }
  std::vector<MeetingItem> list(std::optional<std::uint32_t> limit, std::optional<std::string> cursor = {}) {
    return must(history_list_page(*h, limit, std::move(cursor)));
  }
};

TEST_F(HistoryOps, BeginMeetingKeepsStartAndSummaryOfAnExistingRow) {
  must(history_begin_meeting(*h, "m1", "", "ru", "Sales"));
  must(history_set_summary(*h, "m1", "The summary"));
  h->with_pending([](PendingSuggestions& p) { p["s1"] = PendingSuggestion{"a", "b", "u1"}; });
  clock->advance(90s);
  must(history_begin_meeting(*h, "m1", "en", "de", ""));

  EXPECT_TRUE(h->with_pending([](PendingSuggestions& p) { return p.empty(); }));
  auto d = must(history_meeting_detail(*h, "m1"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->meeting.started_at, "2026-12-15T18:50:12+03:00");
  EXPECT_EQ(d->meeting.ended_at, std::nullopt);
  EXPECT_EQ(d->meeting.duration_sec, 0);
  EXPECT_EQ(d->meeting.langs.source, "en");
  EXPECT_EQ(d->meeting.langs.target, "de");
  EXPECT_EQ(d->meeting.preset_name, "");
  EXPECT_EQ(d->meeting.summary, "The summary");
  EXPECT_EQ(d->meeting.first_line, "The summary");

  must(history_set_summary(*h, "unknown", "x"));  // no row, no change, no error
  EXPECT_EQ(count(*h, "SELECT count(*) FROM meetings"), 1);
}

TEST_F(HistoryOps, PageAndSearchLimits) {
  add_meetings(520, "needle");
  struct Case {
    std::optional<std::uint32_t> limit;
    std::size_t list_size;
    std::size_t search_size;
  };
  const Case cases[] = {{std::nullopt, 50, 100}, {0, 1, 1}, {7, 7, 7}, {1000, 500, 500}};
  for (const auto& c : cases) {
    EXPECT_EQ(list(c.limit).size(), c.list_size);
    EXPECT_EQ(must(history_search_fts(*h, "need", c.limit)).size(), c.search_size);
  }
}

TEST_F(HistoryOps, CursorWalkVisitsEveryMeetingOnceNewestFirst) {
  add_meetings(300);
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  for (;;) {
    auto page = list(7, cursor);
    if (page.empty()) break;
    for (const auto& m : page) seen.push_back(m.id);
    cursor = page.back().started_at;
  }
  ASSERT_EQ(seen.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], "m" + std::to_string(299 - i));
}

TEST_F(HistoryOps, EqualStartsListLaterInsertFirstAndTheCursorExcludesItsOwnTime) {
  must(history_begin_meeting(*h, "early", "", "ru", ""));
  clock->advance(500ms);
  for (const char* id : {"tie-a", "tie-b", "tie-c"}) must(history_begin_meeting(*h, id, "", "ru", ""));
  clock->advance(1500ms);
  must(history_begin_meeting(*h, "late", "", "ru", ""));

  auto all = list(std::nullopt);
  std::vector<std::string> ids;
  for (const auto& m : all) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"late", "tie-c", "tie-b", "tie-a", "early"}));
  EXPECT_EQ(all[1].started_at, "2026-12-15T18:50:12.500+03:00");

  // A page that ends inside the tie: the rest of the tie shares the cursor's time and is not listed next.
  auto first = list(2);
  ASSERT_EQ(first.back().id, "tie-c");
  auto next = list(10, first.back().started_at);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].id, "early");
}

TEST_F(HistoryOps, FirstLineComesFromSummaryThenFirstUtterance) {
  struct Case {
    std::string summary;
    std::vector<std::string> originals;  // "" stands for a row made by a translation alone
    std::string first_line;
  };
  const Case cases[] = {
      {"\n## Heading text\nmore", {"spoken"}, "Heading text"},
      {"---\nnext line", {"spoken"}, ""},
      {"  \r\n**Bold** line\r\n", {}, "Bold** line"},
      {"- * # item one", {}, "item one"},
      {"\u00a0\u3000# Title\u2003", {}, "Title"},
      {"line\r", {}, "line"},
      {"", {"", "first words", "second"}, "first words"},
      {" \t\n\r\n", {"only words"}, "only words"},
      {"", {""}, ""},
      {"", {}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "c" + std::to_string(n++);
    must(history_begin_meeting(*h, id, "", "ru", ""));
    must(history_set_summary(*h, id, c.summary));
    int u = 0;
    for (const auto& original : c.originals) {
      const std::string uid = "u" + std::to_string(u++);
      if (original.empty()) {
        add_translation(*h, id, uid, "translation only");
      } else {
        add_utterance(*h, id, uid, "speaker", u, u + 1, original);
      }
    }
    EXPECT_EQ(must(history_meeting_detail(*h, id))->meeting.first_line, c.first_line) << c.summary;
    auto page = list(1);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].first_line, c.first_line) << c.summary;
    clock->advance(1s);
  }
}

TEST_F(HistoryOps, DetailJoinsNamesAndListsSuggestions) {
  EXPECT_EQ(must(history_meeting_detail(*h, "nope")), std::nullopt);

  must(history_begin_meeting(*h, "m1", "", "ru", ""));
  add_utterance(*h, "m1", "u1", "speaker", 1000, 2000, "hi", "S1");
  add_translation(*h, "m1", "u2", "перевод раньше текста");
  add_utterance(*h, "m1", "u3", "mic", 3000, 4000, "hello", "S1");
  add_utterance(*h, "m1", "u2", "speaker", 2000, 3000, "late text", "S2");
  add_utterance(*h, "m1", "u4", "speaker", 5000, 6000, "", "S2");
  const auto s1 = add_suggestion(*h, "m1", "u1", "say yes", "скажи да");
  const auto s2 = add_suggestion(*h, "m1", std::nullopt, "by hand", "");
  add_suggestion(*h, "m1", "missing", "orphan", "");

  must(history_set_speaker_name(*h, "m1", "S1", "  Ann Lee \t"));
  must(history_set_speaker_name(*h, "m1", "S2", "Bob"));
  must(history_set_speaker_name(*h, "m1", "S2", "   "));  // removes the name
  must(history_set_speaker_name(*h, "nope", "S1", " "));    // removing for an unknown meeting is no error
  auto fk = history_set_speaker_name(*h, "nope", "S1", "Zed");
  ASSERT_FALSE(fk.has_value());
  EXPECT_NE(fk.error().message.find("FOREIGN KEY"), std::string::npos) << fk.error().message;

  must(history_set_suggestion_accepted(*h, s1, true));
  must(history_set_suggestion_accepted(*h, 999, true));  // unknown id: no change, no error

  auto d = must(history_meeting_detail(*h, "m1"));
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->utterances.size(), 4u);
  const auto& u = d->utterances;
  EXPECT_EQ(u[0].original, "hi");
  EXPECT_EQ(u[0].speaker_name, "Ann Lee");
  EXPECT_EQ(u[1].original, "late text");  // ord taken when its translation arrived first
  EXPECT_EQ(u[1].ord, 2);
  EXPECT_EQ(u[1].translation, "перевод раньше текста");
  EXPECT_EQ(u[1].speaker_name, "");
  EXPECT_EQ(u[2].channel, "mic");
  EXPECT_EQ(u[2].speaker_name, "Ann Lee");
  EXPECT_EQ(u[2].t_start_ms, 3000);
  EXPECT_EQ(u[2].t_end_ms, 4000);
  EXPECT_EQ(u[3].original, "");

  ASSERT_EQ(d->suggestions.size(), 3u);
  EXPECT_EQ(d->suggestions[0].id, s1);
  EXPECT_EQ(d->suggestions[0].utterance_id, u[0].id);
  EXPECT_TRUE(d->suggestions[0].accepted);
  EXPECT_EQ(d->suggestions[0].text_native, "скажи да");
  EXPECT_EQ(d->suggestions[1].id, s2);
  EXPECT_EQ(d->suggestions[1].utterance_id, std::nullopt);
  EXPECT_FALSE(d->suggestions[1].accepted);
  EXPECT_EQ(d->suggestions[2].utterance_id, std::nullopt);

  must(history_set_suggestion_accepted(*h, s1, false));
  EXPECT_FALSE(must(history_meeting_detail(*h, "m1"))->suggestions[0].accepted);

  auto lines = must(history_transcript_lines(*h, "m1"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (api::TranscriptLine{"speaker", "hi", 1000, 2000}));
  EXPECT_EQ(lines[1], (api::TranscriptLine{"speaker", "late text", 2000, 3000}));
  EXPECT_EQ(lines[2], (api::TranscriptLine{"mic", "hello", 3000, 4000}));
  EXPECT_TRUE(must(history_transcript_lines(*h, "nope")).empty());
}

TEST_F(HistoryOps, ForgottenUtteranceAndMeetingEnd) {
  must(history_begin_meeting(*h, "m1", "", "ru", ""));
  add_utterance(*h, "m1", "u1", "speaker", 0, 1000, "kept");
  add_utterance(*h, "m1", "u2", "speaker", 1000, 2000, "withdrawn");
  must(history_forget_utterance(*h, "m1", "u2"));
  must(history_forget_utterance(*h, "m1", "unknown"));
  h->with_pending([](PendingSuggestions& pending) { pending["s1"].text_target = "half"; });

  clock->advance(90s);
  must(history_end_meeting(*h, "m1", 90));
  auto d = must(history_meeting_detail(*h, "m1"));
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->utterances.size(), 1u);
  EXPECT_EQ(d->utterances[0].original, "kept");
  EXPECT_EQ(d->meeting.ended_at, local_time_now(*clock));
  EXPECT_EQ(d->meeting.duration_sec, 90);
  EXPECT_TRUE(h->with_pending([](PendingSuggestions& pending) { return pending.empty(); }));

  // A second end (a restarted stop) moves the end but never shortens the stored duration.
  clock->advance(5s);
  must(history_end_meeting(*h, "m1", 10));
  d = must(history_meeting_detail(*h, "m1"));
  EXPECT_EQ(d->meeting.ended_at, local_time_now(*clock));
  EXPECT_EQ(d->meeting.duration_sec, 90);
}

TEST_F(HistoryOps, SearchMatchesEveryWordAsPrefixOrderedByMeetingThenOrd) {
  must(history_begin_meeting(*h, "old", "", "ru", ""));
  add_utterance(*h, "old", "u1", "speaker", 0, 1, "budget review tomorrow");
  clock->advance(1h);
  must(history_begin_meeting(*h, "new", "", "ru", ""));
  add_utterance(*h, "new", "u1", "mic", 10, 20, "the budgets are fine");
  add_utterance(*h, "new", "u2", "speaker", 30, 40, "unrelated");
  add_translation(*h, "new", "u2", "Бюджет рассмотрим завтра");
  add_utterance(*h, "new", "u3", "speaker", 50, 60, "review the budget");

  auto hits = must(history_search_fts(*h, "budg", std::nullopt));
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].meeting_id, "new");
  EXPECT_EQ(hits[0].original, "the budgets are fine");
  EXPECT_EQ(hits[0].channel, "mic");
  EXPECT_EQ(hits[0].t_start_ms, 10);
  EXPECT_EQ(hits[1].original, "review the budget");
  EXPECT_EQ(hits[2].meeting_id, "old");
  EXPECT_EQ(hits[2].started_at, "2026-12-15T18:50:12+03:00");

  auto both = must(history_search_fts(*h, "budget, REV", std::nullopt));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].original, "review the budget");
  EXPECT_EQ(both[1].meeting_id, "old");

  auto translated = must(history_search_fts(*h, "бюдж завт", std::nullopt));
  ASSERT_EQ(translated.size(), 1u);
  EXPECT_EQ(translated[0].original, "unrelated");
  EXPECT_EQ(translated[0].translation, "Бюджет рассмотрим завтра");
  EXPECT_EQ(translated[0].utterance_id, must(history_meeting_detail(*h, "new"))->utterances[1].id);

  must(history_delete_meeting(*h, "new"));
  must(history_delete_meeting(*h, "never-existed"));
  hits = must(history_search_fts(*h, "budg", std::nullopt));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].meeting_id, "old");
}

// Rows are written in an order unlike the one a search returns: meetings started out of row order, utterances
// of two meetings interleaved, an utterance rewritten after later ones. Every page size gives the rows and
// order of the plain join sorted by meeting start, then position.
TEST_F(HistoryOps, SearchOrderDoesNotFollowRowOrder) {
  const int starts[] = {3, 0, 5, 1, 4, 2};  // hours after the clock's start, in order of the meetings' rows
  for (int m = 0; m < 6; ++m) {
    clock->set(fixed_instant() + std::chrono::hours(starts[m]));
    must(history_begin_meeting(*h, "m" + std::to_string(m), "", "ru", ""));
  }
  for (int u = 0; u < 8; ++u) {
    for (int m : {u % 6, (u + 3) % 6}) {
      add_utterance(*h, "m" + std::to_string(m), "u" + std::to_string(u), "speaker", u, u + 1,
                    u % 3 == 2 ? "nothing here" : "shared word " + std::to_string(u));
    }
  }
  add_utterance(*h, "m1", "u0", "mic", 0, 1, "shared word rewritten");

  const auto reference = [&](std::int64_t limit) {
    return h->with_connection([&](Connection& c) {
      auto s = must(c.prepare(
          "SELECT u.id FROM utterances_fts f JOIN utterances u ON u.id = f.rowid "
          "JOIN meetings m ON m.id = u.meeting_id WHERE utterances_fts MATCH '\"sha\"* \"wor\"*' "
          "ORDER BY m.started_at DESC, u.ord LIMIT ?1"));
      must(s.bind_all({limit}));
      std::vector<std::int64_t> ids;
      while (must(s.step())) ids.push_back(must(s.integer(0)));
      return ids;
    });
  };
  const auto same_as_reference = [&](const char* store) {
    for (std::uint32_t limit : {1u, 3u, 5u, 100u}) {
      std::vector<std::int64_t> got;
      for (const auto& hit : must(history_search_fts(*h, "sha wor", limit))) got.push_back(hit.utterance_id);
      EXPECT_EQ(got, reference(limit)) << store << ", limit " << limit;
    }
  };
  same_as_reference("few matches");  // each looked up
  const auto all = reference(100);
  EXPECT_EQ(all.size(), 13u);
  EXPECT_FALSE(std::is_sorted(all.begin(), all.end()));
  EXPECT_FALSE(std::is_sorted(all.rbegin(), all.rend()));
  // Many matches: found by walking the meetings newest first.
  clock->set(fixed_instant() + std::chrono::minutes(150));
  must(history_begin_meeting(*h, "bulk", "", "ru", ""));
  for (int u = 0; u < 1200; ++u) add_utterance(*h, "bulk", "u" + std::to_string(u), "mic", u, u + 1, "shared word");
  same_as_reference("many matches");
}

// Meetings that started at the same moment share one place in the order: their hits interleave by position.
TEST_F(HistoryOps, SearchInterleavesMeetingsThatStartedTogether) {
  must(history_begin_meeting(*h, "a", "", "ru", ""));
  must(history_begin_meeting(*h, "b", "", "ru", ""));
  clock->advance(-1h);
  must(history_begin_meeting(*h, "older", "", "ru", ""));
  add_utterance(*h, "older", "u1", "mic", 0, 1, "alpha older");
  add_utterance(*h, "a", "u1", "mic", 0, 1, "alpha one");
  add_utterance(*h, "a", "u2", "mic", 1, 2, "nothing");
  add_utterance(*h, "a", "u3", "mic", 2, 3, "alpha three");
  add_utterance(*h, "b", "u1", "mic", 0, 1, "nothing");
  add_utterance(*h, "b", "u2", "mic", 1, 2, "alpha two");
  const auto texts = [&](std::uint32_t limit) {
    std::vector<std::string> out;
    for (const auto& hit : must(history_search_fts(*h, "alph", limit))) out.push_back(hit.original);
    return out;
  };
  const std::vector<std::string> all = {"alpha one", "alpha two", "alpha three", "alpha older"};
  EXPECT_EQ(texts(100), all);
  EXPECT_EQ(texts(2), std::vector<std::string>(all.begin(), all.begin() + 2));
  // The same when there are so many matches that the meetings are walked newest first.
  for (int u = 2; u < 1200; ++u) add_utterance(*h, "older", "u" + std::to_string(u), "mic", u, u + 1, "alpha older");
  EXPECT_EQ(texts(4), all);
  EXPECT_EQ(texts(2), std::vector<std::string>(all.begin(), all.begin() + 2));
  EXPECT_EQ(texts(100).size(), 100u);
}

// Many matches, all in an old meeting, behind a long newer meeting without any: the walk through the newer
// meeting gives up and the matches are ordered all the same.
TEST_F(HistoryOps, SearchFindsManyOldMatchesBehindALongNewerMeeting) {
  clock->advance(-1h);
  must(history_begin_meeting(*h, "old", "", "ru", ""));
  for (int u = 0; u < 1100; ++u) add_utterance(*h, "old", "u" + std::to_string(u), "mic", u, u + 1, "alpha old");
  clock->advance(1h);
  must(history_begin_meeting(*h, "long", "", "ru", ""));
  for (int u = 0; u < 8200; ++u) add_utterance(*h, "long", "u" + std::to_string(u), "mic", u, u + 1, "other words");
  const auto hits = must(history_search_fts(*h, "alp", 3));
  ASSERT_EQ(hits.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hits[i].meeting_id, "old");
    EXPECT_EQ(hits[i].t_start_ms, i);
  }
}

// Every kind of query gives the rows and order of the plain join: one letter found in most rows, the same
// letter in capitals, sixteen letters that few rows hold all together, a letter written with two bytes, a word
// with an apostrophe (two words to the index), digits, and longer prefixes, alone and together.
TEST_F(HistoryOps, SearchGivesThePlainJoinsRowsAndOrderForEveryKindOfQuery) {
  const char* const words[] = {"lamp",  "list", "lo",   "bold", "boat", "\u00e9lan", "\u00c9mile", "don't", "7up",
                               "zebra", "cat",  "dog",  "fig",  "gum",  "hat",        "jam",         "kit",   "mud",
                               "nap",   "pot",  "rug",  "sun",  "tap",  "van",        "bead",        "cod"};
  constexpr std::size_t kWords = sizeof words / sizeof words[0];
  const int starts[] = {7, 2, 9, 0, 5, 8, 1, 3, 6, 4};  // minutes after the clock's start, in row order
  int row = 0;
  for (int m = 0; m < 10; ++m) {
    clock->set(fixed_instant() + std::chrono::minutes(starts[m]));
    const std::string meeting = "m" + std::to_string(m);
    must(history_begin_meeting(*h, meeting, "", "ru", ""));
    for (int u = 0; u < 150; ++u, ++row) {
      std::string text = "lately";
      if (row % 17 == 0) {
        text = "ba ce di fo gu ha je ki lo mu na pe ri so tu va";
      } else {
        for (int k = 0; k < 5; ++k) text += std::string(" ") + words[(row * 7 + k * 11 + m) % kWords];
      }
      if (row % 5 == 0 && row % 17 != 0) text.erase(0, 7);  // some rows without the common word
      add_utterance(*h, meeting, "u" + std::to_string(u), "mic", u, u + 1, text);
    }
  }
  const char* const queries[] = {"l",  "L",     "b c d f g h j k l m n p r s t v", "\u00e9", "\u00c9", "don't",
                                 "7",  "la",    "lamp bo",                          "lo l",     "zeb rug", "b"};
  h->with_connection([&](Connection& c) {
    // Both ways the newest matches are found: more than a thousand matches, and a few.
    EXPECT_GT(reference_search(c, "l", 2000).size(), 1001u);
    const auto few = reference_search(c, "b c d f g h j k l m n p r s t v", 2000).size();
    EXPECT_GT(few, 0u);
    EXPECT_LT(few, 1001u);
    return 0;
  });
  for (const char* q : queries) {
    for (std::uint32_t limit : {1u, 37u, 500u}) {
      const auto want = h->with_connection([&](Connection& c) { return reference_search(c, q, limit); });
      EXPECT_FALSE(want.empty()) << q;
      EXPECT_EQ(search_ids(*h, q, limit), want) << q << ", limit " << limit;
    }
  }
}

// One long meeting holds most of the matches: a page is found among its rows, which the search reads in steps,
// and from a meeting that started at the same moment; matches may lie deep inside it, and in a stretch whose
// places in the meeting run against the order the rows were written in. Every query gives the plain join's rows
// and order: one letter, prefixes with lists of their own in the index, longer prefixes and whole words, words
// that are each found often but never together, and words whose first letters are found together while the
// words are not.
TEST_F(HistoryOps, SearchInOneLongMeetingGivesThePlainJoinsRowsAndOrder) {
  clock->advance(-1h);
  must(history_begin_meeting(*h, "old", "", "ru", ""));
  for (int u = 0; u < 600; ++u) {
    add_utterance(*h, "old", "u" + std::to_string(u), "mic", u, u + 1,
                  std::string("lorem ") + (u % 2 == 0 ? "bravo " : "") + (u % 50 == 0 ? "zulu" : ""));
  }
  clock->advance(1h);
  must(history_begin_meeting(*h, "long", "", "ru", ""));
  must(history_begin_meeting(*h, "twin", "", "ru", ""));  // started together with "long"
  const auto long_text = [](int u) {
    std::string text = "lorem ipsum";
    if (u % 2 == 0) text += " echo";
    if (u % 7 == 0) text += " bravo";
    if (u % 3 == 1) text += " kilo";
    if (u >= 1800) text += " yankee";
    if (u >= 2500 && u % 5 == 0) text += " zulu";
    return text;
  };
  for (int u = 0; u < 3000; ++u) {
    add_utterance(*h, "long", "u" + std::to_string(u), "speaker", u, u + 1, long_text(u));
    // The twin's rows come between the long meeting's first ones; its matches of "echo" fall between those
    // of the long meeting.
    if (u < 400) {
      add_utterance(*h, "twin", "u" + std::to_string(u), "mic", u, u + 1, u % 2 == 1 ? "twin echo" : "twin");
    }
  }
  // A last stretch written with its places in the meeting descending.
  for (int u = 3000; u < 3100; ++u) {
    must(h->with_connection([&](Connection& c) {
      return c.execute(
          "INSERT INTO utterances(meeting_id, utterance_id, ord, original) VALUES('long', ?1, ?2, ?3)",
          {std::string_view("u" + std::to_string(u)), std::int64_t{6100 - u}, std::string_view(long_text(u))});
    }));
  }
  clock->advance(1h);
  must(history_begin_meeting(*h, "new", "", "ru", ""));
  for (int u = 0; u < 40; ++u) {
    add_utterance(*h, "new", "u" + std::to_string(u), "mic", u, u + 1, u == 5 ? "bravo new" : "nothing new");
  }

  h->with_connection([&](Connection& c) {
    // Most queries find more matches than the search looks up one by one, so it walks the meetings.
    for (const char* q : {"l", "echo", "y", "yankee"}) EXPECT_GT(reference_search(c, q, 5000).size(), 1001u) << q;
    return 0;
  });
  const char* const hit_queries[] = {"l",       "L",         "lo",   "lor ips",   "lorem",  "e",          "ech",
                                     "echo",    "twin echo", "bra",  "bravo",     "yankee", "bravo lorem", "y",
                                     "kil zul", "kilo zulu", "yan",  "yankee zulu", "echo kilo zulu bravo"};
  for (const char* q : hit_queries) {
    for (std::uint32_t limit : {1u, 37u, 100u, 500u}) {
      const auto want = h->with_connection([&](Connection& c) { return reference_search(c, q, limit); });
      EXPECT_FALSE(want.empty()) << q;
      EXPECT_EQ(search_ids(*h, q, limit), want) << q << ", limit " << limit;
    }
  }
  // Each of these words is found, but never all of them in one utterance; in the last two, the first three
  // letters of each are found together all the same.
  for (const char* q :
       {"twin lorem", "twin echo kilo", "echo bravo kilo yankee zulu twin lorem ipsum", "loremx ipsum",
        "lorem ipsumx echo"}) {
    EXPECT_TRUE(h->with_connection([&](Connection& c) { return reference_search(c, q, 500); }).empty()) << q;
    EXPECT_TRUE(search_ids(*h, q, 500).empty()) << q;
  }
}

TEST_F(HistoryOps, SearchWithoutWordsLeavesTheDatabaseAlone) {
  // While another thread holds the connection, a search without words still answers at once.
  auto answer = h->with_connection([&](Connection&) { return history_search_fts(*h, " ,.-_\"*() ", 5); });
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->empty());
}

TEST_F(HistoryOps, ValueOfTheWrongKindFailsTheRead) {
  must(history_begin_meeting(*h, "m1", "", "ru", ""));
  must(h->with_connection([](Connection& c) { return c.execute_batch("UPDATE meetings SET duration_sec = 'long';"); }));
  auto page = history_list_page(*h, std::nullopt, std::nullopt);
  ASSERT_FALSE(page.has_value());
  EXPECT_NE(page.error().message.find("duration_sec"), std::string::npos) << page.error().message;
  EXPECT_FALSE(history_meeting_detail(*h, "m1").has_value());
}

TEST_F(HistoryOps, ClearAllSucceedsWhenTheVacuumFails) {
  add_meetings(3, "words");
  add_suggestion(*h, "m0", "u", "t", "n");
  must(history_set_speaker_name(*h, "m1", "S", "Ann"));
  // A statement left running on the connection makes VACUUM refuse.
  auto running = h->with_connection([](Connection& c) {
    auto s = must(c.prepare("SELECT 1 UNION ALL SELECT 2"));
    must(s.step());
    return s;
  });
  livecore::log::Capture capture;
  must(history_clear_all(*h));
  running = Statement();

  auto warnings = capture.find("history: vacuum after clear failed", kLogTarget);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, livecore::log::Level::Warn);
  EXPECT_TRUE(warnings[0].field("error").has_value());
  for (const char* table : {"meetings", "utterances", "suggestions", "speaker_names"}) {
    EXPECT_EQ(count(*h, std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  EXPECT_TRUE(must(history_search_fts(*h, "words", std::nullopt)).empty());
}

// The connection is opened without SQLite's own mutex: the history's lock alone keeps threads apart.
TEST(HistoryThreads, OperationsFromSeveralThreadsNeverInterleave) {
  orvek::testing::TempDir dir;
  auto h = must(history_open(dir / "history.db", manual_clock()));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string meeting = "m" + std::to_string(t);
      if (!history_begin_meeting(*h, meeting, "", "ru", "")) ++failures;
      for (int i = 0; i < 50; ++i) {
        const std::string uid = "u" + std::to_string(i);
        const auto r = h->with_connection([&](Connection& c) {
          return c.execute("INSERT INTO utterances(meeting_id, utterance_id, ord, original) VALUES(?1, ?2, "
                           "(SELECT COALESCE(MAX(ord), 0) + 1 FROM utterances WHERE meeting_id = ?1), ?3)",
                           {std::string_view(meeting), std::string_view(uid), std::string_view("shared words")});
        });
        if (!r) ++failures;
        if (!history_search_fts(*h, "shared wor", 500)) ++failures;
        if (!history_list_page(*h, std::nullopt, std::nullopt)) ++failures;
        if (!history_meeting_detail(*h, meeting)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count(*h, "SELECT count(*) FROM utterances"), 200);
  for (int t = 0; t < 4; ++t) {
    auto d = must(history_meeting_detail(*h, "m" + std::to_string(t)));
    ASSERT_EQ(d->utterances.size(), 50u);
    EXPECT_EQ(d->utterances.back().ord, 50);
  }
}

// A search reads through a connection of its own: a meeting's write goes through while a search is in the
// middle of its read, and the search still answers from the store as it was when its read began.
TEST(HistoryThreads, WritesProceedWhileASearchReads) {
  orvek::testing::TempDir dir;
  auto h = must(history_open(dir / "history.db", manual_clock()));
  must(history_begin_meeting(*h, "m1", "", "ru", ""));
  add_utterance(*h, "m1", "u1", "speaker", 0, 1, "shared words");
  std::future<void> write;
  bool written_during_search = false;
  int searches_seen = 0;
  h->set_search_hook([&] {
    ++searches_seen;
    write = std::async(std::launch::async, [&] {
      add_utterance(*h, "m1", "u2", "mic", 1, 2, "shared words again");
      must(history_set_summary(*h, "m1", "written while searching"));
    });
    written_during_search = write.wait_for(10s) == std::future_status::ready;
  });
  const auto hits = must(history_search_fts(*h, "shared", std::nullopt));
  h->set_search_hook(nullptr);
  write.get();
  EXPECT_EQ(searches_seen, 1);
  EXPECT_TRUE(written_during_search);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].original, "shared words");
  EXPECT_EQ(must(history_search_fts(*h, "shared", std::nullopt)).size(), 2u);
}

// Deleted text must not stay readable anywhere in the database file or its WAL.
class HistoryScrub : public ::testing::Test {
 protected:
  orvek::testing::TempDir dir;
  std::filesystem::path path = dir / "history.db";
  std::shared_ptr<History> h = must(history_open(path, manual_clock()));

  std::string file_bytes() {
    std::string bytes = orvek::testing::read_file(path);
    if (std::filesystem::exists(path.string() + "-wal")) bytes += orvek::testing::read_file(path.string() + "-wal");
    return bytes;
  }
  // A meeting whose every text field carries the word; many rows, so the index has several segments.
  void add_meeting_with(const std::string& id, const std::string& word) {
    must(history_begin_meeting(*h, id, "", "ru", word + "preset"));
    must(history_set_summary(*h, id, word + "summary"));
    for (int i = 0; i < 60; ++i) {
      const std::string uid = "u" + std::to_string(i);
      add_utterance(*h, id, uid, "speaker", i, i + 1, word + "original number " + std::to_string(i), "S1");
      add_translation(*h, id, uid, word + "translation");
    }
    add_suggestion(*h, id, "u1", word + "target", word + "native");
    must(history_set_speaker_name(*h, id, "S1", word + "name"));
  }
};

TEST_F(HistoryScrub, DeletedMeetingLeavesNoTextInTheFiles) {
  add_meeting_with("gone", "zebraquokka");
  add_meeting_with("kept", "marmotlynx");
  ASSERT_NE(file_bytes().find("zebraquokka"), std::string::npos);

  must(history_delete_meeting(*h, "gone"));
  const std::string bytes = file_bytes();
  EXPECT_EQ(bytes.find("zebraquokka"), std::string::npos);
  EXPECT_EQ(bytes.find("ebraquokk"), std::string::npos);  // nor the prefix-compressed index terms
  EXPECT_NE(bytes.find("marmotlynx"), std::string::npos);
  EXPECT_EQ(must(history_search_fts(*h, "marmotlynxorig", std::nullopt)).size(), 60u);
  EXPECT_TRUE(must(history_search_fts(*h, "zebra", std::nullopt)).empty());
}

TEST_F(HistoryScrub, ClearedHistoryLeavesNoTextInTheFiles) {
  add_meeting_with("one", "zebraquokka");
  add_meeting_with("two", "marmotlynx");
  must(history_clear_all(*h));
  const std::string bytes = file_bytes();
  for (const char* word : {"zebraquokk", "marmotlyn", "ebraquokk", "armotlyn"}) {
    EXPECT_EQ(bytes.find(word), std::string::npos) << word;
  }
  // The store stays usable afterwards.
  must(history_begin_meeting(*h, "three", "", "ru", ""));
  add_utterance(*h, "three", "u1", "mic", 0, 1, "fresh start");
  EXPECT_EQ(must(history_search_fts(*h, "fresh", std::nullopt)).size(), 1u);
}

}  // namespace
}  // namespace orvek::history
