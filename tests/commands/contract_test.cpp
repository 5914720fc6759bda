// The command and event tables against the contract files the front end reads as well.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "src/commands/command_table.hpp"
#include "src/commands/event_table.hpp"

namespace orvek::commands {
namespace {

using nlohmann::ordered_json;

// A file that cannot be opened is recorded as a failure under its name, but reading goes on: the
// text is then empty and the parse throws, which ends the test. The ordered type keeps the keys as
// written, so comparing the result with a table also compares key order.
ordered_json read_contract(const std::string& name) {
  std::ifstream in(std::string(ORVEK_SOURCE_DIR) + "/contract/" + name);
  EXPECT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  return ordered_json::parse(text.str());
}

ordered_json commands_from_table() {
  ordered_json commands = ordered_json::object();
  for (const auto& c : command_table()) {
    // Starting from an explicit array keeps a command without arguments at [] instead of null.
    ordered_json args = ordered_json::array();
    for (const auto& a : c.args) {
      args.push_back({{"key", a.key}, {"type", arg_type_name(a.type)}, {"optional", a.optional}});
    }
    // A blocking command is still written as "async"; only the separate flag tells it apart. For
    // auth_google this gives kind "async" with blocking true.
    commands[std::string(c.name)] = {{"kind", c.kind == Kind::Sync ? "sync" : "async"},
                                     {"blocking", c.kind == Kind::AsyncBlocking},
                                     {"window", c.uses_window},
                                     {"args", args}};
  }
  return {{"commands", commands}};
}

ordered_json events_from_table() {
  ordered_json events = ordered_json::object();
  for (const auto& e : event_table()) {
    ordered_json keys = ordered_json::array();
    for (auto k : e.keys) keys.push_back(k);
    ordered_json optional = ordered_json::array();
    for (auto k : e.optional_keys) optional.push_back(k);
    // An event whose payload is null still gets both lists, so each entry has the same three keys.
    events[std::string(e.name)] = {{"payload", e.null_payload ? "null" : "object"}, {"keys", keys}, {"optional", optional}};
  }
  return {{"events", events}};
}

// Key order inside the files matters too: commands in the router's order, arguments in reading order.
TEST(Contract, CommandFileMatchesTheTable) {
  const auto expected = commands_from_table();
  // On a mismatch the whole expected document is printed, indented by two, so the contract can be
  // compared with it directly.
  EXPECT_EQ(read_contract("commands.json"), expected) << "contract/commands.json should hold:\n" << expected.dump(2);
}

TEST(Contract, EventFileMatchesTheTable) {
  const auto expected = events_from_table();
  EXPECT_EQ(read_contract("events.json"), expected) << "contract/events.json should hold:\n" << expected.dump(2);
}

TEST(Contract, SixtyTwoCommandsThirtyTwoSyncThreeBlocking) {
  const auto table = command_table();
  ASSERT_EQ(table.size(), 62u);
  // Repeated names collapse here, so 62 rows with one duplicate would leave 61 entries and fail
  // the count below.
  std::set<std::string_view> names;
  int sync = 0, blocking = 0, window = 0;
  std::size_t last_length = 0;
  for (const auto& c : table) {
    names.insert(c.name);
    sync += c.kind == Kind::Sync;
    blocking += c.kind == Kind::AsyncBlocking;
    window += c.uses_window;
    // Equal lengths pass, so order within a length group is left open; a 6-letter name after a
    // 10-letter one fails.
    EXPECT_GE(c.name.size(), last_length) << c.name << ": names are grouped by length, shortest first";
    last_length = c.name.size();
    EXPECT_NE(c.body, nullptr) << c.name;
  }
  EXPECT_EQ(names.size(), 62u);
  EXPECT_EQ(sync, 32);
  EXPECT_EQ(blocking, 3);
  EXPECT_EQ(window, 2);
  // With the count of three above, naming these three leaves no room for another blocking command.
  for (auto name : {"auth_apple", "auth_google", "auth_providers"}) {
    EXPECT_EQ(find_command(name)->kind, Kind::AsyncBlocking) << name;
  }
  EXPECT_EQ(event_table().size(), 16u);
}

TEST(Contract, LookupIsExact) {
  EXPECT_NE(find_command("get_me"), nullptr);
  // Each entry is a near miss of get_me: changed case, a space or newline at an end, a mere
  // prefix, or nothing. None may be folded, trimmed or completed into a match.
  for (auto name : {"Get_me", "GET_ME", "get_me ", " get_me", "get_me\n", "get", ""}) {
    EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
  }
}

}  // namespace
}  // namespace orvek::commands
