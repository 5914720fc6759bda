/*
 * Checks how settings are loaded, saved and applied, with temporary folders for the store and
 * fakes for login start, events and windows. Typically a test writes settings.json by hand, calls
 * the function under test with a SettingsApp from its fixture, then compares the result, the files
 * in the folder and the captured log. The fixture builds a new SettingsApp on each call, so what
 * one step leaves for the next passes through the folder's store and the shared fakes. A log
 * capture sees only what is logged after it is created, so its place in a test decides which calls
 * it covers.
 */
#include "src/settings/settings_store.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "livecore/log.hpp"
#include "src/overlay/overlay.hpp"
#include "src/settings/json_file_store.hpp"
#include "support/fake_window_layer.hpp"
#include "support/temp_dir.hpp"

namespace orvek::settings {
namespace {

namespace fs = std::filesystem;
using orvek::testing::read_file;
using orvek::testing::TempDir;
using orvek::testing::write_file;

// Compared with the logged message as a whole, so a change of wording in the loader has to be
// repeated here.
constexpr std::string_view kLenientWarning = "settings.json has fields this build cannot read; keeping what parses";

// Fails before any file is touched, which makes the store itself unavailable rather than its
// content unreadable.
class BrokenPaths final : public platform::PathService {
 public:
  livecore::Result<fs::path> app_data_dir() const override { return livecore::fail("no data folder"); }
};

// Records the changes asked for and answers with results the test sets beforehand.
class FakeLaunchAtLogin final : public platform::LaunchAtLogin {
 public:
  // What is_enabled() answers. enable() and disable() leave it alone, so a test sets it by hand
  // before each step that depends on it.
  livecore::Result<bool> enabled = false;
  // Shared answer of enable() and disable(); it is a success until a test puts an error in it.
  livecore::Result<void> change_result;
  std::vector<std::string> calls;

  livecore::Result<bool> is_enabled() override { return enabled; }
  livecore::Result<void> enable() override {
    // Recorded before the result is returned, so an attempt that fails is still counted.
    calls.push_back("enable");
    return change_result;
  }
  livecore::Result<void> disable() override {
    calls.push_back("disable");
    return change_result;
  }
};

// One settings folder with the fakes around it. Tests that need several independent stores create
// several fixtures, since each has a folder of its own.
struct StoreFixture {
  TempDir dir{"orvek-settings"};
  std::shared_ptr<platform::RecordingBroadcaster> events = std::make_shared<platform::RecordingBroadcaster>();
  std::shared_ptr<FakeLaunchAtLogin> launch = std::make_shared<FakeLaunchAtLogin>();

  // The path service is new on each call but points at the same folder, while the broadcaster and
  // the login fake are shared. A test can therefore call app() repeatedly and still inspect one
  // set of recorded calls.
  SettingsApp app() const {
    SettingsApp a;
    a.paths = std::make_shared<platform::FixedPathService>(dir.path());
    a.events = events;
    a.launch_at_login = launch;
    return a;
  }
  fs::path file() const { return dir / "settings.json"; }
  // Parses the bytes in the file rather than asking the store, so a value that was set but not
  // saved does not show up here.
  Json on_disk() const { return Json::parse(read_file(file())); }
  // A store file written before the process opened it.
  void store_settings_text(const std::string& value) { write_file(file(), R"({"settings": )" + value + "}"); }
};

// Has no broadcaster and no login fake, so it suits only calls that need the store.
SettingsApp broken_app() {
  SettingsApp a;
  a.paths = std::make_shared<BrokenPaths>();
  return a;
}

// ------------------------------------------------------------------------------------------------------------
// Lenient load

struct LoadCase {
  const char* name;
  const char* stored;  // value of "settings"; nullptr: the key is absent
  // True when exactly one warning is expected. An absent settings key gives defaults silently,
  // while a stored null gives the same defaults with a warning.
  bool warns;
  // Edits a default Settings into the expected one. Rows that leave it out expect plain defaults.
  std::function<void(Settings&)> expected = [](Settings&) {};
};

// GoogleTest finds this overload through the namespace of LoadCase and prints the row's name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LenientLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LenientLoad, KeepsWhatParses) {
  const auto& c = GetParam();
  StoreFixture f;
  if (c.stored != nullptr) {
    f.store_settings_text(c.stored);
  } else {
    // The file still exists and holds a valid object with another key, so the row tests the
    // missing settings key and not a missing file.
    write_file(f.file(), R"({"installReported": true})");
  }
  // Created after the file is written and just before the load, so the total below counts the
  // lines of this one load.
  livecore::log::Capture logs;
  const Settings loaded = load_settings(f.app());
  // Starting from defaults means a row names only the fields that survive; a field the loader
  // wrongly kept or dropped makes the comparison fail.
  Settings expected;
  c.expected(expected);
  EXPECT_EQ(loaded, expected) << loaded.serialize();
  EXPECT_EQ(logs.count(kLenientWarning, kLogTarget), c.warns ? 1u : 0u);
  EXPECT_EQ(logs.records().size(), c.warns ? 1u : 0u) << "nothing else is logged";
  const auto warning = logs.find(kLenientWarning);
  // The rows without a warning have nothing to inspect. Where there is one, it must carry no
  // fields, only its text.
  if (!warning.empty()) {
    EXPECT_TRUE(warning[0].fields.empty());
  }
}

// The rows fix how far one bad value reaches. A bad member resets its whole section: opacity -5
// also loses the valid theme "light" beside it, while translation = false in another section is
// kept. A rectangle without a height likewise costs the overlay section its theme, but not the
// top-level autostart. A value that is no object at all resets everything.
INSTANTIATE_TEST_SUITE_P(
    Table, LenientLoad,
    ::testing::Values(
        LoadCase{"NoSettingsKey", nullptr, false},
        LoadCase{"Valid", R"({"languages": {"target": "de"}, "extra": 1})", false,
                 [](Settings& s) { s.languages.target = "de"; }},
        LoadCase{"BadMemberResetsItsSection",
                 R"({"features": {"translation": false}, "overlay": {"opacity": -5, "theme": "light"}})", true,
                 [](Settings& s) { s.features.translation = false; }},
        LoadCase{"AutostartNotBoolean", R"({"autostart": "yes", "ai": {"style": "long"}, "callDetection": "off"})",
                 true,
                 [](Settings& s) {
                   // The bad autostart is a top-level value, so only it falls back to its default;
                   // the ai section and callDetection around it are kept.
                   s.ai.style = "long";
                   s.call_detection = CallDetection::Off;
                 }},
        LoadCase{"UnknownCallDetection", R"({"callDetection": "never", "privacy": {"telemetry": false}})", true,
                 [](Settings& s) { s.privacy.telemetry = false; }},
        LoadCase{"RectangleWithoutHeight",
                 R"({"overlay": {"theme": "light", "bounds": {"x": 1, "y": 2, "width": 3}}, "autostart": true})",
                 true, [](Settings& s) { s.autostart = true; }},
        LoadCase{"String", R"("settings")", true},
        LoadCase{"UnreadableArray", R"([1, 2])", true},
        LoadCase{"Null", "null", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Loading and saving treat the same failure differently: a load logs it and goes on with defaults,
// a save returns it to the caller.
TEST(SettingsStore, UnavailableStoreGivesDefaultsWithWarning) {
  livecore::log::Capture logs;
  EXPECT_EQ(load_settings(broken_app()), Settings::defaults());
  auto warned = logs.find("settings store unavailable", kLogTarget);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "no data folder");
  EXPECT_EQ(save_settings(broken_app(), Settings{}).error().message, "no data folder");
}

// Follows a torn file from the first load to a store that works again. Both the plain .bad name
// and .bad.1 are taken beforehand, so the search for a free name has to go on to .bad.2 without
// overwriting either.
TEST(SettingsStore, UnreadableFileIsMovedAsideAndSavesWorkAgain) {
  StoreFixture f;
  const std::string bad = "{\"settings\": {tor";
  write_file(f.file(), bad);
  write_file(f.dir / "settings.json.bad", "an older bad file");
  write_file(f.dir / "settings.json.bad.1", "a still older bad file");
  livecore::log::Capture logs;
  EXPECT_EQ(load_settings(f.app()), Settings::defaults());
  // Moving the file aside counts as recovery, so the warning for a store that cannot be opened
  // must not appear as well.
  EXPECT_EQ(logs.count("settings store unavailable"), 0u);
  const auto warned = logs.find("unreadable store file moved aside", kStoreLogTarget);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("file"), "settings.json");
  EXPECT_EQ(warned[0].field("moved_to"), "settings.json.bad.2");
  EXPECT_TRUE(warned[0].field("error").value_or("").starts_with("settings.json: ")) << *warned[0].field("error");
  EXPECT_EQ(read_file(f.dir / "settings.json.bad.2"), bad) << "the bad bytes are kept under a name of their own";
  EXPECT_EQ(read_file(f.dir / "settings.json.bad"), "an older bad file");
  EXPECT_EQ(read_file(f.dir / "settings.json.bad.1"), "a still older bad file");

  // The once-only flags, the anonymous id and the settings are stored again.
  EXPECT_TRUE(store_flag_once(f.app(), kInstallReportedKey));
  // Written between the flag and the settings, so that the read below shows whether each writer
  // kept the keys of the others.
  const std::string id = telemetry_anonymous_id(f.app());
  Settings s = Settings::defaults();
  s.autostart = true;
  ASSERT_TRUE(save_settings(f.app(), s).has_value());
  // Read once after all three writes. The settings save replaces only its own key; the flag and
  // the id stored before it must still be there.
  const Json disk = f.on_disk();
  EXPECT_EQ(disk[std::string(kInstallReportedKey)], true);
  EXPECT_EQ(disk[std::string(kAnonymousIdKey)], id);
  EXPECT_EQ(disk["settings"], s.to_value());

  // A file that holds JSON but not an object is moved aside the same way.
  StoreFixture g;
  write_file(g.file(), "[1, 2]");
  EXPECT_TRUE(store_flag_once(g.app(), kFirstSessionReportedKey));
  EXPECT_EQ(read_file(g.dir / "settings.json.bad"), "[1, 2]");
  EXPECT_EQ(g.on_disk()[std::string(kFirstSessionReportedKey)], true);
}

// The text is balanced, valid JSON, so only its depth can make it unreadable. The error names a
// limit of 64 levels, and 200,000 open brackets are far beyond it; the loader has to stop at the
// limit instead of recursing all the way down.
TEST(SettingsStore, AFileNestedTooDeeplyIsMovedAsideLikeAnUnreadableOne) {
  StoreFixture f;
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  const std::string text = R"({"installReported": true, "settings": {"features": )" + deep + "}}";
  write_file(f.file(), text);
  livecore::log::Capture logs;
  EXPECT_EQ(load_settings(f.app()), Settings::defaults());
  const auto warned = logs.find("unreadable store file moved aside", kStoreLogTarget);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "settings.json: JSON nested deeper than 64 levels");
  // The whole original is kept, including installReported, which the fresh store no longer has.
  // That is why the flag can be set again below.
  EXPECT_EQ(read_file(f.dir / "settings.json.bad"), text);
  // The next start finds defaults and a store that saves.
  EXPECT_TRUE(store_flag_once(f.app(), kInstallReportedKey));
}

// Here the file parses but one value has the wrong type. The load works around it in memory, and
// the first save would drop it from disk for good, so the save first copies the old file to a free
// name.
TEST(SettingsStore, AFileWithValuesOfWrongTypesIsCopiedAsideBeforeItIsRewritten) {
  StoreFixture f;
  const std::string stored =
      R"({"installReported": true, "settings": {"features": {"translation": false}, "overlay": {"opacity": "high"}}})";
  write_file(f.file(), stored);
  write_file(f.dir / "settings.json.bad", "an unreadable file of an earlier start");
  Settings s = load_settings(f.app());
  // The features section is read as stored, although opacity in the overlay section is unreadable.
  EXPECT_FALSE(s.features.translation);
  EXPECT_FALSE(fs::exists(f.dir / "settings.json.bad.1")) << "loading writes nothing";

  // Started after the load, so the lines captured are those of the saves.
  livecore::log::Capture logs;
  s.autostart = true;
  ASSERT_TRUE(save_settings(f.app(), s).has_value());
  // The copy is compared byte for byte with the original text, so it has to be taken before the
  // new record is written.
  EXPECT_EQ(read_file(f.dir / "settings.json.bad.1"), stored) << "the values the load could not read are kept";
  EXPECT_EQ(read_file(f.dir / "settings.json.bad"), "an unreadable file of an earlier start");
  EXPECT_EQ(f.on_disk()["settings"], s.to_value());
  // The other top-level keys stay in the live file; the copy aside is an addition, not a move.
  EXPECT_EQ(f.on_disk()[std::string(kInstallReportedKey)], true);
  const auto kept = logs.find("settings with values this build cannot read copied aside", kLogTarget);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].field("copied_to"), "settings.json.bad.1");

  // The record now reads whole: later saves keep no further copy.
  s.autostart = false;
  ASSERT_TRUE(save_settings(f.app(), s).has_value());
  EXPECT_FALSE(fs::exists(f.dir / "settings.json.bad.2"));

  // A readable record is saved over without a copy; a first copy takes the plain name.
  StoreFixture g;
  // Leaving out the other fields does not make a record unreadable: absent members take their
  // defaults and no copy is due.
  g.store_settings_text(R"({"autostart": true})");
  ASSERT_TRUE(save_settings(g.app(), load_settings(g.app())).has_value());
  EXPECT_FALSE(fs::exists(g.dir / "settings.json.bad"));
  StoreFixture h;
  h.store_settings_text(R"({"autostart": "yes"})");
  // The loaded settings are handed straight back, so the copy depends on what the file holds and
  // not on whether the caller changed anything.
  ASSERT_TRUE(save_settings(h.app(), load_settings(h.app())).has_value());
  EXPECT_EQ(read_file(h.dir / "settings.json.bad"), R"({"settings": {"autostart": "yes"}})");
}

// ------------------------------------------------------------------------------------------------------------
// Saving

TEST(SettingsStore, SavedRecordSurvivesReopenWithoutUnknownKeys) {
  StoreFixture f;
  f.store_settings_text(R"({"extra": 1, "overlay": {"opacity": 40, "glow": true}})");
  Settings s = load_settings(f.app());
  EXPECT_EQ(s.overlay.opacity, 40u);
  // The negative x checks that a signed coordinate survives the trip through the file.
  s.overlay.bounds = Bounds{-10, 20, 300, 200};
  s.autostart = true;
  ASSERT_TRUE(save_settings(f.app(), s).has_value());

  const Json disk = f.on_disk();
  EXPECT_EQ(disk["settings"], s.to_value());
  EXPECT_FALSE(disk["settings"].contains("extra"));
  EXPECT_FALSE(disk["settings"]["overlay"].contains("glow"));

  // A copy of the file opened as a new store reads the same record.
  TempDir other("orvek-settings-copy");
  // Stores are shared per path, so opening the original again could answer from memory. Under
  // another path the record has to come from the copied bytes.
  fs::copy_file(f.file(), other / "settings.json");
  SettingsApp reopened;
  reopened.paths = std::make_shared<platform::FixedPathService>(other.path());
  EXPECT_EQ(load_settings(reopened), s);
}

// Four threads save 25 times each to one file, every thread under its own key. A save that wrote a
// stale view of the record would lose keys of the other threads.
TEST(SettingsStore, ConcurrentSavesKeepEveryKeyAndLeaveNoTemporaryFiles) {
  StoreFixture f;
  const auto app = f.app();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Opened anew in every round, so opening also runs against saves in progress and not just
        // once at the start.
        auto store = JsonFileStore::open(*app.paths, "settings.json");
        // A failed ASSERT leaves only this lambda, not the test. The thread ends early and the
        // checks after the join still run.
        ASSERT_TRUE(store.has_value());
        (*store)->set("key" + std::to_string(t), i);
        ASSERT_TRUE((*store)->save().has_value());
      }
    });
  }
  // All threads have to be finished before the file is read and the folder is counted.
  for (auto& t : threads) t.join();
  const Json disk = f.on_disk();
  // The loop counts from 0 to 24, so 24 is the last value each thread saved; a smaller number
  // would mean that an older record replaced a newer one.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(disk["key" + std::to_string(t)], 24) << t;
  // Counting every entry of the folder catches leftovers of any name. One entry means
  // settings.json alone, with neither a temporary file nor a .bad file.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(SettingsStore, OneSharedInstancePerFile) {
  StoreFixture f;
  auto a = JsonFileStore::open(f.file());
  // The same file spelled with an extra "." in its path. The lookup must treat both spellings as
  // one file, or two stores would overwrite each other's changes.
  auto b = JsonFileStore::open(f.dir.path() / "." / "settings.json");
  ASSERT_TRUE(a && b);
  // Compares the pointers, so equal content in two separate stores would not pass.
  EXPECT_EQ(a->get(), b->get());
  (*a)->set("seen", true);
  EXPECT_EQ((*b)->get("seen"), Json(true)) << "a value set and not saved is seen by the next opener";
  EXPECT_FALSE(fs::exists(f.file())) << "nothing is written before a save";
}

// ------------------------------------------------------------------------------------------------------------
// Once-flags and the anonymous id

TEST(SettingsStore, FlagOnce) {
  StoreFixture f;
  EXPECT_TRUE(store_flag_once(f.app(), kInstallReportedKey));
  EXPECT_FALSE(store_flag_once(f.app(), kInstallReportedKey));
  EXPECT_EQ(f.on_disk()[std::string(kInstallReportedKey)], true);

  StoreFixture g;
  // A stored false means the same as a missing key: the flag can still be taken once.
  write_file(g.file(), R"({"firstSessionReported": false})");
  EXPECT_TRUE(store_flag_once(g.app(), kFirstSessionReportedKey));
  EXPECT_FALSE(store_flag_once(g.app(), kFirstSessionReportedKey));

  // Without a store the answer is false even the first time, so a caller that acts on true does
  // nothing rather than acting again on every start.
  EXPECT_FALSE(store_flag_once(broken_app(), kInstallReportedKey));
  EXPECT_FALSE(store_flag_once(broken_app(), kInstallReportedKey));
}

TEST(SettingsStore, AnonymousId) {
  // The prefix "anon-" followed by a version 4 UUID: the third group begins with the version digit
  // 4, the fourth with one of the variant digits 8, 9, a or b.
  const std::regex shape("anon-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  StoreFixture f;
  const std::string id = telemetry_anonymous_id(f.app());
  // 5 characters of prefix and 36 of UUID make 41.
  EXPECT_EQ(id.size(), 41u);
  EXPECT_TRUE(std::regex_match(id, shape)) << id;
  EXPECT_EQ(telemetry_anonymous_id(f.app()), id);
  EXPECT_EQ(f.on_disk()[std::string(kAnonymousIdKey)], id);

  // A reset also saves the new id, as the following read returns it instead of drawing another.
  const std::string fresh = reset_telemetry_anonymous_id(f.app());
  EXPECT_NE(fresh, id);
  EXPECT_TRUE(std::regex_match(fresh, shape));
  EXPECT_EQ(telemetry_anonymous_id(f.app()), fresh);

  // Values that cannot serve as an id, such as a number or null, are replaced, and the replacement
  // is saved over them.
  for (const char* stored : {R"("")", "42", "null"}) {
    StoreFixture g;
    write_file(g.file(), std::string(R"({"telemetryAnonymousId": )") + stored + "}");
    const std::string replaced = telemetry_anonymous_id(g.app());
    EXPECT_TRUE(std::regex_match(replaced, shape)) << stored;
    EXPECT_EQ(g.on_disk()[std::string(kAnonymousIdKey)], replaced) << stored;
  }

  StoreFixture h;
  write_file(h.file(), R"({"telemetryAnonymousId": "someone-else"})");
  // Any other stored text is used as it stands; the shape is not checked on reading, so an
  // existing id is never swapped for a new one.
  EXPECT_EQ(telemetry_anonymous_id(h.app()), "someone-else");

  const std::string a = telemetry_anonymous_id(broken_app());
  const std::string b = telemetry_anonymous_id(broken_app());
  EXPECT_TRUE(std::regex_match(a, shape));
  EXPECT_NE(a, b) << "without a store each call gets a new, unsaved id";
  EXPECT_TRUE(std::regex_match(reset_telemetry_anonymous_id(broken_app()), shape));
}

// ------------------------------------------------------------------------------------------------------------
// Applying settings

TEST(SettingsStore, ApplyAutostart) {
  StoreFixture f;
  f.launch->enabled = true;
  livecore::log::Capture logs;
  apply_autostart(f.app(), true);
  // Already enabled and wanted enabled: nothing to do.
  EXPECT_TRUE(f.launch->calls.empty());

  apply_autostart(f.app(), false);
  EXPECT_EQ(f.launch->calls, std::vector<std::string>{"disable"});

  // A failed query counts as not enabled.
  f.launch->calls.clear();
  f.launch->enabled = std::unexpected(livecore::Error("dbus down"));
  apply_autostart(f.app(), false);
  // Not enabled and not wanted, so the failed query leads to no call. With true wanted, the same
  // failed query leads to enable() below.
  EXPECT_TRUE(f.launch->calls.empty());
  f.launch->change_result = std::unexpected(livecore::Error("read-only folder"));
  apply_autostart(f.app(), true);
  EXPECT_EQ(f.launch->calls, std::vector<std::string>{"enable"});
  // The capture covers the whole test, so one match also shows that the failed query did not log
  // this message.
  auto warned = logs.find("autostart not applied", kLogTarget);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "read-only folder");
  EXPECT_EQ(warned[0].field("enabled"), "true");
}

// Payloads are compared as text, so the order of keys matters. The overlay keys come sorted by
// name, the feature keys in a fixed order that is not alphabetical.
TEST(SettingsStore, SettingsEvents) {
  StoreFixture f;
  Settings s;
  s.overlay.prompter_bounds = Bounds{5, 6, 7, 8};
  s.features.prompter_auto = false;
  emit_settings_events(f.app(), s);
  const auto events = f.events->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "overlay_settings");
  EXPECT_EQ(events[0].payload,
            R"({"autoHideSec":8,"fontSize":15,"mode":"stacked","opacity":85,)"
            R"("prompterBounds":{"height":8,"width":7,"x":5,"y":6},"stealth":false,"theme":"dark"})");
  EXPECT_EQ(events[1].name, "features");
  EXPECT_EQ(events[1].payload,
            R"({"transcript":true,"translation":true,"prompter":true,"prompterAuto":false,"recording":true})");
}

// The one monitor of the placement tests. Its 1920 by 1080 area at the origin is what the expected
// positions are worked out from.
const platform::Monitor kFullHd{{0, 0}, {1920, 1080}, 1.0, {0, 0}, {1920, 1080}};

// Adds a fake window layer to the store fixture, so that applying settings can be checked by where
// the windows end up.
struct PlacementFixture : StoreFixture {
  std::shared_ptr<orvek::testing::FakeWindowLayer> layer = std::make_shared<orvek::testing::FakeWindowLayer>();

  SettingsApp placing_app() {
    SettingsApp a = app();
    overlay::OverlayApp windows;
    windows.windows = layer;
    windows.start_hit_test = false;
    // The OverlayApp is captured by value and holds a share of the layer, so the returned
    // SettingsApp stays usable after this function has ended.
    a.place_window = [windows](std::string_view label, const std::optional<Bounds>& saved) {
      return overlay::place_window(windows, label, saved);
    };
    return a;
  }
};

// The last argument is the reset flag. The same record is applied twice to the same windows, first
// honouring the saved rectangles and then ignoring them.
TEST(SettingsStore, ApplyOverlaySettingsUsesSavedRectanglesUnlessReset) {
  PlacementFixture f;
  f.layer->set_monitors({kFullHd});
  f.layer->add_window("overlay");
  f.layer->add_window("prompter");
  Settings s;
  s.overlay.bounds = Bounds{10, 20, 300, 100};
  s.overlay.prompter_bounds = Bounds{1000, 500, 300, 200};

  apply_overlay_settings(f.placing_app(), s, false);
  EXPECT_EQ(f.layer->window("overlay").position, (platform::PhysicalPosition{10, 20}));
  EXPECT_EQ(f.layer->window("prompter").size, (platform::PhysicalSize{300, 200}));

  apply_overlay_settings(f.placing_app(), s, true);
  // Neither number comes from the saved rectangles. The prompter lands on the same spot that the
  // tests below expect when it has no usable rectangle.
  EXPECT_EQ(f.layer->window("overlay").position, (platform::PhysicalPosition{550, 754}));
  EXPECT_EQ(f.layer->window("prompter").position, (platform::PhysicalPosition{1516, 194}));
  EXPECT_EQ(s.overlay.bounds, (Bounds{10, 20, 300, 100})) << "the record is not changed";
}

// Rectangles no screen holds, as a settings file may carry them: the load keeps them as the file has them, and the
// windows are placed where the monitor shows them.
TEST(SettingsStore, RectanglesFromTheFileAreBoundedWhereTheyArePlaced) {
  PlacementFixture f;
  f.layer->set_monitors({kFullHd});
  f.layer->add_window("overlay");
  f.layer->add_window("prompter");
  f.store_settings_text(R"({"overlay":{"bounds":{"x":-40000,"y":-40000,"width":80400,"height":80400},)"
                        R"("prompterBounds":{"x":25536,"y":25536,"width":32767,"height":32767}}})");
  const std::string file = read_file(f.file());

  const Settings s = load_settings(f.placing_app());
  // The load does no clamping, so the odd numbers arrive exactly as stored.
  EXPECT_EQ(s.overlay.bounds, (Bounds{-40000, -40000, 80400, 80400}));
  EXPECT_EQ(s.overlay.prompter_bounds, (Bounds{25536, 25536, 32767, 32767}));
  apply_overlay_settings(f.placing_app(), s, false);
  // The overlay's rectangle runs from -40000 to 40400 on both axes and covers the whole monitor,
  // so it is cut to the monitor's size and moved to its corner.
  EXPECT_EQ(f.layer->window("overlay").size, (platform::PhysicalSize{1920, 1080}));
  EXPECT_EQ(f.layer->window("overlay").position, (platform::PhysicalPosition{0, 0}));
  // The prompter's rectangle begins at 25536, far beyond the right edge at 1920, so it gets its
  // default size and place. 1516 + 380 = 1896, which leaves 24 pixels to that edge.
  EXPECT_EQ(f.layer->window("prompter").size, (platform::PhysicalSize{380, 320}));
  EXPECT_EQ(f.layer->window("prompter").position, (platform::PhysicalPosition{1516, 194}));
  EXPECT_EQ(read_file(f.file()), file) << "the file is left as it was";
}

// A failure on one window is logged with its label and must not keep the other from being placed.
TEST(SettingsStore, PrompterIsPlacedWhenOverlayFails) {
  PlacementFixture f;
  f.layer->set_monitors({kFullHd});
  f.layer->add_window("overlay");
  f.layer->add_window("prompter");
  // Only set_size on the overlay fails; the same call for the prompter still succeeds.
  f.layer->fail("set_size", "overlay", "window busy");
  livecore::log::Capture logs;
  apply_overlay_settings(f.placing_app(), Settings{}, false);
  EXPECT_EQ(f.layer->window("prompter").position, (platform::PhysicalPosition{1516, 194}));
  auto warned = logs.find("overlay not placed", kLogTarget);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("label"), "overlay");
  EXPECT_EQ(warned[0].field("error"), "window busy");
}

}  // namespace
}  // namespace orvek::settings
