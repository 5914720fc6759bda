// The tray's logic on the headless shell: the 13 entries, menu ids to actions, check marks following the
// feature switches, the automatic-suggestion item enabled only with the prompter, and quit through the exit path.
#include <gtest/gtest.h>

#include "support/app_harness.hpp"
#include "src/core/settings_actions.hpp"
#include "src/core/tray.hpp"
#include "src/overlay/regions.hpp"

namespace orvek::testing {
namespace {

using shell::TrayEntry;

const TrayEntry* entry(const shell::TrayConfig& tray, std::string_view id) {
  for (const auto& e : tray.menu) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

TEST(TrayMenu, EntriesInOrderWithLinuxKeyHints) {
  AppHarness h;
  ASSERT_TRUE(app::build_tray(h.app));
  auto tray = h.shell->tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main");
  EXPECT_EQ(tray->tooltip, "Orvek");
  std::vector<std::string> rows;
  for (const auto& e : tray->menu) {
    rows.push_back(e.kind == TrayEntry::Kind::Separator ? "-" : e.id + "|" + e.label + (e.checked ? "|x" : ""));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "show|Open Orvek", "-", "f_transcript|Live transcript|x", "f_translation|Translation|x",
                      "f_prompter|Prompter (what to say)|x", "f_prompterAuto|    Suggest automatically|x",
                      "f_recording|Record to history|x", "-", "overlay|Show / hide overlay  Super+Alt+S",
                      "overlay_reset|Reset window positions  Super+Alt+L",
                      "overlay_move|Scroll back in the overlay  Super+Alt+O", "-", "quit|Quit Orvek"}));
}

TEST(TrayMenu, ItemsReachTheirActions) {
  AppHarness h;
  ASSERT_TRUE(h.setup());
  auto state = h.state();
  auto windows = std::static_pointer_cast<shell::HeadlessWindows>(h.shell->windows());

  // With `prompter` off the automatic item is disabled but keeps its mark.
  h.shell->trigger_tray_item("f_prompter");
  EXPECT_FALSE(state->settings.get().features.prompter);
  auto tray = h.shell->tray();
  EXPECT_FALSE(entry(*tray, "f_prompter")->checked);
  EXPECT_FALSE(entry(*tray, "f_prompterAuto")->enabled);
  EXPECT_TRUE(entry(*tray, "f_prompterAuto")->checked);
  // A command's change moves the marks as well.
  ASSERT_TRUE(app::set_feature(h.app, *state, "prompter", true));
  tray = h.shell->tray();
  EXPECT_TRUE(entry(*tray, "f_prompter")->checked);
  EXPECT_TRUE(entry(*tray, "f_prompterAuto")->enabled);
  ASSERT_TRUE(app::set_feature(h.app, *state, "recording", false));
  EXPECT_FALSE(entry(*h.shell->tray(), "f_recording")->checked);

  // "f_" alone or with an unknown name changes nothing.
  const auto before = state->settings.get();
  h.shell->trigger_tray_item("f_");
  h.shell->trigger_tray_item("f_volume");
  h.shell->trigger_tray_item("nothing");
  EXPECT_EQ(state->settings.get(), before);

  // Overlay items: show/hide and forced interactivity.
  h.shell->trigger_tray_item("overlay");
  EXPECT_EQ(h.shell->payloads("overlay_reveal").size(), 1u);
  const bool forced = overlay::force_interactive.load();
  h.shell->trigger_tray_item("overlay_move");
  EXPECT_EQ(overlay::force_interactive.load(), !forced);
  h.shell->trigger_tray_item("overlay_move");

  // "show" brings the hidden main window back with the focus.
  ASSERT_TRUE(windows->hide("main"));
  h.shell->trigger_tray_item("show");
  EXPECT_TRUE(windows->window("main")->visible);
  EXPECT_TRUE(windows->window("main")->focused);

  // Quit ends the application through the exit path with code 0.
  h.shell->trigger_tray_item("quit");
  EXPECT_EQ(h.shell->exit_code(), 0);
}

}  // namespace
}  // namespace orvek::testing
