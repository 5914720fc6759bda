// The match-expression builder and the time texts of the history.

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "src/history/text.hpp"

namespace orvek::history {
namespace {

using namespace testing;
using namespace std::chrono;

struct TermCase {
  std::string query;
  std::string expression;
};

const TermCase kTermCases[] = {
    {"Hello, wor", R"("Hello"* "wor"*)"},
    {"", ""},
    {" ,.;!? \t\n", ""},
    // Every character FTS5 gives a meaning to separates words, so none reaches the expression.
    {R"(a"b*c^d:e(f)g+h-i{j}k,l.m)", R"("a"* "b"* "c"* "d"* "e"* "f"* "g"* "h"* "i"* "j"* "k"* "l"* "m"*)"},
    {R"(" * ^ : ( ) + - { } ,)", ""},
    {"NEAR(a b) OR NOT x AND y", R"("NEAR"* "a"* "b"* "OR"* "NOT"* "x"* "AND"* "y"*)"},
    {"col:value", R"("col"* "value"*)"},
    {"don't stop", R"("don't"* "stop"*)"},
    {"snake_case foo/bar 100%", R"("snake"* "case"* "foo"* "bar"* "100"*)"},
    {"При вет", R"("При"* "вет"*)"},
    {"Ελληνικά λέξη", R"("Ελληνικά"* "λέξη"*)"},
    {"会议记录。下一步", R"("会议记录"* "下一步"*)"},
    {"مرحبا بالعالم", R"("مرحبا"* "بالعالم"*)"},
    {"42nd ²³ Ⅻ ٣٤", R"("42nd"* "²³"* "Ⅻ"* "٣٤"*)"},
    {"thumbs👍up\u00a0nbsp\u3000wide", R"("thumbs"* "up"* "nbsp"* "wide"*)"},
    {"'quoted'", R"("'quoted'"*)"},
    // A word given again adds nothing to the match: only its first spelling stays. ASCII letters match in
    // any case; other letters are compared as written.
    {"to be or not To BE", R"("to"* "be"* "or"* "not"*)"},
    {"Ärger Ärger ärger", R"("Ärger"* "ärger"*)"},
    {"a a a a a a a a a a a a a a a a a a a a b", R"("a"* "b"*)"},
    // At most 16 terms: later words are left out.
    {"b c d f g h j k l m n p r s t v w x y z",
     R"("b"* "c"* "d"* "f"* "g"* "h"* "j"* "k"* "l"* "m"* "n"* "p"* "r"* "s"* "t"* "v"*)"},
    {"q q w w e e r r t t y y u u i i o o p p a a s s d d f g h j",
     R"("q"* "w"* "e"* "r"* "t"* "y"* "u"* "i"* "o"* "p"* "a"* "s"* "d"* "f"* "g"* "h"*)"},
};

TEST(MatchTerms, BuildsQuotedPrefixTerms) {
  for (const auto& c : kTermCases) EXPECT_EQ(fts_match_terms(c.query), c.expression) << c.query;
}

// Whatever the user types, the search runs without an FTS5 syntax error.
TEST(MatchTerms, EveryExpressionIsAcceptedByTheIndex) {
  auto h = must(history_open_in_memory(manual_clock()));
  must(history_begin_meeting(*h, "m1", "", "ru", ""));
  add_utterance(*h, "m1", "u1", "speaker", 0, 10, "Hello world, don't stop: Привет всем");
  for (const auto& c : kTermCases) {
    auto hits = history_search_fts(*h, c.query, std::nullopt);
    EXPECT_TRUE(hits.has_value()) << c.query << ": " << (hits ? "" : hits.error().chain());
  }
  EXPECT_EQ(must(history_search_fts(*h, "Hello, wor", std::nullopt)).size(), 1u);
  EXPECT_EQ(must(history_search_fts(*h, "прив", std::nullopt)).size(), 1u);
  EXPECT_EQ(must(history_search_fts(*h, "don't", std::nullopt)).size(), 1u);
  EXPECT_TRUE(must(history_search_fts(*h, "hello planet", std::nullopt)).empty());
}

struct CutCase {
  std::string match;
  std::string cut;
};

const CutCase kCutCases[] = {
    {R"("Hello"* "wor"*)", R"("Hel"* "wor"*)"},
    {R"("бюджет"* "на"* "завтра"*)", R"("бюд"* "на"* "зав"*)"},
    {R"("Élan"* "ÉMILE"*)", R"("Éla"* "ÉMI"*)"},
    {R"("don't"* "stop"*)", R"("don"* "sto"*)"},
    {R"("42nd"*)", R"("42n"*)"},
    // Nothing longer than the index's prefix lists: nothing to cut.
    {R"("hel"* "wo"* "x"*)", ""},
    {R"("при"*)", ""},
    // A term whose first three characters the tokenizer might split or not know is left out, and an
    // expression with nothing cut is no cheaper than the whole one.
    {R"("'quoted'"* "wordy"*)", R"("wor"*)"},
    {R"("'quoted'"* "x"*)", ""},
    {R"("a'bcd"*)", ""},
    {R"("'ab"* "wordy"*)", R"("'ab"* "wor"*)"},
    {"\"\U0001E900\U0001E901\U0001E902\U0001E903\"* \"wordy\"*", R"("wor"*)"},
};

TEST(MatchTerms, CutsLongTermsToTheIndexedPrefixes) {
  for (const auto& c : kCutCases) EXPECT_EQ(fts_indexed_prefix_terms(c.match), c.cut) << c.match;
  EXPECT_TRUE(fts_terms_have_lists(R"("hel"* "w"* "при"*)"));
  EXPECT_FALSE(fts_terms_have_lists(R"("hel"* "help"*)"));
  EXPECT_FALSE(fts_terms_have_lists(R"("прив"*)"));
}

// The search asks the cut terms first whether anything can match at all: it never loses a match that way,
// whatever the words begin with.
TEST(MatchTerms, CutTermsLoseNoMatch) {
  auto h = must(history_open_in_memory(manual_clock()));
  must(history_begin_meeting(*h, "m1", "", "ru", ""));
  const char* const texts[] = {"abcd efgh",       "don't stop",  "'quoted' wordy",
                               "\u00e9lan vital", "42nd street", "бюджет на завтра",
                               "wordy speech \U0001E900\U0001E901\U0001E902"};
  int u = 0;
  for (const char* text : texts) add_utterance(*h, "m1", "u" + std::to_string(u++), "mic", 0, 1, text);
  const char* const queries[] = {"'''abcd",     "'''abcd efgh",  "don't",
                                 "'quoted'",    "'quoted' wordy", "\u00c9lan",
                                 "42nd street", "бюджет завтра",  "\U0001E900\U0001E901\U0001E902 wordy",
                                 "wordy speech"};
  for (const char* q : queries) {
    const auto want = h->with_connection([&](Connection& c) { return reference_search(c, q, 100); });
    EXPECT_FALSE(want.empty()) << q;
    EXPECT_EQ(search_ids(*h, q, 100), want) << q;
  }
}

TEST(LocalTime, Rfc3339WithOffsetAndShortestExactFraction) {
  const auto base = fixed_instant();  // 2026-12-15T15:50:12Z
  struct Case {
    WallClock::time_point at;
    seconds offset;
    std::string text;
  };
  const Case cases[] = {
      {base, 3h, "2026-12-15T18:50:12+03:00"},
      {base + 250ms, 3h, "2026-12-15T18:50:12.250+03:00"},
      {base + 123456us, 0h, "2026-12-15T15:50:12.123456+00:00"},
      {base + 1ns, 0h, "2026-12-15T15:50:12.000000001+00:00"},
      {base + 100'000ns, 0h, "2026-12-15T15:50:12.000100+00:00"},
      {base, -(5h + 30min), "2026-12-15T10:20:12-05:30"},
      {base + 8h + 10min, 1h, "2026-12-16T01:00:12+01:00"},
      {WallClock::time_point(0s), -1h, "1969-12-31T23:00:00-01:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_local_time(c.at, c.offset), c.text);
  EXPECT_EQ(local_time_now(*manual_clock()), "2026-12-15T18:50:12+03:00");
}

}  // namespace
}  // namespace orvek::history
