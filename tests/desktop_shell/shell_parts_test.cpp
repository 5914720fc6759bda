// The pure parts of the desktop shell: the grant of shell operations, the page scripts, dialog filters and the
// shortcut key table.
#include <X11/keysym.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "livecore/log.hpp"
#include "src/shell/app_config.hpp"
#include "src/shell/gtk_dialogs.hpp"
#include "src/shell/gtk_page_script.hpp"
#include "src/shell/gtk_shortcuts.hpp"
#include "src/shell/page_files.hpp"
#include "src/shell/page_grant.hpp"
#include "src/shell/page_painting.hpp"
#include "src/shell/window_pixels.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace orvek::shell {
namespace {

TEST(PageGrant, ApplicationCommandsAreNotShellOperations) {
  for (auto cmd : {"get_settings", "start_session", "no_such_command", ""}) EXPECT_FALSE(is_shell_operation(cmd)) << cmd;
}

TEST(PageGrant, OnlyThePageApiOperationsAreGranted) {
  for (auto cmd : {"window.hide", "window.show", "window.set_always_on_top", "window.set_ignore_cursor_events",
                   "window.set_position", "window.start_dragging", "window.start_resize_dragging",
                   "window.outer_position", "window.inner_size", "window.scale_factor", "event.emit_to", "event.listen",
                   "event.unlisten", "dialog.open",
                   "dialog.save", "fs.write_text_file"}) {
    EXPECT_TRUE(is_shell_operation(cmd)) << cmd;
    EXPECT_TRUE(shell_operation_allowed(cmd)) << cmd;
  }
  for (auto cmd : {"window.set_size", "autostart.enable", "process.exit", "process.restart", "store.get",
                   "updater.check", "fs.read_text_file", "global_shortcut.register", "plugin:fs|read", "window.",
                   "WINDOW.HIDE"}) {
    EXPECT_TRUE(is_shell_operation(cmd)) << cmd;
    EXPECT_FALSE(shell_operation_allowed(cmd)) << cmd;
  }
  EXPECT_EQ(not_allowed_text("window.set_size"), "Command window.set_size not allowed by ACL");
  // A name of any length is quoted at most 200 characters long.
  EXPECT_EQ(not_allowed_text("x." + std::string(10'000, 'y')),
            "Command x." + std::string(198, 'y') + " not allowed by ACL");
}

TEST(PageGrant, EveryWindowGetsAKeyOfItsOwn) {
  const auto a = new_page_key();
  const auto b = new_page_key();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(PageFiles, TheGrantedPathItselfIsWrittenNeverWhatALinkThereNamesInstead) {
  orvek::testing::TempDir dir;
  const auto path = (dir / "export.md").string();
  ASSERT_TRUE(write_granted_file(path, "first"));
  EXPECT_EQ(orvek::testing::read_file(path), "first");
  ASSERT_TRUE(write_granted_file(path, "second, shorter?"));
  EXPECT_EQ(orvek::testing::read_file(path), "second, shorter?");

  // The file was swapped for a link to another one after the dialog answered.
  orvek::testing::write_file(dir / "victim", "precious");
  std::filesystem::remove(path);
  std::filesystem::create_symlink(dir / "victim", path);
  ASSERT_TRUE(write_granted_file(path, "exported"));
  EXPECT_EQ(orvek::testing::read_file(dir / "victim"), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(orvek::testing::read_file(path), "exported");
  // Nothing else is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

  const auto missing = (dir / "no" / "such" / "folder.md").string();
  auto failed = write_granted_file(missing, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "write " + missing + ": No such file or directory");
}

TEST(PageFiles, AReplacedFileKeepsItsModeAndOwner) {
  orvek::testing::TempDir dir;
  const bool root = ::geteuid() == 0;
  const std::string text(256 * 1024, 'w');
  // Modes the new file (made private, 0600) does not have by itself.
  for (const mode_t mode : {0640, 0755, 0600}) {
    const auto path = (dir / fmt::format("notes-{:o}.md", mode)).string();
    orvek::testing::write_file(path, "private");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    if (root) {
      ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);  // a user's file, saved over by root
    }
    ASSERT_TRUE(write_granted_file(path, text));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
    if (root) {
      EXPECT_EQ(st.st_uid, 4321u);
      EXPECT_EQ(st.st_gid, 4322u);
    }
    EXPECT_EQ(orvek::testing::read_file(path), text);
  }
  const auto path = (dir / "notes-600.md").string();

  // A new file gets the usual mode as the process's umask allows it.
  const mode_t mask = ::umask(022);
  const auto fresh = (dir / "fresh.md").string();
  const bool written = write_granted_file(fresh, "new").has_value();
  const auto linked = (dir / "linked.md").string();
  std::filesystem::create_symlink(path, linked);
  const bool link_written = write_granted_file(linked, "mine").has_value();
  ::umask(mask);
  ASSERT_TRUE(written);
  ASSERT_TRUE(link_written);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // A link put in the file's place lends the new file nothing of what it names.
  ASSERT_EQ(::lstat(linked.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(orvek::testing::read_file(path), text);
}

// A root:4400 0660 file, shared by a group, saved by user 4321 (own group 4322) in a child process: as a member
// of the group, who does not own the file, the file becomes the member's and stays the group's, so that the
// group's other members keep it; from outside the group, where neither the owner nor the group can be kept, the
// save goes on as the user's own and the log tells that the file's group changed.
TEST(PageFiles, ASavedGroupFileKeepsItsGroupWhereTheUserMayAndElseSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kUser = 4321;
  constexpr gid_t kUsersOwnGroup = 4322;
  constexpr gid_t kSharedGroup = 4400;
  for (const bool member : {true, false}) {
    SCOPED_TRACE(member ? "a member of the group" : "outside the group");
    orvek::testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const auto path = (dir / "shared.md").string();
    orvek::testing::write_file(path, "the group's");
    ASSERT_EQ(::chown(path.c_str(), 0, kSharedGroup), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0660), 0);

    // The child's answer: 0 saved (and told where it should be), 1 not saved, 2 no identity, 3 told wrongly.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const gid_t groups[] = {kSharedGroup};
      if (::setgroups(member ? 1 : 0, groups) != 0 || ::setgid(kUsersOwnGroup) != 0 || ::setuid(kUser) != 0) {
        ::_exit(2);
      }
      livecore::log::Capture capture;
      if (!write_granted_file(path, "saved by the user")) ::_exit(1);
      const auto told = capture.find("saved file's group changed", "orvek_desktop_lib::shell");
      if (member) ::_exit(told.empty() ? 0 : 3);
      ::_exit(told.size() == 1 && told[0].field("group") == std::to_string(kSharedGroup) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_gid, member ? kSharedGroup : kUsersOwnGroup);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(orvek::testing::read_file(path), "saved by the user");
  }
}

// A name as long as the system allows (255 bytes) is saved, new and over itself, and nothing else is left.
TEST(PageFiles, ANameAtTheLengthLimitIsSaved) {
  orvek::testing::TempDir dir;
  const auto path = (dir / (std::string(252, 'n') + ".md")).string();
  ASSERT_TRUE(write_granted_file(path, "first"));
  ASSERT_TRUE(write_granted_file(path, "second"));
  EXPECT_EQ(orvek::testing::read_file(path), "second");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(PageScripts, LabelAndEventNamesAreJsonEscaped) {
  const auto script = page_api_script("pro\"mpter</script>", "0123abcd");
  EXPECT_NE(script.find("const label = \"pro\\\"mpter</script>\";"), std::string::npos);
  EXPECT_NE(script.find("const key = \"0123abcd\";"), std::string::npos);
  EXPECT_NE(script.find("handlers.orvek"), std::string::npos);
  for (auto placeholder : {"__ORVEK_LABEL__", "__ORVEK_KEY__", "__ORVEK_HANDLER__", "__ORVEK_MOVED__", "__ORVEK_DROP__"}) {
    EXPECT_EQ(script.find(placeholder), std::string::npos) << placeholder;
  }
  EXPECT_EQ(dispatch_script("state", R"({"state":"listening"})"),
            R"(window.__ORVEK__ && window.__ORVEK__._dispatch("state", {"state":"listening"});)");
  EXPECT_EQ(dispatch_script("a\"b", ""), R"(window.__ORVEK__ && window.__ORVEK__._dispatch("a\"b", null);)");
}

// The script as the build compiled it in is the file, byte for byte, but for the placeholders the shell fills in.
TEST(PageScripts, TheScriptIsThePageApiFile) {
  std::ifstream in(std::filesystem::path(ORVEK_SOURCE_DIR) / "src/shell/page_api.js", std::ios::binary);
  ASSERT_TRUE(in);
  std::stringstream file;
  file << in.rdbuf();
  std::stringstream script(page_api_script("main", "0123abcd"));
  std::string expected;
  std::string got;
  int lines = 0;
  for (std::stringstream rest(file.str()); std::getline(rest, expected); ++lines) {
    ASSERT_TRUE(std::getline(script, got)) << "line " << lines + 1;
    if (expected.find("__ORVEK_") == std::string::npos) {
      EXPECT_EQ(got, expected) << "line " << lines + 1;
    }
  }
  EXPECT_FALSE(std::getline(script, got)) << "more lines than the file";
  EXPECT_GT(lines, 100);
}

TEST(Dialogs, ExtensionPatternsIgnoreLetterCase) {
  EXPECT_EQ(extension_pattern("pdf"), "*.[pP][dD][fF]");
  EXPECT_EQ(extension_pattern("mp3"), "*.[mM][pP]3");
  EXPECT_EQ(extension_pattern("*"), "*");
  EXPECT_EQ(extension_pattern("a*b"), "*.[aA][*][bB]");
}

TEST(Shortcuts, KeyTableAndNames) {
  EXPECT_EQ(shortcut_keysym(kKeyS), XK_s);
  EXPECT_EQ(shortcut_keysym(kKeySpace), XK_space);
  EXPECT_EQ(shortcut_keysym(kKeyL), XK_l);
  EXPECT_EQ(shortcut_keysym(kKeyP), XK_p);
  EXPECT_EQ(shortcut_keysym(kKeyO), XK_o);
  EXPECT_FALSE(shortcut_keysym(99).has_value());
  EXPECT_EQ(shortcut_text({kModSuper | kModAlt, kKeySpace}), "Super+Alt+Space");
  EXPECT_EQ((Shortcut{kModSuper | kModAlt, kKeyS}.id()), 8193u * 65536u + 37u);
}

TEST(WindowTable, ValuesInOrder) {
  ASSERT_EQ(kWindows.size(), 3u);
  EXPECT_EQ(kWindows[0].label, "main");
  EXPECT_TRUE(kWindows[0].visible && kWindows[0].focus && kWindows[0].decorations && !kWindows[0].transparent);
  EXPECT_EQ(kWindows[2].url, "overlay.html?w=prompter");
  for (int i = 1; i < 3; ++i) {
    EXPECT_TRUE(!kWindows[i].visible && !kWindows[i].focus && kWindows[i].transparent && !kWindows[i].decorations &&
                kWindows[i].always_on_top && kWindows[i].skip_taskbar);
  }
  EXPECT_EQ(kWindows[0].min_width, 720);
  EXPECT_EQ(kWindows[0].min_height, 480);
}

// The colour an opaque window shows before its page draws is the pages' own background (the first --bg of the
// front end's styles, its default theme).
TEST(WindowTable, TheBackgroundBeforeThePageIsThePagesOwn) {
  std::ifstream css(std::string(ORVEK_SOURCE_DIR) + "/frontend/src/styles/app.css");
  ASSERT_TRUE(css.good());
  std::stringstream text;
  text << css.rdbuf();
  const std::string styles = text.str();
  const auto at = styles.find("--bg:");
  ASSERT_NE(at, std::string::npos);
  const auto end = styles.find(';', at);
  std::string value = styles.substr(at + 5, end - at - 5);
  value.erase(0, value.find_first_not_of(' '));
  EXPECT_EQ(value, kPageBackground);
}

TEST(WindowPixels, APagesPositionIsScaledAndBoundedToTheServersCoordinates) {
  constexpr std::int32_t kMax = 32767;
  constexpr std::int32_t kMin = -32768;
  struct Case {
    double logical;
    int scale;
    std::int32_t physical;
  };
  const Case cases[] = {
      {100, 1, 100},
      {100.7, 2, 201},
      {-40.5, 2, -81},
      {-0.5, 1, 0},
      {32767, 1, kMax},
      {-32768, 1, kMin},
      {16384, 2, kMax},
      {32768, 1, kMax},
      {65535, 1, kMax},  // its low 16 bits would be -1
      {2147483648.0, 1, kMax},
      {-2147483649.0, 1, kMin},
      {1e300, 1, kMax},
      {-1e300, 2, kMin},
      {std::numeric_limits<double>::infinity(), 1, kMax},
      {std::numeric_limits<double>::quiet_NaN(), 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(physical_pixels(c.logical, c.scale), c.physical) << c.logical << " x " << c.scale;
  }
}

TEST(PagePainting, TheCpuPaintsOnlyWithoutARenderNodeAndAUsersChoiceStays) {
  using orvek::testing::EnvGuard;
  using orvek::testing::TempDir;
  struct Case {
    const char* name;
    std::vector<std::string> nodes;  // files under the dri folder
    std::optional<std::string> before;
    bool cpu;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"no dri folder entries", {}, std::nullopt, true, "1"},
      {"a card but no render node", {"card0"}, std::nullopt, true, "1"},
      {"a render node", {"card0", "renderD128"}, std::nullopt, false, std::nullopt},
      {"the user asked for the GPU", {}, "0", false, "0"},
      {"the user asked for the CPU", {"renderD128"}, "1", true, "1"},
  };
  for (const auto& c : cases) {
    TempDir dri{"orvek-dri"};
    for (const auto& n : c.nodes) orvek::testing::write_file(dri / n, "");
    EnvGuard env(kCpuPaintingVariable, c.before);
    choose_page_painting(dri.path());
    const char* now = std::getenv(kCpuPaintingVariable);
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.after) << c.name;
    EXPECT_EQ(pages_painted_by_cpu(), c.cpu) << c.name;
  }
  // A folder that cannot be read counts as no render node.
  EnvGuard env(kCpuPaintingVariable, std::nullopt);
  choose_page_painting("/nonexistent/dri");
  EXPECT_TRUE(pages_painted_by_cpu());
}

}  // namespace
}  // namespace orvek::shell
