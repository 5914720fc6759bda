#pragma once
// The regions of the overlay windows that take clicks, as their pages report them, and the process-wide flag
// that makes both overlay windows take clicks everywhere.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "livecore/error.hpp"
#include "src/json/strict_reader.hpp"

namespace orvek::overlay {

// An interactive region in logical pixels relative to the window's outer top-left corner. It covers
// x <= px < x + w and y <= py < y + h; a zero or negative width or height covers nothing.
struct Rect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;

  [[nodiscard]] bool contains(double px, double py) const { return x <= px && px < x + w && y <= py && py < y + h; }

  // An object {"x", "y", "w", "h"} (every key a required number; other keys ignored) or an array of exactly four
  // numbers [x, y, w, h].
  static livecore::Result<Rect> from_value(const json::Json& value);
  // The object form alone.
  static livecore::Result<Rect> from_map(const json::Json& object);
  // The same from JSON text, where a key given twice is refused ("duplicate field `x`").
  static livecore::Result<Rect> from_text(std::string_view text);

  friend bool operator==(const Rect&, const Rect&) = default;
};

// Replaces the list of regions reported for the window `label` (an empty list is stored as empty).
void set_interactive_regions(std::string label, std::vector<Rect> rects);
// A copy of the list last reported for `label`; none before the first report.
std::optional<std::vector<Rect>> interactive_regions(std::string_view label);

// Both overlay windows take clicks everywhere while set. Writers store with a full barrier; the hit test
// loads it once per tick.
extern std::atomic<bool> force_interactive;

}  // namespace orvek::overlay
