#include "src/app/call_detection.hpp"

namespace orvek::app {

// Detection is not built yet: no thread is started.
void start_call_detection(const App&) {}

}  // namespace orvek::app
