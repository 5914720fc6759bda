// Page events: one golden payload per event from the writers that make it, checked against the contract's
// keys, and the bus carrying events from many threads in each thread's order.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "src/core/event_sink.hpp"
#include "src/core/payloads.hpp"
#include "src/audio/audio_test.hpp"
#include "src/commands/event_bus.hpp"
#include "src/commands/event_table.hpp"
#include "src/models/records.hpp"
#include "src/overlay/overlay.hpp"
#include "src/settings/settings.hpp"
#include "support/headless_shell.hpp"

namespace orvek::commands {
namespace {

// The payload's keys in written order.
std::vector<std::string> keys_of(const std::string& payload) {
  std::vector<std::string> keys;
  // The ordered type is needed here: plain json sorts its keys, which would hide a payload written
  // in the wrong order.
  auto j = nlohmann::ordered_json::parse(payload);
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Every key the payload has is in the contract, in the contract's order, and every key it lacks is optional.
void expect_contract_keys(std::string_view event, const std::string& payload) {
  const EventSpec* spec = find_event(event);
  // A fatal failure leaves only this helper, so the caller still goes on to its next case.
  ASSERT_NE(spec, nullptr) << event;
  if (spec->null_payload) {
    // A null event has no keys to walk, so its payload must be exactly this text.
    EXPECT_EQ(payload, "null");
    return;
  }
  auto keys = keys_of(payload);
  // Index of the next payload key not yet matched. It moves only on a match, so one pass checks
  // both presence and order. With contract keys a, b, c and b optional, the payload a, c matches
  // a, skips b, matches c and ends at 2, its full size.
  std::size_t i = 0;
  for (auto want : spec->keys) {
    if (i < keys.size() && keys[i] == want) {
      ++i;
      continue;
    }
    bool optional = false;
    for (auto o : spec->optional_keys) optional |= (o == want);
    EXPECT_TRUE(optional) << event << ": key " << want << " missing from " << payload;
  }
  // Keys left over are either unknown or out of place. With the same a, b, c, the payload a, c, b
  // stops at 2 of 3: b was passed over before c matched and is not looked for again.
  EXPECT_EQ(i, keys.size()) << event << ": unexpected key in " << payload;
}

TEST(EventPayloads, GoldenPayloadPerEvent) {
  settings::Overlay overlay;
  // Copied before the bounds are set, so one case covers settings without a bounds key and the
  // other covers settings with one.
  settings::Overlay placed = overlay;
  placed.bounds = settings::Bounds{10, -20, 300, 200};
  // The empty last field leaves the message key out of the golden text, while the failed report
  // below writes it.
  audio::AudioTestReport done{"done", true, -6.5, true, -6.5, std::nullopt};
  audio::AudioTestReport failed{"error", false, -120.0, false, -120.0, "no output device"};

  struct Case {
    std::string_view event;
    std::string payload;
    std::string golden;
  };
  // Several events appear more than once to pin their edges. For quota, "over" follows the
  // minutes, true at 0 and -5 and false at 1, while "warn" is passed through. A missing
  // utteranceId in a suggestion is written as null, but a missing error in model_download drops
  // the key. A NaN level becomes null, since JSON has no NaN, and 0.1f must print as 0.1 without
  // the extra digits of a widened double. The latency case uses 4294967295, the largest 32-bit
  // unsigned value.
  const Case cases[] = {
      {"state", app::state_payload("error:audio_lost"), R"({"state":"error:audio_lost"})"},
      {"transcript", app::transcript_payload("u1", app::channel_name(2), "", "", true, ""),
       R"({"utteranceId":"u1","channel":"mic","text":"","lang":"","isFinal":true,"speaker":""})"},
      {"transcript", app::transcript_payload("u2", app::channel_name(3), "hi", "en", false, "S1"),
       R"({"utteranceId":"u2","channel":"speaker","text":"hi","lang":"en","isFinal":false,"speaker":"S1"})"},
      {"translation", app::translation_payload("u1", "привет", true),
       R"({"utteranceId":"u1","text":"привет","isFinal":true})"},
      {"suggestion", app::suggestion_payload("s1", std::nullopt, "", "x", false),
       R"({"id":"s1","utteranceId":null,"chunkTarget":"","chunkNative":"x","done":false})"},
      {"quota", app::quota_payload(0, true), R"({"minutesLeft":0,"warn":true,"over":true})"},
      {"quota", app::quota_payload(1, false), R"({"minutesLeft":1,"warn":false,"over":false})"},
      {"quota", app::quota_payload(-5, false), R"({"minutesLeft":-5,"warn":false,"over":true})"},
      {"latency", app::latency_payload(4294967295u, 1, 2, 3),
       R"({"totalMs":4294967295,"sttMs":1,"translateMs":2,"suggestMs":3})"},
      {"levels", app::levels_payload(0.1f, 0.0f), R"({"speaker":0.1,"mic":0})"},
      {"levels", app::levels_payload(std::numeric_limits<float>::quiet_NaN(), 0.25f),
       R"({"speaker":null,"mic":0.25})"},
      {"error", app::error_payload("stt_stalled", "No transcript", true),
       R"({"code":"stt_stalled","message":"No transcript","retryable":true})"},
      {"summary", app::summary_payload("m1", "Agreed."), R"({"meetingId":"m1","summary":"Agreed."})"},
      {"call_detected", app::call_detected_payload("Zoom", "zoom"), R"({"app":"Zoom","bundleId":"zoom"})"},
      {"model_download", models::to_json(models::ModelDownloadProgress{"base", 5, 10, false, std::nullopt}).dump(),
       R"({"id":"base","receivedBytes":5,"totalBytes":10,"done":false})"},
      {"model_download", models::to_json(models::ModelDownloadProgress{"base", 0, 10, true, "read error"}).dump(),
       R"({"id":"base","receivedBytes":0,"totalBytes":10,"done":true,"error":"read error"})"},
      {"audio_test", done.serialize(), R"({"phase":"done","captured":true,"peakDbfs":-6.5,"ok":true,"levelDb":-6.5})"},
      {"audio_test", failed.serialize(),
       R"({"phase":"error","captured":false,"peakDbfs":-120.0,"ok":false,"levelDb":-120.0,"message":"no output device"})"},
      {"features", settings::Features{}.serialize(),
       R"({"transcript":true,"translation":true,"prompter":true,"prompterAuto":true,"recording":true})"},
      {"overlay_settings", overlay.to_value().dump(),
       R"({"autoHideSec":8,"fontSize":15,"mode":"stacked","opacity":85,"stealth":false,"theme":"dark"})"},
      {"overlay_settings", placed.to_value().dump(),
       R"({"autoHideSec":8,"bounds":{"height":200,"width":300,"x":10,"y":-20},"fontSize":15,"mode":"stacked","opacity":85,"stealth":false,"theme":"dark"})"},
      {"overlay_interactive", overlay::interactive_payload(true), R"({"interactive":true})"},
      {"overlay_interactive", overlay::interactive_payload(false), R"({"interactive":false})"},
      {"overlay_reveal", "null", "null"},
  };
  // A set, because events with several cases must count once. The views point at string literals,
  // so they stay valid.
  std::set<std::string_view> covered;
  for (const auto& c : cases) {
    // The exact text is compared first; the key check then ties the same payload to the contract,
    // so a golden text that has drifted from the contract also fails.
    EXPECT_EQ(c.payload, c.golden) << c.event;
    expect_contract_keys(c.event, c.payload);
    covered.insert(c.event);
  }
  EXPECT_EQ(covered.size(), 16u);
}

TEST(EventBus, UnknownNamesAreRefused) {
  auto shell = std::make_shared<shell::HeadlessShell>();
  EventBus bus(shell);
  // Differs from a known event only in its capital letter, so the lookup must be case-sensitive.
  auto r = bus.emit("State", R"({"state":"idle"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "unknown event State");
  EXPECT_TRUE(bus.emit("overlay_reveal", "null").has_value());
  // Two emits but one event: the refused one never reached the shell.
  ASSERT_EQ(shell->events().size(), 1u);
  EXPECT_EQ(shell->events()[0].name, "overlay_reveal");
  EXPECT_EQ(shell->events()[0].payload, "null");
}

TEST(EventBus, EachThreadsEventsArriveInItsOrder) {
  auto shell = std::make_shared<shell::HeadlessShell>();
  EventBus bus(shell);
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while threads run. The
    // bus can be captured by reference because all threads are joined before it goes away.
    threads.emplace_back([&bus, t] {
      for (int n = 0; n < kEach; ++n) {
        // The payload carries its own origin: speaker is the thread and mic its running number, so
        // event 7 of thread 3 is {"speaker":3,"mic":7}. A failed emit ends only this thread's
        // loop, and the total checked after the join then falls short.
        ASSERT_TRUE(bus.emit("levels", R"({"speaker":)" + std::to_string(t) + R"(,"mic":)" + std::to_string(n) + "}"));
      }
    });
  }
  for (auto& th : threads) th.join();
  // The number expected next from each thread. Events of different threads may interleave freely;
  // only the order within one thread is checked.
  std::vector<int> next(kThreads, 0);
  auto payloads = shell->payloads("levels");
  ASSERT_EQ(payloads.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& p : payloads) {
    auto j = nlohmann::json::parse(p);
    const int t = j["speaker"].get<int>();
    EXPECT_EQ(j["mic"].get<int>(), next[t]) << "thread " << t;
    // Continues from the number received rather than the one expected, so a gap is reported once.
    // After 0, 1, 3 the check fails at 3, then expects 4 and passes again.
    next[t] = j["mic"].get<int>() + 1;
  }
}

}  // namespace
}  // namespace orvek::commands
