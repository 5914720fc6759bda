// The headless shell: command calls with their one-shot answers, the loop with its run events, and triggers.

#include <gtest/gtest.h>

#include <future>

#include "support/headless_shell.hpp"

namespace orvek::shell {
namespace {

using namespace std::chrono_literals;

TEST(HeadlessShell, CommandAnswersAreOneShotAndMayNeverCome) {
  HeadlessShell shell;
  // With no handler set, invoke still gives a future, and get() returns the refusal text instead
  // of throwing.
  auto none = shell.invoke("ping");
  EXPECT_EQ(none.get().text, "Command ping not found");
  // A long name is cut as every refusal of an unknown command cuts it: at 200 characters.
  EXPECT_EQ(shell.invoke(std::string(300, 'x')).get().text, "Command " + std::string(200, 'x') + " not found");

  // Declared before the handler, which captures it by reference and stores the reply handle here
  // so that it outlives the call.
  std::shared_ptr<Reply> kept;
  shell.set_command_handler([&](Invocation call) {
    if (call.command == "drop") return;  // the handle goes unused
    if (call.command == "keep") {
      kept = call.reply;
      return;
    }
    EXPECT_EQ(call.args_json, R"({"a":1})");
    EXPECT_EQ(call.window, "overlay");
    EXPECT_TRUE(call.reply->resolve(R"({"ok":1})"));
    // The first answer wins: resolve has already settled the call, so reject returns false and the
    // caller still reads {"ok":1}.
    EXPECT_FALSE(call.reply->reject("late"));
  });
  auto ok = shell.invoke("echo", R"({"a":1})", "overlay").get();
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.text, R"({"ok":1})");
  auto dropped = shell.invoke("drop");
  // Once the handler returns without keeping the handle, nothing can answer any more, and get()
  // throws instead of blocking.
  EXPECT_THROW(dropped.get(), std::future_error);
  auto later = shell.invoke("keep");
  ASSERT_TRUE(kept);
  // The thread holds its own copy of the handle, and the join puts the rejection before
  // later.get().
  std::thread([kept] { kept->reject("failed elsewhere"); }).join();
  auto answer = later.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "failed elsewhere");
}

TEST(HeadlessShell, LoopRunsSetupThenEventsOnItsThreadAndEndsOnExit) {
  HeadlessShell shell;
  std::vector<RunEvent::Kind> kinds;
  std::thread::id loop_thread, tray_thread;
  ASSERT_TRUE(shell.create_tray({"main", "Orvek", {}, true}, [&](const std::string&) {
    tray_thread = std::this_thread::get_id();
  }));
  // run blocks until exit, so it gets its own thread, and wait_running keeps the trigger below
  // from coming too early.
  auto done = std::async(std::launch::async, [&] {
    return shell.run(
        [&](Shell&) -> livecore::Result<void> {
          loop_thread = std::this_thread::get_id();
          return {};
        },
        [&](Shell&, const RunEvent& e) { kinds.push_back(e.kind); });
  });
  ASSERT_TRUE(shell.wait_running(10s));
  shell.trigger_tray_item("quit");
  // tray_thread is read without a lock, so the check relies on trigger_tray_item returning only
  // after the handler has run on the loop's thread.
  EXPECT_EQ(tray_thread, loop_thread);
  shell.exit(3);
  // Taking the exit code first also ends the loop's writes to kinds, which the next line reads.
  EXPECT_EQ(done.get(), 3);
  EXPECT_EQ(kinds, (std::vector<RunEvent::Kind>{RunEvent::Kind::Ready, RunEvent::Kind::ExitRequested,
                                               RunEvent::Kind::Exit}));
}

TEST(HeadlessShell, RecordsEmitsTrayAndFailures) {
  HeadlessShell shell;
  EXPECT_TRUE(shell.broadcaster()->emit("state", R"({"state":"listening"})"));
  EXPECT_TRUE(shell.emit_to("prompter", "overlay_reveal", "null"));
  EXPECT_FALSE(shell.emit_to("nowhere", "x", "null"));
  shell.fail_emit("closed");
  auto failed = shell.emit("state", "{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "closed");
  // Four emits were tried, but the unknown target and the forced failure leave no record, so two
  // remain.
  ASSERT_EQ(shell.events().size(), 2u);
  EXPECT_EQ(shell.events()[1].target, "prompter");

  TrayConfig tray{"main", "Orvek", {{TrayEntry::Kind::Check, "f_x", "X", true, true}}, true};
  ASSERT_TRUE(shell.create_tray(tray, {}));
  EXPECT_TRUE(shell.set_tray_check("f_x", false, false));
  EXPECT_FALSE(shell.tray()->menu[0].checked);
  EXPECT_FALSE(shell.set_tray_check("f_unknown", true, true));
  EXPECT_TRUE(shell.set_tray_title("● Orvek"));
  EXPECT_TRUE(shell.set_tray_title(std::nullopt));
  // Clearing the title is recorded as an entry of its own.
  EXPECT_EQ(shell.tray_titles(), (std::vector<std::optional<std::string>>{"● Orvek", std::nullopt}));
}

}  // namespace
}  // namespace orvek::shell
