#pragma once
// The ONNX Runtime shared library, loaded on first use with dlopen from the folder of the running executable
// or from the build's deps/ folder. The outcome of the first load (success or failure) is kept for the life of
// the process. Only the few C API entries the voice-activity detector needs are declared, in ort_api.hpp.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "livecore/error.hpp"

namespace livecore::onnx {

inline constexpr const char* kLibraryName = "libonnxruntime.so.1";

// The folders searched for the library, in order: the executable's folder, then the build's deps/ folder.
std::vector<std::filesystem::path> default_search_dirs();

// Replaces the folders searched. Only effective before the first load in the process (tests use it to point
// the loader at a folder without the library).
void set_search_dirs(std::vector<std::filesystem::path> dirs);

// The library's version string ("1.22.0"), loading it on first use.
Result<std::string> runtime_version();

// The Silero v5 voice-activity model built into the executable.
std::span<const unsigned char> silero_model_bytes();

}  // namespace livecore::onnx
