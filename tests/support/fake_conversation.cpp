#include "support/fake_conversation.hpp"

#include <optional>
#include <utility>

#include "livecore/protocol.hpp"

namespace orvek::testing {

namespace proto = livecore::proto;
using Clock = std::chrono::steady_clock;

namespace {

// Wire channels of the session messages.
constexpr std::int32_t kSpeakerChannel = 1;
constexpr std::int32_t kMicChannel = 2;
// Audio frames are 20 ms long: an open microphone segment gets a partial transcript every 50 of them.
constexpr int kFramesPerPartial = 50;
constexpr std::chrono::milliseconds kPoll{100};

// The first `words` words of `text` (all of it when it has no more).
std::string first_words(const std::string& text, std::size_t words) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < words; ++n) {
    at = text.find(' ', at + 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(0, at);
}

std::uint64_t ms_since(Clock::time_point from, Clock::time_point now) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count());
}

}  // namespace

FakeConversation::FakeConversation(FakeOrvekService& service, std::vector<Line> other_side, std::vector<Line> you,
                                   std::chrono::milliseconds every)
    : service_(service),
      other_side_(std::move(other_side)),
      you_(std::move(you)),
      every_(every),
      thread_([this] { run(); }) {}

FakeConversation::~FakeConversation() {
  running_ = false;
  thread_.join();
}

void FakeConversation::run() {
  FakeWsService& ws = service_.ws();
  std::size_t seen = 0;
  std::uint64_t utterances = 0;
  std::uint64_t suggestions = 0;
  // The connection of the latest session start (0: none yet), its meeting, when it started and when the other
  // side speaks next. A session of the same meeting again (a reconnection) goes on with the script.
  int session = 0;
  std::string meeting;
  Clock::time_point started{};
  Clock::time_point next_line{};
  std::size_t said = 0;
  std::size_t your_lines = 0;
  // The microphone segment whose audio is coming in.
  struct Segment {
    std::string id;
    int frames = 0;
    std::uint64_t t_start = 0;
  };
  std::optional<Segment> mic;

  while (running_) {
    ws.wait_until([&] { return !running_ || !ws.frames_since(seen).empty(); }, kPoll);
    const auto fresh = ws.frames_since(seen);
    seen += fresh.size();
    for (const auto& f : fresh) {
      if (!f.message) continue;
      if (const auto* start = std::get_if<proto::SessionStart>(&f.message->msg)) {
        ws.send(proto::SessionReady{false});
        session = f.connection;
        started = Clock::now();
        next_line = started + every_;
        if (start->meeting_id != meeting) said = 0;
        meeting = start->meeting_id;
        mic.reset();
      } else if (const auto* a = std::get_if<proto::AudioFrame>(&f.message->msg)) {
        if (a->channel != kMicChannel || you_.empty()) continue;
        if (!mic) mic = Segment{"u" + std::to_string(++utterances), 0, a->t_ms};
        if (++mic->frames % kFramesPerPartial != 0) continue;
        const Line& line = you_[your_lines % you_.size()];
        const auto words = static_cast<std::size_t>(mic->frames / kFramesPerPartial);
        ws.send(proto::Transcript{mic->id, kMicChannel, first_words(line.text, words), "en", false, mic->t_start,
                                  a->t_ms, "You"});
      } else if (const auto* s = std::get_if<proto::SegmentEnd>(&f.message->msg)) {
        if (s->channel != kMicChannel || you_.empty()) continue;
        const std::string id = mic ? mic->id : "u" + std::to_string(++utterances);
        mic.reset();
        const Line& line = you_[your_lines++ % you_.size()];
        ws.send(proto::Transcript{id, kMicChannel, line.text, "en", true, s->t_start, s->t_end, "You"});
        if (!line.translation.empty()) ws.send(proto::Translation{id, line.translation, true});
      }
    }
    // The other side speaks while the session's connection lasts.
    const auto now = Clock::now();
    if (session == 0 || other_side_.empty() || ws.close_code(session).has_value() || now < next_line) continue;
    next_line += every_;
    const Line& line = other_side_[said++ % other_side_.size()];
    const std::string id = "u" + std::to_string(++utterances);
    const std::uint64_t t_end = ms_since(started, now);
    const std::uint64_t t_start = t_end > 2000 ? t_end - 2000 : 0;
    ws.send(proto::Transcript{id, kSpeakerChannel, line.text, "en", true, t_start, t_end, "Speaker 1"});
    if (!line.translation.empty()) ws.send(proto::Translation{id, line.translation, true});
    if (!line.suggestion_target.empty()) {
      ws.send(proto::Suggestion{"s" + std::to_string(++suggestions), id, line.suggestion_target, line.suggestion_native,
                                true});
    }
  }
}

}  // namespace orvek::testing
