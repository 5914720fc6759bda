#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "livecore/audio_convert.hpp"
#include "livecore/log.hpp"
#include "livecore/onnx_runtime.hpp"
#include "livecore/vad.hpp"
#include "support/temp_dir.hpp"
#include "vad/speech_fixture.hpp"

namespace livecore {
namespace {

using orvek::testing::read_phrases;
using orvek::testing::read_wav;

TEST(EnergyVad, ThresholdOnRms) {
  EnergyVad vad(0.01f);
  EXPECT_EQ(vad.speech_prob({}), 0.0f);
  EXPECT_EQ(vad.speech_prob(std::vector<float>(512, 0.02f)), 1.0f);
  EXPECT_EQ(vad.speech_prob(std::vector<float>(512, 0.005f)), 0.0f);
  EXPECT_EQ(vad.speech_prob(std::vector<float>(512, -0.01f)), 1.0f);  // exactly at the threshold
  EXPECT_EQ(vad.name(), "energy");
}

TEST(Silero, RuntimeVersionAndEmbeddedModel) {
  auto version = onnx::runtime_version();
  ASSERT_TRUE(version.has_value()) << version.error().message;
  EXPECT_EQ(*version, "1.22.0");
  EXPECT_EQ(onnx::silero_model_bytes().size(), 2327524u);
}

// Where a program looks for ONNX Runtime: an installed one in its own lib/orvek/ and never in the build machine's
// deps/ folder; one in the build tree in deps/ as well, after its own folders.
TEST(Silero, LibraryFoldersOfInstalledAndBuildTreePrograms) {
  using Dirs = std::vector<std::filesystem::path>;
  struct Case {
    const char* exe;
    const char* build_dir;
    Dirs want;
  };
  const Case cases[] = {
      {"/opt/orvek/bin/orvek", "/src/build", {"/opt/orvek/lib/orvek", "/opt/orvek/bin"}},
      {"/src/build/tests/vad/vad_tests", "/src/build", {"/src/build/tests/lib/orvek", "/src/build/tests/vad", "/src/deps"}},
      {"/src/build/stage/bin/orvek", "/src/build/", {"/src/build/stage/lib/orvek", "/src/build/stage/bin", "/src/deps"}},
      // A sibling tree whose name starts with the build tree's is not inside it.
      {"/src/build-run/src/startup/orvek", "/src/build", {"/src/build-run/src/lib/orvek", "/src/build-run/src/startup"}},
      {"/src/build/src/startup/orvek", "", {"/src/build/src/lib/orvek", "/src/build/src/startup"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(onnx::search_dirs_for(c.exe, c.build_dir, "/src/deps"), c.want) << c.exe << " built in " << c.build_dir;
  }
}

// Per-frame probabilities of a detector over a 16 kHz mono stream.
std::vector<float> probabilities(Vad& vad, const std::vector<float>& mono) {
  std::vector<float> out;
  for (std::size_t at = 0; at + 512 <= mono.size(); at += 512) {
    out.push_back(vad.speech_prob(std::span<const float>(mono).subspan(at, 512)));
  }
  return out;
}

TEST(Silero, HighInSpeechLowInSilence) {
  log::Capture capture;
  auto vad = create_vad();
  ASSERT_EQ(vad->name(), "silero");
  EXPECT_EQ(capture.count("silero unavailable, falling back to energy VAD"), 0u);

  const auto wav = read_wav("speech_16k_mono.wav");
  ASSERT_EQ(wav.sample_rate, 16000u);
  const auto phrase = read_phrases("speech_16k_mono.wav").at(0);
  const auto probs = probabilities(*vad, wav.samples);

  float silence_max = 0;
  std::size_t speech_frames = 0, speech_hits = 0;
  for (std::size_t k = 0; k < probs.size(); ++k) {
    const std::uint64_t start = k * 32, end = start + 32;
    ASSERT_GE(probs[k], 0.0f);
    ASSERT_LE(probs[k], 1.0f);
    if (end + 100 <= phrase.start_ms || start >= phrase.end_ms + 300) silence_max = std::max(silence_max, probs[k]);
    if (start >= phrase.start_ms + 100 && end + 100 <= phrase.end_ms) {
      ++speech_frames;
      if (probs[k] >= 0.5f) ++speech_hits;
    }
  }
  EXPECT_LT(silence_max, 0.3f);  // well below the 0.5 the segmenter takes as speech
  ASSERT_GT(speech_frames, 20u);
  EXPECT_GE(speech_hits * 10, speech_frames * 8) << speech_hits << " of " << speech_frames << " speech frames";
}

TEST(Silero, EachDetectorKeepsItsOwnState) {
  const auto wav = read_wav("speech_16k_mono.wav");
  const std::vector<float> quiet(wav.samples.size(), 0.0f);
  auto alone = create_vad();
  const auto want = probabilities(*alone, wav.samples);

  // A second detector fed other audio in between must not disturb the first.
  auto a = create_vad();
  auto b = create_vad();
  std::vector<float> got;
  for (std::size_t at = 0; at + 512 <= wav.samples.size(); at += 512) {
    got.push_back(a->speech_prob(std::span<const float>(wav.samples).subspan(at, 512)));
    b->speech_prob(std::span<const float>(quiet).subspan(at, 512));
  }
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) EXPECT_FLOAT_EQ(got[k], want[k]) << "frame " << k;
}

TEST(Silero, DigitalSilenceIsNotSpeechAndLeavesTheStateAlone) {
  const auto wav = read_wav("speech_16k_mono.wav");
  auto plain = create_vad();
  const auto want = probabilities(*plain, wav.samples);

  // The same speech with runs of silence between its frames: exact zeros, a short all-zero frame and 16-bit
  // dither (steps of -2 to 2). Each gives 0, and the speech frames get what they got without them, so the
  // model did not see the silence.
  auto gapped = create_vad();
  const std::vector<float> zeros(512, 0.0f);
  std::vector<float> dither(512);
  for (std::size_t i = 0; i < dither.size(); ++i) dither[i] = static_cast<float>(static_cast<int>(i % 5) - 2) / 32768.0f;
  std::vector<float> got;
  for (std::size_t at = 0, k = 0; at + 512 <= wav.samples.size(); at += 512, ++k) {
    if (k % 7 == 3) {
      for (int i = 0; i < 3; ++i) EXPECT_EQ(gapped->speech_prob(zeros), 0.0f);
      EXPECT_EQ(gapped->speech_prob(std::span<const float>(zeros).first(100)), 0.0f);
      EXPECT_EQ(gapped->speech_prob(dither), 0.0f);
    }
    got.push_back(gapped->speech_prob(std::span<const float>(wav.samples).subspan(at, 512)));
  }
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) EXPECT_FLOAT_EQ(got[k], want[k]) << "frame " << k;
  // One sample three steps from zero is sound: the model runs, and its answer moves the state on.
  std::vector<float> faint(512, 0.0f);
  faint[100] = -3.0f / 32768.0f;
  auto a = create_vad();
  auto b = create_vad();
  a->speech_prob(faint);
  const auto first = std::span<const float>(wav.samples).first(512);
  EXPECT_NE(a->speech_prob(first), b->speech_prob(first));
}

TEST(Silero, TwoChannelsRunTheSharedSessionAtOnce) {
  const auto wav = read_wav("speech_16k_mono.wav");
  std::vector<float> reversed(wav.samples.rbegin(), wav.samples.rend());
  auto solo_a = create_vad();
  auto solo_b = create_vad();
  const auto want_a = probabilities(*solo_a, wav.samples);
  const auto want_b = probabilities(*solo_b, reversed);

  auto a = create_vad();
  auto b = create_vad();
  std::vector<float> got_a, got_b;
  std::thread ta([&] { got_a = probabilities(*a, wav.samples); });
  std::thread tb([&] { got_b = probabilities(*b, reversed); });
  ta.join();
  tb.join();
  EXPECT_EQ(got_a, want_a);
  EXPECT_EQ(got_b, want_b);
}

TEST(Silero, ShortFrameIsZeroPadded) {
  auto vad = SileroVad::create();
  ASSERT_TRUE(vad.has_value()) << vad.error().message;
  auto padded = SileroVad::create();
  std::vector<float> frame(300, 0.1f);
  std::vector<float> full(512, 0.0f);
  std::copy(frame.begin(), frame.end(), full.begin());
  EXPECT_FLOAT_EQ((*vad)->speech_prob(frame), (*padded)->speech_prob(full));
  EXPECT_FALSE(SileroVad::create(480, 16000).has_value());
}

TEST(Silero, MissingLibraryFallsBackToEnergyAndStaysFailed) {
  orvek::testing::TempDir empty;
  onnx::set_search_dirs({empty.path()});
  log::Capture capture;

  auto vad = create_vad();
  EXPECT_EQ(vad->name(), "energy");
  EXPECT_EQ(dynamic_cast<EnergyVad&>(*vad).threshold(), 0.01f);
  const auto warnings = capture.find("silero unavailable, falling back to energy VAD", "livecore::vad");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  const auto error = warnings[0].field("error").value_or("");
  EXPECT_TRUE(error.starts_with("silero init: ")) << error;
  EXPECT_NE(error.find("libonnxruntime.so.1"), std::string::npos) << error;

  // The failure is kept for the process's life: pointing at the real library later changes nothing.
  onnx::set_search_dirs(onnx::default_search_dirs());
  EXPECT_EQ(create_vad()->name(), "energy");
  EXPECT_FALSE(onnx::runtime_version().has_value());
  EXPECT_EQ(capture.count("silero unavailable, falling back to energy VAD"), 2u);
}

}  // namespace
}  // namespace livecore
