#pragma once
// The UTF-8 text helpers live in the base library, where the engine's log lines use them too; the subsystems
// reach them as `encoding::text`.

#include "livecore/text.hpp"

namespace orvek::encoding {
namespace text = livecore::text;
}  // namespace orvek::encoding
