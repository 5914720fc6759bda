/*
 * Converts client messages to protobuf wire bytes and server messages back, without generated
 * code. Encoding takes two passes: the body_size functions measure a message, then Writer fills a
 * buffer of exactly that size, so the two sets of overloads must agree field by field. Decoding
 * walks the input with Reader, picks the variant by field number and lets the Fields tables store
 * each value. The first error stops decoding and gathers the names of the enclosing fields on its
 * way out.
 */
#include "livecore/protocol.hpp"

#include <fmt/format.h>

#include <cstring>
#include <string_view>

namespace livecore::proto {

namespace {

// ---- encoding ----------------------------------------------------------------------------------------------

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// A varint holds seven bits per byte: 127 takes one byte, 128 and 300 take two, and the largest
// 64-bit value takes ten. Zero still takes one.
constexpr std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The low three bits hold the wire type and the rest the field number: field 2 with kLen is (2 <<
// 3) | 2 = 18. Fields 1 to 15 have one-byte keys.
constexpr std::uint64_t key(std::uint32_t field, WireType wt) { return (static_cast<std::uint64_t>(field) << 3) | wt; }

// int32 values travel as the sign-extended 64-bit varint.
constexpr std::uint64_t int32_bits(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

// Sizes of one field, key included.
std::size_t varint_field(std::uint32_t field, std::uint64_t v) { return varint_size(key(field, kVarint)) + varint_size(v); }
// Five bytes in field 3 need 1 for the key, 1 for the length and 5 for the content, 7 in all.
std::size_t len_field(std::uint32_t field, std::size_t len) { return varint_size(key(field, kLen)) + varint_size(len) + len; }
// Plain proto3 fields are left out at their default.
std::size_t plain_varint(std::uint32_t field, std::uint64_t v) { return v == 0 ? 0 : varint_field(field, v); }
std::size_t plain_string(std::uint32_t field, const std::string& s) { return s.empty() ? 0 : len_field(field, s.size()); }
// Unlike plain_string, an optional that holds an empty string is written, as a key and a zero
// length, so the receiver can tell it from an absent one.
std::size_t optional_string(std::uint32_t field, const std::optional<std::string>& s) {
  return s ? len_field(field, s->size()) : 0;
}

// The body_size overloads count a message's content without its own key and length. Each must
// match the Writer::body overload of the same type: a size too small makes Writer run past the
// buffer, one too large leaves stray zero bytes at the end.
std::size_t body_size(const ClientFlags& f) { return plain_varint(1, f.local_stt ? 1 : 0); }
std::size_t body_size(const LanguagePair& p) { return optional_string(1, p.source) + plain_string(2, p.target); }
// The two nested messages are counted even when their content is empty; each then takes two bytes.
std::size_t body_size(const SessionStart& s) {
  return plain_string(1, s.meeting_id) + plain_string(2, s.client_version) + len_field(3, body_size(s.flags)) +
         len_field(4, body_size(s.languages));
}
// pcm is raw bytes, but strings and bytes share the same wire form, so the string helper fits. A
// negative channel would take ten bytes because of the sign extension.
std::size_t body_size(const AudioFrame& f) {
  return plain_varint(1, int32_bits(f.channel)) + plain_varint(2, f.seq) + plain_string(3, f.pcm) +
         plain_varint(4, f.t_ms);
}
std::size_t body_size(const LocalTranscript& t) {
  return plain_varint(1, int32_bits(t.channel)) + plain_string(2, t.text) + plain_varint(3, t.t_start) +
         plain_varint(4, t.t_end) + plain_varint(5, t.is_final ? 1 : 0);
}
// For channel 1, t_start 0 and t_end 300 the body is 5 bytes: two for the channel, none for the
// zero, and three for t_end, whose value needs two.
std::size_t body_size(const SegmentEnd& s) {
  return plain_varint(1, int32_bits(s.channel)) + plain_varint(2, s.t_start) + plain_varint(3, s.t_end);
}
std::size_t body_size(const RequestSuggestion& r) { return optional_string(1, r.hint) + optional_string(2, r.reserved); }
std::size_t body_size(const Regenerate& r) { return plain_string(1, r.id) + plain_varint(2, int32_bits(r.mode)); }
std::size_t body_size(const SetFeatures& f) {
  return plain_varint(1, f.translation ? 1 : 0) + plain_varint(2, f.prompter ? 1 : 0) +
         plain_varint(3, f.prompter_manual ? 1 : 0);
}
// Pause with a false value still takes two bytes, key 8 and value 0, where a plain field would
// vanish. With no command set the size is 0.
std::size_t body_size(const Control& c) {
  // The member of the oneof that is set is always written, also at its default.
  return std::visit(
      [](const auto& cmd) -> std::size_t {
        using T = std::decay_t<decltype(cmd)>;
        // The last branch takes whatever the others did not. A new command needs a branch of its
        // own before it, here and in Writer::body, or it would be sized as field 6.
        if constexpr (std::is_same_v<T, std::monostate>) return 0;
        else if constexpr (std::is_same_v<T, Pause>) return varint_field(1, cmd.value ? 1 : 0);
        else if constexpr (std::is_same_v<T, Resume>) return varint_field(2, cmd.value ? 1 : 0);
        else if constexpr (std::is_same_v<T, SetLanguages>) return len_field(3, body_size(cmd.languages));
        else if constexpr (std::is_same_v<T, RequestSuggestion>) return len_field(4, body_size(cmd));
        else if constexpr (std::is_same_v<T, Regenerate>) return len_field(5, body_size(cmd));
        else return len_field(6, body_size(cmd));
      },
      c.cmd);
}

// Writes wire bytes through a bare pointer with no bounds check. The caller owns the buffer and
// must size it with encoded_size first.
class Writer {
 public:
  explicit Writer(std::uint8_t* out) : p_(out) {}
  std::uint8_t* pos() const { return p_; }

  // Writes the lowest seven bits first and sets the top bit on every byte but the last: 300
  // becomes 0xAC 0x02.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      *p_++ = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p_++ = static_cast<std::uint8_t>(v);
  }
  void varint_field(std::uint32_t field, std::uint64_t v) {
    varint(key(field, kVarint));
    varint(v);
  }
  void plain_varint(std::uint32_t field, std::uint64_t v) {
    if (v != 0) varint_field(field, v);
  }
  void bytes_field(std::uint32_t field, std::string_view s) {
    varint(key(field, kLen));
    varint(s.size());
    // memcpy needs valid pointers even for zero bytes, and an empty view may hold a null one.
    if (!s.empty()) std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void plain_string(std::uint32_t field, const std::string& s) {
    if (!s.empty()) bytes_field(field, s);
  }
  void optional_string(std::uint32_t field, const std::optional<std::string>& s) {
    if (s) bytes_field(field, *s);
  }
  // The length stands before the content, so the body is measured again here before it is written.
  // For nested messages this repeats at each level, which stays cheap because they are only a few
  // levels deep.
  template <class M>
  void message_field(std::uint32_t field, const M& m) {
    varint(key(field, kLen));
    varint(body_size(m));
    body(m);
  }

  // The body overloads write fields in rising number order, with the same presence rules that
  // body_size uses for counting.
  void body(const ClientFlags& f) { plain_varint(1, f.local_stt ? 1 : 0); }
  void body(const LanguagePair& p) {
    optional_string(1, p.source);
    plain_string(2, p.target);
  }
  void body(const SessionStart& s) {
    plain_string(1, s.meeting_id);
    plain_string(2, s.client_version);
    message_field(3, s.flags);
    message_field(4, s.languages);
  }
  void body(const AudioFrame& f) {
    plain_varint(1, int32_bits(f.channel));
    plain_varint(2, f.seq);
    plain_string(3, f.pcm);
    plain_varint(4, f.t_ms);
  }
  void body(const LocalTranscript& t) {
    plain_varint(1, int32_bits(t.channel));
    plain_string(2, t.text);
    plain_varint(3, t.t_start);
    plain_varint(4, t.t_end);
    plain_varint(5, t.is_final ? 1 : 0);
  }
  void body(const SegmentEnd& s) {
    plain_varint(1, int32_bits(s.channel));
    plain_varint(2, s.t_start);
    plain_varint(3, s.t_end);
  }
  void body(const RequestSuggestion& r) {
    optional_string(1, r.hint);
    optional_string(2, r.reserved);
  }
  void body(const Regenerate& r) {
    plain_string(1, r.id);
    plain_varint(2, int32_bits(r.mode));
  }
  void body(const SetFeatures& f) {
    plain_varint(1, f.translation ? 1 : 0);
    plain_varint(2, f.prompter ? 1 : 0);
    plain_varint(3, f.prompter_manual ? 1 : 0);
  }
  // Must follow body_size(const Control&) branch by branch, including the field numbers and the
  // cases that are written at their default.
  void body(const Control& c) {
    std::visit(
        [this](const auto& cmd) {
          using T = std::decay_t<decltype(cmd)>;
          if constexpr (std::is_same_v<T, std::monostate>) return;
          else if constexpr (std::is_same_v<T, Pause>) varint_field(1, cmd.value ? 1 : 0);
          else if constexpr (std::is_same_v<T, Resume>) varint_field(2, cmd.value ? 1 : 0);
          else if constexpr (std::is_same_v<T, SetLanguages>) message_field(3, cmd.languages);
          else if constexpr (std::is_same_v<T, RequestSuggestion>) message_field(4, cmd);
          else if constexpr (std::is_same_v<T, Regenerate>) message_field(5, cmd);
          else message_field(6, cmd);
        },
        c.cmd);
  }

 private:
  std::uint8_t* p_;
};

// ---- decoding ----------------------------------------------------------------------------------------------

constexpr int kMaxGroupDepth = 100;

// The place that detects an error fills in the description; callers further out append to path, so
// its order is already the order in which decode prints it.
struct DecodeError {
  std::string description;
  std::vector<std::string> path;  // innermost first
};

const char* wire_type_name(std::uint32_t wt) {
  switch (wt) {
    case kVarint: return "Varint";
    case kFixed64: return "SixtyFourBit";
    case kLen: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    case kFixed32: return "ThirtyTwoBit";
  }
  return "?";
}

// Rebuilds each code point and rejects what UTF-8 forbids. The bytes C3 A9 give 3, then (3 << 6) |
// 0x29 = 0xE9, which is accepted. C0 80 would give 0 in two bytes and is refused as overlong.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and its n followers must all fit, so a character cut off at the end of the
    // input is refused before any byte past it is read.
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;  // overlong
    // Values above the Unicode range and the surrogate halves are not characters of their own.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

// A forward-only cursor over bytes it does not own. Each read checks the remaining length before
// it advances, and a returned error means that decoding stops, so the position is not restored.
class Reader {
 public:
  Reader(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}
  bool done() const { return p_ >= end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  std::optional<DecodeError> varint(std::uint64_t& out) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ >= end_) return DecodeError{"invalid varint", {}};
      std::uint8_t b = *p_++;
      // Nine bytes carry 63 bits, so the tenth may add only the top one. Anything above 1 there
      // would overflow 64 bits or continue into an eleventh byte.
      if (i == 9 && b > 1) return DecodeError{"invalid varint", {}};
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        out = v;
        return std::nullopt;
      }
    }
    return DecodeError{"invalid varint", {}};
  }

  std::optional<DecodeError> key(std::uint32_t& field, std::uint32_t& wt) {
    std::uint64_t k = 0;
    if (auto e = varint(k)) return e;
    // Keys are limited to 32 bits, which leaves 29 for the field number. A key of 18 splits into
    // wire type 2 and field 2.
    if (k > 0xFFFFFFFFull) return DecodeError{fmt::format("invalid key value: {}", k), {}};
    wt = static_cast<std::uint32_t>(k & 7);
    if (wt > 5) return DecodeError{fmt::format("invalid wire type value: {}", wt), {}};
    field = static_cast<std::uint32_t>(k >> 3);
    if (field == 0) return DecodeError{"invalid tag value: 0", {}};
    return std::nullopt;
  }

  // The result is a view into the input, valid only as long as the frame's bytes are.
  std::optional<DecodeError> length_delimited(std::string_view& out) {
    std::uint64_t len = 0;
    if (auto e = varint(len)) return e;
    // Compared in 64 bits before the pointer moves, so a huge length is refused instead of
    // wrapping around or passing the end.
    if (len > remaining()) return DecodeError{"buffer underflow", {}};
    out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(len));
    p_ += len;
    return std::nullopt;
  }

  std::optional<DecodeError> skip_fixed(std::size_t n) {
    if (n > remaining()) return DecodeError{"buffer underflow", {}};
    p_ += n;
    return std::nullopt;
  }

  // Skips one field of an unlisted number by its wire type; groups are skipped up to their matching end.
  std::optional<DecodeError> skip(std::uint32_t field, std::uint32_t wt, int depth = 0) {
    switch (wt) {
      case kVarint: {
        std::uint64_t v;
        return varint(v);
      }
      case kFixed64: return skip_fixed(8);
      case kFixed32: return skip_fixed(4);
      case kLen: {
        std::string_view s;
        return length_delimited(s);
      }
      case kStartGroup: {
        // Each nested group is one more recursive call, so the limit bounds the stack that an
        // input can use. Depths 0 to 99 pass, which allows 100 groups inside each other.
        if (depth >= kMaxGroupDepth) return DecodeError{"recursion limit reached", {}};
        for (;;) {
          if (done()) return DecodeError{"buffer underflow", {}};
          std::uint32_t f, w;
          if (auto e = key(f, w)) return e;
          if (w == kEndGroup) {
            // An end tag closes only the group with its own field number; a different number means
            // that the groups are not properly nested.
            if (f != field) return DecodeError{"unexpected end group tag", {}};
            return std::nullopt;
          }
          if (auto e = skip(f, w, depth + 1)) return e;
        }
      }
      // End tags that close a group are consumed in the loop above, so one that arrives here has
      // no open group.
      case kEndGroup: return DecodeError{"unexpected end group tag", {}};
    }
    return DecodeError{fmt::format("invalid wire type value: {}", wt), {}};
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

std::optional<DecodeError> expect(std::uint32_t actual, std::uint32_t expected) {
  if (actual == expected) return std::nullopt;
  return DecodeError{fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual), wire_type_name(expected)), {}};
}

std::optional<DecodeError> read_u64(Reader& r, std::uint32_t wt, std::uint64_t& out) {
  if (auto e = expect(wt, kVarint)) return e;
  return r.varint(out);
}
// Keeps the low 32 bits of a wider value instead of failing: 4294967301, which is 2^32 + 5, reads
// as 5.
std::optional<DecodeError> read_u32(Reader& r, std::uint32_t wt, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (auto e = read_u64(r, wt, v)) return e;
  out = static_cast<std::uint32_t>(v);
  return std::nullopt;
}
// Dropping the upper half undoes the sign extension: -1 travels as 64 one bits, the low 32 are
// 0xFFFFFFFF, and the cast gives -1 again.
std::optional<DecodeError> read_i32(Reader& r, std::uint32_t wt, std::int32_t& out) {
  std::uint32_t v = 0;
  if (auto e = read_u32(r, wt, v)) return e;
  out = static_cast<std::int32_t>(v);
  return std::nullopt;
}
// Every non-zero varint counts as true, not just 1.
std::optional<DecodeError> read_bool(Reader& r, std::uint32_t wt, bool& out) {
  std::uint64_t v = 0;
  if (auto e = read_u64(r, wt, v)) return e;
  out = v != 0;
  return std::nullopt;
}
std::optional<DecodeError> read_string(Reader& r, std::uint32_t wt, std::string& out) {
  if (auto e = expect(wt, kLen)) return e;
  std::string_view s;
  if (auto e = r.length_delimited(s)) return e;
  // Checked before the assignment, so invalid text leaves out as it was.
  if (!valid_utf8(s)) return DecodeError{"invalid string value: data is not UTF-8 encoded", {}};
  out.assign(s);
  return std::nullopt;
}

// Field tables: name and reader per field number of each server message.
template <class M>
struct Fields;

// Expands to a case that reads the field into m.name and returns the name with the result, so that
// an error can say which field failed. It relies on r, wt and m being the names of the enclosing
// function's parameters.
#define FIELD_CASE(num, name, reader) \
  case num: return {#name, reader(r, wt, m.name)};

// In this and the other tables a number that is not listed is skipped, so fields added by a newer
// server do no harm. The null name tells merge_message that there is no field to put in the error
// path. A field that occurs twice keeps its last value.
template <>
struct Fields<Transcript> {
  static constexpr const char* kName = "Transcript";
  static std::pair<const char*, std::optional<DecodeError>> read(Reader& r, std::uint32_t f, std::uint32_t wt, Transcript& m) {
    switch (f) {
      FIELD_CASE(1, utterance_id, read_string)
      FIELD_CASE(2, channel, read_u32)
      FIELD_CASE(3, text, read_string)
      FIELD_CASE(4, lang, read_string)
      FIELD_CASE(5, is_final, read_bool)
      FIELD_CASE(6, t_start, read_u64)
      FIELD_CASE(7, t_end, read_u64)
      FIELD_CASE(8, speaker, read_string)
    }
    return {nullptr, r.skip(f, wt)};
  }
};
template <>
struct Fields<Translation> {
  static constexpr const char* kName = "Translation";
  static std::pair<const char*, std::optional<DecodeError>> read(Reader& r, std::uint32_t f, std::uint32_t wt, Translation& m) {
    switch (f) {
      FIELD_CASE(1, utterance_id, read_string)
      FIELD_CASE(2, text, read_string)
      FIELD_CASE(3, is_final, read_bool)
    }
    return {nullptr, r.skip(f, wt)};
  }
};
template <>
struct Fields<Suggestion> {
  static constexpr const char* kName = "Suggestion";
  static std::pair<const char*, std::optional<DecodeError>> read(Reader& r, std::uint32_t f, std::uint32_t wt, Suggestion& m) {
    switch (f) {
      FIELD_CASE(1, id, read_string)
      case 2: {
        // Read into a local string first and assigned only on success, so a bad value leaves
        // utterance_id untouched.
        std::string s;
        auto e = read_string(r, wt, s);
        if (!e) m.utterance_id = std::move(s);
        return {"utterance_id", e};
      }
      FIELD_CASE(3, chunk_target, read_string)
      FIELD_CASE(4, chunk_native, read_string)
      FIELD_CASE(5, done, read_bool)
    }
    return {nullptr, r.skip(f, wt)};
  }
};
// minutes_left goes through the signed reader, so a negative balance survives decoding.
template <>
struct Fields<Quota> {
  static constexpr const char* kName = "Quota";
  static std::pair<const char*, std::optional<DecodeError>> read(Reader& r, std::uint32_t f, std::uint32_t wt, Quota& m) {
    switch (f) {
      FIELD_CASE(1, minutes_left, read_i32)
      FIELD_CASE(2, warn, read_bool)
    }
    return {nullptr, r.skip(f, wt)};
  }
};
template <>
struct Fields<Error> {
  static constexpr const char* kName = "Error";
  static std::pair<const char*, std::optional<DecodeError>> read(Reader& r, std::uint32_t f, std::uint32_t wt, Error& m) {
    switch (f) {
      FIELD_CASE(1, code, read_string)
      FIELD_CASE(2, retryable, read_bool)
      FIELD_CASE(3, message, read_string)
    }
    return {nullptr, r.skip(f, wt)};
  }
};
template <>
struct Fields<Latency> {
  static constexpr const char* kName = "Latency";
  static std::pair<const char*, std::optional<DecodeError>> read(Reader& r, std::uint32_t f, std::uint32_t wt, Latency& m) {
    switch (f) {
      FIELD_CASE(1, utterance_id, read_string)
      FIELD_CASE(2, vad_ms, read_u32)
      FIELD_CASE(3, network_ms, read_u32)
      FIELD_CASE(4, stt_ms, read_u32)
      FIELD_CASE(5, translate_ms, read_u32)
      FIELD_CASE(6, suggest_ttft_ms, read_u32)
    }
    return {nullptr, r.skip(f, wt)};
  }
};
template <>
struct Fields<SessionReady> {
  static constexpr const char* kName = "SessionReady";
  static std::pair<const char*, std::optional<DecodeError>> read(Reader& r, std::uint32_t f, std::uint32_t wt, SessionReady& m) {
    switch (f) {
      FIELD_CASE(1, continuous_audio, read_bool)
    }
    return {nullptr, r.skip(f, wt)};
  }
};

#undef FIELD_CASE

// Decodes the fields of one variant's message into `m` (merging into what it already holds).
template <class M>
std::optional<DecodeError> merge_message(std::string_view bytes, M& m) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  Reader r(p, p + bytes.size());
  while (!r.done()) {
    std::uint32_t f = 0, wt = 0;
    if (auto e = r.key(f, wt)) return e;
    auto [name, err] = Fields<M>::read(r, f, wt, m);
    if (err) {
      // Adds an entry such as "Latency.vad_ms". Errors in a key or in a skipped field go out
      // without one.
      if (name != nullptr) err->path.push_back(fmt::format("{}.{}", Fields<M>::kName, name));
      return err;
    }
  }
  return std::nullopt;
}

// If the message already holds this variant, the new bytes are merged into it, as protobuf does
// for a repeated occurrence. Otherwise a new value is decoded first and replaces the old variant
// only once it succeeds, so with different variants in one frame the last one wins.
template <class M>
std::optional<DecodeError> decode_variant(std::string_view bytes, ServerMessage& out) {
  if (auto* held = std::get_if<M>(&out.msg)) return merge_message(bytes, *held);
  M fresh{};
  if (auto e = merge_message(bytes, fresh)) return e;
  out.msg = std::move(fresh);
  return std::nullopt;
}

std::optional<DecodeError> decode_server(Reader& r, ServerMessage& out) {
  while (!r.done()) {
    std::uint32_t f = 0, wt = 0;
    if (auto e = r.key(f, wt)) return e;
    // Numbers 1 to 7 are the variants of the message. The rest are skipped whole, and because of
    // this check the switch below covers every number that reaches it.
    if (f < 1 || f > 7) {
      if (auto e = r.skip(f, wt)) return e;
      continue;
    }
    // Appended after any inner entries, since the path runs from the innermost field outwards.
    auto with_path = [](std::optional<DecodeError> e) {
      if (e) e->path.push_back("ServerMessage.msg");
      return e;
    };
    if (auto e = expect(wt, kLen)) return with_path(e);
    std::string_view body;
    if (auto e = r.length_delimited(body)) return with_path(e);
    std::optional<DecodeError> e;
    switch (f) {
      case 1: e = decode_variant<Transcript>(body, out); break;
      case 2: e = decode_variant<Translation>(body, out); break;
      case 3: e = decode_variant<Suggestion>(body, out); break;
      case 4: e = decode_variant<Quota>(body, out); break;
      case 5: e = decode_variant<Error>(body, out); break;
      case 6: e = decode_variant<Latency>(body, out); break;
      case 7: e = decode_variant<SessionReady>(body, out); break;
    }
    if (e) return with_path(e);
  }
  return std::nullopt;
}

}  // namespace

// Gives the exact number of bytes that encode will write, outer key and length included. A
// SegmentEnd with a 5-byte body takes 7. A message with nothing set takes 0.
std::size_t encoded_size(const ClientMessage& message) {
  return std::visit(
      [](const auto& m) -> std::size_t {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, std::monostate>) return 0;
        else if constexpr (std::is_same_v<T, SessionStart>) return len_field(1, body_size(m));
        else if constexpr (std::is_same_v<T, AudioFrame>) return len_field(2, body_size(m));
        else if constexpr (std::is_same_v<T, LocalTranscript>) return len_field(3, body_size(m));
        else if constexpr (std::is_same_v<T, Control>) return len_field(4, body_size(m));
        else return len_field(5, body_size(m));
      },
      message.msg);
}

// Measures, allocates once, then writes. The field numbers must be the same as in encoded_size,
// and the last branch again takes the remaining type, so a new message type needs its own branch
// in both.
std::vector<std::uint8_t> encode(const ClientMessage& message) {
  std::vector<std::uint8_t> out(encoded_size(message));
  Writer w(out.data());
  std::visit(
      [&w](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, std::monostate>) return;
        else if constexpr (std::is_same_v<T, SessionStart>) w.message_field(1, m);
        else if constexpr (std::is_same_v<T, AudioFrame>) w.message_field(2, m);
        else if constexpr (std::is_same_v<T, LocalTranscript>) w.message_field(3, m);
        else if constexpr (std::is_same_v<T, Control>) w.message_field(4, m);
        else w.message_field(5, m);
      },
      message.msg);
  return out;
}

// Decodes one whole frame. An empty frame is no error and gives a default ServerMessage; after a
// failure the partly filled message is discarded.
livecore::Result<ServerMessage> decode(std::span<const std::uint8_t> frame) {
  ServerMessage out;
  Reader r(frame.data(), frame.data() + frame.size());
  if (auto e = decode_server(r, out)) {
    std::string text = "failed to decode server message: ";
    // A wrong wire type in vad_ms reads "Latency.vad_ms: ServerMessage.msg: invalid wire type:
    // LengthDelimited (expected Varint)" after the prefix.
    for (const auto& p : e->path) {
      text += p;
      text += ": ";
    }
    text += e->description;
    return livecore::fail(std::move(text));
  }
  return out;
}

}  // namespace livecore::proto
