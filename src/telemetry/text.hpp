#pragma once
// The analytics, redaction and diagnostics code reach the shared text helpers as `telemetry::text`.

#include "src/encoding/text.hpp"

namespace orvek::telemetry {
namespace text = encoding::text;
}  // namespace orvek::telemetry
