// The X11 parts on a private Xvfb: the five global shortcuts pressed with XTest reach their actions, a shortcut
// another client holds is logged while the others work, and the tray without a tray host does not fail.
#include <gtest/gtest.h>

#include "support/app_harness.hpp"
#include "livecore/log.hpp"
#include "overlay/xvfb.hpp"
#include "src/core/tray.hpp"
#include "src/overlay/regions.hpp"
#include "src/shell/gtk_shortcuts.hpp"
#include "src/shell/gtk_tray.hpp"
#include "support/fake_source.hpp"

// X11 last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>

namespace orvek::testing {
namespace {

using namespace std::chrono_literals;

// One X server and GTK for the whole program; no session bus, so the tray finds no host.
class X11Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    xvfb_ = std::make_unique<XServer>();
    if (xvfb_->display().empty()) return;
    point_gtk_at(xvfb_->display());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvek-no-bus", 1);
    ok_ = gtk_init_check(nullptr, nullptr);
  }
  void TearDown() override { xvfb_.reset(); }
  static bool ok() { return ok_; }

 private:
  std::unique_ptr<XServer> xvfb_;
  static inline bool ok_ = false;
};

[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new X11Environment);

// Runs the GTK main context until `done` holds or the limit passes.
template <class F>
bool pump_until(F done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Presses and releases Super+Alt+<key> as a keyboard would, from a connection of its own.
void press(Display* d, KeySym key) {
  const KeyCode super = XKeysymToKeycode(d, XK_Super_L);
  const KeyCode alt = XKeysymToKeycode(d, XK_Alt_L);
  const KeyCode k = XKeysymToKeycode(d, key);
  XTestFakeKeyEvent(d, super, True, CurrentTime);
  XTestFakeKeyEvent(d, alt, True, CurrentTime);
  XTestFakeKeyEvent(d, k, True, CurrentTime);
  XTestFakeKeyEvent(d, k, False, CurrentTime);
  XTestFakeKeyEvent(d, alt, False, CurrentTime);
  XTestFakeKeyEvent(d, super, False, CurrentTime);
  XSync(d, False);
}

TEST(GlobalShortcuts, EachShortcutReachesItsActionAndAHeldKeyIsLogged) {
  ASSERT_TRUE(X11Environment::ok());
  AppHarness h;
  ASSERT_TRUE(h.setup());
  auto state = h.state();
  auto windows = std::static_pointer_cast<shell::HeadlessWindows>(h.shell->windows());

  // Another client holds Super+Alt+L already.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_l), Mod4Mask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);

  livecore::log::Capture logs;
  std::vector<std::pair<shell::Shortcut, shell::ShortcutState>> seen;
  shell::X11Shortcuts grabs(app::global_shortcuts(), [&](const shell::Shortcut& s, shell::ShortcutState st) {
    seen.emplace_back(s, st);
    app::on_global_shortcut(h.app, s, st);
  });
  ASSERT_EQ(logs.count("shortcut not registered"), 1u);
  EXPECT_EQ(logs.find("shortcut not registered")[0].field("key"), "Super+Alt+L");
  EXPECT_EQ(grabs.grabbed().size(), 4u);

  Display* keyboard = XOpenDisplay(nullptr);
  ASSERT_NE(keyboard, nullptr);
  auto presses = [&] {
    return std::count_if(seen.begin(), seen.end(), [](const auto& p) { return p.second == shell::ShortcutState::Pressed; });
  };

  // S: the overlays are shown (nothing was visible), then hidden again.
  press(keyboard, XK_s);
  ASSERT_TRUE(pump_until([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[1].second, shell::ShortcutState::Released);
  EXPECT_EQ(h.shell->payloads("overlay_reveal").size(), 1u);

  // O: forced interactivity toggles.
  const bool before = overlay::force_interactive.load();
  press(keyboard, XK_o);
  ASSERT_TRUE(pump_until([&] { return presses() == 2; }));
  EXPECT_EQ(overlay::force_interactive.load(), !before);

  // With a meeting: Space asks for a suggestion and shows the prompter; P pauses, then resumes.
  state->engine->register_source(0, FakeSource::silent());
  state->engine->register_source(1, FakeSource::silent());
  ASSERT_TRUE(app::begin_session(h.app, *state, "ru", std::nullopt, std::nullopt));
  windows->hide("prompter");
  press(keyboard, XK_space);
  ASSERT_TRUE(pump_until([&] { return presses() == 3; }));
  EXPECT_TRUE(windows->window("prompter")->visible);
  press(keyboard, XK_p);
  ASSERT_TRUE(pump_until([&] { return presses() == 4; }));
  EXPECT_TRUE(state->paused.get());
  EXPECT_EQ(h.shell->tray_title(), "‖ Orvek");
  press(keyboard, XK_p);
  ASSERT_TRUE(pump_until([&] { return presses() == 5; }));
  EXPECT_FALSE(state->paused.get());
  EXPECT_EQ(h.shell->tray_title(), "● Orvek");

  // L is the other client's: it never reaches us. Releasing that grab does not give it back.
  press(keyboard, XK_l);
  press(keyboard, XK_s);
  ASSERT_TRUE(pump_until([&] { return presses() == 6; }));
  EXPECT_EQ(seen.back().first.key, shell::kKeyS);

  app::stop_session(h.app, *state);
  XCloseDisplay(keyboard);
  XCloseDisplay(other);
}

TEST(GlobalShortcuts, ResetKeyPlacesTheOverlaysAgain) {
  ASSERT_TRUE(X11Environment::ok());
  AppHarness h;
  ASSERT_TRUE(h.setup());
  auto windows = std::static_pointer_cast<shell::HeadlessWindows>(h.shell->windows());
  ASSERT_TRUE(windows->set_position("overlay", {5, 5}));
  shell::X11Shortcuts grabs(app::global_shortcuts(),
                            [&](const shell::Shortcut& s, shell::ShortcutState st) { app::on_global_shortcut(h.app, s, st); });
  Display* keyboard = XOpenDisplay(nullptr);
  ASSERT_NE(keyboard, nullptr);
  press(keyboard, XK_l);
  EXPECT_TRUE(pump_until([&] { return !(windows->window("overlay")->position == platform::PhysicalPosition{5, 5}); }));
  XCloseDisplay(keyboard);
}

TEST(Tray, BuiltWithoutATrayHostDoesNotFail) {
  ASSERT_TRUE(X11Environment::ok());
  livecore::log::Capture logs;
  std::vector<std::string> chosen;
  shell::TrayConfig config;
  config.id = "main";
  config.tooltip = "Orvek";
  config.menu = {{shell::TrayEntry::Kind::Item, "show", "Open Orvek", true, false},
                 {shell::TrayEntry::Kind::Separator, "", "", true, false},
                 {shell::TrayEntry::Kind::Check, "f_prompter", "Prompter (what to say)", true, true},
                 {shell::TrayEntry::Kind::Check, "f_prompterAuto", "    Suggest automatically", true, true}};
  {
    shell::GtkTray tray(config, [&](const std::string& id) { chosen.push_back(id); });
    // The indicator looks for a host and falls back; let that run.
    EXPECT_TRUE(pump_until([&] { return logs.count("no tray host") > 0; }, 5s));
    pump_until([] { return false; }, 1500ms);
    tray.set_title("● Orvek");
    // A mark set by the application is no click; a click is.
    tray.set_check("f_prompterAuto", false, false);
    EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(tray.item("f_prompterAuto"))));
    EXPECT_FALSE(gtk_widget_get_sensitive(tray.item("f_prompterAuto")));
    gtk_menu_item_activate(GTK_MENU_ITEM(tray.item("f_prompter")));
    gtk_menu_item_activate(GTK_MENU_ITEM(tray.item("show")));
  }
  EXPECT_EQ(chosen, (std::vector<std::string>{"f_prompter", "show"}));
}

}  // namespace
}  // namespace orvek::testing
