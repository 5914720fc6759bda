#pragma once
// One HTTP POST over the HTTP layer with a fresh connection and an overall time-out.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::telemetry {

struct PostOutcome {
  long status = 0;    // 0 when no response arrived
  std::string error;  // empty on a response below 400; names the URL and the status or the failure otherwise
  [[nodiscard]] bool ok() const { return error.empty(); }
};

PostOutcome http_post(const std::string& url, std::string_view body, const std::vector<std::string>& headers,
                      std::chrono::milliseconds timeout);

// Reads an environment variable; unset or not valid UTF-8 counts as empty.
std::string env_text(const char* name);

}  // namespace orvek::telemetry
