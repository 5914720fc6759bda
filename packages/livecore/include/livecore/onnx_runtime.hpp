#pragma once
// The ONNX Runtime shared library, loaded on first use with dlopen from the installed program's own library
// folder, from the folder of the running executable, or (for a program run from its build tree) from the build's
// deps/ folder. The outcome of the first load (success or failure) is kept for the life of the process. Only the
// few C API entries the voice-activity detector needs are declared, in ort_api.hpp.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "livecore/error.hpp"

namespace livecore::onnx {

inline constexpr const char* kLibraryName = "libonnxruntime.so.1";

// Where an installed program keeps the library, relative to the executable's folder (the install rules put the
// executable in bin/ and the library in lib/orvek/).
inline constexpr const char* kInstalledLibraryDir = "../lib/orvek";

// The folders searched for the library by the running executable: search_dirs_for with its own path, the build
// tree that compiled it and that build's deps/ folder.
std::vector<std::filesystem::path> default_search_dirs();

// The folders searched for the library by the executable `exe` (an absolute path without symbolic links), in
// order: the installed program's library folder (`<prefix>/lib/orvek` for `<prefix>/bin/orvek`, the layout
// `cmake --install` and the Debian package make), the executable's own folder, and `deps_dir` only when `exe`
// lies inside `build_dir`: an installed program never looks into the build machine's folders. An empty
// `build_dir` or `deps_dir` adds nothing.
std::vector<std::filesystem::path> search_dirs_for(const std::filesystem::path& exe,
                                                   const std::filesystem::path& build_dir,
                                                   const std::filesystem::path& deps_dir);

// Replaces the folders searched. Only effective before the first load in the process (tests use it to point
// the loader at a folder without the library).
void set_search_dirs(std::vector<std::filesystem::path> dirs);

// The library's version string ("1.22.0"), loading it on first use.
Result<std::string> runtime_version();

// The Silero v5 voice-activity model built into the executable.
std::span<const unsigned char> silero_model_bytes();

}  // namespace livecore::onnx
