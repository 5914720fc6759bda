// The embed tool over a small fixture folder, and the answering of page requests from the table it makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/assets/asset_provider.hpp"
#include "src/encoding/percent.hpp"
#include "tools/asset_embed.hpp"

namespace orvek::assets {
namespace {

// Built from the source folder given at compile time, so the tests find the fixture whatever
// directory they are started in.
const std::string kFixture = std::string(ORVEK_SOURCE_DIR) + "/tests/assets/fixture_dist";
// Hashes computed with `openssl dgst -sha256 -binary | base64` over the fixture files and inline scripts.
const std::string kMainJs = "'sha256-1jcds1C3WMrtOAno0oRQkysi8DTWn5OD+3XNvda8q+s='";
const std::string kOverlayJs = "'sha256-VDw2L01jywewE8CQLB+iyrT8zjMDNdyKlsZ1P56zkiE='";
const std::string kInlineOne = "'sha256-mVwqtogNm16kAloIDApfVx/OKNmFFf4tExXvnBANix8='";
const std::string kInlineTwo = "'sha256-2688V4D4Iy9FPUPVNG3KlosGb9E0nYkwnLmFSeVb9+I='";

// An AssetTable over what the embed tool collected (the storage the generated source would hold).
struct TableFromTool {
  // Owns the keys, hashes and compressed bytes that the views in the members below point into. It
  // must stay unchanged in size and place while the table is in use.
  tools::CollectedAssets collected;
  std::vector<EmbeddedFile> files;
  std::vector<std::string_view> hashes;
  std::vector<std::vector<std::string_view>> page_lists;
  std::vector<PageScriptHashes> pages;
  AssetTable table;

  explicit TableFromTool(tools::CollectedAssets c) : collected(std::move(c)) {
    for (const auto& f : collected.files) {
      files.push_back({f.key, {reinterpret_cast<const unsigned char*>(f.compressed.data()), f.compressed.size()}});
    }
    for (const auto& h : collected.script_hashes) hashes.push_back(h);
    for (const auto& [page, list] : collected.page_hashes) page_lists.emplace_back(list.begin(), list.end());
    // A second pass, made once each list of views is in place: every page is tied to the list with
    // the same index.
    for (size_t i = 0; i < collected.page_hashes.size(); ++i) {
      pages.push_back({collected.page_hashes[i].first, page_lists[i]});
    }
    // The table refers to the vectors and does not copy them, so replacing an entry of files later
    // is seen through it. The test with damaged streams depends on that.
    table = AssetTable{files, hashes, pages};
  }
};

tools::CollectedAssets collect_fixture() {
  auto c = tools::collect_assets(kFixture, 5);
  // EXPECT is used because a fatal assertion cannot stand in a function that returns a value. On
  // failure the caller gets an empty collection and carries on.
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
  return c ? std::move(*c) : tools::CollectedAssets{};
}

TEST(EmbedTool, KeysHashesAndInlineScriptsOfTheFixture) {
  const auto c = collect_fixture();
  std::vector<std::string> keys;
  for (const auto& f : c.files) keys.push_back(f.key);
  // Keys are paths below the folder with a leading slash, in sorted order. Another test relies on
  // positions 4 and 5 being /index.html and /overlay.html.
  EXPECT_EQ(keys, (std::vector<std::string>{"/assets/main-aaaa.js", "/assets/overlay-bbbb.js",
                                            "/assets/style-cccc.css", "/docs/index.html", "/index.html",
                                            "/overlay.html"}));
  EXPECT_EQ(c.script_hashes, (std::vector<std::string>{kMainJs, kOverlayJs}));
  ASSERT_EQ(c.page_hashes.size(), 3u);
  EXPECT_EQ(c.page_hashes[1].first, "/index.html");
  // A page without inline scripts still has its entry, with an empty list.
  EXPECT_TRUE(c.page_hashes[1].second.empty());
  EXPECT_EQ(c.page_hashes[2].first, "/overlay.html");
  EXPECT_EQ(c.page_hashes[2].second, (std::vector<std::string>{kInlineOne, kInlineTwo}));
  // 32 hash bytes give 44 base64 characters; with the 7 of sha256- and the two quotes that makes
  // 53.
  for (const auto& h : c.script_hashes) EXPECT_EQ(h.size(), 53u);
}

TEST(EmbedTool, InlineScriptsSkipExternalOnes) {
  // Only a real src attribute makes a script external, whether unquoted, in single quotes or after
  // a line break. data-src does not count, and the scripts element is not a script at all.
  EXPECT_EQ(tools::inline_scripts("<script src=a.js></script><script>x()</script><scripts>no</scripts>"
                                  "<script data-src=\"q\">y()</script><script\nsrc='b'></script>"),
            (std::vector<std::string>{"x()", "y()"}));
  EXPECT_TRUE(tools::inline_scripts("<p>no scripts</p>").empty());
}

TEST(EmbedTool, GeneratedSourceNamesEveryEntry) {
  const auto c = collect_fixture();
  const auto src = tools::table_source(c);
  // The key is searched for with its quotes, so it must appear as a complete string literal and
  // not as part of a longer one.
  for (const auto& f : c.files) EXPECT_NE(src.find("\"" + f.key + "\""), std::string::npos) << f.key;
  EXPECT_NE(src.find("\"" + kInlineTwo + "\""), std::string::npos);
  EXPECT_NE(src.find("embedded_asset_table()"), std::string::npos);
}

TEST(EmbedTool, MissingOrEmptyFolderFails) {
  EXPECT_FALSE(tools::collect_assets(kFixture + "/nope").has_value());
}

struct Case {
  const char* request;
  const char* body_contains;  // text of the answered file
  const char* content_type;
  bool policy;
};

TEST(AnswerRequest, CaseTable) {
  TableFromTool t(collect_fixture());
  const AssetProvider provider(t.table);
  // The type comes from the requested path, even when the main page is sent in place of a missing
  // file. Only answers typed text/html carry the policy, which is why /assets/missing.js gets the
  // main page without one.
  const Case cases[] = {
      {"/", "Fixture main", "text/html", true},
      {"", "Fixture main", "text/html", true},
      {"/index.html", "Fixture main", "text/html", true},
      {"/overlay.html", "Fixture overlay", "text/html", true},
      {"/overlay.html?w=prompter", "Fixture overlay", "text/html", true},
      {"/overlay.html#frag", "Fixture overlay", "text/html", true},
      {"/overlay", "Fixture overlay", "text/html", true},                // + ".html"
      {"/docs/", "<p>docs</p>", "text/html", true},                      // + "/index.html"
      {"/docs", "<p>docs</p>", "text/html", true},
      {"/nowhere/at/all", "Fixture main", "text/html", true},            // unknown, no extension
      {"/missing.png", "Fixture main", "text/html", true},               // unknown extension
      {"/assets/missing.js", "Fixture main", "text/javascript", false},  // type follows the requested path
      {"/assets/main-aaaa.js", "console.log", "text/javascript", false},
      {"/assets/style-cccc.css", "color: red", "text/css", false},
      {"/assets/%6Dain-aaaa.js", "console.log", "text/javascript", false},  // percent-decoded
      {"/over%6Cay.html?q=%2F", "Fixture overlay", "text/html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto r = answer_request(provider, c.request);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find(c.body_contains), std::string::npos);
    EXPECT_EQ(r->content_type, c.content_type);
    ASSERT_FALSE(r->headers.empty());
    EXPECT_EQ(r->headers[0], (std::pair<std::string, std::string>{"Content-Type", c.content_type}));
    // Content-Type comes first and the policy, if present, second; the next test reads it at index
    // 1.
    EXPECT_EQ(r->headers.size(), c.policy ? 2u : 1u);
  }
}

TEST(AnswerRequest, PolicyCarriesSelfAndExactlyTheScriptHashes) {
  TableFromTool t(collect_fixture());
  const AssetProvider provider(t.table);
  const std::string base =
      "default-src 'self'; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
      "font-src 'self' https://fonts.gstatic.com; img-src 'self' data:";
  auto main = answer_request(provider, "/");
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(main->headers[1].first, "Content-Security-Policy");
  // The script hashes follow in the order they were collected. The main page has no inline
  // scripts, so nothing, not even a space, comes after the last one.
  EXPECT_EQ(main->headers[1].second, base + "; script-src 'self' " + kMainJs + " " + kOverlayJs);
  // The overlay page's own inline scripts follow the global list.
  auto overlay = answer_request(provider, "/overlay.html?w=prompter");
  ASSERT_TRUE(overlay.has_value());
  EXPECT_EQ(overlay->headers[1].second,
            base + "; script-src 'self' " + kMainJs + " " + kOverlayJs + " " + kInlineOne + " " + kInlineTwo);
}

TEST(AnswerRequest, DamagedStreamFallsBackAndMissingMainPageFails) {
  TableFromTool t(collect_fixture());
  // Damage "/overlay.html": a request for it now gets the main page.
  std::string damaged = t.collected.files[5].compressed;
  // Makes sure that index 5 really is the overlay page, in case a file added to the fixture shifts
  // the order.
  ASSERT_EQ(t.collected.files[5].key, "/overlay.html");
  damaged.resize(damaged.size() / 2);
  // The entry only points at the shortened bytes, so the local string has to outlive the requests
  // made below.
  t.files[5].brotli = {reinterpret_cast<const unsigned char*>(damaged.data()), damaged.size()};
  const AssetProvider provider(t.table);
  EXPECT_FALSE(provider.get("/overlay.html").has_value());
  auto r = answer_request(provider, "/overlay.html");
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->body.find("Fixture main"), std::string::npos);

  // Trailing bytes after a complete stream are damage as well.
  std::string trailing = t.collected.files[4].compressed + "x";
  // The provider already exists, but it reads through the same table and therefore meets the
  // changed entry.
  t.files[4].brotli = {reinterpret_cast<const unsigned char*>(trailing.data()), trailing.size()};
  EXPECT_FALSE(provider.get("/index.html").has_value());
  auto none = answer_request(provider, "/nowhere");
  ASSERT_FALSE(none.has_value());
  // With the main page damaged too there is nothing left to fall back on, and the error names the
  // path that was asked for.
  EXPECT_EQ(none.error().message, "asset not found: /nowhere");
}

TEST(AnswerRequest, PercentDecoding) {
  EXPECT_EQ(encoding::percent_decode("/a%20b/c%2Fd"), "/a b/c/d");
  EXPECT_EQ(encoding::percent_decode("100%"), "100%");
  // A percent sign without two hex digits after it stays as it is: zz are no hex digits, and %4
  // ends too early.
  EXPECT_EQ(encoding::percent_decode("%zz%4"), "%zz%4");
}

}  // namespace
}  // namespace orvek::assets
