// Problem reports against the fake Orvek service, the diagnostics context read from a real log file, and the
// update commands against a local release server with a key and signatures made by minisign.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "livecore/log.hpp"
#include "src/api/client.hpp"
#include "src/core/diagnostics_context.hpp"
#include "src/encoding/base64.hpp"
#include "src/platform/credential_store.hpp"
#include "support/env_guard.hpp"
#include "support/fake_rest_service.hpp"
#include "support/temp_dir.hpp"

namespace orvek::commands {
namespace {

using nlohmann::json;
using orvek::testing::EnvGuard;
using orvek::testing::FakeRestService;
using orvek::testing::read_file;
using orvek::testing::Reply;
using orvek::testing::TempDir;
using orvek::testing::write_file;
using testing::ok;
using testing::refused;

// ---------------------------------------------------------------------------------------------------------------
// Diagnostics context

struct DiagnosticsContext : ::testing::Test {
  TempDir dir;
  testing::AppFixture f;
  std::filesystem::path log = dir / "orvek.log";
};

TEST_F(DiagnosticsContext, LogTailDropsThePartialFirstLineOnlyBeyond256KiB) {
  EnvGuard home("HOME", dir.path().string());
  for (std::size_t size : {262'144u, 262'145u}) {
    const std::string tail = "second\nthird\n";
    const std::string first = "FIRST" + std::string(size - tail.size() - 6, 'a') + "\n";
    write_file(log, first + tail);
    ASSERT_EQ(std::filesystem::file_size(log), size);
    auto ctx = app::build_diagnostics_context(f.app, *f.state, log);
    ASSERT_FALSE(ctx.log_lines.empty());
    if (size == 262'144u) {
      EXPECT_EQ(ctx.log_lines.size(), 3u);
      EXPECT_TRUE(ctx.log_lines[0].starts_with("FIRST"));
    } else {
      EXPECT_EQ(ctx.log_lines, (std::vector<std::string>{"second", "third"}));
    }
  }
}

TEST_F(DiagnosticsContext, LinesAreTheLastFiftyRedactedWithHomeAsTilde) {
  EnvGuard home("HOME", dir.path().string());
  std::string text;
  for (int i = 0; i < 60; ++i) text += "line " + std::to_string(i) + "\r\n";
  text += "token Authorization=Bearer abcdefghijklmnopqrstuvwxyz0123456789 from anna@example.com in " +
          dir.path().string() + "/x";
  write_file(log, text);
  auto ctx = app::build_diagnostics_context(f.app, *f.state, log);
  ASSERT_EQ(ctx.log_lines.size(), 50u);
  EXPECT_EQ(ctx.log_lines[0], "line 11");
  const std::string& last = ctx.log_lines.back();
  EXPECT_EQ(last.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << last;
  EXPECT_EQ(last.find("anna@example.com"), std::string::npos) << last;
  EXPECT_NE(last.find("~/x"), std::string::npos) << last;
  EXPECT_EQ(ctx.log_path, "~/orvek.log");
  EXPECT_EQ(ctx.os, "linux");
  EXPECT_FALSE(ctx.arch.empty());
}

TEST_F(DiagnosticsContext, StatusMeetingAndMissingLog) {
  f.state->paused.set(true);
  auto ctx = app::build_diagnostics_context(f.app, *f.state, std::nullopt);
  EXPECT_EQ(ctx.session_state, "idle");  // a pause flag without a meeting does not count
  EXPECT_FALSE(ctx.session_secs.has_value());
  EXPECT_FALSE(ctx.preset_used);
  EXPECT_TRUE(ctx.log_lines.empty());
  EXPECT_TRUE(ctx.log_path.empty());

  app::ActiveMeeting meeting;
  meeting.started_at = f.app->clock()->now() - std::chrono::seconds(65);
  meeting.preset_used = true;
  f.state->meeting.set(meeting);
  f.state->status.set(app::EngineStatus::Listening);
  ctx = app::build_diagnostics_context(f.app, *f.state, dir / "missing.log");
  EXPECT_EQ(ctx.session_state, "paused");
  EXPECT_EQ(ctx.session_secs, 65u);
  EXPECT_TRUE(ctx.preset_used);
  EXPECT_TRUE(ctx.log_lines.empty());
  ASSERT_EQ(ctx.feature_switches.size(), 5u);
  EXPECT_EQ(ctx.feature_switches[3].name, "prompterAuto");
}

// ---------------------------------------------------------------------------------------------------------------
// Problem reports

struct Support : ::testing::Test {
  FakeRestService service;
  std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
  testing::AppFixture f;

  void SetUp() override { f.state->api = std::make_shared<api::ApiClient>(service.base_url(), credentials); }
  void sign_in() { f.state->api->api_store_tokens(api::Tokens{"access", "refresh"}); }
  shell::HeadlessShell::Answer send(const json& args) { return f.call("support_send", args.dump()); }
};

TEST_F(Support, RefusalsComeBeforeAnyRequest) {
  EXPECT_EQ(send({{"report", ""}}), refused("sign in first: a report is filed against your account"));
  sign_in();
  EXPECT_EQ(send({{"report", " \n\t \r\n"}}), refused("write what happened first"));
  EXPECT_EQ(send(json::object()).ok, false);
  EXPECT_EQ(service.count(), 0u);
}

TEST_F(Support, TicketSentWithHeadSubjectAndDiagnostics) {
  sign_in();
  service.on("POST", "/support/tickets", Reply::json(200, {{"id", "T-1"}}));
  // "doing" absent, null, empty, blank, given.
  for (const auto& doing : std::vector<std::optional<json>>{std::nullopt, json(), json(""), json("   "), json("calling")}) {
    service.clear_requests();
    json args = {{"report", "  It froze \n"}};
    if (doing) args["doing"] = *doing;
    EXPECT_EQ(send(args), ok(R"({"id":"T-1","rateLimited":false})"));
    auto requests = service.requests("POST", "/support/tickets");
    ASSERT_EQ(requests.size(), 1u);
    auto body = json::parse(requests[0].body);
    EXPECT_EQ(body["subject"], "Desktop report \u00b7 0.1.4 \u00b7 linux");
    const std::string message = body["message"];
    const std::string head = doing == json("calling") ? "What happened:\nIt froze\n\nWhat I was doing:\ncalling"
                                                : "What happened:\nIt froze\n\n--- diagnostics attached by Orvek ---";
    EXPECT_TRUE(message.starts_with(head)) << message;
  }
}

TEST_F(Support, RateLimitIsAnAnswerOtherFailuresRefuse) {
  sign_in();
  service.on("POST", "/support/tickets", Reply::json(429, {{"error", "slow down"}}));
  EXPECT_EQ(send({{"report", "x"}}), ok(R"({"id":"","rateLimited":true})"));
  service.on("POST", "/support/tickets", Reply::json(200, json::object()));
  EXPECT_EQ(send({{"report", "x"}}), ok(R"({"id":"","rateLimited":false})"));
  service.on("POST", "/support/tickets", Reply::json(500, {{"error", "down"}}));
  auto answer = send({{"report", "x"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_FALSE(answer.text.empty());
}

TEST_F(Support, DiagnosticsTextIsAString) {
  auto answer = f.call("support_diagnostics");
  ASSERT_TRUE(answer.ok) << answer.text;
  auto text = json::parse(answer.text);
  ASSERT_TRUE(text.is_string());
  EXPECT_NE(text.get<std::string>().find("linux"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------------------------------
// Updates

constexpr const char* kComment = "timestamp:1700000000\tfile:orvek.AppImage\tversion:0.2.0";

struct Updates : ::testing::Test {
  TempDir dir;
  FakeRestService releases;
  std::unique_ptr<testing::AppFixture> f;
  std::filesystem::path appimage = dir / "Orvek.AppImage";
  const std::string old_program = "#!/bin/sh\necho old\n";
  const std::string new_program = std::string(300'000, 'n') + "new program";

  static void run(const std::string& cmd) {
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str()), 0) << cmd;
  }
  static std::string b64(const std::string& bytes) {
    return encoding::base64_encode({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
  }
  void make_key(const std::string& name) {
    run("minisign -G -W -p " + (dir / (name + ".pub")).string() + " -s " + (dir / (name + ".key")).string());
  }
  std::string sign(const std::filesystem::path& file, const std::string& key) {
    const auto sig = file.string() + "." + key + ".minisig";
    run("minisign -S -s " + (dir / (key + ".key")).string() + " -m " + file.string() + " -x " + sig + " -t '" +
        kComment + "'");
    return b64(read_file(sig));
  }
  // The release server offers `version` with a package signed by `key`.
  void offer(const std::string& version, const std::string& key, std::optional<std::string> notes = "Faster") {
    const auto package = dir / "release.AppImage";
    write_file(package, new_program);
    json manifest = {{"version", version},
                     {"platforms",
                      {{"linux-x86_64", {{"url", releases.base_url() + "/release.AppImage"}, {"signature", sign(package, key)}}}}}};
    if (notes) manifest["notes"] = *notes;
    releases.on("GET", "/latest.json", Reply::json(200, manifest));
    releases.on("GET", "/release.AppImage", Reply::text(200, new_program));
  }

  void SetUp() override {
    make_key("key");
    make_key("other");
    write_file(appimage, old_program);
    ::chmod(appimage.c_str(), 0755);
    CommandEnv env;
    env.updater = updater::default_updater_config("0.1.4");
    env.updater.endpoints = {releases.base_url() + "/latest.json"};
    env.updater.pubkey = b64(read_file(dir / "key.pub"));
    f = std::make_unique<testing::AppFixture>(std::make_shared<shell::HeadlessShell>(), true, std::move(env));
  }
  bool staging_left() { return std::filesystem::exists(dir / ".Orvek.AppImage.update"); }
};

TEST_F(Updates, CheckAnswersWhatIsOnOffer) {
  offer("0.2.0", "key");
  EXPECT_EQ(f->call("check_update"), ok(R"({"available":true,"version":"0.2.0","notes":"Faster"})"));
  offer("0.2.0", "key", std::nullopt);
  EXPECT_EQ(f->call("check_update"), ok(R"({"available":true,"version":"0.2.0","notes":null})"));
  offer("0.1.4", "key");
  EXPECT_EQ(f->call("check_update"), ok(R"({"available":false,"version":null,"notes":null})"));
  releases.on("GET", "/latest.json", Reply::json(404, json::object()));
  EXPECT_EQ(f->call("check_update"), ok(R"({"available":false,"version":null,"notes":null})"));
}

TEST_F(Updates, WithoutAnAppImageNothingIsCheckedOrChanged) {
  EnvGuard none("APPIMAGE", std::nullopt);
  offer("0.2.0", "key");
  EXPECT_EQ(f->call("install_update"), refused("updates are installed by the package manager of this system"));
  EXPECT_EQ(releases.count(), 0u);
  EnvGuard relative("APPIMAGE", "Orvek.AppImage");
  EXPECT_EQ(f->call("install_update"), refused("updates are installed by the package manager of this system"));
  EXPECT_EQ(read_file(appimage), old_program);
  EXPECT_FALSE(f->shell->restart_requested());
}

TEST_F(Updates, NothingOnOfferOrNoRelease) {
  EnvGuard image("APPIMAGE", appimage.string());
  offer("0.1.4", "key");
  EXPECT_EQ(f->call("install_update"), refused("no update available"));
  releases.on("GET", "/latest.json", Reply::json(404, json::object()));
  auto answer = f->call("install_update");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.text, "no update available");
  EXPECT_EQ(read_file(appimage), old_program);
}

TEST_F(Updates, ABadSignatureLeavesTheFileByteForByte) {
  EnvGuard image("APPIMAGE", appimage.string());
  offer("0.2.0", "other");
  auto answer = f->call("install_update");
  EXPECT_FALSE(answer.ok);
  EXPECT_FALSE(answer.text.empty());
  EXPECT_EQ(read_file(appimage), old_program);
  EXPECT_FALSE(staging_left());
  EXPECT_FALSE(f->shell->restart_requested());
}

TEST_F(Updates, AGoodPackageReplacesTheAppImageAndRestarts) {
  EnvGuard image("APPIMAGE", appimage.string());
  offer("0.2.0", "key");
  auto answer = f->shell->invoke("install_update");
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_THROW(answer.get(), std::future_error);  // no answer: the application restarts
  EXPECT_TRUE(f->shell->restart_requested());
  EXPECT_EQ(read_file(appimage), new_program);
  struct stat st {};
  ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(staging_left());
}

// Each received chunk logs the running count and the announced length, which a chunked reply does not give.
TEST_F(Updates, TheDownloadLogCountsTheBytesOfEachChunk) {
  EnvGuard image("APPIMAGE", appimage.string());
  for (const bool announced : {true, false}) {
    offer("0.2.0", "key");
    Reply package = Reply::text(200, new_program);
    package.chunked = !announced;
    releases.on("GET", "/release.AppImage", package);
    livecore::log::Capture logs;
    auto answer = f->shell->invoke("install_update");
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_TRUE(f->shell->restart_requested());
    const auto lines = logs.find("update download", "orvek_desktop_lib::updater");
    ASSERT_GE(lines.size(), announced ? 1u : 2u);
    std::uint64_t before = 0;
    for (const auto& line : lines) {
      EXPECT_EQ(line.level, livecore::log::Level::Debug);
      const auto downloaded = std::stoull(line.field("downloaded").value_or("0"));
      EXPECT_GT(downloaded, before);
      before = downloaded;
      EXPECT_EQ(line.field("total"), announced ? std::optional(std::to_string(new_program.size())) : std::nullopt);
    }
    EXPECT_EQ(before, new_program.size());
    EXPECT_EQ(logs.count("update downloaded, installing", "orvek_desktop_lib::updater"), 1u);
  }
}

}  // namespace
}  // namespace orvek::commands
