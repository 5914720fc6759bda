/*
 * Tests the path from a release manifest to the answer of check_update: version ordering, manifest
 * parsing, endpoint selection and the JSON that is returned. The first tests call the parsers and
 * the writer directly. The UpdateCheck fixture then points an Updater at a fake HTTP service and
 * swaps its replies. Two layers are compared there: check() reports a missing release as an error
 * of its own kind, while check_update turns that kind into a plain "not available" answer and
 * passes other failures on. Some outcomes are visible only in the log, so those tests capture it.
 */
#include "src/updater/updater.hpp"

#include "livecore/log.hpp"
#include "support/fake_rest_service.hpp"

#include <gtest/gtest.h>

namespace orvek::updater {
namespace {

using livecore::log::Capture;
using orvek::testing::FakeRestService;
using orvek::testing::Reply;

// The log target the captured messages are counted under; the same text logged under another
// target would not match.
constexpr std::string_view kTarget = "orvek_desktop_lib::updater";

// Compares whole strings, so field order, the absence of spaces and null for unset values are all
// part of the contract.
TEST(UpdateInfo, ExactWriter) {
  EXPECT_EQ(serialize_update_info({}), R"({"available":false,"version":null,"notes":null})");
  EXPECT_EQ(serialize_update_info({true, "1.2.0", std::nullopt}), R"({"available":true,"version":"1.2.0","notes":null})");
  EXPECT_EQ(serialize_update_info({true, "1.2.0", "Line \"one\"\n\tand \\ / \u00e9\u65e5 \b\f\r\x01\x1f"}),
            "{\"available\":true,\"version\":\"1.2.0\",\"notes\":\"Line \\\"one\\\"\\n\\tand \\\\ / \u00e9\u65e5 "
            "\\b\\f\\r\\u0001\\u001f\"}");
}

TEST(SemVer, ParsesAndOrders) {
  // Parsing is strict: exactly three numbers, no leading zeros, no empty suffix and no "v". The
  // manifest parser is more lenient about the "v".
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "v1.2.3"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
  // Numeric parts compare as numbers, so beta.2 comes before beta.11 and 0.2.0 before 0.10.0,
  // where text order would say the opposite. A pre-release sorts below its release, and a number
  // below a word.
  const char* ascending[] = {"0.1.4-alpha", "0.1.4-alpha.1", "0.1.4-alpha.beta", "0.1.4-beta.2", "0.1.4-beta.11",
                             "0.1.4-rc.1",  "0.1.4",         "0.1.5",            "0.2.0",        "0.10.0", "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(*SemVer::parse(ascending[i]), *SemVer::parse(ascending[i + 1])) << ascending[i];
  }
  // Build metadata does not take part in the comparison, so a rebuild of the same version is not
  // an update.
  EXPECT_EQ(*SemVer::parse("1.0.0+build.5"), *SemVer::parse("1.0.0"));
}

TEST(Manifest, FormsAndErrors) {
  // Leading "v" letters are dropped, even two of them, and the date may have fractional seconds
  // and an offset.
  auto m = parse_release_manifest(
      R"({"version":"vv1.2.0","notes":"n","pub_date":"2025-03-01T10:15:02.5+01:00","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version.to_string(), "1.2.0");
  EXPECT_EQ(m->platforms.at("linux-x86_64").url, "u");
  // The flat form has `name` in place of `version` and a single package at the top level. It is
  // still read through the platforms map, so callers handle one shape.
  m = parse_release_manifest(R"({"name":"1.2.0","url":"u","signature":"s"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->platforms.at("").signature, "s");

  // Pairs of a response body and the exact message it must produce. A repeated field is an error;
  // neither of the two values wins silently.
  const std::pair<const char*, const char*> errors[] = {
      {R"({"version":"1.2.0","signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"1.2.0","url":"u"})", "the `signature` field was not set on the updater response"},
      {R"({"version":"1.2.0","url":"u","signature":"s","pub_date":"yesterday"})", "invalid value for `pub_date`: yesterday"},
      {R"({"version":"1.2.0","version":"1.3.0","url":"u","signature":"s"})", "duplicate field `version`"},
      {R"({"version":"one","url":"u","signature":"s"})", "invalid value for `version`: one"},
      {R"({"url":"u","signature":"s"})", "missing field `version`"},
      {R"(<html>)", "the response is not valid JSON"},
  };
  for (const auto& [body, text] : errors) {
    auto r = parse_release_manifest(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message, text);
  }
  // In order: 29 February in a common year, no offset, month 13 and hour 24.
  for (const char* d : {"2025-02-29T00:00:00Z", "2025-03-01T10:15:02", "2025-13-01T00:00:00Z", "2025-03-01T24:00:00Z"}) {
    EXPECT_FALSE(is_rfc3339(d)) << d;
  }
  // 2024 is a leap year, second 60 allows for a leap second, and the lower-case "z" is accepted.
  EXPECT_TRUE(is_rfc3339("2024-02-29T23:59:60z"));
}

class UpdateCheck : public ::testing::Test {
 protected:
  // The installed version is fixed at 0.1.4, so the manifests in these tests count as newer or not
  // relative to that. Target and arch are joined to "linux-x86_64" for the platform lookup.
  UpdaterConfig config(std::vector<std::string> endpoints) {
    UpdaterConfig c;
    c.endpoints = std::move(endpoints);
    c.current_version = "0.1.4";
    c.target = "linux";
    c.arch = "x86_64";
    c.bundle_type = "appimage";
    return c;
  }
  FakeRestService svc;
};

TEST(UpdaterConfig, BuildDescribesTheLinuxPackage) {
  const auto c = default_updater_config("0.1.4");
  EXPECT_EQ(c.current_version, "0.1.4");
  EXPECT_EQ(c.target, "linux");
  EXPECT_EQ(c.arch, "x86_64");
  EXPECT_EQ(c.bundle_type, "appimage");
}

TEST_F(UpdateCheck, PlaceholdersAndAcceptHeader) {
  // Placeholders are filled in both as plain braces and in percent-encoded form, where %7B and %7D
  // are the braces.
  Updater u(config({svc.base_url() + "/u/{{target}}-{{arch}}/%7B%7Bcurrent_version%7D%7D/{{bundle_type}}.json"}));
  svc.on("GET", "/u/linux-x86_64/0.1.4/appimage.json", Reply::empty(204));
  Capture cap;
  // Lowers the threshold so the message is captured whatever its level.
  livecore::log::set_level(livecore::log::Level::Trace);
  auto r = u.check();
  ASSERT_TRUE(r) << r.error().message;
  // The outer result succeeded but holds no update: 204 means there is nothing new, not that the
  // check failed.
  EXPECT_FALSE(*r);
  // Has to come before the check_update call below, which queries the endpoint again and would
  // raise the count.
  ASSERT_EQ(svc.count("GET", "/u/linux-x86_64/0.1.4/appimage.json"), 1u);
  EXPECT_EQ(svc.requests()[0].header("Accept"), "application/json");
  EXPECT_EQ(cap.count("update endpoint returned 204 No Content", kTarget), 1u);
  EXPECT_EQ(check_update(u).value(), R"({"available":false,"version":null,"notes":null})");
}

TEST_F(UpdateCheck, Outcomes) {
  Updater u(config({svc.base_url() + "/latest.json"}));
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> answer;  // the check_update answer, or nothing when it rejects
    std::string error;
  };
  // The first case offers a package under "linux-x86_64-appimage", so the bundle type can be part
  // of the key. When nothing matches, the error names the shorter "linux-x86_64". Versions are
  // reported without their "v".
  const Case cases[] = {
      {"newer with notes",
       Reply::json(200, {{"version", "v0.2.0"}, {"notes", "Fixes\n\"quotes\""},
                         {"platforms", {{"linux-x86_64-appimage", {{"url", "https://x/a"}, {"signature", "s"}}},
                                        {"windows-x86_64", {{"url", "https://x/w"}, {"signature", "s"}}}}}}),
       R"({"available":true,"version":"0.2.0","notes":"Fixes\n\"quotes\""})", ""},
      {"newer without notes", Reply::json(200, {{"version", "0.1.5"}, {"url", "https://x/a"}, {"signature", "s"}}),
       R"({"available":true,"version":"0.1.5","notes":null})", ""},
      {"same version", Reply::json(200, {{"version", "0.1.4"}, {"url", "u"}, {"signature", "s"}}),
       R"({"available":false,"version":null,"notes":null})", ""},
      {"older version", Reply::json(200, {{"version", "0.1.3"}, {"url", "u"}, {"signature", "s"}}),
       R"({"available":false,"version":null,"notes":null})", ""},
      {"not found", Reply::text(404, "nope"), R"({"available":false,"version":null,"notes":null})", ""},
      {"broken manifest", Reply::text(200, "{\"version\":"), std::nullopt, "the response is not valid JSON"},
      {"no package for this platform",
       Reply::json(200, {{"version", "0.2.0"}, {"platforms", {{"darwin-aarch64", {{"url", "u"}, {"signature", "s"}}}}}}),
       std::nullopt, "the platform `linux-x86_64` was not found on the response `platforms` object"},
  };
  for (const auto& c : cases) {
    // Registering the same path again replaces the previous reply, so one Updater can serve all
    // the cases.
    svc.on("GET", "/latest.json", c.reply);
    // A new capture per case keeps the counts below free of messages from earlier cases.
    Capture cap;
    auto answer = check_update(u);
    if (c.answer) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
      EXPECT_EQ(*answer, *c.answer) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().message, c.error) << c.name;
    }
    if (std::string_view(c.name) == "not found") {
      // Count first: the two check() calls that follow log the same message again.
      EXPECT_EQ(cap.count("update endpoint did not respond with a successful status code", kTarget), 1u);
      // The same 404 that check_update answered with "not available" is an error here; its kind is
      // what tells it apart from real failures.
      EXPECT_TRUE(u.check().error().has_kind(kReleaseNotFound));
      EXPECT_EQ(u.check().error().message, "Could not fetch a valid release JSON from the remote");
    }
    if (std::string_view(c.name) == "broken manifest") {
      EXPECT_EQ(cap.count("failed to deserialize update response: the response is not valid JSON", kTarget), 1u);
    }
  }
}

TEST_F(UpdateCheck, EndpointsAreTriedInOrder) {
  // The port was really bound a moment ago and is released when the block ends, so connecting to
  // it should be refused. The number has to outlive the server, hence the variable outside.
  int dead_port = 0;
  { FakeRestService gone; dead_port = gone.port(); }
  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port) + "/latest.json";
  svc.on("GET", "/bad.json", Reply::text(500, "x"));
  svc.on("GET", "/good.json", Reply::json(200, {{"version", "0.2.0"}, {"url", "u"}, {"signature", "s"}}));
  svc.on("GET", "/missing.json", Reply::text(404, "x"));

  // A failing endpoint before a good one: the release is found and earlier failures are forgotten.
  auto r = Updater(config({dead, svc.base_url() + "/bad.json", svc.base_url() + "/good.json"})).check();
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "0.2.0");
  EXPECT_EQ((*r)->target, "linux-x86_64");

  // An unreachable endpoint, then only non-success statuses: the transport failure is what is reported.
  r = Updater(config({dead, svc.base_url() + "/missing.json"})).check();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().has_kind(kReleaseNotFound));
  // Only the start is compared, because the rest is the wording of the transport error.
  EXPECT_TRUE(r.error().message.starts_with("update check failed: " + dead)) << r.error().message;
  EXPECT_FALSE(check_update(Updater(config({dead}))));
}


TEST_F(UpdateCheck, AManifestOverOneMebibyteIsRefused) {
  Updater u(config({svc.base_url() + "/latest.json"}));
  // Builds a manifest whose size is controlled by its notes. The letter 'n' needs no escaping, so
  // each one adds exactly one byte.
  const auto manifest = [](std::size_t notes) {
    return nlohmann::json{{"version", "0.2.0"}, {"notes", std::string(notes, 'n')}, {"url", "u"}, {"signature", "s"}}.dump();
  };
  // The size with empty notes. Subtracting it from 1 << 20 gives the number of letters for a body
  // of exactly 1,048,576 bytes, which is still accepted.
  const std::size_t overhead = manifest(0).size();
  svc.on("GET", "/latest.json", Reply{200, manifest((1u << 20) - overhead), "application/json", {}, {}});
  auto r = u.check();
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r);

  // One letter more makes 1,048,577 bytes. The manifest is otherwise valid, so its size is the
  // sole reason to refuse it.
  svc.on("GET", "/latest.json", Reply{200, manifest((1u << 20) - overhead + 1), "application/json", {}, {}});
  r = u.check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "update check failed: " + svc.base_url() + "/latest.json: the release manifest is larger than 1 MiB");
}

}  // namespace
}  // namespace orvek::updater
