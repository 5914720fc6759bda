#pragma once
// Helpers for the engine tests: the speech fixtures as fake sources, what a channel pipeline makes of them
// on its own, and the audio messages the fake service received.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "livecore/engine.hpp"
#include "livecore/pipeline.hpp"
#include "support/fake_source.hpp"
#include "support/fake_ws_service.hpp"
#include "vad/speech_fixture.hpp"

namespace orvek::testing {

// The fixture's samples with its format, as options for a fast fake source.
inline FakeSource::Options fixture_source(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::pair<std::shared_ptr<const std::vector<float>>, Wav>> cache;
  std::lock_guard g(mu);
  auto it = cache.find(name);
  if (it == cache.end()) {
    Wav wav = read_wav(name);
    auto samples = std::make_shared<const std::vector<float>>(wav.samples);
    it = cache.emplace(name, std::make_pair(samples, std::move(wav))).first;
  }
  FakeSource::Options o;
  o.samples = it->second.first;
  o.sample_rate = it->second.second.sample_rate;
  o.channels = it->second.second.channels;
  return o;
}

// Everything the pipeline of `channel` sends for the chunks of `source`, in order. With `flush`, what the
// pipeline sends when it is dropped is included.
inline std::vector<livecore::proto::ClientMessage> pipeline_output(const FakeSource::Options& source,
                                                                    std::uint8_t channel, bool flush = true,
                                                                    std::uint32_t silence_end_ms = 300) {
  auto [tx, rx] = livecore::bounded<livecore::proto::ClientMessage>(1u << 20);
  auto pipeline = std::make_unique<livecore::ChannelPipeline>(channel, silence_end_ms, tx, nullptr);
  for (const auto& chunk : FakeSource::chunks_of(source)) pipeline->push(chunk);
  std::vector<livecore::proto::ClientMessage> out;
  if (!flush) {
    while (auto m = rx.try_recv()) out.push_back(std::move(*m));
    return out;  // what the flush sends is left out
  }
  pipeline.reset();
  while (auto m = rx.try_recv()) out.push_back(std::move(*m));
  return out;
}

inline bool is_audio(const livecore::proto::ClientMessage& m) {
  return std::holds_alternative<livecore::proto::AudioFrame>(m.msg) ||
         std::holds_alternative<livecore::proto::SegmentEnd>(m.msg);
}

inline std::int32_t wire_channel(const livecore::proto::ClientMessage& m) {
  if (const auto* f = std::get_if<livecore::proto::AudioFrame>(&m.msg)) return f->channel;
  if (const auto* s = std::get_if<livecore::proto::SegmentEnd>(&m.msg)) return s->channel;
  return 0;
}

// The audio frames and segment ends of one wire channel (1 speaker, 2 microphone) that the service received
// on one connection (0: all of them), in arrival order.
inline std::vector<livecore::proto::ClientMessage> received_audio(const FakeWsService& service,
                                                                   std::int32_t channel, int connection = 0) {
  std::vector<livecore::proto::ClientMessage> out;
  for (auto& m : service.messages_of(connection)) {
    if (is_audio(m) && wire_channel(m) == channel) out.push_back(std::move(m));
  }
  return out;
}

template <class T>
std::size_t count_of(const std::vector<livecore::proto::ClientMessage>& ms) {
  return static_cast<std::size_t>(
      std::count_if(ms.begin(), ms.end(), [](const auto& m) { return std::holds_alternative<T>(m.msg); }));
}

inline livecore::EngineConfig config_for(const FakeWsService& service) {
  livecore::EngineConfig c;
  c.ws_url = service.url();
  c.client_version = "0.9.1-test";
  c.target_lang = "ru";
  c.silence_end_ms = 300;
  return c;
}

// Registers a fake source and returns a pointer for observing it (the engine owns it).
inline FakeSource* add_source(livecore::Engine& engine, std::uint8_t channel, FakeSource::Options options) {
  auto source = std::make_unique<FakeSource>(std::move(options));
  FakeSource* raw = source.get();
  engine.register_source(channel, std::move(source));
  return raw;
}

}  // namespace orvek::testing
