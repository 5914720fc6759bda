// Opening the history store: schema, WAL, migration, error contexts and the in-memory fallback.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "fixture.hpp"
#include "livecore/log.hpp"
#include "support/temp_dir.hpp"

namespace orvek::history {
namespace {

using namespace testing;
using orvek::testing::TempDir;
using orvek::testing::write_file;

// Opens stores in the states a start can meet: no file, a current file, files with an older table
// or index, paths that cannot be opened, and memory only. Older files are built by hand on a
// direct SQLite connection inside a block of their own, so that it is gone before history_open
// takes the file. What the opening did is then judged by the schema text, the settings, the log
// lines and the rows found. For the index tests, results recorded on the old file with a plain
// join are the measure for the store's own search afterwards.
std::string schema_dump(History& h) {
  return h.with_connection([](Connection& c) {
    auto stmt = must(c.prepare("SELECT group_concat(type || ' ' || name || ' ' || coalesce(sql, ''), char(10)) "
                               "FROM (SELECT * FROM sqlite_master ORDER BY name)"));
    must(stmt.step());
    return must(stmt.text(0));
  });
}

std::string pragma_text(History& h, const std::string& pragma) {
  return h.with_connection([&](Connection& c) {
    auto stmt = must(c.prepare("PRAGMA " + pragma));
    must(stmt.step());
    return sqlite3_column_type(stmt.handle(), 0) == SQLITE_INTEGER ? std::to_string(must(stmt.integer(0)))
                                                                    : must(stmt.text(0));
  });
}

TEST(HistoryOpen, CreatesFoldersAndReopensWithoutChange) {
  TempDir dir;
  // Neither a nor b exists yet, so the open has to make both folders before SQLite can create the
  // file.
  const auto path = dir / "a/b/history.db";
  std::string first_schema;
  {
    auto h = must(history_open(path, manual_clock()));
    // WAL mode is stored in the file, but the settings checked after it belong to the connection,
    // so each open has to set them again. Foreign keys are off by default in SQLite, and without
    // them deleting a meeting would not cascade to its rows.
    EXPECT_EQ(pragma_text(*h, "journal_mode"), "wal");
    EXPECT_EQ(pragma_text(*h, "synchronous"), "1");  // NORMAL
    EXPECT_EQ(pragma_text(*h, "busy_timeout"), "5000");
    EXPECT_EQ(pragma_text(*h, "foreign_keys"), "1");
    EXPECT_EQ(pragma_text(*h, "secure_delete"), "1");
    must(history_begin_meeting(*h, "m1", "", "ru", ""));
    add_utterance(*h, "m1", "u1", "speaker", 0, 900, "hello there", "S1");
    first_schema = schema_dump(*h);
    // The dump gives each entry as type, name and SQL with spaces between, so the spaces around
    // the name keep "utterances" from being satisfied by "utterances_key".
    for (const char* name : {"meetings", "utterances", "utterances_key", "utterances_ord", "suggestions",
                             "suggestions_meeting", "speaker_names", "utterances_fts", "utterances_ai",
                             "utterances_ad", "utterances_au"}) {
      EXPECT_NE(first_schema.find(std::string(" ") + name + " "), std::string::npos) << name;
    }
  }
  // Opening runs against a file that already has everything, twice: the schema text must stay the
  // same to the letter, the row must not be doubled, and "hel" must still find "hello there"
  // through the index.
  for (int i = 0; i < 2; ++i) {
    auto h = must(history_open(path, manual_clock()));
    EXPECT_EQ(schema_dump(*h), first_schema);
    EXPECT_EQ(count(*h, "SELECT count(*) FROM utterances"), 1);
    EXPECT_EQ(must(history_search_fts(*h, "hel", std::nullopt)).size(), 1u);
  }
}

TEST(HistoryOpen, AddsTheSpeakerColumnToAnOldDatabaseAndKeepsItsRows) {
  TempDir dir;
  const auto path = dir / "history.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // This layout has no speaker column, and no suggestions, speaker names or full-text index
    // either, so the open has to add to an existing file without losing the two rows.
    const char* old_schema = R"sql(
      CREATE TABLE meetings (id TEXT PRIMARY KEY, started_at TEXT NOT NULL, ended_at TEXT,
        duration_sec INTEGER NOT NULL DEFAULT 0, source_lang TEXT NOT NULL DEFAULT '',
        target_lang TEXT NOT NULL DEFAULT '', preset_name TEXT NOT NULL DEFAULT '', summary TEXT NOT NULL DEFAULT '');
      CREATE TABLE utterances (id INTEGER PRIMARY KEY,
        meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
        utterance_id TEXT NOT NULL DEFAULT '', ord INTEGER NOT NULL, channel TEXT NOT NULL DEFAULT 'speaker',
        t_start_ms INTEGER NOT NULL DEFAULT 0, t_end_ms INTEGER NOT NULL DEFAULT 0,
        original TEXT NOT NULL DEFAULT '', translation TEXT NOT NULL DEFAULT '');
      INSERT INTO meetings(id, started_at) VALUES ('old', '2025-01-02T03:04:05+01:00');
      INSERT INTO utterances(meeting_id, utterance_id, ord, original) VALUES ('old', 'u1', 1, 'kept words');
      INSERT INTO utterances(meeting_id, utterance_id, ord, original) VALUES ('old', 'u2', 2, 'more words');
    )sql";
    ASSERT_EQ(sqlite3_exec(db, old_schema, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  {
    auto h = must(history_open(path, manual_clock()));
    // must takes off only the error layer; the optional inside it says whether the meeting exists,
    // hence the separate check.
    auto detail = must(history_meeting_detail(*h, "old"));
    ASSERT_TRUE(detail.has_value());
    ASSERT_EQ(detail->utterances.size(), 2u);
    EXPECT_EQ(detail->utterances[0].original, "kept words");
    // Rows from before the column existed read as an empty speaker, not as null or an error.
    EXPECT_EQ(detail->utterances[0].speaker, "");
    EXPECT_EQ(detail->utterances[1].speaker, "");
    // The appended column is written and read by name like any other.
    add_utterance(*h, "old", "u3", "mic", 5, 6, "new words", "S2");
    EXPECT_EQ(must(history_meeting_detail(*h, "old"))->utterances[2].speaker, "S2");
  }
  // SQLite refuses to add a column that is already there, so a second open succeeds only if it
  // sees that the column exists.
  auto again = history_open(path, manual_clock());
  ASSERT_TRUE(again.has_value()) << again.error().chain();
  EXPECT_EQ(count(**again, "SELECT count(*) FROM pragma_table_info('utterances') WHERE name = 'speaker'"), 1);
}

TEST(HistoryOpen, FailuresCarryTheirContext) {
  TempDir dir;
  // Three obstacles for three stages of opening: a plain file where a parent folder is needed, a
  // folder in place of the database, and a file that is no database. SQLite reads the file only
  // when a statement needs it, so the last one fails at the schema and not at the open.
  write_file(dir / "not-a-folder", "x");
  write_file(dir / "garbage.db", std::string(8192, '\x5a'));
  std::filesystem::create_directory(dir / "folder.db");

  struct Case {
    std::filesystem::path path;
    std::string message;
  };
  // The mkdir message names the parent folder, not the database path.
  const Case cases[] = {
      {dir / "not-a-folder/sub/history.db", "mkdir " + (dir / "not-a-folder/sub").string()},
      {dir / "folder.db", "open " + (dir / "folder.db").string()},
      {dir / "garbage.db", "history schema"},
  };
  for (const auto& c : cases) {
    auto h = history_open(c.path, manual_clock());
    ASSERT_FALSE(h.has_value()) << c.path;
    EXPECT_EQ(h.error().message, c.message);
    // The message holds only the context; what actually went wrong is in the cause, which must be
    // present and not empty.
    ASSERT_NE(h.error().cause, nullptr) << c.path;
    EXPECT_FALSE(h.error().cause->message.empty());
  }
}

TEST(HistoryOpen, InMemoryStoreWorksAndStartsEmpty) {
  {
    auto h = must(history_open_in_memory(manual_clock()));
    must(history_begin_meeting(*h, "m1", "en", "ru", "Sales"));
    add_utterance(*h, "m1", "u1", "speaker", 0, 10, "in memory words");
    add_translation(*h, "m1", "u1", "слова в памяти");
    add_suggestion(*h, "m1", "u1", "answer", "");
    // The search word is the beginning of a word that stands only in the translation, so this
    // covers prefix matching and the second indexed column together.
    EXPECT_EQ(must(history_search_fts(*h, "памят", std::nullopt)).size(), 1u);
    EXPECT_EQ(must(history_list_page(*h, std::nullopt, std::nullopt)).size(), 1u);
    EXPECT_EQ(must(history_transcript_lines(*h, "m1")).size(), 1u);
    EXPECT_NE(must(history_export_text(*h, "m1", "md", true)).find("in memory words"), std::string::npos);
    must(history_delete_meeting(*h, "m1"));
    must(history_clear_all(*h));
  }
  // The first store is gone by now; a new one in memory must not see anything of it.
  auto fresh = must(history_open_in_memory(manual_clock()));
  EXPECT_TRUE(must(history_list_page(*fresh, std::nullopt, std::nullopt)).empty());
}

// The triggers keep the index in step with the rows: cascades remove entries, updates replace them.
TEST(HistoryOpen, IndexFollowsDeletesAndUpdates) {
  auto h = must(history_open_in_memory(manual_clock()));
  must(history_begin_meeting(*h, "m1", "", "ru", ""));
  add_utterance(*h, "m1", "u1", "speaker", 0, 10, "apple pie");
  add_translation(*h, "m1", "u1", "oldtranslation");
  add_suggestion(*h, "m1", "u1", "t", "n");
  must(history_set_speaker_name(*h, "m1", "S1", "Ann"));

  // A second translation for the same utterance replaces the first. The index must drop the old
  // words too, or a search would return a row that no longer holds them.
  add_translation(*h, "m1", "u1", "newtranslation");
  EXPECT_TRUE(must(history_search_fts(*h, "oldtrans", std::nullopt)).empty());
  EXPECT_EQ(must(history_search_fts(*h, "newtrans", std::nullopt)).size(), 1u);

  // One delete on the meeting has to clear three tables through the foreign keys, and the index
  // through the delete trigger on utterances.
  must(history_delete_meeting(*h, "m1"));
  EXPECT_TRUE(must(history_search_fts(*h, "apple", std::nullopt)).empty());
  EXPECT_EQ(count(*h, "SELECT count(*) FROM utterances"), 0);
  EXPECT_EQ(count(*h, "SELECT count(*) FROM suggestions"), 0);
  EXPECT_EQ(count(*h, "SELECT count(*) FROM speaker_names"), 0);
  // The index agrees with its content table.
  must(h->with_connection(
      [](Connection& c) { return c.execute_batch("INSERT INTO utterances_fts(utterances_fts) VALUES('integrity-check');"); }));
}

// A store whose full-text index was made with the options of the version before gets its index made again
// once, when it is opened: every search finds what it found before, the index follows later writes, and the
// next open leaves it alone.
TEST(HistoryOpen, CarriesAnIndexMadeWithEarlierOptionsOverOnce) {
  TempDir dir;
  const auto path = dir / "history.db";
  // No text has "b" or "d" as a whole word, so "b d" finds "bold dog" only when each word is taken
  // as a prefix.
  const char* const queries[] = {"l", "lamp", "b d", "zeb", "\u00e9"};
  std::vector<std::vector<std::int64_t>> before;
  {
    // The old schema is the current one with a single option cut out, so the files differ in
    // nothing else. The check stops the test when the schema is no longer worded this way.
    std::string earlier = history_schema;
    const std::string option = ", prefix='1'";
    const auto at = earlier.find(option);
    ASSERT_NE(at, std::string::npos);
    earlier.erase(at, option.size());
    // The file is made on a bare connection because history_open would give it the current index
    // at once.
    auto c = must(Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    must(c.execute_batch("PRAGMA journal_mode = WAL;" + earlier));
    const char* const texts[] = {"lamp on the desk", "bold dog", "zebra crossing", "\u00e9lan vital", "list of bids"};
    // The meetings start on different days, so the order by start and then by place leaves no
    // ties, and the lists of ids can be compared exactly.
    for (int m = 0; m < 3; ++m) {
      const std::string meeting = "m" + std::to_string(m);
      must(c.execute("INSERT INTO meetings(id, started_at) VALUES(?1, ?2)",
                     {std::string_view(meeting), std::string_view("2026-01-0" + std::to_string(m + 1) + "T10:00:00+01:00")}));
      // 40 rows over five texts give each text 8 times per meeting; adding m shifts which text
      // comes first.
      for (int u = 0; u < 40; ++u) {
        // The views point into temporary strings, which live until the end of this statement and
        // so outlast the call.
        must(c.execute("INSERT INTO utterances(meeting_id, utterance_id, ord, original) VALUES(?1, ?2, ?3, ?4)",
                       {std::string_view(meeting), std::string_view("u" + std::to_string(u)),
                        static_cast<std::int64_t>(u + 1), std::string_view(texts[(u + m) % 5])}));
      }
    }
    for (const char* q : queries) {
      before.push_back(reference_search(c, q, 500));
      EXPECT_FALSE(before.back().empty()) << q;
    }
  }
  {
    // The capture has to exist before the store opens, since the line it counts is written during
    // the open.
    livecore::log::Capture logs;
    auto h = must(history_open(path, manual_clock()));
    EXPECT_EQ(logs.count("history: full-text index made again with new options", kLogTarget), 1u);
    EXPECT_NE(schema_dump(*h).find("prefix='1'"), std::string::npos);
    for (std::size_t i = 0; i < std::size(queries); ++i) {
      EXPECT_EQ(search_ids(*h, queries[i], 500), before[i]) << queries[i];
    }
    // A row written after the index was remade must be found, which shows that the triggers feed
    // the new index.
    add_utterance(*h, "m0", "new", "mic", 0, 1, "lantern");
    EXPECT_EQ(must(history_search_fts(*h, "lant", std::nullopt)).size(), 1u);
    must(history_delete_meeting(*h, "m2"));
    // "l" matches the lamp and list texts: 2 x 8 rows in 3 meetings make 48. Without m2 there are
    // 32, and "lantern" in m0 makes 33.
    EXPECT_EQ(search_ids(*h, "l", 500).size(), before[0].size() * 2 / 3 + 1);
    must(h->with_connection([](Connection& c) {
      return c.execute_batch("INSERT INTO utterances_fts(utterances_fts) VALUES('integrity-check');");
    }));
  }
  // A new capture starts from zero, so a count of 0 means that this open left the index alone.
  livecore::log::Capture logs;
  auto again = must(history_open(path, manual_clock()));
  EXPECT_EQ(logs.count("history: full-text index made again with new options", kLogTarget), 0u);
  EXPECT_EQ(search_ids(*again, "lant", 500).size(), 1u);
}

// A store made by the version whose index kept lists for one-letter prefixes only opens with its index made
// again once; every kind of search finds what the plain join finds on the old file.
TEST(HistoryOpen, OpensAStoreWhoseIndexHasOnlyOneLetterPrefixLists) {
  TempDir dir;
  const auto path = dir / "history.db";
  // Words of one, two, three and more letters, several words at once, an accent and an apostrophe.
  // The last check of the test uses before[2], which is "lam", so the order of this list matters.
  const char* const queries[] = {"l",          "la",      "lam",   "lamp", "lamp des", "bold dog",
                                 "zebra cros", "\u00e9l", "don't", "bi",   "list bids"};
  // The words of the longer queries all occur, but never together in one utterance, so every word
  // must match. "lamps" shows that a prefix works one way: a query longer than the stored word
  // finds nothing.
  const char* const no_hits[] = {"lamp zebra", "lamp bold zebra crossing", "lamps", "zebra bold"};
  std::vector<std::vector<std::int64_t>> before;
  {
    const std::string old_index =
        "CREATE VIRTUAL TABLE IF NOT EXISTS utterances_fts USING fts5(original, translation, content='utterances', "
        "content_rowid='id', prefix='1');";
    std::string earlier = history_schema;
    const auto at = earlier.find("CREATE VIRTUAL TABLE IF NOT EXISTS utterances_fts");
    ASSERT_NE(at, std::string::npos);
    // The replaced length runs from the start of the statement through its semicolon: a start at
    // 100 and a semicolon at 250 give 151 characters. The rest of the schema stays as it is.
    earlier.replace(at, earlier.find(";", at) + 1 - at, old_index);
    auto c = must(Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    must(c.execute_batch("PRAGMA journal_mode = WAL;" + earlier));
    const char* const texts[] = {"lamp on the desk", "bold dog",     "zebra crossing",
                                 "\u00e9lan vital",  "list of bids", "don't lamp"};
    // One transaction for all 1200 rows; otherwise each insert would be a commit of its own.
    must(c.execute_batch("BEGIN;"));
    for (int m = 0; m < 4; ++m) {
      const std::string meeting = "m" + std::to_string(m);
      must(c.execute(
          "INSERT INTO meetings(id, started_at) VALUES(?1, ?2)",
          {std::string_view(meeting), std::string_view("2026-01-0" + std::to_string(m + 1) + "T10:00:00+01:00")}));
      // Six texts over 300 rows give each one 50 times per meeting. "l" matches three of them, 600
      // rows in four meetings, so the limit of 500 cuts the list: 150 from each of the three
      // newest meetings and 50 from m0. Order and cut are thus both compared.
      for (int u = 0; u < 300; ++u) {
        must(c.execute("INSERT INTO utterances(meeting_id, utterance_id, ord, original) VALUES(?1, ?2, ?3, ?4)",
                       {std::string_view(meeting), std::string_view("u" + std::to_string(u)),
                        static_cast<std::int64_t>(u + 1), std::string_view(texts[(u + m) % 6])}));
      }
    }
    must(c.execute_batch("COMMIT;"));
    for (const char* q : queries) {
      before.push_back(reference_search(c, q, 500));
      EXPECT_FALSE(before.back().empty()) << q;
    }
    // The empty results are confirmed on the old file first, so the same check after the open
    // compares like with like.
    for (const char* q : no_hits) EXPECT_TRUE(reference_search(c, q, 500).empty()) << q;
  }
  // This capture spans both opens, so the count must still be 1 after the second one; a 2 would
  // mean that the index was made again.
  livecore::log::Capture logs;
  {
    auto h = must(history_open(path, manual_clock()));
    EXPECT_EQ(logs.count("history: full-text index made again with new options", kLogTarget), 1u);
    for (std::size_t i = 0; i < std::size(queries); ++i) {
      EXPECT_EQ(search_ids(*h, queries[i], 500), before[i]) << queries[i];
    }
    for (const char* q : no_hits) EXPECT_TRUE(search_ids(*h, q, 500).empty()) << q;
    must(h->with_connection([](Connection& c) {
      return c.execute_batch("INSERT INTO utterances_fts(utterances_fts) VALUES('integrity-check');");
    }));
  }
  auto again = must(history_open(path, manual_clock()));
  EXPECT_EQ(logs.count("history: full-text index made again with new options", kLogTarget), 1u);
  EXPECT_EQ(search_ids(*again, "lam", 500), before[2]);
}

// SQLite keeps no memory statistics: they sit behind one process-wide mutex that every allocation of every
// connection takes, so a search on one thread held up the writes on another. Checked in a process of its own,
// where nothing has started SQLite before the store opens.
TEST(HistoryOpenDeathTest, SqliteKeepsNoMemoryStatistics) {
  // The threadsafe style starts the test program anew for the child instead of only forking it.
  // SQLite takes the setting for memory statistics only before it is initialized, and earlier
  // tests in this process may have done that already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells the outcomes apart: 2 when the store or meeting could not be made, 3 when
  // the search failed, 1 when memory was counted, 0 when it was not. The store is still open when
  // the figure is read, so with statistics on it would be above 0.
  EXPECT_EXIT(
      {
        auto h = history_open_in_memory(manual_clock());
        if (!h || !history_begin_meeting(**h, "m1", "", "ru", "")) std::_Exit(2);
        add_utterance(**h, "m1", "u1", "mic", 0, 1, "counted words");
        if (!history_search_fts(**h, "count", std::nullopt)) std::_Exit(3);
        std::_Exit(sqlite3_memory_used() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvek::history
