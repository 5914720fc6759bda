#pragma once
// What the store's source files share for reading rows: the early return on a failed read, stepping a statement
// through its rows, and the clamp of a page size.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "livecore/error.hpp"
#include "src/history/sqlite.hpp"

// Moves the value of a Result into lhs, or returns its error from the enclosing function.
#define TRY_ASSIGN(lhs, expr)                                       \
  do {                                                              \
    auto try_result_ = (expr);                                      \
    if (!try_result_) return ::livecore::fail(try_result_.error()); \
    (lhs) = std::move(*try_result_);                                \
  } while (false)

namespace orvek::history {

// Steps the bound statement to its end, reading each row with read; resets it afterwards.
template <class Row>
Result<std::vector<Row>> collect(Statement& s, Result<Row> (*read)(const Statement&)) {
  std::vector<Row> rows;
  for (;;) {
    auto row = s.step();
    if (!row) return livecore::fail(row.error());
    if (!*row) break;
    auto value = read(s);
    if (!value) {
      s.reset();
      return livecore::fail(value.error());
    }
    rows.push_back(std::move(*value));
  }
  s.reset();
  return rows;
}

// A page size: the fallback when none is given, at least 1, at most 500.
inline std::uint32_t effective_limit(std::optional<std::uint32_t> limit, std::uint32_t fallback) {
  return std::clamp<std::uint32_t>(limit.value_or(fallback), 1, 500);
}

}  // namespace orvek::history
