// ONNX Runtime reached through dlopen with our own declarations of the few C API slots we call.
// The library is loaded once per process and checked before use: its version string, that every
// slot we call lies inside the library, and a round trip of a status, a tensor and a tiny model
// in a forked child before any runtime environment exists in this process. Telemetry is off and
// the runtime's log lines go to our logging facade.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace tarn::index::ort {

struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtMemoryInfo;
struct OrtValue;
struct OrtTensorTypeAndShapeInfo;
struct OrtRunOptions;
struct OrtAllocator;

inline constexpr int kElementFloat = 1;
inline constexpr int kElementInt64 = 7;

// The slots of the function table we use, by their position.
struct Api {
  OrtStatus* (*CreateStatus)(int code, const char* msg);
  const char* (*GetErrorMessage)(const OrtStatus* st);
  OrtStatus* (*CreateEnvWithCustomLogger)(void (*fn)(void*, int, const char*, const char*,
                                                     const char*, const char*),
                                          void* param, int level, const char* id, OrtEnv** out);
  OrtStatus* (*CreateSession)(const OrtEnv* env, const char* path, const OrtSessionOptions* o,
                              OrtSession** out);
  OrtStatus* (*CreateSessionFromArray)(const OrtEnv* env, const void* bytes, std::size_t len,
                                       const OrtSessionOptions* o, OrtSession** out);
  OrtStatus* (*Run)(OrtSession* s, const OrtRunOptions* ro, const char* const* in_names,
                    const OrtValue* const* inputs, std::size_t n_in, const char* const* out_names,
                    std::size_t n_out, OrtValue** outputs);
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);
  OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions* o, int level);
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* o, int n);
  OrtStatus* (*SessionGetInputCount)(const OrtSession* s, std::size_t* out);
  OrtStatus* (*SessionGetOutputCount)(const OrtSession* s, std::size_t* out);
  OrtStatus* (*SessionGetInputName)(const OrtSession* s, std::size_t i, OrtAllocator* a,
                                    char** out);
  OrtStatus* (*SessionGetOutputName)(const OrtSession* s, std::size_t i, OrtAllocator* a,
                                     char** out);
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* mi, void* data,
                                               std::size_t bytes, const std::int64_t* shape,
                                               std::size_t rank, int type, OrtValue** out);
  OrtStatus* (*GetTensorMutableData)(OrtValue* v, void** out);
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* i, int* out);
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* i, std::size_t* out);
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo* i, std::int64_t* dims,
                              std::size_t n);
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* v, OrtTensorTypeAndShapeInfo** out);
  OrtStatus* (*CreateCpuMemoryInfo)(int allocator_type, int mem_type, OrtMemoryInfo** out);
  OrtStatus* (*AllocatorFree)(OrtAllocator* a, void* p);
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);
  void (*ReleaseEnv)(OrtEnv*);
  void (*ReleaseStatus)(OrtStatus*);
  void (*ReleaseMemoryInfo)(OrtMemoryInfo*);
  void (*ReleaseSession)(OrtSession*);
  void (*ReleaseValue)(OrtValue*);
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);
  void (*ReleaseSessionOptions)(OrtSessionOptions*);
};

struct Runtime {
  Api api;
  OrtEnv* env = nullptr;
  std::string version;
};

// The process's runtime, loaded and checked on first call; later calls return the same result.
std::expected<const Runtime*, std::string> runtime();

// The text of a failed status, which is released. Empty for success (a null status).
std::string take_error(const Api& api, OrtStatus* status);

// Where the library was looked for, first match wins: beside the executable, then where npm
// installed it at build time, then the dynamic loader's own search.
std::string library_candidates();

} // namespace tarn::index::ort
