// The commands that reach the service (presets, their documents, sign-in and the account, own provider keys)
// through the router, against the fake service on a loopback port and an in-memory credential store.

#include <gtest/gtest.h>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "livecore/clock.hpp"
#include "livecore/log.hpp"
#include "src/api/client.hpp"
#include "src/api/provider_keys.hpp"
#include "src/api/device_name.hpp"
#include "src/platform/credential_store.hpp"
#include "src/telemetry/telemetry.hpp"
#include "support/fake_rest_service.hpp"
#include "support/temp_dir.hpp"

namespace orvek::commands {
namespace {

using nlohmann::json;
using orvek::testing::FakeRestService;
using orvek::testing::Reply;
using orvek::testing::TempDir;
using orvek::testing::write_file;
using testing::ok;
using testing::refused;

// A public key the fake service hands out in the own-key tests: with it and the algorithm named by
// `api::kByokAlg` a provider key can be sealed, while "%%" in its place makes the call fail.
constexpr const char* kServerKey = "CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQk=";

// Runs the router against a fake service, an in-memory credential store and a clock the tests move
// by hand. A test fills the store, then calls `make_client`, then sends commands through
// `f->call`, or through `headless->invoke` when it has to act while the command is still running.
// `f` is declared last and so destroyed first, while the service, the shell and the store it works
// with still exist.
struct ServiceCommands : ::testing::Test {
  FakeRestService svc;
  TempDir dir;
  std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<livecore::ManualClock> clock = std::make_shared<livecore::ManualClock>();
  std::shared_ptr<shell::HeadlessShell> headless = std::make_shared<shell::HeadlessShell>();
  std::unique_ptr<testing::AppFixture> f;

  void SetUp() override {
    // The fixture is built on the test's own shell, so that opened addresses, page grants and
    // overlapping calls can be reached through `headless`.
    f = std::make_unique<testing::AppFixture>(headless);
    // A handle with the hand-moved clock in place of the fixture's.
    f->app = std::make_shared<app::AppHandle>(headless, clock);
    f->app->set_overlay_hit_test(false);
    // The new handle has no state yet, and commands that need one would refuse. It gets the
    // fixture's own, so what a test changes in `f->state` is what the commands see.
    f->app->manage(f->state);
    CommandEnv env;
    env.app = f->app;
    f->router = std::make_shared<Router>(std::move(env));
    // The fixture's first router belongs to the replaced handle. Without this line, calls through
    // the shell would still go there and miss the hand-moved clock.
    headless->set_command_handler(Router::handler(f->router));
    f->app->set_credential_store(credentials);
    // Sets the address alone; the client is left to `make_client`, because each test decides first
    // which tokens the store holds.
    f->state->api_base = svc.base_url();
    // Events are checked as pending records through `analytics`, so no test depends on their
    // delivery. "anon-1" is the distinct id until a command learns the user's.
    f->state->telemetry = std::make_shared<telemetry::Telemetry>("http://127.0.0.1:9/capture/", "key", "anon-1", true,
                                                                 telemetry::TelemetryOptions{});
  }

  // Fills the store and nothing more: a client made earlier stays signed out, so `make_client` has
  // to follow.
  void sign_in() { credentials->put(api::kTokensService, api::kTokensAccount, api::Tokens{"a1", "r1"}.to_json()); }
  // The service client reads the tokens when it is made.
  void make_client() { f->state->api = std::make_shared<api::ApiClient>(svc.base_url(), credentials); }

  // Events still waiting to be sent, which lets a test check their properties without a receiving
  // end.
  std::vector<json> analytics() const { return f->state->telemetry->pending_records(); }
  // Looks into the store directly, past the commands; `std::nullopt` means there is no entry for
  // this provider.
  std::optional<std::string> local_key(std::string_view provider) const {
    return credentials->peek(api::kByokService, provider);
  }
};

// ---- presets and their documents

TEST_F(ServiceCommands, PresetListAndSaveKeepTheNameCache) {
  sign_in();
  make_client();
  // A queued answer serves one request, whereas one set with `on` stays until it is replaced. The
  // second listing below therefore gets its own answer.
  svc.enqueue("GET", "/presets", Reply::json(200, json::array({{{"id", "p1"}, {"name", "Sales"}}, {{"id", "p2"}, {"name", "Jobs"}}})));
  auto listed = f->call("presets_list");
  ASSERT_TRUE(listed.ok) << listed.text;
  // Compares the text up to the first closing brace, which ends the first preset. The service sent
  // just an id and a name, so the other values are the defaults, such as "short" for the style.
  EXPECT_EQ(listed.text.substr(0, listed.text.find('}') + 1),
            R"([{"id":"p1","name":"Sales","goal":"","role":"","about":"","style":"short","counterpartLang":"",)"
            R"("glossary":[],"instructions":"","updatedAt":""})");
  EXPECT_EQ(f->state->presets.get(), (std::map<std::string, std::string>{{"p1", "Sales"}, {"p2", "Jobs"}}));

  // An empty list leaves the names; a new preset is cached under the service's new id; a refused save and a
  // delete change nothing.
  svc.enqueue("GET", "/presets", Reply::json(200, json::array()));
  EXPECT_EQ(f->call("presets_list"), ok("[]"));
  // An empty id means a new preset and goes out as a POST to /presets; the save of "p1" below goes
  // out as a PUT to /presets/p1.
  svc.on("POST", "/presets", Reply::json(200, {{"id", "p3"}, {"name", "New"}}));
  auto saved = f->call("presets_save", R"({"preset":{"id":"","name":"New"}})");
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_EQ(json::parse(saved.text)["id"], "p3");
  svc.on("PUT", "/presets/p1", Reply::json(500, {{"error", "boom"}}));
  EXPECT_FALSE(f->call("presets_save", R"({"preset":{"id":"p1","name":"Renamed"}})").ok);
  svc.on("DELETE", "/presets/p1", Reply::empty());
  EXPECT_EQ(f->call("presets_delete", R"({"id":"p1"})"), ok("null"));
  EXPECT_EQ(f->state->presets.get(),
            (std::map<std::string, std::string>{{"p1", "Sales"}, {"p2", "Jobs"}, {"p3", "New"}}));
  // The name is the field a preset cannot do without: the save of "New" above left out goal, style
  // and the rest and was accepted.
  EXPECT_EQ(f->call("presets_save", R"({"preset":{"id":"p1"}})"),
            refused("invalid args `preset` for command `presets_save`: missing field `name`"));
}

// Follows document lists and deletions through missing sign-in, incomplete answers, awkward ids
// and a refusal by the service.
TEST_F(ServiceCommands, DocumentsOfAPreset) {
  make_client();
  EXPECT_EQ(f->call("files_list", R"({"presetId":"p1"})"), refused("not signed in"));
  sign_in();
  make_client();
  // The second document lacks filename, mime and size, which become empty or 0. Its reason is
  // passed on, while the first document, which has none, gets no such key.
  svc.on("GET", "/presets/p1/files",
         Reply::json(200, {{"files", json::array({{{"id", "f1"}, {"filename", "a.pdf"}, {"mime", "application/pdf"},
                                                   {"size", 10}, {"status", "ready"}},
                                                  {{"id", "f2"}, {"status", "failed"}, {"reason", "too long"}}})}}));
  EXPECT_EQ(f->call("files_list", R"({"presetId":"p1"})"),
            ok(R"([{"id":"f1","filename":"a.pdf","mime":"application/pdf","size":10,"status":"ready"},)"
               R"({"id":"f2","filename":"","mime":"","size":0,"status":"failed","reason":"too long"}])"));
  // An answer without a "files" list counts as no documents, not as an error; the bare empty array
  // further down does too.
  svc.on("GET", "/presets/p2/files", Reply::json(200, {{"nothing", 1}}));
  EXPECT_EQ(f->call("files_list", R"({"presetId":"p2"})"), ok("[]"));

  // Ids with "/" or ".." stay one path segment of their own preset.
  svc.on("GET", "/presets/..%2Fme/files", Reply::json(200, json::array()));
  EXPECT_EQ(f->call("files_list", R"({"presetId":"../me"})"), ok("[]"));
  // This id has no slash to escape, yet as a plain ".." it would be a dot segment that can be
  // resolved to the parent path, so the dots themselves are encoded. The body of the answer is
  // ignored.
  svc.on("DELETE", "/presets/p1/files/%2E%2E", Reply::json(200, {{"whatever", true}}));
  EXPECT_EQ(f->call("files_delete", R"({"presetId":"p1","fileId":".."})"), ok("null"));
  svc.on("DELETE", "/presets/p1/files/f1", Reply::json(429, {{"error", "slow down"}}));
  // The refusal names the method and path of the request, not the service's own "slow down".
  EXPECT_EQ(f->call("files_delete", R"({"presetId":"p1","fileId":"f1"})"), refused("DELETE /presets/p1/files/f1"));
  EXPECT_EQ(svc.count("GET", "/me"), 0u);
}

// A page's id, however long, comes back in a refusal at most 200 characters at a time: the service client's
// error texts quote the request's path and address, the model store and the permission settings the id, through
// the shared cutter. Ten megabytes are more than the HTTP library takes in an address; five thousand characters
// reach the service, which answers.
TEST_F(ServiceCommands, RefusalsQuoteAtMost200CharactersOfAnId) {
  sign_in();
  make_client();
  testing::AppFixture local;  // a router with the model store
  const std::string huge(10 * 1024 * 1024, 'x');
  const std::string long_id(5'000, 'x');  // short enough for the service to read the request and answer it
  struct Case {
    testing::AppFixture* fixture;
    const char* command;
    json args;
  };
  // The huge ids fail without an answer from the service, the long ones after it was asked, so
  // both kinds of error text are covered. The last three cases need the second fixture.
  const Case cases[] = {
      {f.get(), "files_list", {{"presetId", huge}}},
      {f.get(), "files_list", {{"presetId", long_id}}},
      {f.get(), "files_delete", {{"presetId", "p1"}, {"fileId", huge}}},
      {f.get(), "files_delete", {{"presetId", long_id}, {"fileId", "f1"}}},
      {f.get(), "presets_delete", {{"id", huge}}},
      {f.get(), "presets_delete", {{"id", long_id}}},
      {&local, "models_download", {{"id", huge}}},
      {&local, "models_delete", {{"id", huge}}},
      {&local, "open_permission_settings", {{"kind", huge}}},
  };
  // Only two of the three long-id cases get an answer here; `files_delete` with the long preset id
  // has none set up and must still end in a refusal.
  svc.on("DELETE", "/presets/" + long_id, Reply::json(429, {{"error", "slow down"}}));
  svc.on("GET", "/presets/" + long_id + "/files", Reply::json(400, {{"error", "no such preset"}}));
  for (const auto& c : cases) {
    const auto answer = c.fixture->call(c.command, c.args.dump());
    // The failure message takes the first 300 characters, so that a failing case does not print
    // megabytes.
    const std::string what = std::string(c.command) + " " + answer.text.substr(0, 300);
    EXPECT_FALSE(answer.ok) << what;
    // The shortest id here has 5,000 characters, so a text below 2,000 cannot hold a whole one.
    // The next two checks narrow it down: no run of 201 "x", which shows the cut, but a run of
    // 100, which shows that the id is still quoted.
    EXPECT_LT(answer.text.size(), 2'000u) << what;
    EXPECT_EQ(answer.text.find(std::string(201, 'x')), std::string::npos) << what;
    EXPECT_NE(answer.text.find(std::string(100, 'x')), std::string::npos) << what;
  }

  // The analytics of a page's error report log the property names they drop, cut the same way.
  livecore::log::Capture logs;
  // A property that is not on the allowlist does not fail the command: it is dropped and logged
  // once. The capture has to exist before the call to see that record.
  EXPECT_EQ(f->call("report_error", json{{"kind", "render"}, {"props", {{huge, "x"}}}}.dump()), ok("null"));
  const auto dropped = logs.find("telemetry: property dropped (not on the allowlist)");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].field("key"), std::string(200, 'x'));
}

// Tries the sizes around the limit: 0 bytes, exactly `kMaxUploadBytes`, and one byte more.
TEST_F(ServiceCommands, DocumentUploadLimits) {
  sign_in();
  make_client();
  svc.on("POST", "/presets/p1/files", Reply::json(200, {{"id", "f9"}, {"filename", "notes.txt"}}));
  write_file(dir / "empty.txt", "");
  write_file(dir / "notes.txt", std::string(api::kMaxUploadBytes, 'x'));
  write_file(dir / "big.txt", std::string(api::kMaxUploadBytes + 1, 'x'));
  auto upload = [&](const std::string& name) {
    // Without this grant a file is refused as a forbidden path, whatever its size.
    headless->page_grants("main")->allow_read((dir / name).string());  // chosen in the page's open dialog
    return f->call("files_upload", json{{"presetId", "p1"}, {"path", (dir / name).string()}}.dump());
  };
  EXPECT_EQ(upload("empty.txt"), refused("empty.txt is empty"));
  EXPECT_EQ(upload("big.txt"), refused("big.txt is larger than 20 MB"));
  // Both refusals came before anything was sent.
  EXPECT_EQ(svc.count("POST", "/presets/p1/files"), 0u);
  // The limit itself is still allowed: 20 * 1024 * 1024 = 20971520 bytes. The service answered
  // with id and filename alone; type, size and the "processing" status are filled in on this side.
  EXPECT_EQ(upload("notes.txt"), ok(R"({"id":"f9","filename":"notes.txt","mime":"text/plain","size":20971520,"status":"processing"})"));
  ASSERT_EQ(svc.count("POST", "/presets/p1/files"), 1u);
  EXPECT_EQ(svc.requests("POST", "/presets/p1/files")[0].parts.at(0).content.size(), api::kMaxUploadBytes);
  EXPECT_EQ(f->call("files_upload", R"({"presetId":"p1"})"),
            refused("invalid args `path` for command `files_upload`: command files_upload missing required key path"));
}

// Grants belong to one window's current page and to one spelling of the path. The count of
// requests shows that refused uploads never reach the service.
TEST_F(ServiceCommands, UploadReadsOnlyAFileThePageWasGiven) {
  sign_in();
  make_client();
  svc.on("POST", "/presets/p1/files", Reply::json(200, {{"id", "f1"}}));
  write_file(dir / "notes.txt", "the agenda");
  const std::string path = (dir / "notes.txt").string();
  auto upload = [&](const std::string& file, const std::string& window = "main") {
    return f->call("files_upload", json{{"presetId", "p1"}, {"path", file}}.dump(), window);
  };
  EXPECT_EQ(upload("/etc/hostname"), refused("forbidden path: /etc/hostname"));
  // The file exists and could be read; what is missing is the page's grant.
  EXPECT_EQ(upload(path), refused("forbidden path: " + path));
  // Given by its open dialog or dropped on its window, the file is the page's to send.
  headless->page_grants("main")->allow_read(path);
  EXPECT_TRUE(upload(path).ok);
  EXPECT_EQ(svc.count("POST", "/presets/p1/files"), 1u);
  // Not to another window's page, nor to the next document of the same window; nor by another spelling.
  EXPECT_EQ(upload(path, "overlay"), refused("forbidden path: " + path));
  // Joining paths keeps the "." in the text, so this names the same file in other words. The grant
  // is compared as written and does not cover it.
  EXPECT_EQ(upload((dir / "." / "notes.txt").string()), refused("forbidden path: " + (dir / "." / "notes.txt").string()));
  // Loading a new document drops the window's grants: the path that was accepted above is now
  // refused.
  headless->reload_page("main");
  EXPECT_EQ(upload(path), refused("forbidden path: " + path));
  EXPECT_EQ(svc.count("POST", "/presets/p1/files"), 1u);
}

// ---- sign-in and the account

TEST_F(ServiceCommands, CodeSignInTrimsAndRecordsAnalyticsInOrder) {
  // Requesting a code and verifying it are separate commands, and both trim what the user typed.
  make_client();
  svc.on("POST", "/auth/magic", Reply::json(200, json::object()));
  EXPECT_EQ(f->call("auth_request_code", R"({"email":"  ann@example.com \n"})"), ok("null"));
  EXPECT_EQ(svc.requests("POST", "/auth/magic")[0].json()["email"], "ann@example.com");

  svc.on("POST", "/auth/magic/verify", Reply::json(200, {{"access", "a2"}, {"refresh", "r2"}}));
  svc.on("GET", "/me", Reply::json(200, {{"user", {{"id", "u-7"}, {"email", "ann@example.com"}}},
                                         {"entitlement", {{"plan", "pro"}, {"minutes_used", 3}}}}));
  // The service gave no minute limit and no period end, so the answer has the default of 40 and
  // null.
  EXPECT_EQ(f->call("auth_verify", R"({"email":" ann@example.com ","code":" 123456 "})"),
            ok(R"({"email":"ann@example.com","plan":"pro","minutesUsed":3,"minutesLimit":40,"periodEnd":null})"));
  const auto sent = svc.requests("POST", "/auth/magic/verify")[0].json();
  EXPECT_EQ(sent["code"], "123456");
  EXPECT_EQ(sent["email"], "ann@example.com");
  EXPECT_EQ(sent["device"]["name"], api::computer_name());

  // Signing in replaced the "anon-1" the telemetry was made with by the account's id.
  EXPECT_EQ(f->state->telemetry->distinct_id(), "u-7");
  const auto records = analytics();
  // One record for the two commands: requesting the code adds no event.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["event"], "sign_in_completed");
  EXPECT_EQ(records[0]["properties"]["method"], "code");
  EXPECT_EQ(records[0]["properties"]["plan"], "pro");  // the plan was set before the event
}

// Google is offered when the service has it and this application has both client id and secret;
// Apple depends on the service alone.
TEST_F(ServiceCommands, AuthProviders) {
  make_client();
  svc.on("GET", "/auth/providers", Reply::json(200, {{"google", true}, {"apple_desktop", true}}));
  EXPECT_EQ(f->call("auth_providers"), ok(R"({"google":false,"apple":true})"));
  f->state->google_client_id = "id";
  f->state->google_client_secret = "secret";
  EXPECT_EQ(f->call("auth_providers"), ok(R"({"google":true,"apple":true})"));
  svc.on("GET", "/auth/providers", Reply::json(503, {{"error", "down"}}));
  // A service that is down offers no method instead of failing the command, even though the Google
  // client is still configured here.
  EXPECT_EQ(f->call("auth_providers"), ok(R"({"google":false,"apple":false})"));
}

TEST_F(ServiceCommands, GetMeAnswersAccountNullOrOffline) {
  make_client();
  // With no tokens the answer is null straight away; the count below confirms that the service was
  // not asked.
  EXPECT_EQ(f->call("get_me"), ok("null"));
  EXPECT_EQ(svc.count(), 0u);

  sign_in();
  make_client();
  svc.enqueue("GET", "/me", Reply::json(503, {{"error", "down"}}));
  EXPECT_EQ(f->call("get_me"), ok(R"({"offline":true})"));
  // An outage is not a sign-out: the 503 leaves the session in place, so a later call can succeed.
  EXPECT_TRUE(f->state->api->api_is_signed_in());

  svc.on("GET", "/me", Reply::json(200, {{"user", {{"id", "u-1"}, {"email", "a@b.c"}}},
                                         {"entitlement", {{"plan", "free"}, {"period_end", "2026-01-01"}}}}));
  EXPECT_EQ(f->call("get_me"),
            ok(R"({"email":"a@b.c","plan":"free","minutesUsed":0,"minutesLimit":40,"periodEnd":"2026-01-01"})"));
  // Reading the account also sets the telemetry's distinct id, but it is no sign-in and records no
  // event.
  EXPECT_EQ(f->state->telemetry->distinct_id(), "u-1");
  EXPECT_TRUE(analytics().empty());

  // A refused refresh signs out: offline once, then null.
  svc.on("GET", "/me", Reply::json(401, {{"error", "expired"}}));
  // The 401 from /me makes the client try its refresh token, and the refusal of that ends the
  // session. The 503 above did not.
  svc.on("POST", "/auth/refresh", Reply::json(401, {{"error", "revoked"}}));
  EXPECT_EQ(f->call("get_me"), ok(R"({"offline":true})"));
  EXPECT_EQ(f->call("get_me"), ok("null"));
}

TEST_F(ServiceCommands, BrowserSignInsTimeOutWithTheFlowsOwnText) {
  make_client();
  // The escaped bytes are a dash in UTF-8, spelled out so that the text does not depend on the
  // encoding of the source.
  const std::string timed_out = "timed out waiting for the browser \xE2\x80\x94 the sign-in was never finished";
  // Without a Google client the flow refuses at once, with its own text and no prefix.
  EXPECT_EQ(f->call("auth_google"), refused("google sign-in is not configured in this build"));

  f->state->google_client_id = "id";
  f->state->google_client_secret = "secret";
  for (const std::string command : {"auth_google", "auth_apple"}) {
    SCOPED_TRACE(command);
    // The shell keeps its opened addresses across both rounds of the loop, so the wait looks for
    // one more than before.
    const auto opened = headless->opened_urls().size();
    auto answer = headless->invoke(command);
    // The browser was sent to the sign-in page; nobody comes back, and the clock passes the limit.
    for (int i = 0; i < 2000 && headless->opened_urls().size() == opened; ++i) {
      // Waits in real time, at most 2000 * 5 ms = 10 seconds, since the command runs on another
      // thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(headless->opened_urls().size(), opened + 1);
    // The limit is 180 seconds on the hand-moved clock: at 179 the command must still be waiting,
    // and one more second ends it. The 300 real milliseconds give an early answer the time to show
    // up.
    clock->advance(std::chrono::seconds(179));
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    clock->advance(std::chrono::seconds(1));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(answer.get(), refused(timed_out));
  }
  // The last address opened is Apple's, and that flow starts at the service itself.
  EXPECT_NE(headless->opened_urls().back().find(svc.base_url()), std::string::npos);
  EXPECT_TRUE(analytics().empty());
}

TEST_F(ServiceCommands, AppleSignInCompletesThroughTheBrowser) {
  make_client();
  svc.on("POST", "/auth/apple/exchange", Reply::json(200, {{"access", "a9"}, {"refresh", "r9"}}));
  svc.on("GET", "/me", Reply::json(200, {{"user", {{"id", "u-9"}, {"email", "x@y.z"}}},
                                         {"entitlement", {{"plan", "team"}}}}));
  auto answer = headless->invoke("auth_apple");
  // The command cannot finish until the browser comes back, so the test holds its future and waits
  // for the address first.
  for (int i = 0; i < 2000 && headless->opened_urls().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(headless->opened_urls().size(), 1u);
  // The browser comes back to the loopback port named in the address with the service's hand-off.
  const std::string opened = headless->opened_urls()[0];
  const std::string prefix = svc.base_url() + "/auth/apple/start?port=";
  // A match at position 0 means that the address starts with the prefix; what follows it is the
  // port the command listens on.
  ASSERT_EQ(opened.rfind(prefix, 0), 0u) << opened;
  httplib::Client browser("127.0.0.1", std::stoi(opened.substr(prefix.size())));
  auto back = browser.Get("/?handoff=h-1");
  ASSERT_TRUE(back);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(answer.get(), ok(R"({"email":"x@y.z","plan":"team","minutesUsed":0,"minutesLimit":40,"periodEnd":null})"));
  // The hand-off from the browser is exchanged for tokens at the service, together with this
  // computer's name.
  const auto sent = svc.requests("POST", "/auth/apple/exchange")[0].json();
  EXPECT_EQ(sent["handoff"], "h-1");
  EXPECT_EQ(sent["device"]["name"], api::computer_name());

  // The event comes after the distinct id and the plan were set.
  const auto records = analytics();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["event"], "sign_in_completed");
  EXPECT_EQ(records[0]["properties"]["method"], "apple");
  EXPECT_EQ(records[0]["properties"]["plan"], "team");
  EXPECT_EQ(records[0]["properties"]["distinct_id"], "u-9");
}

// ---- own provider keys

TEST_F(ServiceCommands, ByokListMergesAndSorts) {
  make_client();
  credentials->put(api::kByokService, "openai", "sk-1");
  credentials->put(api::kByokService, "groq", "gq-1");
  // Signed out, the list is empty even though two keys are stored on this computer.
  EXPECT_EQ(f->call("byok_list"), ok("[]"));

  sign_in();
  make_client();
  svc.on("GET", "/byok/keys",
         Reply::json(200, {{"keys", json::array({{{"provider", "openai"}, {"hint", "abcd"}, {"updated_at", "t1"}},
                                                 {{"provider", "mistral"}, {"hint", "x"}},
                                                 {{"provider", "anthropic"}, {"hint", "1"}},
                                                 {{"provider", "anthropic"}, {"hint", "2"}}})}}));
  // Sorted by provider, with "proxy" for a key the service holds and "local" for one in the store.
  // OpenAI is in both and becomes one entry; groq is local and has no hint; the two anthropic
  // entries stay, in the service's order.
  EXPECT_EQ(f->call("byok_list"),
            ok(R"([{"provider":"anthropic","hint":"1","proxy":true,"local":false,"updatedAt":""},)"
               R"({"provider":"anthropic","hint":"2","proxy":true,"local":false,"updatedAt":""},)"
               R"({"provider":"groq","hint":"","proxy":false,"local":true,"updatedAt":""},)"
               R"({"provider":"mistral","hint":"x","proxy":true,"local":false,"updatedAt":""},)"
               R"({"provider":"openai","hint":"abcd","proxy":true,"local":true,"updatedAt":"t1"}])"));
  svc.on("GET", "/byok/keys", Reply::json(500, {{"error", "x"}}));
  // When the service fails, the command fails too and does not fall back to the local keys.
  EXPECT_FALSE(f->call("byok_list").ok);
}

// Walks through the steps in the order they can fail: provider name, key text, sign-in, local
// write, public key, sealing, and the upload.
TEST_F(ServiceCommands, ByokSetKeyStepsInOrder) {
  auto set = [&](std::string provider, std::string key) {
    return f->call("byok_set_key", json{{"provider", provider}, {"key", key}}.dump());
  };
  make_client();
  EXPECT_EQ(set("OpenAI", "sk"), refused("unknown provider OpenAI"));
  // The key is trimmed before it is checked, so blanks alone count as empty.
  EXPECT_EQ(set("openai", " \t "), refused("the key is empty"));
  EXPECT_EQ(set("openai", std::string(513, 'k')), refused("that does not look like a provider key (over 512 characters)"));
  // 512 characters pass the length check and get as far as the sign-in check, one more does not.
  EXPECT_EQ(set("openai", std::string(512, 'k')), refused("sign in first: the key is stored against your account"));
  EXPECT_FALSE(local_key("openai"));

  sign_in();
  make_client();
  // The local write fails: nothing reaches the service.
  credentials->fail_with("locked");
  EXPECT_FALSE(set("openai", "sk-1").ok);
  credentials->stop_failing();
  // The local write comes before the first request, so its failure leaves the service untouched.
  EXPECT_EQ(svc.count(), 0u);

  // No public key, then one of another kind: the local entry stays.
  svc.enqueue("GET", "/byok/pubkey", Reply::json(200, {{"alg", std::string(api::kByokAlg)}}));
  EXPECT_EQ(set("openai", " sk-2 "), refused("server returned no BYOK public key"));
  // The stored key is the trimmed one, and the later failure does not take it back.
  EXPECT_EQ(local_key("openai"), "sk-2");
  svc.enqueue("GET", "/byok/pubkey", Reply::json(200, {{"alg", "rsa"}, {"public_key", kServerKey}}));
  EXPECT_EQ(set("openai", "sk-3"), refused("this server uses an envelope this build does not speak (rsa)"));
  // A public key that cannot be used fails the sealing.
  svc.enqueue("GET", "/byok/pubkey", Reply::json(200, {{"alg", std::string(api::kByokAlg)}, {"public_key", "%%"}}));
  EXPECT_FALSE(set("openai", "sk-4").ok);
  // None of the attempts so far got as far as sending a key.
  EXPECT_EQ(svc.count("PUT", "/byok/keys"), 0u);

  svc.on("GET", "/byok/pubkey", Reply::json(200, {{"alg", std::string(api::kByokAlg)}, {"public_key", kServerKey}}));
  svc.enqueue("PUT", "/byok/keys", Reply::json(500, {{"error", "nope"}}));
  auto refusedPut = set("openai", "sk-5");
  EXPECT_FALSE(refusedPut.ok);
  // Compares the beginning alone; the rest of the error text is left open. The wording tells the
  // user that the key is kept locally, which the next check confirms.
  EXPECT_EQ(refusedPut.text.rfind("saved on this computer, but the server refused it: PUT /byok/keys", 0), 0u)
      << refusedPut.text;
  EXPECT_EQ(local_key("openai"), "sk-5");

  svc.on("PUT", "/byok/keys", Reply::json(200, {{"hint", "y-6"}, {"updated_at", "2026-12-17"}}));
  EXPECT_EQ(set("openai", "  sk-key-6  "),
            ok(R"({"provider":"openai","hint":"y-6","proxy":true,"local":false,"updatedAt":"2026-12-17"})"));
  EXPECT_EQ(local_key("openai"), "sk-key-6");
  const auto sent = svc.requests("PUT", "/byok/keys").back().json();
  EXPECT_EQ(sent["provider"], "openai");
  // What is sent is the sealed key: the plain text must not appear in it.
  EXPECT_EQ(sent["ciphertext"].get<std::string>().find("sk-key-6"), std::string::npos);
}

// Deleting clears the local entry in any case and involves the service when there is a session.
TEST_F(ServiceCommands, ByokDeleteKey) {
  make_client();
  EXPECT_EQ(f->call("byok_delete_key", R"({"provider":"Groq"})"), refused("unknown provider Groq"));
  credentials->put(api::kByokService, "groq", "gq");
  EXPECT_EQ(f->call("byok_delete_key", R"({"provider":"groq"})"), ok("null"));
  EXPECT_FALSE(local_key("groq"));
  // Signed out, neither the unknown provider nor the deletion led to a request.
  EXPECT_EQ(svc.count(), 0u);

  sign_in();
  make_client();
  credentials->put(api::kByokService, "groq", "gq");
  svc.on("DELETE", "/byok/keys/groq", Reply::json(500, {{"error", "x"}}));
  // Unlike saving a key, deleting answers null even when the service refuses. The local entry is
  // gone, and the service was asked once, without a retry.
  EXPECT_EQ(f->call("byok_delete_key", R"({"provider":"groq"})"), ok("null"));
  EXPECT_FALSE(local_key("groq"));
  EXPECT_EQ(svc.count("DELETE", "/byok/keys/groq"), 1u);
}

}  // namespace
}  // namespace orvek::commands
