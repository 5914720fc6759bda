// History store throughput and latency on a file database in WAL mode:
//  - inserting 100,000 utterances across 500 meetings, one upsert statement per row as a live meeting writes
//    them (inserts per second);
//  - a two-word prefix search over that store (p50 and p99), with rare and with common words;
//  - searches of one-letter words, and how long the writes of a live meeting wait while such searches run;
//  - sixteen common whole words that no utterance holds all together;
//  - the first page of the meeting list with its preview lines (p50 and p99);
//  - on a second store of 100,000 utterances in one meeting: a one-letter prefix, two common word prefixes and
//    sixteen common whole words (p50 and p99).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/history/history.hpp"

namespace {

using namespace orvek::history;
using Clock = std::chrono::steady_clock;

constexpr int kMeetings = 500;
constexpr int kUtterancesPerMeeting = 200;

const char* const kUpsert =
    "INSERT INTO utterances(meeting_id, utterance_id, ord, channel, t_start_ms, t_end_ms, original, speaker)\n"
    "             VALUES(?1, ?2, (SELECT COALESCE(MAX(ord), 0) + 1 FROM utterances WHERE meeting_id = ?1), "
    "?3, ?4, ?5, ?6, ?7)\n"
    "             ON CONFLICT(meeting_id, utterance_id) DO UPDATE SET\n"
    "                 channel = excluded.channel, t_start_ms = excluded.t_start_ms,\n"
    "                 t_end_ms = excluded.t_end_ms, original = excluded.original,\n"
    "                 speaker = excluded.speaker";

// A vocabulary of pronounceable made-up words, drawn with a skewed (Zipf-like) frequency as speech is. Words
// given as `leading` come first, as the most frequent ones.
class Words {
 public:
  explicit Words(std::mt19937& rng, std::vector<std::string> leading = {}) : words_(std::move(leading)) {
    const std::string consonants = "bcdfghjklmnprstvz";
    const std::string vowels = "aeiou";
    for (int i = 0; i < 5000; ++i) {
      std::string w;
      const int syllables = 1 + static_cast<int>(rng() % 3);
      for (int s = 0; s < syllables; ++s) {
        w += consonants[rng() % consonants.size()];
        w += vowels[rng() % vowels.size()];
      }
      if (rng() % 2 != 0) w += consonants[rng() % consonants.size()];
      words_.push_back(std::move(w));
    }
    std::vector<double> weights;
    for (std::size_t i = 0; i < words_.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
    pick_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }
  // Indices into the vocabulary; a lower index is a more frequent word.
  std::vector<std::size_t> sentence(std::mt19937& rng) {
    std::vector<std::size_t> out(6 + rng() % 14);
    for (auto& w : out) w = pick_(rng);
    return out;
  }
  std::string text(const std::vector<std::size_t>& sentence) const {
    std::string out;
    for (const auto w : sentence) {
      if (!out.empty()) out += ' ';
      out += words_[w];
    }
    return out;
  }
  const std::string& word(std::size_t index) const { return words_[index]; }
  // The `count` most frequent words, each once, joined by spaces.
  std::string most_frequent(std::size_t count) const {
    std::vector<std::string> picked;
    for (std::size_t i = 0; i < words_.size() && picked.size() < count; ++i) {
      if (std::find(picked.begin(), picked.end(), words_[i]) == picked.end()) picked.push_back(words_[i]);
    }
    std::string out;
    for (const auto& w : picked) out += (out.empty() ? "" : " ") + w;
    return out;
  }

 private:
  std::vector<std::string> words_;
  std::discrete_distribution<std::size_t> pick_;
};

struct Store {
  std::filesystem::path dir;
  std::shared_ptr<ManualWallClock> clock;
  std::shared_ptr<History> history;
  std::mt19937 rng{20261215};
  Words words{rng};
  std::vector<std::vector<std::size_t>> sentences;  // sample of stored sentences, for queries

  Store() {
    dir = std::filesystem::temp_directory_path() / ("orvek-history-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    clock = std::make_shared<ManualWallClock>(WallClock::time_point(std::chrono::seconds(1'797'349'812)),
                                              std::chrono::hours(3));
    auto opened = history_open(dir / "history.db", clock);
    if (!opened) throw std::runtime_error(opened.error().chain());
    history = *opened;
  }
  ~Store() {
    history.reset();
    std::filesystem::remove_all(dir);
  }
};

Store& store() {
  static Store s;
  return s;
}

void report_percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

void BM_InsertUtterances(benchmark::State& state) {
  Store& s = store();
  std::vector<double> row_ms;  // each row's write
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int m = 0; m < kMeetings; ++m) {
      const std::string meeting = "meeting-" + std::to_string(m);
      if (!history_begin_meeting(*s.history, meeting, "", "ru", "")) state.SkipWithError("begin failed");
      s.clock->advance(std::chrono::minutes(30));
      for (int u = 0; u < kUtterancesPerMeeting; ++u) {
        const std::string id = "utt-" + std::to_string(u);
        auto sentence = s.words.sentence(s.rng);
        const std::string text = s.words.text(sentence);
        const auto row_start = Clock::now();
        const auto r = s.history->with_connection([&](Connection& c) {
          return c.execute(kUpsert, {std::string_view(meeting), std::string_view(id),
                                     std::string_view(u % 3 == 0 ? "mic" : "speaker"),
                                     static_cast<std::int64_t>(u) * 4000, static_cast<std::int64_t>(u) * 4000 + 3500,
                                     std::string_view(text), std::string_view("S1")});
        });
        row_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - row_start).count());
        if (!r) {
          state.SkipWithError(r.error().message.c_str());
          return;
        }
        if (u % 97 == 0) s.sentences.push_back(std::move(sentence));
      }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["inserts_per_sec"] = kMeetings * kUtterancesPerMeeting / secs;
  }
  report_percentiles(state, row_ms);
  if (!row_ms.empty()) state.counters["max_ms"] = row_ms.back();
}
BENCHMARK(BM_InsertUtterances)->Iterations(1)->Unit(benchmark::kSecond);

// Two-word prefix queries made from stored sentences: the first four letters of two of its words, as a user
// types them. `distinctive` takes the sentence's two rarest words (what people search for); otherwise its two
// most frequent words (the worst case: prefixes found in a large part of the store).
std::vector<std::string> make_queries(const Store& s, bool distinctive) {
  std::vector<std::string> queries;
  for (auto sentence : s.sentences) {
    std::sort(sentence.begin(), sentence.end());
    if (distinctive) std::reverse(sentence.begin(), sentence.end());
    queries.push_back(s.words.word(sentence[0]).substr(0, 4) + " " + s.words.word(sentence[1]).substr(0, 4));
  }
  return queries;
}

void run_searches(benchmark::State& state, History& history, const std::vector<std::string>& queries) {
  if (queries.empty()) {
    state.SkipWithError("no stored sentences");
    return;
  }
  std::vector<double> ms;
  std::size_t next = 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = history_search_fts(history, queries[next++ % queries.size()], std::nullopt);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    hits += r->size();
  }
  state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(ms.size());
  report_percentiles(state, ms);
}

void BM_SearchTwoWordPrefix(benchmark::State& state) {
  run_searches(state, *store().history, make_queries(store(), true));
}
BENCHMARK(BM_SearchTwoWordPrefix)->Iterations(2000)->Unit(benchmark::kMillisecond);

void BM_SearchTwoCommonWordPrefixes(benchmark::State& state) {
  run_searches(state, *store().history, make_queries(store(), false));
}
BENCHMARK(BM_SearchTwoCommonWordPrefixes)->Iterations(200)->Unit(benchmark::kMillisecond);

// One-letter words: every letter a stored word starts with, each prefix found in a large part of the store.
// Twenty words, of which the search keeps the first 16; and a single letter.
const std::string kTwentyLetters = "b c d f g h j k l m n p r s t v z b c d";

void BM_SearchOneLetterTerms(benchmark::State& state) {
  run_searches(state, *store().history, {state.range(0) == 1 ? std::string("l") : kTwentyLetters});
}
BENCHMARK(BM_SearchOneLetterTerms)->Arg(1)->Arg(20)->Iterations(20)->Unit(benchmark::kMillisecond);

// The sixteen most frequent words of the store, whole: each is found in a large part of the store, and no
// utterance holds them all.
void BM_SearchSixteenCommonWords(benchmark::State& state) {
  run_searches(state, *store().history, {store().words.most_frequent(16)});
}
BENCHMARK(BM_SearchSixteenCommonWords)->Iterations(200)->Unit(benchmark::kMillisecond);

// A live meeting writes one utterance after another while another thread runs one-letter searches without
// pause. Reports how long each write took (p50, p99, max): a search must never hold a write up for long.
void BM_WritesDuringOneLetterSearches(benchmark::State& state) {
  Store& s = store();
  const std::string meeting = "meeting-live";
  if (!history_begin_meeting(*s.history, meeting, "", "ru", "")) {
    state.SkipWithError("begin failed");
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> searches{0};
  std::atomic<bool> search_failed{false};
  std::thread searcher([&] {
    while (!stop.load()) {
      if (!history_search_fts(*s.history, kTwentyLetters, std::nullopt)) search_failed = true;
      ++searches;
    }
  });
  while (searches.load() == 0 && !search_failed.load()) std::this_thread::yield();  // writes start mid-search
  std::vector<double> ms;
  int u = 0;
  for (auto _ : state) {
    const std::string id = "live-" + std::to_string(u++);
    const std::string text = s.words.text(s.words.sentence(s.rng));
    const auto start = Clock::now();
    const auto r = s.history->with_connection([&](Connection& c) {
      return c.execute(kUpsert, {std::string_view(meeting), std::string_view(id), std::string_view("speaker"),
                                 static_cast<std::int64_t>(u) * 4000, static_cast<std::int64_t>(u) * 4000 + 3500,
                                 std::string_view(text), std::string_view("S2")});
    });
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
  }
  stop = true;
  searcher.join();
  if (search_failed) state.SkipWithError("search failed");
  state.counters["searches"] = searches.load();
  report_percentiles(state, ms);
  state.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
}
BENCHMARK(BM_WritesDuringOneLetterSearches)->Iterations(3000)->Unit(benchmark::kMillisecond);

void BM_ListFirstPage(benchmark::State& state) {
  Store& s = store();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = history_list_page(*s.history, std::nullopt, std::nullopt);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!r || r->size() != 50) {
      state.SkipWithError("list failed");
      return;
    }
  }
  report_percentiles(state, ms);
}
BENCHMARK(BM_ListFirstPage)->Iterations(2000)->Unit(benchmark::kMillisecond);

// A second store: one meeting of 100,000 utterances, written one by one as a live meeting writes them, from a
// vocabulary whose most frequent words are common English ones.
struct LongMeetingStore {
  static constexpr int kUtterances = 100'000;
  std::filesystem::path dir;
  std::shared_ptr<History> history;
  std::mt19937 rng{20270105};
  Words words{rng, {"the",  "hello", "world", "you",  "and",   "that", "we",   "it",   "is",   "to",
                    "what", "have",  "this",  "will", "would", "work", "help", "well", "word", "with"}};

  LongMeetingStore() {
    dir = std::filesystem::temp_directory_path() / ("orvek-history-bench-long-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto clock = std::make_shared<ManualWallClock>(WallClock::time_point(std::chrono::seconds(1'797'349'812)),
                                                   std::chrono::hours(3));
    auto opened = history_open(dir / "history.db", clock);
    if (!opened) throw std::runtime_error(opened.error().chain());
    history = *opened;
    if (auto r = history_begin_meeting(*history, "long", "", "ru", ""); !r) throw std::runtime_error(r.error().chain());
    for (int u = 0; u < kUtterances; ++u) {
      const auto r = history_record_utterance(*history, "long", "utt-" + std::to_string(u),
                                              u % 3 == 0 ? "mic" : "speaker", std::int64_t{u} * 4000,
                                              std::int64_t{u} * 4000 + 3500, words.text(words.sentence(rng)), "S1");
      if (!r) throw std::runtime_error(r.error().chain());
    }
  }
  ~LongMeetingStore() {
    history.reset();
    std::filesystem::remove_all(dir);
  }
};

LongMeetingStore& long_meeting_store() {
  static LongMeetingStore s;
  return s;
}

// A one-letter prefix and two common word prefixes: the page is full within the meeting's first utterances.
// Sixteen common whole words: found all over the meeting, never all together.
void BM_SearchOneLongMeeting(benchmark::State& state, const char* query) {
  LongMeetingStore& s = long_meeting_store();
  run_searches(state, *s.history, {query[0] != '\0' ? std::string(query) : s.words.most_frequent(16)});
}
BENCHMARK_CAPTURE(BM_SearchOneLongMeeting, one_letter, "h")->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchOneLongMeeting, two_common_prefixes, "hel wor")
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchOneLongMeeting, sixteen_common_words, "")->Iterations(200)->Unit(benchmark::kMillisecond);

// Deleting one meeting of 200 utterances from the full store, including the merge of the full-text index and
// the WAL checkpoint that keep deleted text out of the files. Runs last: it empties meetings one by one.
void BM_DeleteMeeting(benchmark::State& state) {
  Store& s = store();
  int next = 0;
  for (auto _ : state) {
    if (auto r = history_delete_meeting(*s.history, "meeting-" + std::to_string(next++)); !r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
  }
}
BENCHMARK(BM_DeleteMeeting)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
