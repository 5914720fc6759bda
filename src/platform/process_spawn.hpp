#pragma once
// Starting desktop programs: found on PATH and started from an argument vector, never through a shell.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "livecore/error.hpp"

namespace orvek::platform {

// The first executable file called `name` in the folders of PATH; absent when there is none.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Starts argv[0] (a path) with the arguments argv[1..] and does not wait for it; the child is reaped in the
// background. Fails with the system's text when the program cannot be started.
livecore::Result<void> spawn_detached(const std::vector<std::string>& argv);

// Runs argv[0] with the arguments and waits for it; the exit code, or -1 when a signal ended it.
livecore::Result<int> run_and_wait(const std::vector<std::string>& argv);

// Runs argv[0] with the arguments and waits for it at most `limit`: the exit code (-1 when a signal ended it), or
// nothing when it is still running then; it is reaped in the background when it ends.
livecore::Result<std::optional<int>> run_and_wait_for(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds limit);

}  // namespace orvek::platform
