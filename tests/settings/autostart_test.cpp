/*
 * Checks the desktop entry that starts the program at login, working in temporary folders so the
 * user's own configuration stays untouched. An XdgAutostart is built from a folder and a program
 * path, or takes both from the environment; enabling writes the entry, and the enabled state is
 * read back from the entry's contents. The last test changes variables of the whole process, so
 * the order of its set and unset calls matters.
 */
#include "src/platform/autostart.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

namespace orvek::platform {
namespace {

using orvek::testing::read_file;
using orvek::testing::TempDir;
using orvek::testing::write_file;

TEST(Autostart, EntryFollowsEnableAndDisable) {
  TempDir dir("orvek-autostart");
  XdgAutostart autostart(dir.path(), "/opt/Orvek App/orvek");
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable().has_value()) << "disabling a missing entry is fine";

  // The temporary folder has no "autostart" folder yet; enabling has to create it.
  ASSERT_TRUE(autostart.enable().has_value());
  EXPECT_EQ(autostart.entry_path(), dir / "autostart/orvek.desktop");
  const std::string entry = read_file(autostart.entry_path());
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
  // The newlines on both sides make this match a whole line, and the quotes keep the path with a
  // space one argument.
  EXPECT_NE(entry.find("\nExec=\"/opt/Orvek App/orvek\"\n"), std::string::npos) << entry;
  EXPECT_EQ(autostart.is_enabled(), true);

  // An entry the desktop marked hidden or disabled does not count.
  write_file(autostart.entry_path(), "[Desktop Entry]\nType=Application\nExec=orvek\nHidden=true\n");
  EXPECT_EQ(autostart.is_enabled(), false);
  write_file(autostart.entry_path(), "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n");
  EXPECT_EQ(autostart.is_enabled(), false);

  ASSERT_TRUE(autostart.disable().has_value());
  EXPECT_EQ(autostart.is_enabled(), false);
}

// Two layers of escaping apply: quoting puts a backslash before a dollar sign, backquote, double
// quote or backslash, then the entry's string rules double each backslash. One backslash thus
// becomes four. A percent sign is doubled because it would start a field code.
TEST(Autostart, ExecValueQuotesAndEscapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/orvek", R"("/usr/bin/orvek")"},
      {"/opt/a b/orvek", R"("/opt/a b/orvek")"},
      {"/opt/$HOME/`x`", R"("/opt/\\$HOME/\\`x\\`")"},
      {"/opt/a\"b", R"("/opt/a\\"b")"},
      {"/opt/a\\b", R"("/opt/a\\\\b")"},
      {"/opt/100%/orvek", R"("/opt/100%%/orvek")"},
  };
  for (const auto& [program, value] : cases) EXPECT_EQ(desktop_exec_value(program), value) << program;
}

TEST(Autostart, ConfigFolderFromEnvironment) {
  TempDir dir("orvek-autostart-env");
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  auto from_xdg = XdgAutostart::from_environment();
  ASSERT_TRUE(from_xdg.has_value());
  EXPECT_EQ(from_xdg->entry_path(), dir / "autostart/orvek.desktop");
  ASSERT_TRUE(from_xdg->enable().has_value());
  const std::string entry = read_file(from_xdg->entry_path());
  // Depends on the test executable's name, so renaming that build target breaks this check.
  EXPECT_NE(entry.find("settings_tests"), std::string::npos) << "Exec names the running program";

  // Inside an AppImage the entry starts the image, not the executable on its temporary mount.
  ::setenv("APPIMAGE", "/home/jane/Apps/Orvek 1.0.AppImage", 1);
  auto from_image = XdgAutostart::from_environment();
  ::unsetenv("APPIMAGE");
  ASSERT_TRUE(from_image.has_value());
  // The variable is already unset here, so the image path must have been taken when the object was
  // built. This overwrites the entry written above.
  ASSERT_TRUE(from_image->enable().has_value());
  EXPECT_NE(read_file(from_image->entry_path()).find("\nExec=\"/home/jane/Apps/Orvek 1.0.AppImage\"\n"),
            std::string::npos)
      << read_file(from_image->entry_path());

  // A relative XDG_CONFIG_HOME is ignored, as the base-directory rules say.
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  auto from_home = XdgAutostart::from_environment();
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(from_home.has_value());
  EXPECT_EQ(from_home->entry_path(), dir / ".config/autostart/orvek.desktop");
}

}  // namespace
}  // namespace orvek::platform
