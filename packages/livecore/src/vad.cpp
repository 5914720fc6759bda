#include "livecore/vad.hpp"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "livecore/log.hpp"
#include "livecore/onnx_runtime.hpp"
#include "livecore/ort_api.hpp"

namespace livecore {
namespace {

constexpr const char* kTarget = "livecore::vad";

// Two steps of 16-bit audio (-84 dBFS): what an idle output's monitor delivers (zeros) or a silent 16-bit
// recording with its dither stays within.
constexpr float kSilencePeak = 2.0f / 32768.0f;

bool is_digital_silence(std::span<const float> frame) {
  return std::all_of(frame.begin(), frame.end(), [](float s) { return std::fabs(s) <= kSilencePeak; });
}

std::once_flag g_session_once;
std::optional<Result<ort::Session*>> g_session;  // written once under g_session_once

Result<ort::Session*> make_session(const onnx::Runtime& rt) {
  const ort::Api& a = rt.api;
  ort::SessionOptions* options = nullptr;
  if (auto err = onnx::take_status(rt, a.CreateSessionOptions(&options)); !err.empty()) {
    return fail("create session options: " + err);
  }
  std::string err = onnx::take_status(rt, a.SetSessionGraphOptimizationLevel(options, ort::EnableAll));
  if (err.empty()) err = onnx::take_status(rt, a.SetIntraOpNumThreads(options, 1));
  if (err.empty()) err = onnx::take_status(rt, a.SetInterOpNumThreads(options, 1));
  if (!err.empty()) {
    a.ReleaseSessionOptions(options);
    return fail("configure session: " + err);
  }
  const auto model = onnx::silero_model_bytes();
  ort::Session* session = nullptr;
  err = onnx::take_status(rt, a.CreateSessionFromArray(rt.env, model.data(), model.size(), options, &session));
  a.ReleaseSessionOptions(options);
  // Building the session parses and optimises the model in some megabytes of short-lived allocations; the
  // allocator would keep those pages for the life of the process, so they go back to the system now.
  malloc_trim(0);
  if (!err.empty()) return fail("create session: " + err);
  return session;  // shared by every detector for the life of the process
}

Result<ort::Session*> shared_session(const onnx::Runtime& rt) {
  std::call_once(g_session_once, [&rt] { g_session = make_session(rt); });
  return *g_session;
}

}  // namespace

Result<std::unique_ptr<SileroVad>> SileroVad::create(std::size_t frame_samples, std::uint32_t sample_rate) {
  if (frame_samples != kFrameSamples || sample_rate != kSampleRate) {
    return fail("silero expects 512-sample frames at 16000 Hz");
  }
  auto rt = onnx::load_runtime();
  if (!rt) return fail(rt.error());
  auto session = shared_session(**rt);
  if (!session) return fail(session.error());

  std::unique_ptr<SileroVad> vad(new SileroVad());
  vad->rt_ = *rt;
  vad->session_ = *session;
  const ort::Api& a = vad->rt_->api;
  const ort::MemoryInfo* mem = vad->rt_->cpu_memory;

  static constexpr std::int64_t kInputShape[] = {1, static_cast<std::int64_t>(kFrameSamples)};
  static constexpr std::int64_t kStateShape[] = {2, 1, 128};
  static constexpr std::int64_t kOutputShape[] = {1, 1};
  struct Spec {
    void* data;
    std::size_t bytes;
    const std::int64_t* shape;
    std::size_t rank;
    int type;
    ort::Value** out;
  };
  const Spec specs[] = {
      {vad->input_.data(), sizeof(vad->input_), kInputShape, 2, ort::Float, &vad->inputs_[0]},
      {vad->state_.data(), sizeof(vad->state_), kStateShape, 3, ort::Float, &vad->inputs_[1]},
      {&vad->sample_rate_, sizeof(vad->sample_rate_), nullptr, 0, ort::Int64, &vad->inputs_[2]},
      {&vad->output_, sizeof(vad->output_), kOutputShape, 2, ort::Float, &vad->outputs_[0]},
      {vad->state_out_.data(), sizeof(vad->state_out_), kStateShape, 3, ort::Float, &vad->outputs_[1]},
  };
  for (const Spec& s : specs) {
    if (auto err = onnx::take_status(
            *vad->rt_, a.CreateTensorWithDataAsOrtValue(mem, s.data, s.bytes, s.shape, s.rank, s.type, s.out));
        !err.empty()) {
      return fail("create tensor: " + err);  // the destructor releases the tensors made so far
    }
  }
  return vad;
}

SileroVad::~SileroVad() {
  if (rt_ == nullptr) return;
  for (ort::Value* v : inputs_) rt_->api.ReleaseValue(v);
  for (ort::Value* v : outputs_) rt_->api.ReleaseValue(v);
}

float SileroVad::speech_prob(std::span<const float> frame) {
  // Digital silence holds no speech: the model is not run for it, and the recurrent state stays as the last
  // sound left it.
  if (is_digital_silence(frame)) return 0.0f;
  const std::size_t n = std::min(frame.size(), kFrameSamples);
  std::copy_n(frame.begin(), n, input_.begin());
  std::fill(input_.begin() + static_cast<std::ptrdiff_t>(n), input_.end(), 0.0f);

  static constexpr const char* kInputNames[] = {"input", "state", "sr"};
  static constexpr const char* kOutputNames[] = {"output", "stateN"};
  ort::Status* status = rt_->api.Run(static_cast<ort::Session*>(session_), nullptr, kInputNames, inputs_.data(),
                                     inputs_.size(), kOutputNames, outputs_.size(), outputs_.data());
  if (status != nullptr) {
    log::warn(kTarget, "silero run failed", {{"error", onnx::take_status(*rt_, status)}});
    return 0.0f;
  }
  state_ = state_out_;
  return output_;
}

float EnergyVad::speech_prob(std::span<const float> frame) {
  if (frame.empty()) return 0.0f;
  float sum = 0.0f;
  for (float s : frame) sum += s * s;
  const float rms = std::sqrt(sum / static_cast<float>(frame.size()));
  return rms >= threshold_ ? 1.0f : 0.0f;
}

std::unique_ptr<Vad> create_vad() {
  auto silero = SileroVad::create(SileroVad::kFrameSamples, SileroVad::kSampleRate);
  if (silero) return std::move(*silero);
  log::warn(kTarget, "silero unavailable, falling back to energy VAD", {{"error", "silero init: " + silero.error().message}});
  return std::make_unique<EnergyVad>(0.01f);
}

}  // namespace livecore
