/*
 * Checks the client-message encoder and the server-message decoder against the protobuf wire
 * format. Fixed tables spell out exact bytes and exact error texts, written as hex and turned into
 * bytes by hex(). Seeded random messages then pass between the code under test and the reference
 * helpers in orvek::testing: client messages must encode to the same bytes, server messages
 * encoded there must decode to equal values, and damaged or random frames must decode alike
 * whenever decode() accepts them.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "livecore/protocol.hpp"
#include "support/proto_oracle.hpp"

namespace {

using namespace livecore::proto;

// Spaces are dropped first, then digits are read in pairs, so "22 02" gives 0x22 and 0x02. A lone
// last digit is ignored, and an empty text gives no bytes.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string as_string(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

ClientMessage control(decltype(Control::cmd) cmd) { return ClientMessage{Control{std::move(cmd)}}; }

TEST(ClientEncoding, ReferenceEncodings) {
  struct Case {
    const char* name;
    ClientMessage message;
    const char* bytes;
  };
  // A key byte holds the field number times 8 plus the wire type, and a length follows for type 2.
  // For pause, 22 is field 4 with type 2, 02 the length, 08 is field 1 as a varint and 01 is true.
  // Plain fields with a default value are left out, as in mode 0, while optional fields and the
  // chosen command are written even when empty or false. The -1 is widened to 64 bits before
  // encoding, hence nine FF bytes and 01.
  const std::vector<Case> cases = {
      {"pause", control(Pause{true}), "22 02 08 01"},
      {"resume", control(Resume{true}), "22 02 10 01"},
      {"features on", control(SetFeatures{true, true, false}), "22 06 32 04 08 01 10 01"},
      {"features off", control(SetFeatures{false, false, false}), "22 02 32 00"},
      {"regenerate", control(Regenerate{"abc", 3}), "22 09 2A 07 0A 03 61 62 63 10 03"},
      {"suggestion without hint", control(RequestSuggestion{}), "22 02 22 00"},
      {"suggestion with empty hint", control(RequestSuggestion{std::string(), std::nullopt}), "22 04 22 02 0A 00"},
      {"regenerate mode 0", control(Regenerate{"a", 0}), "22 05 2A 03 0A 01 61"},
      {"pause false still written", control(Pause{false}), "22 02 08 00"},
      {"empty languages still written", control(SetLanguages{}), "22 02 1A 00"},
      {"control without command", control(std::monostate{}), "22 00"},
      {"no variant", ClientMessage{}, ""},
      {"segment end", ClientMessage{SegmentEnd{2, 0, 1000}}, "2A 05 08 02 18 E8 07"},
      {"session start, no recogniser, no source",
       ClientMessage{SessionStart{"m", "0.1.4", ClientFlags{false}, LanguagePair{std::nullopt, "ru"}}},
       "0A 12 0A 01 6D 12 05 30 2E 31 2E 34 1A 00 22 04 12 02 72 75"},
      {"session start, empty source present",
       ClientMessage{SessionStart{"", "", ClientFlags{true}, LanguagePair{std::string(), "en"}}},
       "0A 0C 1A 02 08 01 22 06 0A 00 12 02 65 6E"},
      {"negative channel takes ten bytes", ClientMessage{SegmentEnd{-1, 0, 0}},
       "2A 0B 08 FF FF FF FF FF FF FF FF FF 01"},
      {"local transcript", ClientMessage{LocalTranscript{1, "hi", 5, 6, true}},
       "1A 0C 08 01 12 02 68 69 18 05 20 06 28 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = encode(c.message);
    EXPECT_EQ(bytes, hex(c.bytes));
    EXPECT_EQ(encoded_size(c.message), bytes.size());
  }
}

TEST(ClientEncoding, FirstMicFrameOmitsDefaults) {
  AudioFrame f{2, 0, std::string(640, '\x01'), 0};
  const auto bytes = encode(ClientMessage{f});
  // 640 audio bytes follow 8 bytes of header. In it, 85 05 is the body length 645 (5 + 5 * 128),
  // made of 2 bytes for the first field, 3 for the audio's key and length, and the 640. The two
  // zero fields take no space.
  ASSERT_EQ(bytes.size(), 648u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8), hex("12 85 05 08 02 1A 80 05"));
  EXPECT_EQ(bytes.back(), 0x01);
}

TEST(ServerDecoding, ReferenceDecodings) {
  struct Case {
    const char* name;
    const char* bytes;
    ServerMessage expected;
  };
  // Unknown fields use number 9 in each wire type and must be skipped without disturbing the
  // Transcript. For the group, 4B opens field 9, 53 54 opens and closes a nested field 10, and 4C
  // closes field 9. A repeated variant is merged: the second Transcript sets the text to b and the
  // flag, and keeps u from the first. A different variant replaces the earlier one completely.
  const std::vector<Case> cases = {
      {"ready true", "3A 02 08 01", ServerMessage{SessionReady{true}}},
      {"ready false", "3A 00", ServerMessage{SessionReady{false}}},
      {"suggestion without utterance", "1A 03 0A 01 73", ServerMessage{Suggestion{"s", std::nullopt, "", "", false}}},
      {"suggestion with empty utterance", "1A 05 0A 01 73 12 00",
       ServerMessage{Suggestion{"s", std::string(), "", "", false}}},
      {"negative quota", "22 0B 08 FB FF FF FF FF FF FF FF FF 01", ServerMessage{Quota{-5, false}}},
      {"last variant wins", "0A 03 1A 01 61 12 03 12 01 62", ServerMessage{Translation{"", "b", false}}},
      {"same variant merges", "0A 05 0A 01 75 1A 00 0A 05 1A 01 62 28 01",
       ServerMessage{Transcript{"u", 0, "b", "", true, 0, 0, ""}}},
      {"unknown varint field first", "48 05 0A 02 28 01", ServerMessage{Transcript{"", 0, "", "", true, 0, 0, ""}}},
      {"unknown fixed64 field first", "49 01 02 03 04 05 06 07 08 0A 02 28 01",
       ServerMessage{Transcript{"", 0, "", "", true, 0, 0, ""}}},
      {"unknown bytes field first", "4A 02 FF FF 0A 02 28 01", ServerMessage{Transcript{"", 0, "", "", true, 0, 0, ""}}},
      {"unknown fixed32 field first", "4D 01 02 03 04 0A 02 28 01",
       ServerMessage{Transcript{"", 0, "", "", true, 0, 0, ""}}},
      {"unknown group first", "4B 08 01 53 54 4C 0A 02 28 01", ServerMessage{Transcript{"", 0, "", "", true, 0, 0, ""}}},
      {"unknown field inside a variant", "0A 04 48 07 28 01", ServerMessage{Transcript{"", 0, "", "", true, 0, 0, ""}}},
      {"empty frame", "", ServerMessage{}},
      {"only unknown fields", "48 01", ServerMessage{}},
      {"bool is any non-zero", "3A 02 08 02", ServerMessage{SessionReady{true}}},
      {"repeated scalar keeps the last", "22 04 08 01 08 07", ServerMessage{Quota{7, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode(as_string(hex(c.bytes)));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.expected);
  }
  // A 32-bit field takes the low 32 bits of its varint: 0x1_0000_0001 becomes 1.
  auto got = decode(as_string(hex("0A 06 10 81 80 80 80 10")));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(std::get<Transcript>(got->msg).channel, 1u);
}

TEST(ServerDecoding, MalformedFramesNameTheirFields) {
  std::string deep;
  // Each 4B opens one more group and none is closed. A decoder without a depth limit would reach
  // the end of the input and report a buffer underflow instead.
  for (int i = 0; i < 120; ++i) deep += "4B ";
  struct Case {
    std::string bytes;
    const char* error;
  };
  // Inside a variant the text names the inner field first, then ServerMessage.msg. Varints end
  // after ten bytes at most, and the tenth has room for one bit, so 02 there is invalid. 80 80 80
  // 80 80 01 is a valid varint for 2^35, which is too large for a key. The three UTF-8 cases are a
  // missing continuation byte, an encoded surrogate and an overlong zero.
  const std::vector<Case> cases = {
      {"0A", "ServerMessage.msg: invalid varint"},
      {"0A 05 01", "ServerMessage.msg: buffer underflow"},
      {"08 01", "ServerMessage.msg: invalid wire type: Varint (expected LengthDelimited)"},
      {"FF FF FF FF FF FF FF FF FF FF 01", "invalid varint"},
      {"FF FF FF FF FF FF FF FF FF 02", "invalid varint"},
      {"80 80 80 80 80 01", "invalid key value: 34359738368"},
      {"0E", "invalid wire type value: 6"},
      {"0F", "invalid wire type value: 7"},
      {"00 00", "invalid tag value: 0"},
      {"4C", "unexpected end group tag"},
      {"4B 54", "unexpected end group tag"},
      {"4B 08 01", "buffer underflow"},
      {deep, "recursion limit reached"},
      {"0A 03 1A 05 61", "Transcript.text: ServerMessage.msg: buffer underflow"},
      {"0A 04 1A 02 C3 28", "Transcript.text: ServerMessage.msg: invalid string value: data is not UTF-8 encoded"},
      {"0A 05 1A 03 ED A0 80", "Transcript.text: ServerMessage.msg: invalid string value: data is not UTF-8 encoded"},
      {"0A 04 1A 02 C0 80", "Transcript.text: ServerMessage.msg: invalid string value: data is not UTF-8 encoded"},
      {"0A 02 12 00", "Transcript.channel: ServerMessage.msg: invalid wire type: LengthDelimited (expected Varint)"},
      {"1A 02 10 01", "Suggestion.utterance_id: ServerMessage.msg: invalid wire type: Varint (expected LengthDelimited)"},
      {"22 01 08", "Quota.minutes_left: ServerMessage.msg: invalid varint"},
      {"0A 02 4B 00", "ServerMessage.msg: invalid tag value: 0"},
      {"0A 01 49", "ServerMessage.msg: buffer underflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto got = decode(as_string(hex(c.bytes)));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, std::string("failed to decode server message: ") + c.error);
  }
}

// ---- differential tests against libprotobuf ------------------------------------------------------------------

class Random {
 public:
  explicit Random(unsigned seed) : rng_(seed) {}
  bool coin() { return std::uniform_int_distribution<int>(0, 1)(rng_) == 1; }
  // A quarter of the draws are 0, which plain fields omit, and a quarter lie in 0 to 300, on both
  // sides of the one-byte varint limit of 127. The rest use all 64 bits.
  std::uint64_t u64() {
    switch (std::uniform_int_distribution<int>(0, 3)(rng_)) {
      case 0: return 0;
      case 1: return std::uniform_int_distribution<std::uint64_t>(0, 300)(rng_);
      default: return rng_();
    }
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u64()); }
  // Keeps the low 32 bits, so about half of the wide draws turn negative and need the ten-byte
  // varint.
  std::int32_t i32() { return static_cast<std::int32_t>(u64()); }
  std::string text() {
    static const std::vector<std::string> pieces = {"a", "Z", " ", "é", "ж", "日本", "😀", "\x7f", ""};
    std::string s;
    int n = std::uniform_int_distribution<int>(0, 6)(rng_);
    // Pieces are complete characters of one to four bytes, so any joined string is valid UTF-8;
    // decode() rejects text that is not.
    for (int i = 0; i < n; ++i) s += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng_)];
    return s;
  }
  std::string bytes() {
    std::string s(std::uniform_int_distribution<int>(0, 700)(rng_), '\0');
    for (auto& c : s) c = static_cast<char>(rng_());
    return s;
  }
  // Can yield a present but empty string, which must stay distinct from nullopt on the wire.
  std::optional<std::string> opt_text() { return coin() ? std::optional<std::string>(text()) : std::nullopt; }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::mt19937_64& engine() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// Values 0 to 9 choose a message and 10 the empty one. Braced lists evaluate left to right, so the
// order of the draws is fixed.
ClientMessage random_client(Random& r) {
  LanguagePair langs{r.opt_text(), r.text()};
  switch (r.pick(11)) {
    case 0: return ClientMessage{SessionStart{r.text(), r.text(), ClientFlags{r.coin()}, langs}};
    case 1: return ClientMessage{AudioFrame{r.i32(), r.u32(), r.bytes(), r.u64()}};
    case 2: return ClientMessage{LocalTranscript{r.i32(), r.text(), r.u64(), r.u64(), r.coin()}};
    case 3: return ClientMessage{SegmentEnd{r.i32(), r.u64(), r.u64()}};
    case 4: return control(Pause{r.coin()});
    case 5: return control(Resume{r.coin()});
    case 6: return control(SetLanguages{langs});
    case 7: return control(RequestSuggestion{r.opt_text(), r.opt_text()});
    case 8: return control(Regenerate{r.text(), r.i32()});
    case 9: return control(SetFeatures{r.coin(), r.coin(), r.coin()});
    default: return ClientMessage{};
  }
}

ServerMessage random_server(Random& r) {
  switch (r.pick(8)) {
    case 0:
      return ServerMessage{Transcript{r.text(), r.u32(), r.text(), r.text(), r.coin(), r.u64(), r.u64(), r.text()}};
    case 1: return ServerMessage{Translation{r.text(), r.text(), r.coin()}};
    case 2: return ServerMessage{Suggestion{r.text(), r.opt_text(), r.text(), r.text(), r.coin()}};
    case 3: return ServerMessage{Quota{r.i32(), r.coin()}};
    case 4: return ServerMessage{Error{r.text(), r.coin(), r.text()}};
    case 5: return ServerMessage{Latency{r.text(), r.u32(), r.u32(), r.u32(), r.u32(), r.u32()}};
    case 6: return ServerMessage{SessionReady{r.coin()}};
    default: return ServerMessage{};
  }
}

TEST(Differential, ClientMessagesEncodeAsLibprotobufDoes) {
  Random r(20261216);
  for (int i = 0; i < 4000; ++i) {
    const ClientMessage m = random_client(r);
    const std::string ours = as_string(encode(m));
    // Fields must come out in the same order and with the same presence rules, so the strings are
    // compared byte for byte before the reference reads them back.
    ASSERT_EQ(ours, orvek::testing::encode_client_message_reference(m)) << "message " << i;
    auto back = orvek::testing::decode_client_message(ours);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(*back, m) << "message " << i;
  }
}

TEST(Differential, ServerMessagesDecodeAsLibprotobufDoes) {
  Random r(42);
  for (int i = 0; i < 4000; ++i) {
    const ServerMessage m = random_server(r);
    const std::string wire = orvek::testing::encode_server_message(m);
    auto ours = decode(wire);
    ASSERT_TRUE(ours.has_value()) << ours.error().message;
    ASSERT_EQ(*ours, m) << "message " << i;
  }
}

TEST(Differential, RandomBytesNeverCrashAndAgreeWhenAccepted) {
  Random r(7);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string frame;
    if (r.coin()) {
      frame = orvek::testing::encode_server_message(random_server(r));
      // Flip, cut or extend a valid frame.
      if (!frame.empty()) frame[static_cast<std::size_t>(r.pick(static_cast<int>(frame.size())))] ^= static_cast<char>(1 << r.pick(8));
      // pick() gives 0 to size - 1, so the cut drops at least one byte and may leave none.
      if (r.coin() && !frame.empty()) frame.resize(static_cast<std::size_t>(r.pick(static_cast<int>(frame.size()))));
    } else {
      frame = r.bytes().substr(0, static_cast<std::size_t>(r.pick(40)));
    }
    auto ours = decode(frame);
    // Rejected frames are not compared, so decode() may be stricter than the reference but not
    // more lenient.
    if (!ours) continue;
    ++accepted;
    auto reference = orvek::testing::decode_server_message_reference(frame);
    ASSERT_TRUE(reference.has_value()) << "accepted a frame libprotobuf rejects, case " << i;
    ASSERT_EQ(*ours, *reference) << "case " << i;
  }
  // Guards against a vacuous pass: a decoder that rejected everything would skip each comparison
  // above.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
