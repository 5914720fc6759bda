#pragma once
// Call detection: a background thread that notices a call application and offers or starts a meeting.

#include "src/app/app_state.hpp"

namespace orvek::app {

// Starts the detection thread with a copy of the handle.
void start_call_detection(const App& app);

}  // namespace orvek::app
