// e2e_fake_service: the fake Orvek service of the end-to-end tests and the footprint benchmark. Prints its base
// address (the value for ORVEK_API) as the first line of standard output, then reads commands, one a line, and
// answers each with one line:
//   stats         a JSON object: meetings started and ended (with the bodies of the end requests), session
//                 connections, and every audio frame, segment end and Close read so far, per connection
//   cut <ms>      sends a Close on the session socket but keeps reading it to the end of its TCP stream, and
//                 refuses new session connections with 503 for <ms> milliseconds; answers "ok"
// The program ends when its standard input closes.
//
// The conversation is scripted by the JSON file named by the first argument:
//   {"1": [{"text": "...", "translation": "...", "suggestion": "..."}, ...], "2": [...]}
// Each segment end of a channel is answered with that channel's next line as a final transcript, its
// translation and, where the line has one, a suggestion; each session start with the ready message.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "livecore/protocol.hpp"
#include "support/fake_orvek_service.hpp"

using orvek::testing::FakeOrvekService;
using orvek::testing::ReceivedFrame;
using orvek::testing::Reply;
namespace proto = livecore::proto;
using nlohmann::json;

namespace {

struct Log {
  std::mutex mu;
  json audio = json::array();     // [connection, channel, seq, t_ms, samples]
  json segments = json::array();  // [connection, channel, t_start, t_end]
  json closes = json::array();    // connections whose Close was read
  int session_starts = 0;
};

}  // namespace

int main(int argc, char** argv) {
  json script = json::object();
  if (argc > 1) {
    std::ifstream in(argv[1]);
    script = json::parse(in);
  }

  FakeOrvekService service;
  auto& rest = service.rest();
  service.answer_signed_in_account();

  std::printf("%s\n", service.base_url().c_str());
  std::fflush(stdout);

  Log log;
  std::atomic<bool> running{true};
  std::thread answerer([&] {
    std::size_t seen = 0;
    std::map<int, std::size_t> next_line;  // per channel
    int utterances = 0;
    while (running) {
      service.ws().wait_until([&] { return !running || service.ws().frames_since(seen).size() > 0; },
                              std::chrono::milliseconds(200));
      auto fresh = service.ws().frames_since(seen);
      seen += fresh.size();
      for (const auto& f : fresh) {
        std::lock_guard g(log.mu);
        if (f.kind == ReceivedFrame::Kind::Close) {
          log.closes.push_back(f.connection);
          continue;
        }
        if (!f.message) continue;
        if (std::holds_alternative<proto::SessionStart>(f.message->msg)) {
          ++log.session_starts;
          service.ws().send(proto::SessionReady{false});
        } else if (const auto* a = std::get_if<proto::AudioFrame>(&f.message->msg)) {
          log.audio.push_back({f.connection, a->channel, a->seq, a->t_ms, a->pcm.size() / 2});
        } else if (const auto* s = std::get_if<proto::SegmentEnd>(&f.message->msg)) {
          log.segments.push_back({f.connection, s->channel, s->t_start, s->t_end});
          const auto lines = script.value(std::to_string(s->channel), json::array());
          if (lines.empty()) continue;
          const json& line = lines[next_line[s->channel]++ % lines.size()];
          const std::string id = "u" + std::to_string(++utterances);
          service.ws().send(proto::Transcript{id, static_cast<std::uint32_t>(s->channel), line.value("text", ""), "en",
                                          true, s->t_start, s->t_end, s->channel == 1 ? "Speaker 1" : "You"});
          if (line.contains("translation")) service.ws().send(proto::Translation{id, line["translation"].get<std::string>(), true});
          if (line.contains("suggestion")) {
            service.ws().send(proto::Suggestion{"s" + id, id, line["suggestion"].get<std::string>(), line.value("suggestion_native", ""),
                                            true});
          }
        }
      }
    }
  });

  std::vector<std::thread> timers;
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "stats") {
      json out;
      {
        std::lock_guard g(log.mu);
        out["audio"] = log.audio;
        out["segments"] = log.segments;
        out["closes"] = log.closes;
        out["session_starts"] = log.session_starts;
      }
      out["connections"] = service.ws().connections();
      out["ended_connections"] = service.ws().ended_connections();
      out["upgrade_requests"] = service.ws().upgrade_requests();
      out["meetings_started"] = service.meetings_started();
      out["meeting_ends"] = json::array();
      for (const auto& r : rest.requests()) {
        if (r.method == "POST" && r.path.rfind("/meetings/", 0) == 0 && r.path.size() > 4 &&
            r.path.compare(r.path.size() - 4, 4, "/end") == 0) {
          out["meeting_ends"].push_back({{"path", r.path}, {"body", r.json()}});
        }
      }
      std::printf("%s\n", out.dump().c_str());
    } else if (command.rfind("cut ", 0) == 0) {
      const auto ms = std::chrono::milliseconds(std::stoul(command.substr(4)));
      service.ws().refuse_upgrades(503);
      service.ws().close_keep_reading();
      timers.emplace_back([&service, ms] {
        std::this_thread::sleep_for(ms);
        service.ws().refuse_upgrades(0);
      });
      std::printf("ok\n");
    } else {
      std::printf("unknown command\n");
    }
    std::fflush(stdout);
  }
  for (auto& t : timers) t.join();
  running = false;
  answerer.join();
  return 0;
}
