// Call detection: the detector's table of checks, the /proc source over a fake tree, and the loop's modes on the
// headless shell against the fake service.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "support/app_harness.hpp"
#include "livecore/log.hpp"
#include "src/core/call_detection.hpp"
#include "support/fake_source.hpp"

namespace orvek::testing {
namespace {

using namespace std::chrono_literals;
using app::CallDetector;
using app::Detection;
namespace fs = std::filesystem;

livecore::Clock::time_point at(std::chrono::seconds s) { return livecore::Clock::time_point(s); }

struct Check {
  int second;
  std::optional<std::string> frontmost;
  std::vector<std::string> running;
  std::optional<Detection> expected;
};

TEST(CallDetector, TableOfChecks) {
  const Detection zoom{"Zoom", "us.zoom.xos"};
  const Detection discord{"Discord", "com.hnc.Discord"};
  const Check checks[] = {
      // Not primed: a running call application is only the baseline; one in front is reported.
      {0, std::nullopt, {"us.zoom.xos"}, std::nullopt},
      {3, std::nullopt, {"us.zoom.xos"}, std::nullopt},
      // Two native call applications start between two checks: the first in the list is reported.
      {6, std::nullopt, {"us.zoom.xos", "com.hnc.Discord", "net.whatsapp.WhatsApp"}, discord},
      {9, std::nullopt, {"us.zoom.xos", "com.hnc.Discord", "net.whatsapp.WhatsApp"}, std::nullopt},
      // Browsers and Slack starting in the background are not reported; in front they are.
      {12, std::nullopt, {"org.mozilla.firefox", "com.tinyspeck.slackmacgap"}, std::nullopt},
      {15, "com.tinyspeck.slackmacgap", {"com.tinyspeck.slackmacgap"}, Detection{"Slack", "com.tinyspeck.slackmacgap"}},
      {18, "org.mozilla.firefox", {}, Detection{"browser", "org.mozilla.firefox"}},
      // Zoom in front: reported, then not again until its report is 60 s old.
      {21, "us.zoom.xos", {"us.zoom.xos"}, zoom},
      {24, "us.zoom.xos", {"us.zoom.xos"}, std::nullopt},
      {78, "us.zoom.xos", {"us.zoom.xos"}, std::nullopt},
      {81, "us.zoom.xos", {"us.zoom.xos"}, zoom},  // exactly 60 s later
      // Discord quits and starts again 81 s after its report: reported; the unknown application in front counts
      // for nothing.
      {84, std::nullopt, {"us.zoom.xos"}, std::nullopt},
      {87, "org.example.editor", {"us.zoom.xos", "com.hnc.Discord"}, discord},  // 81 s after its report
  };
  CallDetector d;
  for (const auto& c : checks) {
    SCOPED_TRACE(c.second);
    EXPECT_EQ(d.detect(at(std::chrono::seconds(c.second)), c.frontmost, c.running), c.expected);
  }
}

TEST(CallDetector, FirstCheckReportsAKnownAppInFront) {
  CallDetector d;
  EXPECT_EQ(d.detect(at(0s), "com.microsoft.teams2", {"com.microsoft.teams2"}),
            (Detection{"Teams", "com.microsoft.teams2"}));
  EXPECT_EQ(app::known_call_app("us.zoom.xos"), "Zoom");
  EXPECT_FALSE(app::known_call_app("US.ZOOM.XOS").has_value());
  EXPECT_FALSE(app::is_call_app({}, "com.google.Chrome"));
  EXPECT_FALSE(app::is_call_app({"us.zoom.xos"}, "us.zoom.xos"));
}

// A fake /proc: one folder per process with exe, comm and cmdline, owned by `uid`.
struct FakeProc {
  TempDir dir{"orvek-proc"};
  void add(int pid, std::optional<std::string> exe, std::optional<std::string> comm, std::string cmdline,
           uid_t uid = ::getuid()) {
    const fs::path p = dir / std::to_string(pid);
    fs::create_directories(p);
    if (exe) fs::create_symlink(*exe, p / "exe");
    if (comm) std::ofstream(p / "comm") << *comm << "\n";
    std::ofstream(p / "cmdline", std::ios::binary) << cmdline;
    if (uid != ::getuid()) {
      ASSERT_EQ(::chown(p.c_str(), uid, static_cast<gid_t>(-1)), 0);
    }
  }
};

TEST(ProcRunningApps, ReadsTheUsersProgramsThroughTheAliases) {
  FakeProc proc;
  proc.add(40, "/opt/zoom/zoom", "zoom", std::string("/opt/zoom/zoom\0--x", 17));
  proc.add(7, "/usr/bin/telegram-desktop", "telegram-deskto", "telegram-desktop");  // exe names it
  proc.add(12, "/gone/Discord (deleted)", "Discord", "Discord");
  proc.add(13, std::nullopt, "discord", "");  // no exe link readable: comm names it; a duplicate
  proc.add(15, "/nowhere/broken", "teams-for-linu", "/usr/share/teams-for-linux/teams-for-linux");  // argv[0]
  proc.add(16, "/usr/bin/bash", "bash", "bash");
  if (::getuid() == 0) {
    proc.add(20, "/usr/bin/slack", "slack", "slack", 4242);  // another user's
  }
  fs::create_directories(proc.dir / "self");
  std::ofstream(proc.dir / "uptime") << "1 2\n";
  app::ProcRunningApps source(proc.dir.path(), ::getuid());
  EXPECT_FALSE(source.frontmost().has_value());
  EXPECT_EQ(source.running(), (std::vector<std::string>{"com.tdesktop.Telegram", "com.hnc.Discord",
                                                        "com.microsoft.teams2", "us.zoom.xos"}));
  // A process that vanishes between two reads is simply not there.
  fs::remove_all(proc.dir / "40");
  EXPECT_EQ(source.running().size(), 3u);
}

TEST(ProcRunningApps, AProcessSeenBeforeIsKnownByItsCommUntilItRunsAnotherProgram) {
  FakeProc proc;
  proc.add(15, "/nowhere/broken", "teams-for-linu", "/usr/share/teams-for-linux/teams-for-linux");  // argv[0]
  proc.add(16, "/usr/bin/bash", "bash", "bash");
  app::ProcRunningApps source(proc.dir.path(), ::getuid());
  EXPECT_EQ(source.running(), (std::vector<std::string>{"com.microsoft.teams2"}));
  // The same comm: the command line is not read again.
  fs::remove(proc.dir / "15" / "cmdline");
  EXPECT_EQ(source.running(), (std::vector<std::string>{"com.microsoft.teams2"}));
  // Process 16 runs another program (a new comm), and process 15 ends and its id comes back for another one.
  fs::remove_all(proc.dir / "16");
  proc.add(16, "/opt/zoom/zoom", "zoom", "zoom");
  EXPECT_EQ(source.running(), (std::vector<std::string>{"com.microsoft.teams2", "us.zoom.xos"}));
  fs::remove_all(proc.dir / "15");
  EXPECT_EQ(source.running(), (std::vector<std::string>{"us.zoom.xos"}));
  proc.add(15, "/usr/bin/bash", "bash", "bash");
  EXPECT_EQ(source.running(), (std::vector<std::string>{"us.zoom.xos"}));
  fs::remove_all(proc.dir / "15");
  proc.add(15, "/nowhere/broken", "teams-for-linu", "/usr/share/teams-for-linux/teams-for-linux");
  EXPECT_EQ(source.running(), (std::vector<std::string>{"com.microsoft.teams2", "us.zoom.xos"}));
}

TEST(ProcRunningApps, AKernelThreadIsNotReadAgainWhileItsIdStays) {
  FakeProc proc;
  // Neither executable nor command line: the flags of their stat (PF_KTHREAD) tell kernel threads from a process
  // that shows neither.
  proc.add(2, std::nullopt, "kthreadd", "");
  std::ofstream(proc.dir / "2" / "stat") << "2 (kthreadd) S 0 0 0 0 -1 2129984 0 0";
  proc.add(13, std::nullopt, "kworker/0:1", "");
  std::ofstream(proc.dir / "13" / "stat") << "13 (kworker/0:1) I 2 0 0 0 -1 69238880 0 0";
  proc.add(14, std::nullopt, "zoom", "");
  std::ofstream(proc.dir / "14" / "stat") << "14 (zoom) S 1 14 14 0 -1 4194560 0 0";
  app::ProcRunningApps source(proc.dir.path(), ::getuid());
  EXPECT_EQ(source.running(), (std::vector<std::string>{"us.zoom.xos"}));
  std::ofstream(proc.dir / "13" / "comm") << "zoom\n";
  EXPECT_EQ(source.running(), (std::vector<std::string>{"us.zoom.xos"}));
  fs::remove_all(proc.dir / "14");
  EXPECT_EQ(source.running(), (std::vector<std::string>{}));
  // Once its id was gone for a look, a process under that id is read anew.
  fs::remove_all(proc.dir / "13");
  EXPECT_EQ(source.running(), (std::vector<std::string>{}));
  proc.add(13, "/opt/zoom/zoom", "zoom", "zoom");
  EXPECT_EQ(source.running(), (std::vector<std::string>{"us.zoom.xos"}));
}

TEST(ProcRunningApps, AProcessWhoseFilesCannotBeReadIsGoneAndTheLookGoesOn) {
  FakeProc proc;
  proc.add(4, "/opt/zoom/zoom", "zoom", "zoom");
  // Folders in place of the files: each opens, and its read fails (EISDIR).
  proc.add(5, std::nullopt, "Discord", "");
  fs::remove(proc.dir / "5" / "cmdline");
  fs::create_directory(proc.dir / "5" / "cmdline");
  proc.add(6, std::nullopt, "kworker/0:0", "");  // no executable and no command line: its stat is read
  fs::create_directory(proc.dir / "6" / "stat");
  proc.add(7, "/usr/bin/slack", std::nullopt, "slack");
  fs::create_directory(proc.dir / "7" / "comm");
  // Files that cannot be opened.
  proc.add(8, std::nullopt, "discord", "");
  fs::remove(proc.dir / "8" / "cmdline");
  fs::create_symlink("cmdline", proc.dir / "8" / "cmdline");  // a loop
  proc.add(9, "/usr/bin/teams", "teams", "teams");
  fs::remove(proc.dir / "9" / "comm");
  fs::create_symlink("/nowhere/comm", proc.dir / "9" / "comm");
  proc.add(10, "/usr/bin/Discord", "Discord", "Discord");
  app::ProcRunningApps source(proc.dir.path(), ::getuid());
  EXPECT_EQ(source.running(), (std::vector<std::string>{"us.zoom.xos", "com.hnc.Discord"}));
  // Once readable, they are read anew.
  for (int pid : {5, 8}) {
    fs::remove_all(proc.dir / std::to_string(pid) / "cmdline");
    std::ofstream(proc.dir / std::to_string(pid) / "cmdline") << "";
  }
  fs::remove_all(proc.dir / "10");
  EXPECT_EQ(source.running(), (std::vector<std::string>{"us.zoom.xos", "com.hnc.Discord"}));
}

// Children of the test, each ended and reaped when it goes.
class Children {
 public:
  Children() = default;
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  ~Children() {
    while (!pids_.empty()) end(pids_.back());
  }

  // Runs `program` with the arguments given (argv[0] is the program's path).
  pid_t start(const fs::path& program, std::vector<std::string> args) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, pointers.data(), environ) != 0) return -1;
    pids_.push_back(pid);
    return pid;
  }

  // Kills and reaps a child: its /proc folder is gone once this returns.
  void end(pid_t pid) {
    if (std::erase(pids_, pid) == 0) return;  // not ours, or ended already
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

TEST(ProcRunningApps, ProcessesThatEndBetweenTheOpenAndTheReadOfTheirFilesAreGone) {
  // A copy of sleep named "zoom" (its comm and argv[0]) stands for the call application.
  TempDir bin{"orvek-bin"};
  fs::create_symlink("/bin/sleep", bin / "zoom");
  Children children;
  std::vector<pid_t> short_lived;
  std::vector<pid_t> ended;
  // Each short-lived child ends between the open of its command line and its read, so that read fails (ESRCH).
  auto end_on_read = [&](const fs::path& file) {
    if (file.filename() != "cmdline") return;
    const std::string name = file.parent_path().filename().string();
    for (pid_t pid : short_lived) {
      if (std::to_string(pid) == name && std::find(ended.begin(), ended.end(), pid) == ended.end()) {
        children.end(pid);
        ended.push_back(pid);
      }
    }
  };
  app::ProcRunningApps source("/proc", ::getuid(), end_on_read);
  for (int look = 0; look < 3; ++look) {
    SCOPED_TRACE(look);
    for (int i = 0; i < 3; ++i) {
      const pid_t pid = children.start("/bin/sleep", {"60"});
      ASSERT_GT(pid, 0);
      short_lived.push_back(pid);
    }
    if (look == 0) {
      ASSERT_GT(children.start(bin / "zoom", {"60"}), 0);
    }
    const auto running = source.running();
    EXPECT_NE(std::find(running.begin(), running.end(), "us.zoom.xos"), running.end());
    EXPECT_EQ(ended.size(), short_lived.size());
  }
}

TEST(ProcRunningApps, CutCommNamesMatch) {
  EXPECT_EQ(app::app_id_for_program("whatsapp-for-li"), "net.whatsapp.WhatsApp");
  EXPECT_EQ(app::app_id_for_program("whatsapp-for"), std::nullopt);
  EXPECT_EQ(app::app_id_for_program(""), std::nullopt);
}

class ScriptedApps final : public app::RunningApps {
 public:
  std::vector<std::string> now;
  std::optional<std::string> frontmost() override { return std::nullopt; }
  std::vector<std::string> running() override { return now; }
};

void set_mode(AppHarness& h, settings::CallDetection mode) {
  h.state()->settings.with([&](settings::Settings& s) { s.call_detection = mode; });
}

TEST(CallDetectionLoop, OffAskAndAuto) {
  AppHarness h;
  ASSERT_TRUE(h.setup());
  auto state = h.state();
  state->engine->register_source(0, FakeSource::silent());
  state->engine->register_source(1, FakeSource::silent());
  livecore::log::Capture logs;
  CallDetector detector;
  ScriptedApps apps;

  // Off: nothing, and the detector is not consulted (its baseline stays empty).
  set_mode(h, settings::CallDetection::Off);
  app::call_detection_check(h.app, detector, apps);
  apps.now = {"us.zoom.xos"};
  app::call_detection_check(h.app, detector, apps);
  EXPECT_TRUE(h.shell->payloads("call_detected").empty());

  // Ask: the first check primes, Zoom starting afterwards is offered to the pages.
  set_mode(h, settings::CallDetection::Ask);
  apps.now = {};
  app::call_detection_check(h.app, detector, apps);
  apps.now = {"us.zoom.xos"};
  app::call_detection_check(h.app, detector, apps);
  EXPECT_EQ(h.shell->payloads("call_detected"),
            (std::vector<std::string>{R"({"app":"Zoom","bundleId":"us.zoom.xos"})"}));
  ASSERT_EQ(logs.count("call detected"), 1u);
  EXPECT_EQ(logs.find("call detected")[0].field("mode"), "ask");
  EXPECT_EQ(h.service.meetings_started(), 0);

  // Auto: Discord starting starts a meeting; while it runs, Teams starting starts nothing.
  set_mode(h, settings::CallDetection::Auto);
  apps.now = {"us.zoom.xos", "com.hnc.Discord"};
  app::call_detection_check(h.app, detector, apps);
  EXPECT_EQ(h.service.meetings_started(), 1);
  EXPECT_TRUE(state->engine->is_running());
  apps.now = {"us.zoom.xos", "com.hnc.Discord", "com.microsoft.teams"};
  app::call_detection_check(h.app, detector, apps);
  EXPECT_EQ(h.service.meetings_started(), 1);
  EXPECT_EQ(h.shell->payloads("call_detected").size(), 2u);
  app::stop_session(h.app, *state);
}

}  // namespace
}  // namespace orvek::testing
