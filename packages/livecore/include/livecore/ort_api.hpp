#pragma once
// Minimal declarations of the ONNX Runtime C API, written for the entries this engine calls. The library
// hands out one table of function pointers (OrtApi) for a requested API version; each entry sits at a fixed
// position in that table, so only positions are declared here and the table is read as an array of pointers.

#include <cstddef>
#include <cstdint>
#include <string>

#include "livecore/error.hpp"

namespace livecore::ort {

// Opaque objects of the runtime.
struct Env;
struct Status;
struct MemoryInfo;
struct Session;
struct SessionOptions;
struct RunOptions;
struct Value;

inline constexpr std::uint32_t kApiVersion = 22;  // ONNX Runtime 1.22

enum LoggingLevel : int { Verbose = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };
enum GraphOptimizationLevel : int { DisableAll = 0, EnableBasic = 1, EnableExtended = 2, EnableAll = 99 };
enum AllocatorType : int { DeviceAllocator = 0, ArenaAllocator = 1 };
enum MemType : int { MemTypeDefault = 0 };
enum ElementType : int { Float = 1, Int64 = 7 };

using LoggingFunction = void (*)(void* param, int severity, const char* category, const char* logid,
                                 const char* code_location, const char* message);

struct ApiBase {
  const void* const* (*get_api)(std::uint32_t version) noexcept;  // the OrtApi table
  const char* (*get_version_string)() noexcept;
};

using GetApiBaseFn = const ApiBase* (*)() noexcept;

// Positions of the entries used, counted from the start of the OrtApi table.
namespace slot {
inline constexpr std::size_t GetErrorMessage = 2;
inline constexpr std::size_t CreateEnvWithCustomLogger = 4;
inline constexpr std::size_t CreateSessionFromArray = 8;
inline constexpr std::size_t Run = 9;
inline constexpr std::size_t CreateSessionOptions = 10;
inline constexpr std::size_t SetSessionGraphOptimizationLevel = 23;
inline constexpr std::size_t SetIntraOpNumThreads = 24;
inline constexpr std::size_t SetInterOpNumThreads = 25;
inline constexpr std::size_t CreateTensorWithDataAsOrtValue = 49;
inline constexpr std::size_t CreateCpuMemoryInfo = 69;
inline constexpr std::size_t ReleaseEnv = 92;
inline constexpr std::size_t ReleaseStatus = 93;
inline constexpr std::size_t ReleaseMemoryInfo = 94;
inline constexpr std::size_t ReleaseSession = 95;
inline constexpr std::size_t ReleaseValue = 96;
inline constexpr std::size_t ReleaseSessionOptions = 100;
}  // namespace slot

// Signatures of those entries.
using GetErrorMessageFn = const char* (*)(const Status*) noexcept;
using CreateEnvWithCustomLoggerFn = Status* (*)(LoggingFunction, void* param, int severity, const char* logid,
                                                Env** out) noexcept;
using CreateSessionFromArrayFn = Status* (*)(const Env*, const void* model, std::size_t model_len,
                                             const SessionOptions*, Session** out) noexcept;
using RunFn = Status* (*)(Session*, const RunOptions*, const char* const* input_names, const Value* const* inputs,
                          std::size_t input_len, const char* const* output_names, std::size_t output_len,
                          Value** outputs) noexcept;
using CreateSessionOptionsFn = Status* (*)(SessionOptions** out) noexcept;
using SetGraphOptimizationLevelFn = Status* (*)(SessionOptions*, int level) noexcept;
using SetNumThreadsFn = Status* (*)(SessionOptions*, int threads) noexcept;
using CreateTensorWithDataFn = Status* (*)(const MemoryInfo*, void* data, std::size_t data_bytes,
                                           const std::int64_t* shape, std::size_t shape_len, int element_type,
                                           Value** out) noexcept;
using CreateCpuMemoryInfoFn = Status* (*)(int allocator_type, int mem_type, MemoryInfo** out) noexcept;
template <class T>
using ReleaseFn = void (*)(T*) noexcept;

// The resolved entries.
struct Api {
  GetErrorMessageFn GetErrorMessage = nullptr;
  CreateEnvWithCustomLoggerFn CreateEnvWithCustomLogger = nullptr;
  CreateSessionFromArrayFn CreateSessionFromArray = nullptr;
  RunFn Run = nullptr;
  CreateSessionOptionsFn CreateSessionOptions = nullptr;
  SetGraphOptimizationLevelFn SetSessionGraphOptimizationLevel = nullptr;
  SetNumThreadsFn SetIntraOpNumThreads = nullptr;
  SetNumThreadsFn SetInterOpNumThreads = nullptr;
  CreateTensorWithDataFn CreateTensorWithDataAsOrtValue = nullptr;
  CreateCpuMemoryInfoFn CreateCpuMemoryInfo = nullptr;
  ReleaseFn<Env> ReleaseEnv = nullptr;
  ReleaseFn<Status> ReleaseStatus = nullptr;
  ReleaseFn<MemoryInfo> ReleaseMemoryInfo = nullptr;
  ReleaseFn<Session> ReleaseSession = nullptr;
  ReleaseFn<Value> ReleaseValue = nullptr;
  ReleaseFn<SessionOptions> ReleaseSessionOptions = nullptr;
};

}  // namespace livecore::ort

namespace livecore::onnx {

// The loaded library with its environment and CPU memory description, shared by the whole process.
struct Runtime {
  ort::Api api;
  std::string version;
  ort::Env* env = nullptr;
  ort::MemoryInfo* cpu_memory = nullptr;
};

// Loads the library on first use; the result, failure included, is kept for the life of the process.
Result<const Runtime*> load_runtime();

// The status's message, and the status released. A null status (success) gives an empty text.
std::string take_status(const Runtime& rt, ort::Status* status);

}  // namespace livecore::onnx
