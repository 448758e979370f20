// Host calls from a guest loop: 1,000,000 calls of set-status-bar-item, and of show-quick-pick
// with 100 items (50 picked), through the runtime, against the same guest under jco transpile on
// Node with a JS host of the two functions in the same run (goal: at most 1.0x).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "commands/extension_wasm.hpp"
#include "guest_build.hpp"
#include "peer_shell.hpp"

namespace {

namespace fs = std::filesystem;
using tarn::app::commands::WasmExtensionRuntime;

// The count of one loop; TARN_HOST_CALLS overrides it for a quick run.
std::string calls() {
  // The text goes to the guest as it is and is also the answer expected from the "status" loop, so
  // it must be plain decimal digits without leading zeros: for "007" the guest would answer "7"
  // and the comparison would fail.
  const char* n = std::getenv("TARN_HOST_CALLS");
  return n ? n : "1000000";
}

// The first letter of the command picks the loop: 's' sets the status bar item, anything else
// shows the quick pick. Count and command letter are read before the pick loop sets top to 0,
// because the host may have placed the argument strings in the same arena. The items are static
// and lie outside it, so they are filled once and survive the resets. Odd items are marked as
// picked, 50 of 100, and the lengths of the returned lists are summed; the sum is the answer,
// written as decimal text.
constexpr const char* kGuest = R"c(
#define HOST(name) __attribute__((import_module("tarn:extension/host-api@0.1.0"), import_name(name)))
typedef struct { const char* p; int n; } Str;
typedef struct { unsigned char disc; const char* p; int n; } Str3;
typedef struct { Str label; Str3 description, detail; unsigned char picked, always; } Item;
HOST("set-status-bar-item") void h_item(const char*, int, const char*, int, int, const char*, int, int, const char*, int, int, int);
HOST("show-quick-pick") void h_pick(Item*, int, int, const char*, int, int, const char*, int, int, int, int, int, Str*);
/* TX_CUSTOM_REALLOC: one arena, emptied before every call that lowers a list into it. */
static _Alignas(8) unsigned char arena[1 << 20];
static size_t top;
EXPORT("cabi_realloc") void* cabi_realloc(void* old, size_t old_size, size_t align, size_t size) {
  (void)old; (void)old_size;
  top = (top + align - 1) & ~(align - 1);
  void* p = arena + top;
  top += size;
  return p;
}
static Item items[100];
static char text[32];
void* tx_execute_command(int id, int n, int args, int an) {
  static Str3 r;
  const char* a = (const char*)args;
  long count = 0;
  for (int i = 0; i < an; ++i) count = count * 10 + (a[i] - '0');
  unsigned long sum = 0;
  if (((const char*)id)[0] == 's') {
    for (long i = 0; i < count; ++i)
      h_item("bench.item", 10, "$(sync) Syncing", 15, 1, "tooltip", 7, 1, "bench.cmd", 9, 1, (int)i);
    sum = (unsigned long)count;
  } else {
    for (int i = 0; i < 100; ++i) {
      items[i].label.p = "quick pick item"; items[i].label.n = 15;
      items[i].description.disc = 1; items[i].description.p = "description"; items[i].description.n = 11;
      items[i].picked = (unsigned char)(i % 2);
    }
    Str got;
    for (long i = 0; i < count; ++i) {
      top = 0;
      h_pick(items, 100, 1, "title", 5, 0, 0, 0, 1, 0, 0, 0, &got);
      sum += (unsigned long)got.n;
    }
  }
  int k = 0;
  char rev[24];
  do { rev[k++] = (char)('0' + sum % 10); sum /= 10; } while (sum);
  for (int i = 0; i < k; ++i) text[i] = rev[k - 1 - i];
  r.disc = 0; r.p = text; r.n = k;
  return &r;
}
)c";

// Built on the first get() and shared by the benchmarks of this program, so the runtime and the
// Node peer run the same guest file. The process id in the folder name keeps runs at the same time
// apart.
struct Files {
  fs::path dir, guest;
  Files() {
    dir = fs::temp_directory_path() / ("tarn-host-calls-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto bytes = tarn::wasm::testing::build_component(kGuest);
    guest = dir / "guest.wasm";
    tarn::wasm::testing::write_bytes(guest, bytes);
  }
  // Runs at normal program exit, because the one instance is a static; the peer's work folders lie
  // inside dir and go with it.
  ~Files() { fs::remove_all(dir); }
  static Files& get() {
    static Files f;
    return f;
  }
};

// An iteration is a single execute-command call in which the guest makes all its host calls. The
// guest's answer must equal `want`, so a loop that trapped or stopped early is reported as an
// error and not as a fast result.
void tarn_loop(benchmark::State& state, const std::string& command, const std::string& want) {
  // A million host calls in one export call take far longer than one call may in the product:
  // the loops run under limits raised as the tests raise them.
  ::setenv("TARN_WASM_CALL_LIMIT_MS", "3600000", 1);
  ::setenv("TARN_WASM_WALL_LIMIT_MS", "3600000", 1);
  auto rt = WasmExtensionRuntime::create();
  if (!rt) {
    state.SkipWithError(rt.error().c_str());
    return;
  }
  // Loading, and the guest build on first use, happen before the timed loop.
  if (auto e = (*rt)->load_extension(
          tarn::app::commands::command_record("bench.ext", Files::get().guest.string()))) {
    state.SkipWithError(e->c_str());
    return;
  }
  for (auto _ : state) {
    std::string answer;
    (*rt)->with_extension("bench.ext", [&](tarn::app::commands::LoadedWasmExtension& ext) {
      std::size_t index = 0;
      // Exports are called by index, so the position is looked up by name. The search ends at a
      // match and nowhere else, so the name has to be in the table.
      while (tarn::wasm::ExtensionApi::function_name(index) != "execute-command")
        ++index;
      auto r = ext.api.call(*ext.store, index,
                            {tarn::wasm::make_string(command), tarn::wasm::make_string(calls())});
      // A failed call puts its error message in the answer, which then differs from `want` and
      // shows up in the skip text.
      answer = r ? (*r)->items.at(0).s : r.error().message();
    });
    if (answer != want) {
      state.SkipWithError(("unexpected answer " + answer).c_str());
      return;
    }
  }
}

// Runs the same guest file and command in Node and takes the loop time from the script's last
// output line, so the start of the process is not measured from here.
void jco_loop(benchmark::State& state, const std::string& command, const std::string& want) {
  using tarn::bench::shell_quote;
  const fs::path source = TARN_SOURCE_DIR;
  int run = 0;
  for (auto _ : state) {
    // A new work folder for each iteration, so no run finds the output of an earlier one.
    auto work = Files::get().dir / ("jco-" + std::to_string(run++));
    // Standard error is merged into the output so that the last line can carry the reason of a
    // failure into the skip message.
    auto out = tarn::bench::shell("node " + shell_quote(source / "bench/wasm_host_calls_jco.mjs") +
                                  " " + shell_quote(source / "third_party/node_modules") + " " +
                                  shell_quote(Files::get().guest) + " " + shell_quote(work) + " " +
                                  command + " " + calls() + " 2>&1 | tail -1");
    // The line is expected as milliseconds, a space and the guest's answer. For "812.5 1000000"
    // the space is at 5, the answer matches and 0.8125 s is reported. Comparing just the length of
    // `want` ignores the newline at the end.
    auto space = out.find(' ');
    if (space == std::string::npos || out.substr(space + 1, want.size()) != want) {
      state.SkipWithError(("node peer failed: " + out).c_str());
      return;
    }
    state.SetIterationTime(std::stod(out.substr(0, space)) / 1000.0);
  }
}

// The guest adds up 50 picked items a call, so 1000000 calls must answer "50000000".
std::string picked_total() {
  return std::to_string(std::stoull(calls()) * 50);
}

void BM_SetStatusBarItem(benchmark::State& state) {
  tarn_loop(state, "status", calls());
}
// One iteration already holds the whole loop, so the reported time is for all calls together, not
// for one.
BENCHMARK(BM_SetStatusBarItem)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_JcoSetStatusBarItem(benchmark::State& state) {
  jco_loop(state, "status", calls());
}
// Manual time is needed here: the clock of the benchmark library would include starting Node.
BENCHMARK(BM_JcoSetStatusBarItem)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_ShowQuickPick100(benchmark::State& state) {
  tarn_loop(state, "pick", picked_total());
}
BENCHMARK(BM_ShowQuickPick100)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_JcoShowQuickPick100(benchmark::State& state) {
  jco_loop(state, "pick", picked_total());
}
BENCHMARK(BM_JcoShowQuickPick100)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
