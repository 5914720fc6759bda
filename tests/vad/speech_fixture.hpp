/*
 * Turns speech fixtures into data a detector test can feed and check against. read_wav loads a
 * whole file, walks its RIFF chunks and yields floats in [-1, 1) with their rate and channel
 * count; read_phrases picks one recording's speech intervals, in milliseconds, out of a table
 * shared by the fixtures. Both find their files through fixture_path, and the recording's name is
 * the key that joins the two.
 */
#pragma once
// Reads the speech fixtures in tests/fixtures: 16-bit PCM WAV files and the phrase bounds beside them.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvek::testing {

struct Wav {
  std::vector<float> samples;  // interleaved
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  // One frame is one sample per channel: 960 samples in 2 channels are 480 frames. A Wav without a
  // format gives 0 instead of dividing by zero.
  [[nodiscard]] std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};

struct Phrase {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};

inline std::string fixture_path(const std::string& name) { return std::string(ORVEK_SOURCE_DIR) + "/tests/fixtures/" + name; }

// A canonical PCM WAV file with 16-bit samples.
inline Wav read_wav(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + name);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
  };
  auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16); };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    throw std::runtime_error(name + " is not a WAV file");
  }
  Wav wav;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    const std::uint32_t size = u32(at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      if (u16(body) != 1 || u16(body + 14) != 16) throw std::runtime_error(name + ": not 16-bit PCM");
      wav.channels = u16(body + 2);
      wav.sample_rate = u32(body + 4);
    } else if (id == "data") {
      // The declared size is cut to the bytes present, so a truncated recording gives the samples
      // it has. The division drops an odd last byte.
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - body) / 2;
      wav.samples.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        // -32768 becomes exactly -1.0 and 32767 stays just below 1.0.
        wav.samples[i] = static_cast<float>(static_cast<std::int16_t>(u16(body + 2 * i))) / 32768.0f;
      }
    }
    // RIFF pads chunks to an even length without counting the pad byte: a chunk of 5 bytes moves
    // on by 6.
    at = body + size + (size & 1);
  }
  if (wav.channels == 0 || wav.sample_rate == 0) throw std::runtime_error(name + ": no format chunk");
  return wav;
}

// The phrases of one fixture, in order, from speech_phrases.txt.
inline std::vector<Phrase> read_phrases(const std::string& name) {
  std::ifstream in(fixture_path("speech_phrases.txt"));
  std::vector<Phrase> out;
  std::string file;
  Phrase p;
  // Reading stops at the end of the table or at the first row that does not fit name, number,
  // number.
  while (in >> file >> p.start_ms >> p.end_ms) {
    if (file == name) out.push_back(p);
  }
  return out;
}

}  // namespace orvek::testing
