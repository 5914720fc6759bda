#include "src/telemetry/log_tail.hpp"

#include "livecore/log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>

namespace orvek::telemetry {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kMarker(kTruncatedMarker);

TEST(TruncateChars, CountsCharactersAndCutsBetweenThem) {
  EXPECT_EQ(truncate_chars("", 0), "");
  EXPECT_EQ(truncate_chars("abcdefghijklm", 12), kMarker);  // 13 chars, limit 12: the marker alone
  EXPECT_EQ(truncate_chars("abcdefgh", 5), kMarker);        // below 12: the marker alone, longer than the limit
  EXPECT_EQ(truncate_chars("ab" + kMarker, 14), "ab" + kMarker);  // within the limit: unchanged
  const std::string cyr500 = repeat("\u0436", 500);
  EXPECT_EQ(truncate_chars(cyr500, 500), cyr500);
  EXPECT_EQ(truncate_chars(repeat("\u0436", 600), 500), repeat("\u0436", 488) + kMarker);
  // Letter + combining accent pairs: the cut may fall between the two characters of a pair.
  const std::string pairs = repeat("e\u0301", 20);  // 40 characters
  EXPECT_EQ(truncate_chars(pairs, 25), repeat("e\u0301", 6) + "e" + kMarker);
}

TEST(CollectLogTail, KeepsNewestRedactsReplacesHomeThenCuts) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 120; ++i) lines.push_back(fmt::format("line {}", i));
  const auto tail = collect_log_tail(lines, 50, "");
  ASSERT_EQ(tail.size(), 50u);
  EXPECT_EQ(tail.front(), "line 71");
  EXPECT_EQ(tail.back(), "line 120");
  EXPECT_EQ(collect_log_tail({"a", "b"}, 50, "").size(), 2u);
  EXPECT_TRUE(collect_log_tail(lines, 0, "").empty());

  EXPECT_EQ(collect_log_tail({"open /home/dev/x token=abc"}, 50, "/home/dev"),
            std::vector<std::string>{"open ~/x token=<redacted>"});
  // Exactly 500 after the changes stays whole; 501 is cut to 488 + marker.
  const std::string x496(496, 'x');
  EXPECT_EQ(collect_log_tail({"/home/dev/a " + x496}, 1, "/home/dev")[0], "~/a " + x496);  // 500 after the changes
  EXPECT_EQ(collect_log_tail({"/home/dev/a " + x496 + "x"}, 1, "/home/dev")[0], "~/a " + std::string(484, 'x') + kMarker);
  // The redaction marker counts toward the limit (the line was short before redaction).
  const std::string secret_line = std::string(495, 'a') + " sk-1";
  EXPECT_EQ(collect_log_tail({secret_line}, 1, "")[0], std::string(488, 'a') + kMarker);
}

TEST(ReadLogLines, ReadsTheLastQuarterMebibyteAndDropsThePartialLine) {
  orvek::testing::TempDir dir;
  const auto path = dir / "orvek.log";

  // 300,000 bytes: reading starts at byte 37,856, and the first line from there is left out, also when
  // that byte starts a line.
  std::string big(37'855, 'a');
  big += '\n';  // byte 37,855; so byte 37,856 starts a line
  big += "dropped although whole\n";
  while (big.size() < 300'000 - 10) big += "filler\n";
  big.resize(300'000 - 5, 'z');
  big += "last\n";
  ASSERT_EQ(big.size(), 300'000u);
  orvek::testing::write_file(path, big);
  auto lines = read_log_lines(path);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->front(), "filler");
  EXPECT_EQ(lines->back().substr(lines->back().size() - 4), "last");

  // Exactly 262,144 bytes: read whole, the first line kept.
  std::string exact = "first line\r\n";
  while (exact.size() < kLogTailBytes) exact += 'b';
  orvek::testing::write_file(path, exact);
  lines = read_log_lines(path);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0], "first line");  // one "\r" before "\n" dropped
  EXPECT_EQ((*lines)[1].size(), kLogTailBytes - 12);

  // Invalid UTF-8 becomes U+FFFD; a final "\n" makes no empty last line; an over-long line is cut later.
  orvek::testing::write_file(path, "ok \xff\xfe x\n\xe2\x82 y\n\xf0\x9f\x98\x80\n" + std::string(600, 'q') + "\n");
  lines = read_log_lines(path);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 4u);
  EXPECT_EQ((*lines)[0], "ok \ufffd\ufffd x");
  EXPECT_EQ((*lines)[1], "\ufffd y");  // a truncated sequence is one replacement
  EXPECT_EQ((*lines)[2], "\U0001F600");
  EXPECT_EQ(collect_log_tail(*lines, 50, "")[3], std::string(488, 'q') + kMarker);

  EXPECT_FALSE(read_log_lines(dir / "missing.log"));
}

// The log file of this test program: the writer's file output, added once (outputs stay for the process).
const std::filesystem::path& written_log() {
  static orvek::testing::TempDir dir("orvek-log-tail");
  static const std::filesystem::path path = [] {
    const auto p = dir / "orvek.log";
    std::FILE* f = std::fopen(p.c_str(), "a");
    if (f != nullptr) livecore::log::add_file_output(f);
    return p;
  }();
  return path;
}

// Lines written by the log writer (fields as key="value" with '"' and '\\' escaped) and read back as a ticket's
// tail reads them: the secret is gone, the context around it stays.
TEST(CollectLogTail, SecretsWrittenThroughTheLogWriterStayOutOfTheTail) {
  struct Case {
    const char* message;
    livecore::log::Fields fields;
    std::vector<const char*> secrets;
    std::vector<const char*> kept;
  };
  const Case cases[] = {
      // Escaped JSON inside a field.
      {"request failed", {{"body", R"({"user":"x","access_token":"tok123"})"}}, {"tok123"}, {R"(\"user\":\"x\")"}},
      {"request failed", {{"body", R"({"password":"hunter2","user":"x"})"}}, {"hunter2"}, {"body="}},
      {"socket", {{"frame", R"({"type":"hello","ws_token":"wst-9f8e"})"}}, {"wst-9f8e"}, {R"(\"type\":\"hello\")"}},
      {"request failed", {{"body", R"({"user":"x","refreshToken":"rt-5555"})"}}, {"rt-5555"}, {"user"}},
      {"request failed", {{"body", "{\"user\":\"x\",\"access_token\":\t\"tok123\"}"}}, {"tok123"}, {"user"}},
      // The service client's own error text.
      {"refresh failed",
       {{"error", R"(POST /auth/refresh: http 400: {"error":"invalid_grant","refresh_token":"r-abc-123"})"},
        {"status", 400}},
       {"r-abc-123"},
       {"POST /auth/refresh: http 400: ", "invalid_grant", "status=400"}},
      {"refresh failed", {{"error", "POST /auth/refresh: 401"}}, {}, {"error=\"POST /auth/refresh: 401\""}},
      // A quoted value that starts with a secret key.
      {"form", {{"body", "password: hunter2"}}, {"hunter2"}, {"body=\"password:"}},
      {"note", {{"msg", "token=abc123def ok"}}, {"abc123def"}, {"msg=\"token=", " ok\""}},
      {"tabbed", {{"detail", "password:\thunter2"}}, {"hunter2"}, {"detail="}},
      // Percent-encoded JSON.
      {"query", {{"q", "%7B%22user%22%3A%22x%22%2C%22access_token%22%3A%22tok123%22%7D"}}, {"tok123"}, {"q="}},
      {"query %7B%22access_token%22%3A%22tok123%22%7D", {}, {"tok123"}, {"query "}},
      // Every authorization scheme, in the message or in a field.
      {"sent Authorization: Token abc123", {}, {"abc123"}, {"sent Authorization: Token"}},
      {"header", {{"line", "Proxy-Authorization: Token abc123"}}, {"abc123"}, {"Proxy-Authorization: Token"}},
      {"header",
       {{"line", R"(Authorization: Digest username="bob", realm="orvek", nonce="n0nce", response="6629fae4")"},
        {"status", 401}},
       {"6629fae4", "n0nce", "bob"},
       {"Authorization: Digest", "status=401"}},
      {"sent", {{"authorization", "Negotiate YIIGhgYGKwYBBQUC"}}, {"YIIGhgYGKwYBBQUC"}, {"authorization="}},
      // Other separators and quotes.
      {"config secret => hunter2", {}, {"hunter2"}, {"config secret =>"}},
      {"config api_key='open sesame' done", {}, {"open", "sesame"}, {"config api_key=", "done"}},
      // Signed addresses.
      {"download",
       {{"url", "https://bucket.example.com/m.bin?X-Amz-Date=20260101&X-Amz-Signature=fe5f80f7&X-Amz-Expires=300"}},
       {"fe5f80f7"},
       {"X-Amz-Date=20260101", "X-Amz-Expires=300"}},
      {"download", {{"url", "https://cdn.example.com/m.bin?signature=9a8b7c&v=2"}}, {"9a8b7c"}, {"v=2"}},
      {"download", {{"url", "https://files.example.net/m.bin?sv=2024&sig=k3y9q"}}, {"k3y9q"}, {"sv=2024"}},
  };
  const auto& path = written_log();
  for (const auto& c : cases) {
    livecore::log::write(livecore::log::Level::Warn, "orvek_desktop_lib::api", c.message, c.fields);
    livecore::log::flush();
    const auto lines = read_log_lines(path);
    ASSERT_TRUE(lines && !lines->empty());
    const std::string& written = lines->back();
    ASSERT_NE(written.find(c.message), std::string::npos) << written;
    const std::string tail = collect_log_tail({written}, 1, "").at(0);
    for (const char* secret : c.secrets) {
      ASSERT_NE(written.find(secret), std::string::npos) << written;
      EXPECT_EQ(tail.find(secret), std::string::npos) << "secret " << secret << " in " << tail;
    }
    for (const char* kept : c.kept) EXPECT_NE(tail.find(kept), std::string::npos) << kept << " lost from " << tail;
  }
}

}  // namespace
}  // namespace orvek::telemetry
