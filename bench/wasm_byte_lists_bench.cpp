// Host memory of byte lists: a guest writes 16 MiB with "write-file-bytes" and reads them back
// with "read-file-bytes". The guest's own memory is grown and touched before each measured call,
// so the peak resident set's growth during the call is the host's part: the lifted or lowered
// list and the file's bytes (goal: at most 2 bytes per byte). TARN_BYTE_LIST_MIB sets the size.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "guest_build.hpp"
#include "self_memory.hpp"
#include "tarn/extension_wasm/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using tarn::extension_wasm::LoadedWasmExtension;
using tarn::extension_wasm::WasmExtensionRuntime;

std::size_t list_bytes() {
  const char* mib = std::getenv("TARN_BYTE_LIST_MIB");
  return static_cast<std::size_t>(mib ? std::atoi(mib) : 16) << 20;
}

// "fill N": grows memory by N bytes and fills them; "write <path>": writes them to the file;
// "read <path>": reads the file into the grown bytes (realloc hands them out) and answers the
// length.
constexpr const char* kGuest = R"c(
#define TX_CUSTOM_REALLOC
#define HOST(name) __attribute__((import_module("tarn:extension/host-api@0.1.0"), import_name(name)))
typedef struct { unsigned char disc; const char* p; int n; } Str3;
void* memcpy(void* d, const void* s, unsigned long n) {
  volatile unsigned char* a = d; const unsigned char* b = s;
  while (n--) *a++ = *b++;
  return d;
}
HOST("write-file-bytes") void h_write(const char*, int, const unsigned char*, int, Str3*);
HOST("read-file-bytes") void h_read(const char*, int, Str3*);
static unsigned char* buf;
static unsigned long len;
static _Alignas(8) unsigned char small[1 << 16];
static unsigned long top;
EXPORT("cabi_realloc") void* cabi_realloc(void* old, size_t old_size, size_t align, size_t size) {
  (void)old; (void)old_size;
  if (size > 4096 && size <= len) return buf;
  top = (top + align - 1) & ~(align - 1);
  if (top + size > sizeof small) top = 0;
  void* p = small + top;
  top += size;
  return p;
}
static char text[64];
static int put_num(unsigned long v) {
  char rev[24]; int k = 0, n = 0;
  do { rev[k++] = (char)('0' + v % 10); v /= 10; } while (v);
  while (k) text[n++] = rev[--k];
  return n;
}
void* tx_execute_command(int id, int n, int args, int an) {
  static Str3 r;
  const char* op = (const char*)id;
  const char* a = (const char*)args;
  r.disc = 0; r.p = text; r.n = 0;
  if (op[0] == 'f') {
    len = 0;
    for (int i = 0; i < an; ++i) len = len * 10 + (unsigned long)(a[i] - '0');
    long at = __builtin_wasm_memory_grow(0, (len + 65535) / 65536);
    if (at < 0) __builtin_trap();
    buf = (unsigned char*)(at * 65536);
    for (unsigned long i = 0; i < len; ++i) buf[i] = (unsigned char)(i * 7 + 3);
    r.n = put_num(len);
  } else if (op[0] == 'w') {
    Str3 w;
    h_write(a, an, buf, (int)len, &w);
    if (w.disc) { r.p = w.p; r.n = w.n; } else { text[0] = 'o'; text[1] = 'k'; r.n = 2; }
  } else {
    Str3 got;
    h_read(a, an, &got);
    if (got.disc) { r.p = got.p; r.n = got.n; } else r.n = put_num((unsigned long)got.n);
  }
  return &r;
}
)c";

using tarn::bench::reset_peak;
using tarn::bench::status_kib;

struct Fixture {
  fs::path dir;
  std::shared_ptr<WasmExtensionRuntime> rt;
  std::string error;

  Fixture() {
    dir = fs::temp_directory_path() / ("tarn-byte-lists-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "ws");
    tarn::wasm::testing::write_bytes(dir / "guest.wasm",
                                     tarn::wasm::testing::build_component(kGuest));
    auto created = WasmExtensionRuntime::create();
    if (!created) {
      error = created.error();
      return;
    }
    rt = *created;
    rt->sync_workspace_folders({(dir / "ws").string()});
    if (auto e = rt->load_extension(
            tarn::extension_wasm::command_record("bytes", (dir / "guest.wasm").string())))
      error = *e;
  }
  ~Fixture() { fs::remove_all(dir); }

  std::string run(const std::string& op, const std::string& arg) {
    std::string answer = "<not loaded>";
    rt->with_extension("bytes", [&](LoadedWasmExtension& ext) {
      std::size_t index = 0;
      while (tarn::wasm::ExtensionApi::function_name(index) != "execute-command")
        ++index;
      auto r = ext.api.call(*ext.store, index,
                            {tarn::wasm::make_string(op), tarn::wasm::make_string(arg)});
      answer = r ? (*r)->items.at(0).s : r.error().message();
    });
    return answer;
  }
};

// Runs `op` once and reports the growth of the peak resident set during the call.
void measure(benchmark::State& state, const std::string& op) {
  Fixture f;
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const std::size_t n = list_bytes();
  const std::string file = (f.dir / "ws" / "data.bin").string();
  if (f.run("fill", std::to_string(n)) != std::to_string(n) || f.run("write", file) != "ok") {
    state.SkipWithError("guest setup failed");
    return;
  }
  const std::string want = op == "write" ? "ok" : std::to_string(n);
  long growth = 0;
  for (auto _ : state) {
    const long before = status_kib("VmRSS:");
    reset_peak();
    const std::string answer = f.run(op, file);
    growth = status_kib("VmHWM:") - before;
    if (answer != want) {
      state.SkipWithError(("unexpected answer " + answer.substr(0, 200)).c_str());
      return;
    }
  }
  state.counters["list_MiB"] = static_cast<double>(n >> 20);
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
  state.counters["host_bytes_per_byte"] = static_cast<double>(growth) * 1024.0 / n;
}

void BM_WriteFileBytes(benchmark::State& state) {
  measure(state, "write");
}
BENCHMARK(BM_WriteFileBytes)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ReadFileBytes(benchmark::State& state) {
  measure(state, "read");
}
BENCHMARK(BM_ReadFileBytes)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
