// Loading and checking ONNX Runtime (see ort_runtime.hpp).
#include "ort_runtime.hpp"

#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tarn/log.hpp"

namespace tarn::index::ort {
namespace {

// Turns a shared library on disk into a checked function table plus one logging environment for
// the process. Control enters through runtime, which runs load once and keeps its outcome. Inside
// load each step guards the next: the version string is checked before the table is requested,
// read_table copies the slots, slots_inside vets the pointers before one is called, and self_test
// calls them in a forked child before the parent creates its environment. Failures come back as
// text, and take_error turns a runtime status into such text.
constexpr const char* kLogTarget = "tarn_index::embedder::onnxruntime";
constexpr std::uint32_t kApiVersion = 17; // every slot we call has its place since 17
constexpr const char* kLibraryName = "libonnxruntime.so.1";

struct ApiBase {
  const void* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

// A graph of one Add node: y = x + x over float[2].
constexpr std::array<unsigned char, 63> kSelfTestModel{
    0x08, 0x07, 0x3a, 0x35, 0x0a, 0x0e, 0x0a, 0x01, 0x78, 0x0a, 0x01, 0x78, 0x12, 0x01, 0x79, 0x22,
    0x03, 0x41, 0x64, 0x64, 0x12, 0x01, 0x74, 0x5a, 0x0f, 0x0a, 0x01, 0x78, 0x12, 0x0a, 0x0a, 0x08,
    0x08, 0x01, 0x12, 0x04, 0x0a, 0x02, 0x08, 0x02, 0x62, 0x0f, 0x0a, 0x01, 0x79, 0x12, 0x0a, 0x0a,
    0x08, 0x08, 0x01, 0x12, 0x04, 0x0a, 0x02, 0x08, 0x02, 0x42, 0x04, 0x0a, 0x00, 0x10, 0x0d};

// The slot counts pointers, not bytes: slot 2 is the third pointer in the table. The target type F
// comes from the Api member, so the cast is only as right as that declaration.
template <class F> void take_slot(F& out, const void* const* table, std::size_t slot) {
  out = reinterpret_cast<F>(const_cast<void*>(table[slot]));
}

// The numbers are positions in the library's table, not in Api, so the gaps are expected. A member
// added to Api needs a line here: without one it stays null from the value initialisation, and
// slots_inside then rejects the whole library.
Api read_table(const void* const* t) {
  Api a{};
  take_slot(a.CreateStatus, t, 0);
  take_slot(a.GetErrorMessage, t, 2);
  take_slot(a.CreateEnvWithCustomLogger, t, 4);
  take_slot(a.CreateSession, t, 7);
  take_slot(a.CreateSessionFromArray, t, 8);
  take_slot(a.Run, t, 9);
  take_slot(a.CreateSessionOptions, t, 10);
  take_slot(a.SetSessionGraphOptimizationLevel, t, 23);
  take_slot(a.SetIntraOpNumThreads, t, 24);
  take_slot(a.SessionGetInputCount, t, 30);
  take_slot(a.SessionGetOutputCount, t, 31);
  take_slot(a.SessionGetInputName, t, 36);
  take_slot(a.SessionGetOutputName, t, 37);
  take_slot(a.CreateTensorWithDataAsOrtValue, t, 49);
  take_slot(a.GetTensorMutableData, t, 51);
  take_slot(a.GetTensorElementType, t, 60);
  take_slot(a.GetDimensionsCount, t, 61);
  take_slot(a.GetDimensions, t, 62);
  take_slot(a.GetTensorTypeAndShape, t, 65);
  take_slot(a.CreateCpuMemoryInfo, t, 69);
  take_slot(a.AllocatorFree, t, 76);
  take_slot(a.GetAllocatorWithDefaultOptions, t, 78);
  take_slot(a.ReleaseEnv, t, 92);
  take_slot(a.ReleaseStatus, t, 93);
  take_slot(a.ReleaseMemoryInfo, t, 94);
  take_slot(a.ReleaseSession, t, 95);
  take_slot(a.ReleaseValue, t, 96);
  take_slot(a.ReleaseTensorTypeAndShapeInfo, t, 99);
  take_slot(a.ReleaseSessionOptions, t, 100);
  return a;
}

// Every slot we read must be a function of the library itself: a table laid out differently
// from our declarations would point elsewhere (or nowhere).
bool slots_inside(const Api& api, const void* library_base) {
  // Api is walked as a plain array of pointers, so it may hold nothing but pointers. A data member
  // of another kind would be read as an address and fail the test.
  const auto* slots = reinterpret_cast<void* const*>(&api);
  for (std::size_t i = 0; i < sizeof(Api) / sizeof(void*); ++i) {
    Dl_info info{};
    if (slots[i] == nullptr || dladdr(slots[i], &info) == 0 || info.dli_fbase != library_base)
      return false;
  }
  return true;
}

// Severity 0 or below becomes debug, 1 info, 2 warn, and 3 or above error. Null category or
// message pointers are printed as empty text.
void log_line(void*, int severity, const char* category, const char*, const char*,
              const char* message) {
  log::Level level = severity >= 3   ? log::Level::error
                     : severity == 2 ? log::Level::warn
                     : severity == 1 ? log::Level::info
                                     : log::Level::debug;
  log::log(level, kLogTarget, "{}: {}", category ? category : "", message ? message : "");
}

// The forked child logs nothing: a lock of the logging facade may have been held by another
// thread at the fork.
void quiet_log(void*, int, const char*, const char*, const char*, const char*) {}

// The self-test of the forked child: 0 when a status, a tensor and the tiny model all work.
int self_test(const Api& api) {
  OrtStatus* st = api.CreateStatus(10, "probe");
  if (!st || std::string_view(api.GetErrorMessage(st)) != "probe")
    return 10;
  api.ReleaseStatus(st);
  OrtEnv* env = nullptr;
  if (api.CreateEnvWithCustomLogger(quiet_log, nullptr, 3, "tarn-probe", &env))
    return 11;
  OrtMemoryInfo* mem = nullptr;
  if (api.CreateCpuMemoryInfo(1, 0, &mem))
    return 12;
  float x[2] = {1.5f, -2.0f};
  std::int64_t shape[1] = {2};
  OrtValue* in = nullptr;
  if (api.CreateTensorWithDataAsOrtValue(mem, x, sizeof x, shape, 1, kElementFloat, &in))
    return 13;
  void* data = nullptr;
  // The tensor must wrap the caller's buffer rather than copy it, so its data pointer has to be x
  // itself.
  if (api.GetTensorMutableData(in, &data) || data != x)
    return 14;
  OrtSessionOptions* opts = nullptr;
  if (api.CreateSessionOptions(&opts) || api.SetIntraOpNumThreads(opts, 1))
    return 15;
  OrtSession* session = nullptr;
  if (api.CreateSessionFromArray(env, kSelfTestModel.data(), kSelfTestModel.size(), opts, &session))
    return 16;
  const char* in_names[] = {"x"};
  const char* out_names[] = {"y"};
  OrtValue* out = nullptr;
  if (api.Run(session, nullptr, in_names, &in, 1, out_names, 1, &out))
    return 17;
  float* y = nullptr;
  // The model doubles its input: 1.5 gives 3.0 and -2.0 gives -4.0. These values are exact in a
  // float, so a plain comparison is enough.
  if (api.GetTensorMutableData(out, reinterpret_cast<void**>(&y)) || y[0] != 3.0f || y[1] != -4.0f)
    return 18;
  return 0;
}

// For "/opt/app/bin/tool" the result is "/opt/app/bin". It is empty when the link cannot be read.
std::string executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

std::expected<const Runtime*, std::string> load() {
  void* lib = nullptr;
  std::string beside = executable_dir() + "/" + kLibraryName;
  for (const std::string& candidate :
       {beside, std::string(TARN_ONNXRUNTIME_LIB), std::string(kLibraryName)}) {
    // RTLD_NOW resolves the library's symbols here, so an unresolved one fails this call and the
    // next candidate is tried. RTLD_LOCAL keeps its symbols from serving libraries loaded later.
    // The last candidate has no slash, which makes dlopen use its own search path. Once a
    // candidate loads, a later failed check does not move on to the next.
    lib = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib)
      break;
  }
  if (!lib)
    return std::unexpected("cannot load " + std::string(kLibraryName) + " (looked in " +
                           library_candidates() + ")");
  auto get_base = reinterpret_cast<const ApiBase* (*)()>(dlsym(lib, "OrtGetApiBase"));
  if (!get_base)
    return std::unexpected(std::string("OrtGetApiBase missing from ") + kLibraryName);
  const ApiBase* base = get_base();
  std::string version = base && base->GetVersionString ? base->GetVersionString() : "";
  unsigned major = 0, minor = 0;
  // The parts are compared as numbers: "1.20.1" gives 1 and 20 and passes, while "1.9.0" gives 9,
  // which is below 17, and is refused.
  if (std::sscanf(version.c_str(), "%u.%u", &major, &minor) != 2 || major != 1 ||
      minor < kApiVersion)
    return std::unexpected("unsupported ONNX Runtime version \"" + version + "\"");
  const auto* table = static_cast<const void* const*>(base->GetApi(kApiVersion));
  if (!table)
    return std::unexpected("ONNX Runtime " + version + " has no API " +
                           std::to_string(kApiVersion));
  Dl_info info{};
  // The address of OrtGetApiBase tells where the library is mapped, and slots_inside compares the
  // other functions with that base.
  if (dladdr(reinterpret_cast<void*>(get_base), &info) == 0)
    return std::unexpected("cannot locate the ONNX Runtime library in memory");
  auto rt = std::make_unique<Runtime>();
  rt->api = read_table(table);
  rt->version = version;
  if (!slots_inside(rt->api, info.dli_fbase))
    return std::unexpected("ONNX Runtime " + version + ": function table does not match");

  // Telemetry off before the first environment of the process exists.
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  ::setenv("ORT_TELEMETRY_DISABLED", "1", 1);

  // A crash inside the library ends only the child and reaches the parent as a signal number.
  pid_t pid = ::fork();
  if (pid < 0)
    return std::unexpected("cannot start the ONNX Runtime self-test");
  // _exit skips exit handlers and the flushing of stdio buffers, both inherited from the parent,
  // which would otherwise run or be written twice.
  if (pid == 0)
    ::_exit(self_test(rt->api));
  int status = 0;
  // A signal may interrupt the wait before the child ends, so EINTR starts it again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected("ONNX Runtime " + version + " failed its self-test (" +
                           (WIFEXITED(status) ? "step " + std::to_string(WEXITSTATUS(status))
                                              : "signal " + std::to_string(WTERMSIG(status))) +
                           ")");

  // Level 2 is the runtime's warning threshold, matching the warn case of log_line.
  if (std::string err = take_error(
          rt->api, rt->api.CreateEnvWithCustomLogger(log_line, nullptr, 2, "tarn", &rt->env));
      !err.empty())
    return std::unexpected("cannot create the ONNX Runtime environment: " + err);
  log::info(kLogTarget, "ONNX Runtime {} loaded", version);
  return rt.release(); // lives as long as the process, like the library
}

} // namespace

std::string take_error(const Api& api, OrtStatus* status) {
  if (!status)
    return {};
  // The message belongs to the status, so it is copied before the release.
  std::string text = api.GetErrorMessage(status);
  api.ReleaseStatus(status);
  // An empty result means success to callers such as load, so a failure without a message still
  // gets some text.
  return text.empty() ? "unknown ONNX Runtime error" : text;
}

std::string library_candidates() {
  // The order mirrors the candidates tried in load; change both together, since load puts this
  // text in its error.
  return executable_dir() + ", " +
         std::filesystem::path(TARN_ONNXRUNTIME_LIB).parent_path().string() +
         ", the loader's search path";
}

std::expected<const Runtime*, std::string> runtime() {
  static std::once_flag once;
  static std::expected<const Runtime*, std::string> result = std::unexpected("not loaded");
  // Threads that arrive during the first load wait here until result is set. A failed load is kept
  // as well, so later calls return the same error without trying again.
  std::call_once(once, [] { result = load(); });
  return result;
}

} // namespace tarn::index::ort
