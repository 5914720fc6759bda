/*
 * Turns JSON text or parsed values into typed C++ fields and reports mismatches as `Error` values.
 * Text first passes a nesting scan, then nlohmann's parser, and the resulting value goes either to
 * the strict readers or to the lenient ones. The strict path walks a list of `Member` entries,
 * each of which writes one field of the caller's record, and stops at the first error. The lenient
 * path looks up one key at a time and swaps in a fallback. Parser exceptions are caught here, and
 * no state is kept between calls.
 */
#include "src/json/strict_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "src/encoding/text.hpp"

namespace orvek::json {

namespace {

// Prints without an exponent and keeps a decimal point, so a float never looks like an integer in
// an error text: 85.0 first comes out as "85" and becomes "85.0". The buffer holds the longest
// cases, about 310 characters for the largest doubles and under 330 for the smallest.
std::string format_float(double d) {
  // Handled first, since the ".0" step below would turn "inf" into "inf.0".
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "inf" : "-inf");
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string record_name(std::string_view record) { return fmt::format("struct {}", record); }

// Whether a JSON integer value (signed or unsigned) fits [lo, hi]; gives the value when it does.
template <class T>
std::optional<T> integer_in_range(const Json& v) {
  // The parser stores non-negative integers as unsigned and negative ones as signed, so both forms
  // have to be handled for every target type.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Compared as 64-bit unsigned before the cast: for an int64 target 9223372036854775808 is
    // refused here rather than wrapping to a negative number.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  auto s = v.get<std::int64_t>();
  if constexpr (std::is_unsigned_v<T>) {
    // Must come before the cast on the next line, where -1 would become 18446744073709551615 and
    // pass as a valid uint64.
    if (s < 0) return std::nullopt;
    if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  } else {
    // Both limits are widened to 64 bits, so for int32 the value -2147483649 is compared as it is
    // and refused.
    if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return std::nullopt;
  }
  return static_cast<T>(s);
}

template <class T>
Result<T> read_integer(const Json& v, std::string_view expected) {
  // 85.0 stops here because the parser stores it as a float. So does an integer too large for 64
  // bits, which the parser also keeps as a float; it is reported as a wrong type, not as out of
  // range.
  if (!v.is_number_integer()) return std::unexpected(invalid_type(v, expected));
  auto r = integer_in_range<T>(v);
  if (!r) return std::unexpected(invalid_value(v, expected));
  return *r;
}

std::string strip_exception_prefix(const char* what) {
  std::string_view s(what);
  if (s.starts_with("[json.exception.")) {
    auto end = s.find("] ");
    if (end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case Json::value_t::string:
      return fmt::format("string \"{}\"", encoding::text::quote(value.get_ref<const std::string&>()));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  // Reached for a discarded value, the parser's mark for text it could not read.
  return "value";
}

Error invalid_type(const Json& found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}
Error invalid_value(const Json& found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", describe(found), expected));
}
Error missing_field(std::string_view field) { return Error(fmt::format("missing field `{}`", field)); }
Error duplicate_field(std::string_view field) {
  return Error(fmt::format("duplicate field `{}`", encoding::text::quote(field)));
}
Error invalid_length(std::size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}
Error unknown_variant(std::string_view full_variant, std::initializer_list<std::string_view> expected) {
  // The variant is input text, so it is quoted before it enters the message; the expected names
  // come from the code and are used as given.
  const std::string variant = encoding::text::quote(full_variant);
  std::string list;
  std::size_t i = 0;
  for (auto name : expected) {
    // Two names give "`off` or `ask`", three give "`off`, `ask`, `auto`"; the longer list gets its
    // "one of" below.
    if (i > 0) list += expected.size() == 2 ? " or " : ", ";
    list += fmt::format("`{}`", name);
    ++i;
  }
  if (expected.size() == 0) return Error(fmt::format("unknown variant `{}`, there are no variants", variant));
  if (expected.size() > 2) return Error(fmt::format("unknown variant `{}`, expected one of {}", variant, list));
  return Error(fmt::format("unknown variant `{}`, expected {}", variant, list));
}

// ---------------------------------------------------------------------------------------------------------------

Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, kString));
  return value.get<std::string>();
}
Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, kBoolean));
  return value.get<bool>();
}
Result<double> read_f64(const Json& value) {
  // Integers are accepted too: 5 reads as 5.0, and whole numbers beyond 2^53 may be rounded to the
  // nearest double.
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}
Result<std::int64_t> read_i64(const Json& value) { return read_integer<std::int64_t>(value, "i64"); }
Result<std::uint64_t> read_u64(const Json& value) { return read_integer<std::uint64_t>(value, "u64"); }
Result<std::int32_t> read_i32(const Json& value) { return read_integer<std::int32_t>(value, "i32"); }
Result<std::uint32_t> read_u32(const Json& value) { return read_integer<std::uint32_t>(value, "u32"); }

// ---------------------------------------------------------------------------------------------------------------

Member required(std::string_view name, std::string& out) {
  // The returned `Member` keeps a reference to `out` and a view of `name`, so both must outlive
  // the `read_record` call that uses it.
  return member(name, true, out, [](const Json& v) { return read_string(v); });
}
Member optional(std::string_view name, std::string& out) {
  // Optional covers absence only: a key that is present with null still fails with "invalid type:
  // null, expected a string".
  return member(name, false, out, [](const Json& v) { return read_string(v); });
}

// Fields are written while reading, so after an error the record may be partly filled and should
// be discarded.
Result<void> read_record(const Json& value, std::string_view record, std::span<const Member> members) {
  if (value.is_object()) {
    std::vector<bool> seen(members.size(), false);
    // Keys come in byte order, not text order, so of two bad values the one with the smaller key
    // is reported.
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].name != it.key()) continue;
        if (auto r = members[i].read(it.value()); !r) return r;
        seen[i] = true;
        break;
      }
    }
    // Runs after all present values were read, so a bad value is reported ahead of a missing
    // member.
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].required && !seen[i]) return std::unexpected(missing_field(members[i].name));
    }
    return {};
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      // The length reported is the index of the first required member without an element. For
      // `[1]` with three members, of which the second is optional and the third required, the loop
      // passes index 1 and fails at index 2 with "invalid length 2".
      if (i >= value.size()) {
        if (members[i].required) {
          return std::unexpected(
              invalid_length(i, fmt::format("{} with {} elements", record_name(record), members.size())));
        }
        continue;
      }
      if (auto r = members[i].read(value[i]); !r) return r;
    }
    // Checked last, so a bad value among the known members is reported before the surplus.
    if (value.size() > members.size()) return std::unexpected(invalid_length(value.size(), kFewerElements));
    return {};
  }
  return std::unexpected(invalid_type(value, record_name(record)));
}

Result<void> read_record_text(std::string_view text, std::string_view record, std::span<const Member> members) {
  if (nests_deeper_than(text)) return std::unexpected(too_deep());
  // Watch the keys of the top-level object as they are parsed; the first member key seen twice is remembered.
  std::set<std::string> keys;
  std::optional<std::string> duplicate;
  // The finished object holds each key once, with the last value, so repeats can be seen only
  // during the parse. Keys of the outermost object arrive at depth 1; those of nested objects lie
  // deeper and are ignored.
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && !duplicate) {
      const auto& key = parsed.get_ref<const std::string&>();
      bool is_member = false;
      for (const auto& m : members) is_member = is_member || m.name == key;
      if (is_member && !keys.insert(key).second) duplicate = key;
    }
    // Returning false would drop the key's value from the result.
    return true;
  };
  Json value;
  try {
    // The last two arguments turn exceptions on, for their message, and make comments in the text
    // a syntax error.
    value = Json::parse(text.begin(), text.end(), watch, true, false);
  } catch (const Json::exception& e) {
    return std::unexpected(Error(strip_exception_prefix(e.what())));
  }
  // Tested after the parse, so a syntax error further on wins over the duplicate, while the
  // duplicate wins over missing or mistyped members.
  if (duplicate && value.is_object()) return std::unexpected(duplicate_field(*duplicate));
  return read_record(value, record, members);
}

// ---------------------------------------------------------------------------------------------------------------

const Json* find(const Json& object, std::string_view key) {
  // The result points into `object` and is valid only while that value lives unchanged. A key
  // holding null gives a pointer to a null value, not nullptr.
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::int64_t> as_i64(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  return integer_in_range<std::int64_t>(value);
}

std::string lenient_string(const Json& object, std::string_view key, std::string_view fallback) {
  const Json* v = find(object, key);
  // Null and other kinds count as missing, but a present empty string is returned as it is.
  if (v != nullptr && v->is_string()) return v->get<std::string>();
  return std::string(fallback);
}

std::optional<std::string> lenient_optional_string(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (v != nullptr && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::int64_t lenient_i64(const Json& object, std::string_view key, std::int64_t fallback) {
  const Json* v = find(object, key);
  if (v == nullptr) return fallback;
  // 1.0 and 9223372036854775808 both give the fallback, since `as_i64` accepts only integers that
  // fit.
  return as_i64(*v).value_or(fallback);
}

bool lenient_bool(const Json& object, std::string_view key, bool fallback) {
  const Json* v = find(object, key);
  if (v != nullptr && v->is_boolean()) return v->get<bool>();
  return fallback;
}

// ---------------------------------------------------------------------------------------------------------------

bool nests_deeper_than(std::string_view text, std::size_t max_depth) noexcept {
  // One pass without recursion or allocation, so hostile depth costs no stack. With a limit of 2,
  // "[[],[]]" peaks at 2 and passes, while "[[[" is refused at its third bracket.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket leaves the count at 0 instead of wrapping the unsigned value.
      --depth;
    }
  }
  return false;
}

Error too_deep() {
  // The text names `kMaxNesting`, which matches because the readers here call the scan with its
  // default limit.
  return Error(fmt::format("JSON nested deeper than {} levels", kMaxNesting), std::string(kTooDeep));
}

Result<Json> parse(std::string_view text) {
  if (nests_deeper_than(text)) return std::unexpected(too_deep());
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return std::unexpected(Error(strip_exception_prefix(e.what())));
  }
}

Json parse_or_null(std::string_view text) {
  if (nests_deeper_than(text)) return nullptr;
  // The last argument turns exceptions off; bad text then yields a discarded value, which becomes
  // null below. Callers cannot tell that from the valid text "null".
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return nullptr;
  return v;
}

// An indent of -1 puts everything on one line, and the false leaves non-ASCII characters
// unescaped.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace orvek::json
