/*
 * Finds the ONNX Runtime library on disk, opens it and prepares the one Runtime that the whole
 * process shares. load_runtime runs load once: it picks the folders, opens the library, copies the
 * needed functions out of the C API table, then creates the environment and the CPU memory
 * description. The outcome, good or bad, is kept in g_runtime, so set_search_dirs matters only
 * before the first load. The model bytes are linked into the executable and do not depend on any
 * of this.
 */
#include "livecore/onnx_runtime.hpp"

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <optional>

#include "livecore/log.hpp"
#include "livecore/ort_api.hpp"

// The model bytes, placed in the executable by silero_model.S.
extern "C" const unsigned char orvek_silero_vad_v5_onnx[];
// Only the address of this symbol matters: it marks the first byte after the model, and the size
// is the distance between the two symbols.
extern "C" const unsigned char orvek_silero_vad_v5_onnx_end[];

namespace livecore::onnx {
namespace {

constexpr const char* kTarget = "livecore::vad";

std::mutex g_mutex;
// Unset means the default folders; a list that is set but empty means that nothing is searched.
std::optional<std::vector<std::filesystem::path>> g_dirs;  // guarded by g_mutex
std::once_flag g_once;
std::optional<Result<const Runtime*>> g_runtime;  // written once under g_once

void log_from_runtime(void* /*param*/, int severity, const char* category, const char* /*logid*/,
                      const char* code_location, const char* message) {
  // Severities are compared from the highest down, so a value above Error still logs as an error.
  // Runtime info goes one level lower, to Debug, and the rest to Trace.
  const log::Level level = severity >= ort::Error ? log::Level::Error
                           : severity >= ort::Warning ? log::Level::Warn
                           : severity >= ort::Info    ? log::Level::Debug
                                                      : log::Level::Trace;
  log::write(level, kTarget, "onnx runtime",
             {{"message", message ? message : ""}, {"category", category ? category : ""},
              {"location", code_location ? code_location : ""}});
}

// The table is read as a plain array of pointers. Nothing checks that Fn fits the slot, so the
// type and the slot index at each call must belong to the same API function.
template <class Fn>
Fn entry(const void* const* table, std::size_t slot) {
  return reinterpret_cast<Fn>(const_cast<void*>(table[slot]));
}

// Tries the folders in order and returns the first library that opens. A folder without the file
// is passed over, while a file that fails to open is noted and the search goes on. If nothing
// opens, those load errors are reported in preference to the list of searched folders.
Result<void*> open_library(const std::vector<std::filesystem::path>& dirs) {
  std::string errors;
  for (const auto& dir : dirs) {
    const std::filesystem::path candidate = dir / kLibraryName;
    std::error_code ec;
    // With the error code overload, a folder that cannot be examined counts as not having the file
    // instead of throwing.
    if (!std::filesystem::exists(candidate, ec)) continue;
    // RTLD_NOW resolves the symbols here, so an unresolved one fails this call and not a later
    // one. RTLD_LOCAL keeps the library's symbols out of the lookup for libraries loaded
    // afterwards.
    if (void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* why = ::dlerror();
    if (!errors.empty()) errors += "; ";
    errors += why ? why : candidate.string();
  }
  if (!errors.empty()) return fail(errors);
  std::string where;
  for (const auto& dir : dirs) {
    if (!where.empty()) where += ", ";
    where += dir.string();
  }
  return fail(std::string(kLibraryName) + " not found in " + (where.empty() ? "no folder" : where));
}

Result<const Runtime*> load() {
  std::vector<std::filesystem::path> dirs;
  {
    // The list is copied under the lock, so the lock is not held while the library is being
    // opened.
    std::lock_guard lock(g_mutex);
    dirs = g_dirs ? *g_dirs : default_search_dirs();
  }
  auto handle = open_library(dirs);
  if (!handle) return fail(handle.error());

  // The library stays loaded for the life of the process.
  auto get_api_base = reinterpret_cast<ort::GetApiBaseFn>(::dlsym(*handle, "OrtGetApiBase"));
  if (get_api_base == nullptr) return fail("OrtGetApiBase missing from " + std::string(kLibraryName));
  const ort::ApiBase* base = get_api_base();
  if (base == nullptr) return fail("OrtGetApiBase returned nothing");
  // Read before the table is requested, so that the refusal below can name the version that was
  // found.
  const char* version = base->get_version_string();
  const void* const* table = base->get_api(ort::kApiVersion);
  if (table == nullptr) {
    return fail("onnx runtime " + std::string(version ? version : "?") + " does not offer api version " +
                std::to_string(ort::kApiVersion));
  }

  auto rt = std::make_unique<Runtime>();
  rt->version = version ? version : "";
  ort::Api& a = rt->api;
  // take_status needs GetErrorMessage and ReleaseStatus, so the table has to be filled before the
  // first call that returns a status.
  a.GetErrorMessage = entry<ort::GetErrorMessageFn>(table, ort::slot::GetErrorMessage);
  a.CreateEnvWithCustomLogger = entry<ort::CreateEnvWithCustomLoggerFn>(table, ort::slot::CreateEnvWithCustomLogger);
  a.CreateSessionFromArray = entry<ort::CreateSessionFromArrayFn>(table, ort::slot::CreateSessionFromArray);
  a.Run = entry<ort::RunFn>(table, ort::slot::Run);
  a.CreateSessionOptions = entry<ort::CreateSessionOptionsFn>(table, ort::slot::CreateSessionOptions);
  a.SetSessionGraphOptimizationLevel =
      entry<ort::SetGraphOptimizationLevelFn>(table, ort::slot::SetSessionGraphOptimizationLevel);
  a.SetIntraOpNumThreads = entry<ort::SetNumThreadsFn>(table, ort::slot::SetIntraOpNumThreads);
  a.SetInterOpNumThreads = entry<ort::SetNumThreadsFn>(table, ort::slot::SetInterOpNumThreads);
  a.CreateTensorWithDataAsOrtValue =
      entry<ort::CreateTensorWithDataFn>(table, ort::slot::CreateTensorWithDataAsOrtValue);
  a.CreateCpuMemoryInfo = entry<ort::CreateCpuMemoryInfoFn>(table, ort::slot::CreateCpuMemoryInfo);
  a.ReleaseEnv = entry<ort::ReleaseFn<ort::Env>>(table, ort::slot::ReleaseEnv);
  a.ReleaseStatus = entry<ort::ReleaseFn<ort::Status>>(table, ort::slot::ReleaseStatus);
  a.ReleaseMemoryInfo = entry<ort::ReleaseFn<ort::MemoryInfo>>(table, ort::slot::ReleaseMemoryInfo);
  a.ReleaseSession = entry<ort::ReleaseFn<ort::Session>>(table, ort::slot::ReleaseSession);
  a.ReleaseValue = entry<ort::ReleaseFn<ort::Value>>(table, ort::slot::ReleaseValue);
  a.ReleaseSessionOptions = entry<ort::ReleaseFn<ort::SessionOptions>>(table, ort::slot::ReleaseSessionOptions);

  // One environment with a logging callback and per-session threads (no global thread pools).
  if (auto err = take_status(*rt, a.CreateEnvWithCustomLogger(&log_from_runtime, nullptr, ort::Warning, "orvek",
                                                              &rt->env));
      !err.empty()) {
    return fail("create onnx environment: " + err);
  }
  if (auto err = take_status(*rt, a.CreateCpuMemoryInfo(ort::ArenaAllocator, ort::MemTypeDefault, &rt->cpu_memory));
      !err.empty()) {
    return fail("create cpu memory info: " + err);
  }
  // Kept for the life of the process, like the library.
  return rt.release();
}

}  // namespace

// Builds the search order: the installed library folder relative to the executable, the
// executable's own folder, then deps_dir. The last is added only when both build paths are given
// and the executable lies inside the build tree.
std::vector<std::filesystem::path> search_dirs_for(const std::filesystem::path& exe,
                                                   const std::filesystem::path& build_dir,
                                                   const std::filesystem::path& deps_dir) {
  std::vector<std::filesystem::path> dirs;
  const auto folder = exe.parent_path();
  dirs.push_back((folder / kInstalledLibraryDir).lexically_normal());
  dirs.push_back(folder);
  if (!build_dir.empty() && !deps_dir.empty()) {
    // Whole path elements: a build tree "/src/build" does not hold "/src/build-run/orvek".
    const auto rel = exe.lexically_normal().lexically_relative(build_dir.lexically_normal());
    // For a build tree "/src/build", "/src/build/bin/orvek" gives "bin/orvek" and is inside;
    // "/src/build-run/orvek" gives "../build-run/orvek", whose first element rules it out. An
    // empty result means no relative path exists.
    if (!rel.empty() && *rel.begin() != "..") dirs.push_back(deps_dir);
  }
  return dirs;
}

std::vector<std::filesystem::path> default_search_dirs() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // With no known executable path there are no default folders, and the load then fails with "no
  // folder" in its message.
  if (ec) return {};
  std::filesystem::path build_dir, deps_dir;
#if defined(ORVEK_BUILD_DIR) && defined(ORVEK_DEPS_DIR)
  // The build tree as the file system names it now (the executable's path has no symbolic links either).
  build_dir = std::filesystem::weakly_canonical(ORVEK_BUILD_DIR, ec);
  // An empty build_dir makes search_dirs_for leave out deps_dir.
  if (ec) build_dir.clear();
  deps_dir = ORVEK_DEPS_DIR;
#endif
  return search_dirs_for(exe, build_dir, deps_dir);
}

void set_search_dirs(std::vector<std::filesystem::path> dirs) {
  std::lock_guard lock(g_mutex);
  g_dirs = std::move(dirs);
}

Result<const Runtime*> load_runtime() {
  // A failure is kept like a success, so later calls return the same error without searching
  // again. call_once also makes the write visible to every thread that passes it, which is why
  // g_runtime is read without a lock.
  std::call_once(g_once, [] { g_runtime = load(); });
  return *g_runtime;
}

// Turns a status into text and releases it, so the caller must not use it afterwards. A null
// status means success and gives an empty string.
std::string take_status(const Runtime& rt, ort::Status* status) {
  if (status == nullptr) return {};
  const char* message = rt.api.GetErrorMessage(status);
  // The text is copied before the release because the message belongs to the status. The fallback
  // keeps a failure with a blank message from looking like success to callers that test for empty
  // text.
  std::string text = message && *message ? message : "unknown onnx runtime error";
  rt.api.ReleaseStatus(status);
  return text;
}

// Asking for the version performs the full load if it has not happened yet.
Result<std::string> runtime_version() {
  auto rt = load_runtime();
  if (!rt) return fail(rt.error());
  return (*rt)->version;
}

std::span<const unsigned char> silero_model_bytes() {
  return {orvek_silero_vad_v5_onnx, static_cast<std::size_t>(orvek_silero_vad_v5_onnx_end - orvek_silero_vad_v5_onnx)};
}

}  // namespace livecore::onnx
