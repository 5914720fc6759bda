#pragma once
// The sixteen page events and the keys of their payloads. The payloads' JSON text is made by the writers of the
// emitting code (src/core/payloads.hpp, the settings, overlay, sound-test and model-download writers).

#include <span>
#include <string_view>

namespace orvek::commands {

// ---------------------------------------------------------------------------------------------------------------
// The sixteen events and the keys of their payloads, as the contract file lists them.

struct EventSpec {
  std::string_view name;
  // The payload's keys in the order they are written; empty with `null_payload` for a payload that is null.
  std::span<const std::string_view> keys;
  // Keys that may be left out.
  std::span<const std::string_view> optional_keys;
  bool null_payload = false;
};

std::span<const EventSpec> event_table();
const EventSpec* find_event(std::string_view name);

}  // namespace orvek::commands
