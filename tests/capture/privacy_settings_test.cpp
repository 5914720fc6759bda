// The permission page: which program "microphone" starts, with which arguments, and the texts of the other
// kinds. Programs are stand-ins on a private PATH that write down their arguments.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "capture_helpers.hpp"
#include "src/audio/devices.hpp"
#include "support/temp_dir.hpp"

namespace orvek::audio {
namespace {

using testing::eventually;
using testing::TempDir;

class PrivacySettings : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) old_path = p;
    ::setenv("PATH", dir.path().c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }

  // A program that writes its arguments, one a line, to "<name>.args".
  void add_program(const std::string& name) {
    const auto out = dir / (name + ".args");
    // The script writes to a .tmp file and renames it, so args_of() never reads a half-written
    // one. mv has its full path because PATH no longer reaches /bin.
    testing::write_file(dir / name, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out.string() + ".tmp'\n/bin/mv '" +
                                        out.string() + ".tmp' '" + out.string() + "'\n");
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
  }
  // Polls because the program runs as a process of its own; nullopt means that the file never
  // appeared.
  std::optional<std::string> args_of(const std::string& name) {
    const auto f = dir / (name + ".args");
    if (!eventually([&] { return std::filesystem::exists(f); })) return std::nullopt;
    return testing::read_file(f);
  }

  TempDir dir;
  std::string old_path;
};

TEST_F(PrivacySettings, MicrophoneStartsTheFirstSoundSettingsProgramFound) {
  // Programs are added from the least preferred to the most, so each new one must win over those
  // already there.
  add_program("pavucontrol");
  ASSERT_TRUE(open_privacy_settings("microphone"));
  // With no arguments printf still applies its format once, which leaves one empty line.
  EXPECT_EQ(args_of("pavucontrol"), "\n");  // no arguments

  add_program("systemsettings");
  ASSERT_TRUE(open_privacy_settings("microphone"));
  EXPECT_EQ(args_of("systemsettings"), "kcm_pulseaudio\n");

  add_program("gnome-control-center");
  ASSERT_TRUE(open_privacy_settings("microphone"));
  EXPECT_EQ(args_of("gnome-control-center"), "sound\n");
}

TEST_F(PrivacySettings, NoProgramIsAnError) {
  // A file of the right name without the execute permission must not count as a program.
  testing::write_file(dir / "pavucontrol", "not executable");
  auto r = open_privacy_settings("microphone");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "no sound settings program found (gnome-control-center, systemsettings, pavucontrol)");
}

TEST_F(PrivacySettings, OtherKindsStartNothing) {
  add_program("gnome-control-center");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"systemAudio", "Linux has no system-audio permission to open"},
      {"screenAudio", "Linux has no system-audio permission to open"},
      {"system_audio", "Linux has no system-audio permission to open"},
      {"Microphone", "unknown permission kind 'Microphone' (expected microphone|system_audio)"},
      {"", "unknown permission kind '' (expected microphone|system_audio)"},
  };
  for (const auto& [kind, text] : cases) {
    auto r = open_privacy_settings(kind);
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error().message, text);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "gnome-control-center.args"));
}

}  // namespace
}  // namespace orvek::audio
