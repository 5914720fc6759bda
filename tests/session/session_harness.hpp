#pragma once
// The application with a real engine whose two sources are fake capture sources, against the fake service.

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <thread>

#include "support/app_harness.hpp"
#include "src/core/event_sink.hpp"
#include "src/core/session.hpp"
#include "support/fake_source.hpp"

namespace orvek::testing {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Quiet audio pushed in real time, forever.
inline FakeSource::Options quiet_audio(std::optional<std::string> fail_start = std::nullopt) {
  FakeSource::Options o;
  o.samples = std::make_shared<const std::vector<float>>(48000, 0.0f);
  o.sample_rate = 48000;
  o.channels = 1;
  o.speed = 1.0;
  o.push_until_ms = 1000;
  o.fail_start = std::move(fail_start);
  return o;
}

struct SessionHarness : AppHarness {
  FakeSource* speaker = nullptr;
  FakeSource* mic = nullptr;

  // Runs setup and replaces the capture sources with fake ones.
  void start(std::optional<std::string> mic_failure = std::nullopt) {
    auto ok = setup();
    ASSERT_TRUE(ok) << ok.error().message;
    auto s = std::make_unique<FakeSource>(quiet_audio());
    auto m = std::make_unique<FakeSource>(quiet_audio(std::move(mic_failure)));
    speaker = s.get();
    mic = m.get();
    state()->engine->register_source(livecore::kChannelSpeaker, std::move(s));
    state()->engine->register_source(livecore::kChannelMic, std::move(m));
  }

  livecore::Result<void> begin(std::string target = "ru", std::optional<std::string> source = std::nullopt,
                               std::optional<std::string> preset = std::nullopt) {
    return app::begin_session(app, *state(), std::move(target), std::move(source), std::move(preset));
  }

  // Begins a meeting whose speaker plays `talking` up to 1.5 s, inside its first phrase (so a stop flushes the
  // phrase's end), and holds it until the session socket is down with every reconnect refused; returns once that
  // audio is pushed while the service is away.
  void begin_talking_while_away(FakeSource::Options talking) {
    talking.push_until_ms = 1500;
    talking.hold_at_ms = {0};
    auto source = std::make_unique<FakeSource>(talking);
    speaker = source.get();
    state()->engine->register_source(livecore::kChannelSpeaker, std::move(source));
    ASSERT_TRUE(begin());
    ASSERT_TRUE(connected());
    auto& ws = service.ws();
    ws.refuse_upgrades(503);
    ws.drop();
    ASSERT_TRUE(eventually([&] { return state()->status.get() == app::EngineStatus::Reconnecting; }));
    ASSERT_TRUE(speaker->wait_holding());
    speaker->release();
    ASSERT_TRUE(speaker->wait_pushed());
  }

  std::vector<std::string> payloads(std::string_view name) const { return shell->payloads(name); }

  // Names of the page events other than "levels", in order.
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : shell->events()) {
      if (e.name != "levels") out.push_back(e.name);
    }
    return out;
  }

  bool connected(int connections = 1) {
    return service.ws().wait_until([&] { return service.ws().connections() >= connections; }) &&
           eventually([&] { return state()->status.get() == app::EngineStatus::Listening; });
  }

  std::optional<std::string> meeting_id() const {
    auto m = state()->meeting.get();
    if (!m) return std::nullopt;
    return m->meeting_id;
  }

  // Rows of a query on the history, every column as text ("NULL" for null).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    return state()->history->with_connection([&](history::Connection& c) {
      std::vector<std::vector<std::string>> out;
      auto st = c.prepare(sql);
      EXPECT_TRUE(st) << sql;
      if (!st) return out;
      while (true) {
        auto has = st->step();
        if (!has || !*has) break;
        std::vector<std::string> row;
        const int n = sqlite3_column_count(st->handle());
        for (int i = 0; i < n; ++i) {
          const auto* text = sqlite3_column_text(st->handle(), i);
          row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        out.push_back(std::move(row));
      }
      return out;
    });
  }
};

}  // namespace orvek::testing
