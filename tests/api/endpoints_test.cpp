// Every service endpoint of the client against the fake service: the request as it arrives (method, raw path,
// headers, body) and the reading of the answer, with the refusals' texts.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "src/api/client.hpp"
#include "src/platform/platform_constants.hpp"
#include "support/fake_rest_service.hpp"
#include "support/temp_dir.hpp"

namespace orvek::api {
namespace {

using orvek::testing::FakeRestService;
using orvek::testing::RecordedRequest;
using orvek::testing::Reply;
using orvek::testing::TempDir;

// Gives each test its own service, an empty in-memory credential store and a client that starts
// signed out. Tests script replies with svc.on(), call the client, then inspect what the service
// recorded and what the store holds.
class Endpoints : public ::testing::Test {
 protected:
  Endpoints() { client = std::make_unique<ApiClient>(svc.base_url(), store, agent); }
  void sign_in() { client->api_store_tokens(Tokens{"tok", "ref"}); }
  // Expects exactly one such request since the last clear_requests(), as the service keeps
  // recording across calls. If none came, an empty record is returned, so the test goes on to
  // report its other checks instead of indexing an empty list.
  RecordedRequest only(std::string_view method, std::string_view path) {
    auto rs = svc.requests(method, path);
    EXPECT_EQ(rs.size(), 1u) << method << " " << path;
    return rs.empty() ? RecordedRequest{} : rs[0];
  }

  FakeRestService svc;
  std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<HttpAgent> agent = std::make_shared<HttpAgent>();
  std::unique_ptr<ApiClient> client;
  TempDir dir{"orvek-api"};
};

const std::string kPlatform(platform::kOsName);

// ---------------------------------------------------------------------------------------------------------------
// Sign-in and account

TEST_F(Endpoints, ExchangesSendTheirBodiesWithoutTokenAndReadTheAccount) {
  // The three exchanges differ in path and body but share one flow: post the proof, store the
  // tokens received, then read /me with them.
  struct Case {
    std::string path;
    std::function<Result<Me>(ApiClient&)> call;
    Json body;
  };
  const Json device = {{"name", "box"}, {"platform", kPlatform}};
  const Case cases[] = {
      {"/auth/magic/verify", [](ApiClient& c) { return c.api_verify_code("a@b.c", "123456", "box"); },
       {{"code", "123456"}, {"device", device}, {"email", "a@b.c"}}},
      {"/auth/google", [](ApiClient& c) { return c.api_google_exchange("idt", "box"); },
       {{"device", device}, {"id_token", "idt"}}},
      {"/auth/apple/exchange", [](ApiClient& c) { return c.api_apple_exchange("h", "box"); },
       {{"device", device}, {"handoff", "h"}}},
  };
  svc.on("GET", "/me", Reply::json(200, {{"user", {{"id", "u1"}, {"email", "a@b.c"}}}, {"entitlement", {{"plan", "pro"}}}}));
  for (const auto& c : cases) {
    client->api_store_tokens(Tokens{"old", "old"});  // a previous account: replaced
    // Each round ends with one GET /me, so without clearing, only() would count two in the second
    // round.
    svc.clear_requests();
    // The access token carries the path, as in "A/auth/google", which makes it different in each
    // round. The checks below can then tell the new token from "old" and from the previous
    // round's.
    svc.on("POST", c.path, Reply::json(200, {{"access", "A" + c.path}, {"refresh", "R"}}));
    auto me = c.call(*client);
    ASSERT_TRUE(me.has_value()) << c.path << ": " << me.error().message;
    EXPECT_EQ(me->email, "a@b.c");
    EXPECT_EQ(me->plan, "pro");
    const RecordedRequest r = only("POST", c.path);
    EXPECT_FALSE(r.has_header("Authorization")) << c.path;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.body.dump()) << c.path;  // keys in byte order, as sent
    EXPECT_EQ(only("GET", "/me").header("Authorization"), "Bearer A" + c.path);
    EXPECT_EQ(store->peek(kTokensService, kTokensAccount), (Tokens{"A" + c.path, "R"}.to_json()));
    EXPECT_EQ(client->api_user_id(), "u1");
  }
}

// A refused exchange must leave no trace: the client stays signed out, the store stays empty and
// /me is not read.
TEST_F(Endpoints, ExchangeRefusals) {
  using Call = std::function<Result<Me>(ApiClient&)>;
  const Call verify = [](ApiClient& c) { return c.api_verify_code("e", "1", "d"); };
  const Call google = [](ApiClient& c) { return c.api_google_exchange("t", "d"); };
  const Call apple = [](ApiClient& c) { return c.api_apple_exchange("h", "d"); };
  struct Case {
    const char* path;
    Call call;
    Reply reply;
    std::string error;
  };
  // Longer than the part of an answer that an error quotes: of these 500 characters the message
  // keeps the first 160.
  const std::string long_body(500, 'z');
  // A 503 becomes a fixed sentence for Google and Apple, while the code check keeps the general
  // "http 503" form. The last three answers have a success status and are still refused, because
  // they give no usable access token.
  const Case cases[] = {
      {"/auth/magic/verify", verify, Reply::text(503, "later"), "verify: http 503: later"},
      {"/auth/google", google, Reply::text(503, "later"), "Sign in with Google is not enabled on this server yet"},
      {"/auth/apple/exchange", apple, Reply::text(503, "x"), "Sign in with Apple is not enabled on this server yet"},
      {"/auth/magic/verify", verify, Reply::text(400, long_body), "verify: http 400: " + std::string(160, 'z')},
      {"/auth/google", google, Reply::text(401, "bad"), "google sign-in: http 401: bad"},
      {"/auth/apple/exchange", apple, Reply::text(500, ""), "apple sign-in: http 500: "},
      {"/auth/magic/verify", verify, Reply::json(200, {{"access", ""}, {"refresh", "r"}}),
       "verify: no access token in response"},
      {"/auth/google", google, Reply::text(200, "<html>"), "google sign-in: the answer is not JSON"},
      {"/auth/apple/exchange", apple, Reply::empty(204), "apple sign-in: no access token in response"},
  };
  for (const auto& c : cases) {
    svc.on("POST", c.path, c.reply);
    auto r = c.call(*client);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_FALSE(client->api_is_signed_in());
    EXPECT_EQ(store->peek(kTokensService, kTokensAccount), std::nullopt);
  }
  // Checked once after the loop, so it covers all the cases together.
  EXPECT_EQ(svc.count("GET", "/me"), 0u);
}

// The tokens are stored before /me is read, so a failure of that read is returned to the caller
// but does not undo the sign-in. A refresh token missing from the answer is saved as an empty
// string.
TEST_F(Endpoints, ExchangeWhoseAccountReadFailsStaysSignedIn) {
  svc.on("POST", "/auth/google", Reply::json(200, {{"access", "a"}}));
  svc.on("GET", "/me", Reply::text(500, "boom"));
  EXPECT_EQ(client->api_google_exchange("t", "d").error().message, "GET /me: http 500: boom");
  EXPECT_TRUE(client->api_is_signed_in());
  EXPECT_EQ(store->peek(kTokensService, kTokensAccount), R"({"access":"a","refresh":""})");
}

TEST_F(Endpoints, NoAnswerNamesThePrefix) {
  int port;
  {
    // Destroyed at the end of this block, which leaves a port number on which nothing should be
    // listening.
    FakeRestService gone;
    port = gone.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ApiClient offline(base, store, agent);
  // Only the start of the message is compared, the prefix and then the full URL, because the rest
  // is the transport's own wording.
  EXPECT_TRUE(offline.api_verify_code("e", "c", "d").error().message.starts_with("verify: " + base + "/auth/magic/verify: "));
  EXPECT_TRUE(offline.api_request_code("e").error().message.starts_with("POST /auth/magic: " + base + "/auth/magic: "));
  EXPECT_TRUE(offline.api_auth_providers().error().message.starts_with("auth providers: " + base + "/auth/providers: "));
}

TEST_F(Endpoints, RequestCodeAndOfferedSignIns) {
  sign_in();  // the /auth requests carry no token even when one is held
  // The body is not JSON and the call still succeeds: for this request the status alone counts.
  svc.on("POST", "/auth/magic", Reply::text(200, "whatever"));
  ASSERT_TRUE(client->api_request_code("a@b.c").has_value());
  const RecordedRequest code = only("POST", "/auth/magic");
  EXPECT_EQ(code.body, R"({"email":"a@b.c"})");
  EXPECT_FALSE(code.has_header("Authorization"));
  svc.on("POST", "/auth/magic", Reply::text(422, "bad address"));
  // These errors name the URL and the status but leave out the answer's text, here "bad address",
  // unlike the "http 400: …" form of the exchanges.
  EXPECT_EQ(client->api_request_code("x").error().message,
            "POST /auth/magic: " + svc.base_url() + "/auth/magic: status code 422");

  // The second flag follows "apple_desktop", so "apple" alone does not set it. A value that is not
  // a boolean, such as "yes", counts as false, and so does everything in an answer that is not an
  // object.
  const std::pair<Json, AuthProviders> answers[] = {
      {Json{{"google", true}, {"apple", true}}, {true, false}},
      {Json{{"google", "yes"}, {"apple_desktop", true}}, {false, true}},
      {Json::array(), {false, false}},
  };
  for (const auto& [answer, want] : answers) {
    svc.on("GET", "/auth/providers", Reply::json(200, answer));
    EXPECT_EQ(client->api_auth_providers().value(), want) << answer.dump();
  }
  EXPECT_FALSE(svc.requests("GET", "/auth/providers")[0].has_header("Authorization"));
  svc.on("GET", "/auth/providers", Reply::text(500, ""));
  EXPECT_EQ(client->api_auth_providers().error().message,
            "auth providers: " + svc.base_url() + "/auth/providers: status code 500");
}

TEST_F(Endpoints, AccountReadDefaults) {
  sign_in();
  struct Case {
    const char* answer;
    Me want;
  };
  // Missing or wrongly typed values fall back one by one, without failing the read. The limit 12.5
  // is no integer and becomes 40; 9223372036854775808 is one more than a signed 64-bit integer
  // holds and becomes 0; plan 7 becomes "free". Values of the right type are kept even when odd,
  // such as -3 or an empty plan.
  const Case cases[] = {
      {R"({})", Me{}},
      {R"({"user":{"email":"e"},"entitlement":{"plan":"","minutes_used":-3,"minutes_limit":12.5,"period_end":""}})",
       Me{"e", "", -3, 40, ""}},
      {R"({"entitlement":{"plan":7,"minutes_used":9223372036854775808,"minutes_limit":100,"period_end":5}})",
       Me{"", "free", 0, 100, std::nullopt}},
      {R"({"user":"x","entitlement":[1]})", Me{}},
  };
  for (const auto& c : cases) {
    svc.on("GET", "/me", Reply::text(200, c.answer));
    EXPECT_EQ(client->api_get_me().value(), c.want) << c.answer;
  }
  // None of the answers above carried a user id, so nothing has been cached yet.
  EXPECT_EQ(client->api_user_id(), std::nullopt);
  svc.on("GET", "/me", Reply::json(200, {{"user", {{"id", "u7"}}}}));
  ASSERT_TRUE(client->api_get_me().has_value());
  svc.on("GET", "/me", Reply::json(200, {{"user", {{"id", ""}}}}));
  ASSERT_TRUE(client->api_get_me().has_value());
  EXPECT_EQ(client->api_user_id(), "u7");  // an empty id leaves the cached one
}

// ---------------------------------------------------------------------------------------------------------------
// Presets and documents

TEST_F(Endpoints, PresetLists) {
  sign_in();
  struct Case {
    Reply reply;
    std::size_t count;
  };
  // The list may come bare or under "presets". Another type there, or an empty 204, reads as an
  // empty list rather than an error. Elements that are not objects still count and come out with
  // default fields, so the last case has two entries.
  const Case cases[] = {
      {Reply::json(200, Json::array({{{"name", "a"}}, {{"name", "b"}}})), 2},
      {Reply::json(200, {{"presets", Json::array({{{"name", "a"}}})}}), 1},
      {Reply::json(200, {{"presets", 5}}), 0},
      {Reply::empty(204), 0},
      {Reply::json(200, Json::array({Json::object(), Json::object()})), 2},
      {Reply::json(200, Json::array({1, "x"})), 2},
  };
  for (const auto& c : cases) {
    svc.on("GET", "/presets", c.reply);
    auto list = client->api_list_presets().value();
    EXPECT_EQ(list.size(), c.count) << c.reply.body;
    // No element names a style, so this checks the default that reading fills in.
    for (const auto& p : list) EXPECT_EQ(p.style, "short");
  }
  svc.on("GET", "/presets/p1/files",
         Reply::json(200, {{"files", Json::array({{{"file_id", "f"}, {"filename", "a.md"}}})}}));
  auto files = client->api_list_files("p1").value();
  // Stops the test here if the list is empty, since the next line indexes it.
  ASSERT_EQ(files.size(), 1u);
  // The fields that the answer leaves out take their defaults: no type, size 0 and the status
  // "processing".
  EXPECT_EQ(files[0], (PresetFile{"f", "a.md", "", 0, "processing", std::nullopt}));
  // Each list has its own member name: an array under "presets" is not taken for files.
  svc.on("GET", "/presets/p1/files", Reply::json(200, {{"presets", Json::array({Json::object()})}}));
  EXPECT_TRUE(client->api_list_files("p1").value().empty());
}

TEST_F(Endpoints, SavingPresets) {
  sign_in();
  // An empty id makes this a creation, sent as a POST to /presets. Neither the id nor the final
  // "yesterday" may show up in the body.
  Preset p{"", "Sales", "close", "seller", "buyer", "Formal", "de", {{"a", "b"}}, "be nice", "yesterday"};
  svc.on("POST", "/presets", Reply::json(200, {{"id", "new"}, {"name", "Sales"}, {"style", "concise"}}));
  auto saved = client->api_save_preset(p).value();
  EXPECT_EQ(saved.id, "new");
  // Style names are translated in both directions: "Formal" goes out as "concise", and "concise"
  // in the answer is read as "short".
  EXPECT_EQ(saved.style, "short");
  EXPECT_EQ(only("POST", "/presets").body,
            R"({"counterpart":"buyer","glossary":[{"term":"a","translation":"b"}],"goal":"close",)"
            R"("instructions":"be nice","my_role":"seller","name":"Sales","source_lang":"de","style":"concise"})");

  // With an id the same call becomes a PUT to that preset's path.
  p.id = "p1";
  p.style = "friendly";
  svc.on("PUT", "/presets/p1", Reply::empty(204));
  auto updated = client->api_save_preset(p).value();
  // After an empty answer the caller gets a preset of defaults, not a copy of what was sent.
  Preset defaults;
  defaults.style = "short";
  EXPECT_EQ(updated, defaults);
  EXPECT_EQ(only("PUT", "/presets/p1").json()["style"], "friendly");
  // The id travels in the path and is left out of the body.
  EXPECT_FALSE(only("PUT", "/presets/p1").json().contains("id"));

  // Any JSON answer with a success status confirms the deletion; its content does not matter.
  svc.on("DELETE", "/presets/p1", Reply::json(200, {{"gone", true}}));
  EXPECT_TRUE(client->api_delete_preset("p1").has_value());
  // An answer that is not the service's JSON (a proxy's page, say) does not tell that the preset is gone.
  svc.on("DELETE", "/presets/p1", Reply::text(200, "gone"));
  EXPECT_EQ(client->api_delete_preset("p1").error().message, "DELETE /presets/p1: the answer is not JSON");
  svc.on("DELETE", "/presets/p1/files/f1", Reply::empty(204));
  EXPECT_TRUE(client->api_delete_file("p1", "f1").has_value());
  svc.on("DELETE", "/presets/p2", Reply::text(404, "no such preset"));
  EXPECT_EQ(client->api_delete_preset("p2").error().message, "DELETE /presets/p2: http 404: no such preset");
}

// An id comes from data and must not be able to change the request's path or query, whatever
// characters it holds.
TEST_F(Endpoints, IdsAreOnePathSegment) {
  sign_in();
  struct Case {
    std::string id;
    std::string segment;
  };
  // Letters, digits and "-", "_", "." and "~" stay; every other byte is percent-encoded, so "é"
  // becomes its two UTF-8 bytes. A segment that is just "." or ".." is encoded whole, because URL
  // handling would resolve it as a step in the path. In "..%2Fme" the dots may stay, as the
  // segment is longer than them.
  const Case cases[] = {
      {"plain-id_1.v2~", "plain-id_1.v2~"},
      {"a/b", "a%2Fb"},
      {"x?admin=1#f", "x%3Fadmin%3D1%23f"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"../me", "..%2Fme"},
      {"sp ace%", "sp%20ace%25"},
      {"é", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_segment(c.id), c.segment) << c.id;

  // As the server sees them: each id stays inside its own segment.
  svc.clear_requests();
  (void)client->api_delete_preset("../me");
  (void)client->api_list_files("a/b");
  (void)client->api_delete_file("..", "x?y");
  (void)client->api_end_meeting("m/1", 1, std::nullopt);
  (void)client->api_delete_provider_key("open/ai");
  // The id is not empty, so saving takes the PUT route, which puts the id in the path.
  Preset p;
  p.id = "p?1";
  p.name = "n";
  (void)client->api_save_preset(p);
  // Uses the path as it arrived, before decoding; once decoded, "a%2Fb" and "a/b" would look the
  // same.
  std::vector<std::string> raw;
  for (const auto& r : svc.requests()) raw.push_back(r.method + " " + r.raw_path);
  EXPECT_EQ(raw, (std::vector<std::string>{"DELETE /presets/..%2Fme", "GET /presets/a%2Fb/files",
                                           "DELETE /presets/%2E%2E/files/x%3Fy", "POST /meetings/m%2F1/end",
                                           "DELETE /byok/keys/open%2Fai", "PUT /presets/p%3F1"}));
  // A "?" that slipped through unencoded would show up here as a query.
  for (const auto& r : svc.requests()) EXPECT_TRUE(r.query.empty()) << r.raw_path;
}

TEST(UploadPieces, MimeTypesByExtension) {
  // What follows the last dot decides, in any letter case: "archive.tar.gz" is judged by "gz". A
  // name that is nothing but ".md" still counts as having that extension. Unlisted, empty and
  // missing extensions all fall back to text/plain.
  const std::pair<const char*, const char*> cases[] = {
      {"Report.PDF", "application/pdf"},
      {"a.md", "text/markdown"},
      {".md", "text/markdown"},
      {"x.doc", "application/msword"},
      {"x.DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"t.csv", "text/csv"},
      {"r.rtf", "application/rtf"},
      {"notes.markdown", "text/plain"},
      {"archive.tar.gz", "text/plain"},
      {"README", "text/plain"},
      {"notes.", "text/plain"},
  };
  for (const auto& [name, mime] : cases) EXPECT_EQ(mime_for_file_name(name), mime) << name;
}

TEST(UploadPieces, MultipartBodyByteForByte) {
  // Quotes, CR and LF are dropped from the file name, since they would end the quoted value or the
  // header line. The contents include a zero byte, so both strings are built with explicit
  // lengths. The expected one adds up its lines: 5 + 64 + 29 + 2 + 3 + 9 = 112 bytes.
  EXPECT_EQ(multipart_body("B", "a\"b\r\nc.md", "text/markdown", std::string("x\0y", 3)),
            std::string("--B\r\n"
                        "Content-Disposition: form-data; name=\"file\"; filename=\"abc.md\"\r\n"
                        "Content-Type: text/markdown\r\n"
                        "\r\n"
                        "x\0y"
                        "\r\n--B--\r\n",
                        5 + 64 + 29 + 2 + 3 + 9));
  const std::string b = multipart_boundary();
  // Must hold before the next line runs: that line skips these five letters and stoull throws if
  // no digits follow.
  ASSERT_TRUE(b.starts_with("orvek"));
  EXPECT_GT(std::stoull(b.substr(5)), 1'600'000'000'000'000'000ull);
}

class Upload : public Endpoints {
 protected:
  // Writes a real file with the given name into the test's temporary directory, as the upload
  // takes a path and derives the name and type from it.
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    auto p = dir / name;
    orvek::testing::write_file(p, bytes);
    return p;
  }
};

TEST_F(Upload, SendsTheFileAsAFormPartAndCompletesTheAnswer) {
  sign_in();
  svc.on("POST", "/presets/p1/files", Reply::json(200, {{"id", "f1"}}));
  auto path = file("Report \"Q1\".PDF", "%PDF-1.4 body");
  auto stored = client->api_upload_file("p1", path).value();
  // The answer gave just an id, so the rest is completed from the local file: its name, the type
  // by extension and the 13 bytes of "%PDF-1.4 body". The record keeps the quotes in the name,
  // while the form part sent below drops them.
  EXPECT_EQ(stored, (PresetFile{"f1", "Report \"Q1\".PDF", "application/pdf", 13, "processing", std::nullopt}));
  const RecordedRequest r = only("POST", "/presets/p1/files");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  EXPECT_TRUE(r.header("Content-Type").starts_with("multipart/form-data; boundary=orvek")) << r.header("Content-Type");
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(r.parts[0].name, "file");
  EXPECT_EQ(r.parts[0].filename, "Report Q1.PDF");
  EXPECT_EQ(r.parts[0].content_type, "application/pdf");
  EXPECT_EQ(r.parts[0].content, "%PDF-1.4 body");

  // What the answer carries wins over the defaults.
  svc.on("POST", "/presets/p1/files",
         Reply::json(200, {{"file_id", "f2"}, {"filename", "server.md"}, {"mime", "m"}, {"size", 5}, {"status", ""}}));
  // The file has 3 bytes, but the answer's size 5 is kept. An empty status is the exception: it is
  // replaced by "processing".
  EXPECT_EQ(client->api_upload_file("p1", file("notes.", "abc")).value(),
            (PresetFile{"f2", "server.md", "m", 5, "processing", std::nullopt}));
}

TEST_F(Upload, SizeLimitIsCheckedBeforeReadingAndBeforeSigningIn) {
  // Signed out: the file checks still come first.
  EXPECT_EQ(client->api_upload_file("p", file("empty.md", "")).error().message, "empty.md is empty");
  // One byte over the limit; the upload of exactly kMaxUploadBytes further down must pass, so the
  // two together pin the boundary.
  EXPECT_EQ(client->api_upload_file("p", file("over.md", std::string(kMaxUploadBytes + 1, 'a'))).error().message,
            "over.md is larger than 20 MB");
  // A file that passes the checks gets as far as the sign-in test, which shows the order of the
  // two.
  EXPECT_EQ(client->api_upload_file("p", file("ok.md", "a")).error().message, "not signed in");

  // A multi-GiB sparse file is refused from its size alone (reading it would take minutes and 4 GiB).
  const auto huge = dir / "huge.bin";
  const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // Sets the length to 4 GiB without writing any data, so creating the file is quick.
  ASSERT_EQ(::ftruncate(fd, 4LL << 30), 0);
  ::close(fd);
  EXPECT_EQ(client->api_upload_file("p", huge).error().message, "huge.bin is larger than 20 MB");
  // All the refusals above happen locally: not one request has reached the service.
  EXPECT_EQ(svc.count(), 0u);

  sign_in();
  // An empty object as the answer, so the size and type checked below must come from the client's
  // own defaults.
  svc.on("POST", "/presets/p/files", Reply::json(200, Json::object()));
  auto exact = client->api_upload_file("p", file("exact.csv", std::string(kMaxUploadBytes, 'b')));
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_EQ(exact->size, static_cast<std::int64_t>(kMaxUploadBytes));
  EXPECT_EQ(exact->mime, "text/csv");
  ASSERT_EQ(svc.count("POST", "/presets/p/files"), 1u);
  EXPECT_EQ(svc.requests()[0].parts.at(0).content.size(), kMaxUploadBytes);
}

// Covers paths that name no file and files that cannot be read; both end before any request is
// sent.
TEST_F(Upload, PathAndReadFailures) {
  sign_in();
  EXPECT_EQ(client->api_upload_file("p", dir.path() / "").error().message, "path has no file name");
  EXPECT_EQ(client->api_upload_file("p", "/").error().message, "path has no file name");
  // std::filesystem reports ".." as a file name, so testing for an empty name would not be enough
  // to refuse this path.
  EXPECT_EQ(client->api_upload_file("p", dir / "..").error().message, "path has no file name");
  // The page sees the outermost message alone: it names the cause.
  std::filesystem::create_directory(dir / "folder.md");
  // The link exists but its target does not; the expected error is the same as for a missing file,
  // under the link's own path.
  std::filesystem::create_symlink(dir / "gone.md", dir / "dangling.md");
  // The numbers are the system's error codes: 2 is ENOENT and 21 is EISDIR.
  const std::vector<std::pair<std::filesystem::path, std::string>> refused = {
      {dir / "missing.md", "No such file or directory (os error 2)"},
      {dir / "dangling.md", "No such file or directory (os error 2)"},
      {dir / "folder.md", "Is a directory (os error 21)"},
  };
  for (const auto& [path, cause] : refused) {
    EXPECT_EQ(client->api_upload_file("p", path).error().message, "read " + path.string() + ": " + cause);
  }
  EXPECT_EQ(svc.count(), 0u);
}

TEST_F(Upload, AnythingButARegularFileIsRefusedAtOnce) {
  sign_in();
  // A named pipe without a writer: opening it to read would wait for one.
  const auto fifo = dir / "pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs on a second thread so that an upload stuck in open() shows up as a timeout here instead
  // of hanging the whole test run.
  auto pending = std::async(std::launch::async, [&] { return client->api_upload_file("p", fifo); });
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Needed before FAIL() returns: the destructor of a future from std::async waits for its task,
    // so a blocked open would hang the test there. O_NONBLOCK keeps this open from waiting in its
    // turn.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // lets the waiting open go on
    if (writer >= 0) ::close(writer);
    FAIL() << "the upload waited for a writer of the pipe";
  }
  // The page sees the outermost message alone: it names the cause.
  EXPECT_EQ(pending.get().error().message, "read " + fifo.string() + ": not a regular file");
  // A device that never ends is not read up to the size limit either.
  EXPECT_EQ(client->api_upload_file("p", "/dev/zero").error().message, "read /dev/zero: not a regular file");
  EXPECT_EQ(svc.count(), 0u);
}

TEST_F(Upload, RefusalsAndTheOneRefresh) {
  sign_in();
  const auto path = file("a.md", "hello");
  svc.on("POST", "/presets/p/files", Reply::text(429, "slow"));
  auto limited = client->api_upload_file("p", path).error();
  EXPECT_EQ(limited.message, "POST /presets/p/files: http 429: slow");
  // For an upload, a 429 is an ordinary refusal with status and text; it does not get the
  // rate-limit mark that the support tickets use.
  EXPECT_FALSE(is_rate_limited(limited));

  svc.clear_requests();
  // The queued reply is used up first and the standing one answers after it, so the first attempt
  // gets 401 and the repeat succeeds.
  svc.enqueue("POST", "/presets/p/files", Reply::text(401, ""));
  svc.on("POST", "/presets/p/files", Reply::json(200, {{"id", "f"}}));
  svc.on("POST", "/auth/refresh", Reply::json(200, {{"access", "tok2"}, {"refresh", "r2"}}));
  ASSERT_TRUE(client->api_upload_file("p", path).has_value());
  const auto sent = svc.requests("POST", "/presets/p/files");
  ASSERT_EQ(sent.size(), 2u);
  // The repeat must carry the token that the refresh has just delivered, not the one that was
  // refused.
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer tok2");
  EXPECT_EQ(sent[0].header("Content-Type"), sent[1].header("Content-Type"));  // the same body again
  EXPECT_EQ(sent[1].parts.at(0).content, "hello");

  // Now the refresh is refused as well, so the upload ends with a request to sign in again instead
  // of another attempt.
  svc.on("POST", "/presets/p/files", Reply::text(401, "nope"));
  svc.on("POST", "/auth/refresh", Reply::text(401, ""));
  EXPECT_EQ(client->api_upload_file("p", path).error().message, "session expired, sign in again (http 401)");
}

// ---------------------------------------------------------------------------------------------------------------
// Meetings, own keys, tickets

TEST_F(Endpoints, StartingAndEndingMeetings) {
  sign_in();
  svc.on("POST", "/meetings", Reply::json(200, {{"meeting_id", "m1"}, {"ws_url", "wss://x/ws"}, {"ws_token", "wt"}}));
  struct Case {
    std::optional<std::string_view> source, preset;
    Json body;
  };
  // An absent source language or preset and an empty one give the same body: the member is left
  // out rather than sent as an empty string.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {{"platform_hint", std::string("mac")}, {"target_lang", "ru"}}},
      {"", "", {{"platform_hint", std::string("mac")}, {"target_lang", "ru"}}},
      {"en", "p1", {{"platform_hint", std::string("mac")}, {"preset_id", "p1"}, {"source_lang", "en"}, {"target_lang", "ru"}}},
  };
  for (const auto& c : cases) {
    svc.clear_requests();
    EXPECT_EQ(client->api_start_meeting("ru", c.source, c.preset).value(), (MeetingResp{"m1", "wss://x/ws", "wt"}));
    EXPECT_EQ(only("POST", "/meetings").body, c.body.dump());
  }
  svc.on("POST", "/meetings", Reply::json(200, {{"meeting_id", "m"}, {"ws_url", "w"}}));
  auto bad = client->api_start_meeting("ru", std::nullopt, std::nullopt).error();
  // The outer message stays general; which field was missing is found in the cause, hence the
  // check that there is one before it is read.
  EXPECT_EQ(bad.message, "meeting response");
  ASSERT_TRUE(bad.cause);
  EXPECT_EQ(bad.cause->message, "missing field `ws_token`");
  // An empty answer is read as JSON null, and since a meeting cannot start without its fields,
  // this is an error.
  svc.on("POST", "/meetings", Reply::empty(204));
  EXPECT_EQ(client->api_start_meeting("ru", std::nullopt, std::nullopt).error().cause->message,
            "invalid type: null, expected struct MeetingResp");

  // The requests below are picked by index, so the list has to start empty: 0 has a transcript, 1
  // an empty one and 2 none.
  svc.clear_requests();
  svc.on("POST", "/meetings/m1/end", Reply::json(200, {{"summary", "done"}, {"minutes_billed", 4}}));
  EXPECT_EQ(client->api_end_meeting("m1", 65, std::vector<TranscriptLine>{{"mic", "hi", 1, 2}}).value(),
            (MeetingEndResp{"done", 4}));
  // The line's values are given as channel, text, start and end, while the JSON has its keys in
  // byte order, so the end time comes before the start.
  EXPECT_EQ(svc.requests()[0].body,
            R"({"duration_sec":65,"transcript":[{"channel":"mic","t_end_ms":2,"t_start_ms":1,"text":"hi"}]})");
  (void)client->api_end_meeting("m1", 7, std::vector<TranscriptLine>{});
  (void)client->api_end_meeting("m1", 7, std::nullopt);
  // An empty transcript is left out of the body, exactly like an absent one.
  EXPECT_EQ(svc.requests()[1].body, R"({"duration_sec":7})");
  EXPECT_EQ(svc.requests()[2].body, R"({"duration_sec":7})");
  // In contrast to the start of a meeting, an empty answer is accepted here and gives the default
  // response.
  svc.on("POST", "/meetings/m1/end", Reply::empty(204));
  EXPECT_EQ(client->api_end_meeting("m1", 1, std::nullopt).value(), MeetingEndResp{});
}

TEST_F(Endpoints, ProviderKeysAtTheService) {
  sign_in();
  // The algorithm is judged before the key: an empty object fails on its missing algorithm, shown
  // as "()", and "rsa" is refused although a key is present. A missing key and an empty key give
  // the same error.
  const std::pair<Json, std::string> pubkeys[] = {
      {{{"alg", "x25519-hkdf-sha256-aes256gcm"}}, "server returned no BYOK public key"},
      {{{"alg", "x25519-hkdf-sha256-aes256gcm"}, {"public_key", ""}}, "server returned no BYOK public key"},
      {Json::object(), "this server uses an envelope this build does not speak ()"},
      {{{"alg", "rsa"}, {"public_key", "k"}}, "this server uses an envelope this build does not speak (rsa)"},
  };
  for (const auto& [answer, error] : pubkeys) {
    svc.on("GET", "/byok/pubkey", Reply::json(200, answer));
    EXPECT_EQ(client->api_byok_public_key().error().message, error) << answer.dump();
  }
  svc.on("GET", "/byok/pubkey", Reply::json(200, {{"alg", "x25519-hkdf-sha256-aes256gcm"}, {"public_key", "QUJD"}}));
  // The key is handed on as the text received, without decoding.
  EXPECT_EQ(client->api_byok_public_key().value(), "QUJD");

  // The second entry has a number as its provider and nothing else. It stays in the list with
  // empty texts instead of failing the whole read.
  svc.on("GET", "/byok/keys",
         Reply::json(200, {{"keys", Json::array({{{"provider", "openai"}, {"hint", "…abcd"}, {"updated_at", "t"}},
                                                 {{"provider", 3}}})}}));
  EXPECT_EQ(client->api_list_provider_keys().value(),
            (std::vector<ProviderKey>{{"openai", "…abcd", true, false, "t"}, {"", "", true, false, ""}}));
  // Unlike the presets, a bare array is not accepted for this list and reads as empty.
  svc.on("GET", "/byok/keys", Reply::json(200, Json::array({{{"provider", "openai"}}})));
  EXPECT_TRUE(client->api_list_provider_keys().value().empty());

  // The answer holds just the hint, so the provider in the result comes from the argument of the
  // call.
  svc.on("PUT", "/byok/keys", Reply::json(200, {{"hint", "…1234"}}));
  EXPECT_EQ(client->api_put_provider_key("anthropic", "OBK1.sealed").value(),
            (ProviderKey{"anthropic", "…1234", true, false, ""}));
  EXPECT_EQ(only("PUT", "/byok/keys").body, R"({"ciphertext":"OBK1.sealed","provider":"anthropic"})");

  svc.on("DELETE", "/byok/keys/openai", Reply::empty(204));
  EXPECT_TRUE(client->api_delete_provider_key("openai").has_value());
}

TEST_F(Endpoints, SupportTickets) {
  sign_in();
  svc.on("POST", "/support/tickets", Reply::json(200, {{"id", "T-1"}}));
  EXPECT_EQ(client->api_send_support_ticket("Subj", "Body").value(), "T-1");
  EXPECT_EQ(only("POST", "/support/tickets").body, R"({"message":"Body","subject":"Subj"})");
  // An id that is not a string is read as empty, but the call still succeeds, because the ticket
  // was accepted.
  svc.on("POST", "/support/tickets", Reply::json(200, {{"id", 42}}));
  EXPECT_EQ(client->api_send_support_ticket("s", "m").value(), "");

  svc.on("POST", "/support/tickets", Reply::text(429, ""));
  auto limited = client->api_send_support_ticket("s", "m").error();
  // For a 429 the message carries neither status nor text; callers recognise the case through
  // is_rate_limited. The 500 below keeps the usual form with both.
  EXPECT_EQ(limited.message, "POST /support/tickets");
  EXPECT_TRUE(is_rate_limited(limited));
  svc.on("POST", "/support/tickets", Reply::text(500, "oops"));
  EXPECT_EQ(client->api_send_support_ticket("s", "m").error().message, "POST /support/tickets: http 500: oops");
}

}  // namespace
}  // namespace orvek::api
