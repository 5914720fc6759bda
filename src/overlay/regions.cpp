/*
 * Keeps the last reported list of rectangles per window label in one mutex-guarded map, and
 * decodes such rectangles from parsed JSON or raw text. Reports and queries take the same lock,
 * and a query hands out a copy, so no caller holds a reference into the map.
 */
#include "src/overlay/regions.hpp"

#include <map>
#include <mutex>

namespace orvek::overlay {

std::atomic<bool> force_interactive{false};

namespace {

struct RegionMap {
  std::mutex mu;
  // The transparent comparator lets a string_view be looked up without building a std::string.
  std::map<std::string, std::vector<Rect>, std::less<>> by_label;
};

// Created on first use and kept for the life of the process.
RegionMap& region_map() {
  // No destructor runs at exit, so a thread still running then finds the map intact.
  static RegionMap* map = new RegionMap();
  return *map;
}

json::Member number(std::string_view name, double& out) {
  return json::member(name, true, out, [](const json::Json& v) { return json::read_f64(v); });
}

}  // namespace

livecore::Result<Rect> Rect::from_map(const json::Json& object) {
  // Without this check the array form [x, y, w, h] would pass through from_value as well.
  if (!object.is_object()) return std::unexpected(json::invalid_type(object, "struct Rect"));
  return from_value(object);
}

livecore::Result<Rect> Rect::from_value(const json::Json& value) {
  Rect r;
  const json::Member members[] = {number("x", r.x), number("y", r.y), number("w", r.w), number("h", r.h)};
  if (auto ok = json::read_record(value, "Rect", members); !ok) return std::unexpected(ok.error());
  return r;
}

livecore::Result<Rect> Rect::from_text(std::string_view text) {
  Rect r;
  const json::Member members[] = {number("x", r.x), number("y", r.y), number("w", r.w), number("h", r.h)};
  if (auto ok = json::read_record_text(text, "Rect", members); !ok) return std::unexpected(ok.error());
  return r;
}

void set_interactive_regions(std::string label, std::vector<Rect> rects) {
  auto& map = region_map();
  std::lock_guard lock(map.mu);
  map.by_label.insert_or_assign(std::move(label), std::move(rects));
}

std::optional<std::vector<Rect>> interactive_regions(std::string_view label) {
  auto& map = region_map();
  std::lock_guard lock(map.mu);
  auto it = map.by_label.find(label);
  // None means nothing was reported yet, which differs from a reported empty list.
  if (it == map.by_label.end()) return std::nullopt;
  return it->second;
}

}  // namespace orvek::overlay
