// Log file, its rotation, the output line format, the level filter and the colour rule.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "livecore/log.hpp"
#include "src/startup/logging.hpp"
#include "src/startup/setup.hpp"
#include "support/temp_dir.hpp"

namespace orvek::startup {
namespace {

using orvek::testing::TempDir;
namespace fs = std::filesystem;
namespace log = livecore::log;

// Makes a file of exactly n bytes; binary mode keeps the size free of any newline translation.
void write_bytes(const fs::path& p, std::size_t n) {
  std::ofstream f(p, std::ios::binary);
  std::string chunk(n, 'x');
  f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

TEST(LogFile, RotatesOnlyAboveFiveMebibytes) {
  // The limit itself is still allowed: a file of kLogRotateBytes is appended to, and one byte more
  // moves it to orvek.log.1.
  for (const auto& [size, rotated] : {std::pair{kLogRotateBytes, false}, std::pair{kLogRotateBytes + 1, true}}) {
    TempDir dir;
    const fs::path folder = dir / "logs";
    fs::create_directories(folder);
    write_bytes(folder / "orvek.log", size);
    // Its 3 bytes tell the two outcomes apart: they are still there without a rotation and give
    // way to the full old log after one.
    write_bytes(folder / "orvek.log.1", 3);  // an older rotation is replaced
    auto f = open_log_file(folder);
    ASSERT_TRUE(f) << f.error().message;
    std::fputs("new line\n", *f);
    std::fclose(*f);
    if (rotated) {
      EXPECT_EQ(fs::file_size(folder / "orvek.log.1"), size);
      EXPECT_EQ(orvek::testing::read_file(folder / "orvek.log"), "new line\n");
    } else {
      EXPECT_EQ(fs::file_size(folder / "orvek.log.1"), 3u);
      // "new line" and its line break are 9 bytes, added behind the old content.
      EXPECT_EQ(fs::file_size(folder / "orvek.log"), size + 9);
    }
  }
}

TEST(LogFile, CreatesMissingFoldersAndReportsWhatItCannotOpen) {
  TempDir dir;
  auto f = open_log_file(dir / "a" / "b" / "logs");
  ASSERT_TRUE(f);
  std::fclose(*f);
  EXPECT_TRUE(fs::exists(dir / "a" / "b" / "logs" / "orvek.log"));

  // A regular file stands where a parent folder is needed, so the folder cannot be created and the
  // call returns an error.
  orvek::testing::write_file(dir / "plain-file", "x");
  EXPECT_FALSE(open_log_file(dir / "plain-file" / "logs"));
}

TEST(LogFile, FolderFollowsXdgStateHomeThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<fs::path> want;
  };
  // Only an absolute XDG path is used; a relative, empty or unset one falls back to .local/state
  // under home. An empty home still counts as set and gives a relative path, while no home at all
  // gives no folder unless the XDG path is usable.
  const Case cases[] = {
      {"/state", "/home/u", fs::path("/state/app.orvek.desktop/logs")},
      {"relative/state", "/home/u", fs::path("/home/u/.local/state/app.orvek.desktop/logs")},
      {"", "/home/u", fs::path("/home/u/.local/state/app.orvek.desktop/logs")},
      {nullptr, "/home/u", fs::path("/home/u/.local/state/app.orvek.desktop/logs")},
      {nullptr, "", fs::path(".local/state/app.orvek.desktop/logs")},
      {nullptr, nullptr, std::nullopt},
      {"/state", nullptr, fs::path("/state/app.orvek.desktop/logs")},
  };
  for (const auto& c : cases) {
    // Streaming a null char pointer is undefined, so unset values are printed as a word.
    EXPECT_EQ(log_folder_from(c.xdg, c.home), c.want) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

TEST(LogLine, TimeStampLevelTargetAndFields) {
  using namespace std::chrono;
  // The 56 microseconds must come out as .000056, with all six digits.
  const auto at = sys_days{year{2026} / 12 / 17} + hours(2) + minutes(3) + seconds(4) + microseconds(56);
  // Only the value with a space in it is quoted in the output: error=locked, but path="/x y".
  log::Record rec{log::Level::Info, "orvek_desktop_lib", "history db unavailable", {{"error", "locked"}, {"path", "/x y"}}};
  EXPECT_EQ(log::format_output_line(at, rec.level, rec.target, log::format_line(rec)),
            "2026-12-17T02:03:04.000056Z  INFO orvek_desktop_lib: history db unavailable error=locked path=\"/x y\"");
  EXPECT_EQ(log::format_output_line(at, log::Level::Error, "livecore::ws", "m"),
            "2026-12-17T02:03:04.000056Z ERROR livecore::ws: m");
  // The time stamp takes 27 characters (10 for the date, T, 8 for the time, a dot, 6 digits, Z).
  // The level is right-aligned to five, so WARN follows two spaces where ERROR follows one.
  EXPECT_EQ(log::format_output_line(at, log::Level::Warn, "t", "m").substr(27), "  WARN t: m");
}

TEST(LogLine, FileOutputWritesWholeLinesWithoutColour) {
  TempDir dir;
  auto f = open_log_file(dir.path());
  ASSERT_TRUE(f);
  log::add_file_output(*f);
  log::warn("orvek_desktop_lib", "emit failed", {{"error", "no window"}});
  // Flushed before the file is read back, so that the line is already in it.
  log::flush();
  const std::string text = orvek::testing::read_file(dir / "orvek.log");
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN orvek_desktop_lib: emit failed error="no window"\n)");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  // Colour sequences start with the escape character, so its absence shows that the file got plain
  // text.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(LogFilter, LevelNameOrInfo) {
  EXPECT_EQ(log_filter_from(nullptr), log::Level::Info);
  EXPECT_EQ(log_filter_from(""), log::Level::Info);
  EXPECT_EQ(log_filter_from("nonsense"), log::Level::Info);
  // Upper and lower case names are both accepted; anything unknown falls back to Info.
  EXPECT_EQ(log_filter_from("DEBUG"), log::Level::Debug);
  EXPECT_EQ(log_filter_from("warn"), log::Level::Warn);
}

TEST(LogColours, OnlyANonEmptyNoColorTurnsThemOff) {
  EXPECT_TRUE(log::colours_wanted(nullptr));
  EXPECT_TRUE(log::colours_wanted(""));
  EXPECT_FALSE(log::colours_wanted("1"));
}

TEST(ServiceBase, TrailingSlashesAndWebSocketBase) {
  struct Case {
    const char* api;
    const char* base;
    const char* ws;
  };
  // In the first case three slashes are cut, https becomes wss and /ws is added. In the last one
  // the text ends in a space, so its slash is not trailing and nothing is trimmed.
  const Case cases[] = {
      {"https://api.example.com///", "https://api.example.com", "wss://api.example.com/ws"},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787", "ws://127.0.0.1:8787/ws"},
      {"https://example.com/api", "https://example.com/api", "wss://example.com/api/ws"},
      {"", "", "/ws"},
      {" http://x/ ", " http://x/ ", " ws://x/ /ws"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_base(c.api), c.base) << c.api;
    EXPECT_EQ(websocket_base(service_base(c.api)), c.ws) << c.api;
  }
  // A null pointer selects the default base, whereas the empty string above stays empty.
  EXPECT_EQ(service_base(nullptr), std::string(kDefaultApiBase));
  EXPECT_TRUE(service_base(nullptr).starts_with("https://"));
}

}  // namespace
}  // namespace orvek::startup
