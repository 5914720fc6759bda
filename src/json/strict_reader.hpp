#pragma once
// Reading JSON records over nlohmann-json, strictly (every violation is an error with the reader's fixed text)
// or leniently (every irregularity becomes the field's default), and writing JSON text without throwing.
//
// Error texts:
//   "missing field `name`"
//   "invalid type: null, expected a string"          ({found} from `describe`)
//   "invalid value: integer `-1`, expected u32"
//   "invalid length 1, expected struct Preset with 10 elements"
//   "invalid length 11, expected fewer elements in array"
//   "duplicate field `access`"                      (only when reading straight from text)
//   "unknown variant `x`, expected one of `off`, `ask`, `auto`"
//
// A strict record reader lists its members in declaration order and calls `read_record`:
//
//   Result<MeetingResp> MeetingResp::from_value(const Json& v) {
//     MeetingResp r;
//     const Member members[] = {
//         required("meeting_id", r.meeting_id), required("ws_url", r.ws_url), required("ws_token", r.ws_token)};
//     if (auto ok = read_record(v, "MeetingResp", members); !ok) return std::unexpected(ok.error());
//     return r;
//   }
//
// Nothing here throws; JSON values are nlohmann::json (keys kept in byte order) or nlohmann::ordered_json
// (keys kept in insertion order, for writers that keep declaration order).

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "livecore/error.hpp"

namespace orvek::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using livecore::Error;
template <class T>
using Result = livecore::Result<T>;

// ---------------------------------------------------------------------------------------------------------------
// Error texts

// What a value is, as the error texts name it: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"text\"" (quoted at most 200 characters long), "sequence", "map".
std::string describe(const Json& value);

Error invalid_type(const Json& found, std::string_view expected);
Error invalid_value(const Json& found, std::string_view expected);
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
Error invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`, `c`" ("expected `a`" for one, "expected `a` or `b`" for two).
Error unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected);

// Names of expected forms used in the texts.
inline constexpr std::string_view kString = "a string";
inline constexpr std::string_view kBoolean = "a boolean";
inline constexpr std::string_view kSequence = "a sequence";
inline constexpr std::string_view kFewerElements = "fewer elements in array";

// ---------------------------------------------------------------------------------------------------------------
// Strict values

Result<std::string> read_string(const Json& value);  // a JSON string; anything else (null too): "a string"
Result<bool> read_bool(const Json& value);           // true or false: "a boolean"
Result<double> read_f64(const Json& value);          // any JSON number, whole or fractional: "f64"
// Integers: only JSON integers that fit; a fraction or exponent (85.0 too) is a wrong type, an integer
// outside the range an invalid value ("invalid value: integer `-1`, expected u32").
Result<std::int64_t> read_i64(const Json& value);
Result<std::uint64_t> read_u64(const Json& value);
Result<std::int32_t> read_i32(const Json& value);
Result<std::uint32_t> read_u32(const Json& value);

// A JSON array whose items are read one by one with `read_item` (const Json& -> Result<T>); the first item that
// fails fails the whole list with its text. Anything other than an array: "invalid type: {found}, expected a sequence".
template <class T, class F>
Result<std::vector<T>> read_seq(const Json& value, F&& read_item) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, kSequence));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto r = read_item(item);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Null gives nothing; any other value is read with `read_inner`.
template <class T, class F>
Result<std::optional<T>> read_optional(const Json& value, F&& read_inner) {
  if (value.is_null()) return std::optional<T>{};
  auto r = read_inner(value);
  if (!r) return std::unexpected(r.error());
  return std::optional<T>(std::move(*r));
}

// ---------------------------------------------------------------------------------------------------------------
// Strict records

// One member of a record: its key, whether it must be present, and how its value is read into the record.
// A member that is absent keeps whatever the record held before (its default).
struct Member {
  std::string_view name;
  bool required = true;
  std::function<Result<void>(const Json&)> read;
};

// A member read with `read_value` (const Json& -> Result<T>) into `out`.
template <class T, class F>
Member member(std::string_view name, bool is_required, T& out, F read_value) {
  return Member{name, is_required, [&out, read_value](const Json& v) -> Result<void> {
                  auto r = read_value(v);
                  if (!r) return std::unexpected(r.error());
                  out = std::move(*r);
                  return {};
                }};
}

// Text members, the common case.
Member required(std::string_view name, std::string& out);
Member optional(std::string_view name, std::string& out);

// Reads a record given as a JSON object or as an array of its members in declaration order.
//   `record` is the record's name without "struct " ("Preset"); it appears in the texts as "struct Preset".
// Object form: keys matched exactly; unknown keys skipped unread; a present member whose value fails fails the
//   record; then the first missing required member in declaration order fails with "missing field `{name}`".
// Array form: element i is member i; an array ending before a required member i fails with
//   "invalid length {i}, expected struct {record} with {count} elements"; absent optional members keep their
//   defaults; more elements than members fails with "invalid length {n}, expected fewer elements in array".
// Any other kind: "invalid type: {found}, expected struct {record}".
Result<void> read_record(const Json& value, std::string_view record, std::span<const Member> members);

// Same, from JSON text: white space may surround the one value and nothing else may follow it; a member key given
// twice in the top-level object fails with "duplicate field `{key}`" (unknown keys may repeat).
Result<void> read_record_text(std::string_view text, std::string_view record, std::span<const Member> members);

// ---------------------------------------------------------------------------------------------------------------
// Lenient reading (never fails). `object` may be any value: when it is not an object every key counts as missing.

// The value at `key`, or nullptr when `object` is not an object or has no such key.
const Json* find(const Json& object, std::string_view key);

// A JSON integer that fits a signed 64-bit integer; nothing for fractions, exponents, larger values, other kinds.
std::optional<std::int64_t> as_i64(const Json& value);

std::string lenient_string(const Json& object, std::string_view key, std::string_view fallback = {});
std::optional<std::string> lenient_optional_string(const Json& object, std::string_view key);
std::int64_t lenient_i64(const Json& object, std::string_view key, std::int64_t fallback = 0);
bool lenient_bool(const Json& object, std::string_view key, bool fallback = false);

// ---------------------------------------------------------------------------------------------------------------
// Text

// The deepest nesting of arrays and objects in any JSON the process reads from outside (page messages, service
// answers, stored files): far above any real record, far below what the recursive copy and writer survive. Text
// nested deeper is refused before a value is built, with "JSON nested deeper than 64 levels" and the kind below.
inline constexpr std::size_t kMaxNesting = 64;
inline constexpr std::string_view kTooDeep = "json_too_deep";

// Whether arrays and objects in the text nest deeper than `max_depth` (the outermost value is level 1). Brackets
// inside strings do not count; text that is not JSON is measured all the same, and left to the parser to refuse.
bool nests_deeper_than(std::string_view text, std::size_t max_depth = kMaxNesting) noexcept;
// The refusal of such text: "JSON nested deeper than 64 levels", of the kind `kTooDeep`.
Error too_deep();

// Parses one JSON value; white space may surround it. The error names the place of the fault.
Result<Json> parse(std::string_view text);
// Parses, giving null for text that is not JSON or nests too deep.
Json parse_or_null(std::string_view text);

// ---------------------------------------------------------------------------------------------------------------
// Writing

// A JSON array holding `write(item)` for each item, in order.
template <class Items, class F>
OrderedJson array_of(const Items& items, F&& write) {
  OrderedJson list = OrderedJson::array();
  for (const auto& item : items) list.push_back(write(item));
  return list;
}

// The value, or null when there is none.
template <class T>
OrderedJson value_or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Compact JSON text (no white space). Invalid UTF-8 inside strings is written as U+FFFD instead of throwing.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);

}  // namespace orvek::json
