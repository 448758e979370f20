// Host memory of what guests hand the host: a million locations answered to
// wasm_provide_declaration_all by one and by two extensions (24 MB of guest memory each), and
// 500,000 and 100,000 diagnostics published in one host call (26 and 5 MB). The guests fill their
// answers before the measured call, so the peak resident set's growth during the call is the
// host's part (the lifted values, the kept diagnostics and the reply), and what stays resident
// once freed memory is handed back is what the host keeps. Goal: bounded by the copy budget
// (128 MiB a call) and the diagnostics bound (64 MiB an extension) whatever the guest answers.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "../tests/support/wasm_provider_guests.hpp"
#include "dispatch_call.hpp"
#include "guest_build.hpp"
#include "self_memory.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/app/dispatcher.hpp"

namespace tarn::app::commands {
void register_extension_wasm(CommandTable& table, App& app);
}

namespace {

namespace fs = std::filesystem;
using namespace tarn;

// provide-declaration answers a million locations in one file, filled by execute-command "fill";
// execute-command "publish" publishes as many diagnostics as its argument says for one URI.
constexpr const char* kGuest = R"c(
__attribute__((import_module("tarn:extension/host-api@0.1.0"), import_name("publish-diagnostics")))
void host_publish(const char* uri, int uri_n, const void* list, int count);
#define LOCATIONS 1000000
#define DIAGNOSTICS 500000
static location tx_locations[LOCATIONS];
struct opt { unsigned char some; const char* p; int n; };
struct diagnostic {
  range r;
  str message;
  unsigned char severity;
  struct opt source, code;
};
static struct diagnostic tx_diagnostics[DIAGNOSTICS];
void* tx_provide_declaration(int a0, int a1, int a2, int a3, int a4, int a5, int a6) {
  static list out;
  out.p = tx_locations; out.n = LOCATIONS;
  return &out;
}
void* tx_execute_command(const char* id, int id_n, const char* args, int args_n) {
  static struct { unsigned char err; str s; } out;
  if (eq(id, id_n, "fill")) {
    for (int i = 0; i < LOCATIONS; ++i) {
      tx_locations[i].uri = S("file:///w/src/module.rs");
      tx_locations[i].r = R(i, 4, i, 12);
    }
    for (int i = 0; i < DIAGNOSTICS; ++i) {
      tx_diagnostics[i].r = R(i, 0, i, 8);
      tx_diagnostics[i].message = S("unused variable");
      tx_diagnostics[i].severity = 1;
      tx_diagnostics[i].source.some = 1;
      tx_diagnostics[i].source.p = "lint";
      tx_diagnostics[i].source.n = 4;
    }
  } else {
    int count = 0;
    for (int i = 0; i < args_n; ++i) count = count * 10 + (args[i] - '0');
    host_publish("file:///w/a.rs", 14, tx_diagnostics, count);
  }
  out.err = 0; out.s = S("ok");
  return &out;
}
)c";

using tarn::bench::reset_peak;
using tarn::bench::status_kib;

struct Host {
  std::unique_ptr<desktop::Backend> backend = desktop::make_headless_backend();
  app::App app{*backend};
  app::CommandTable table;
  fs::path dir;
  std::string error;

  explicit Host(int extensions) {
    app::commands::register_extension_wasm(table, app);
    dir = fs::temp_directory_path() / ("tarn-guest-answers-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    wasm::testing::write_bytes(
        dir / "guest.wasm",
        wasm::testing::build_component(std::string(test::guests::kPrelude) + kGuest));
    for (int i = 0; i < extensions; ++i) {
      const std::string id = "ext" + std::to_string(i);
      auto loaded =
          call("wasm_load_extension",
               json::Object{{"extensionId", id}, {"wasmPath", (dir / "guest.wasm").string()}});
      if (!loaded.first) {
        error = loaded.second;
        return;
      }
    }
    auto filled =
        call("wasm_execute_command_all", json::Object{{"commandId", "fill"}, {"args", ""}});
    if (!filled.first)
      error = filled.second;
  }
  ~Host() { fs::remove_all(dir); }

  std::pair<bool, std::string> call(const std::string& cmd, json::Value payload) {
    return tarn::bench::dispatch_call(app, table, cmd, std::move(payload));
  }
};

// Runs `cmd` once per iteration; reports the peak growth during the call, what stays afterwards
// and the reply's length.
void measure(benchmark::State& state, int extensions, const std::string& cmd,
             const json::Value& args) {
  Host host(extensions);
  if (!host.error.empty()) {
    state.SkipWithError(host.error.c_str());
    return;
  }
  long peak = 0, kept = 0;
  std::size_t reply = 0;
  for (auto _ : state) {
    const long before = status_kib("VmRSS:");
    reset_peak();
    auto r = host.call(cmd, args);
    peak = status_kib("VmHWM:") - before;
    ::malloc_trim(0); // freed memory back to the system: what stays is what is kept
    kept = status_kib("VmRSS:") - before;
    if (!r.first) {
      state.SkipWithError(r.second.c_str());
      return;
    }
    reply = r.second.size();
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["kept_MiB"] = static_cast<double>(kept) / 1024.0;
  state.counters["reply_MB"] = static_cast<double>(reply) / 1e6;
}

json::Value doc_pos() {
  return json::Object{{"uri", "file:///w/a.rs"},
                      {"languageId", "rust"},
                      {"version", 1u},
                      {"line", 0u},
                      {"character", 0u}};
}

void BM_MillionLocations(benchmark::State& state) {
  measure(state, static_cast<int>(state.range(0)), "wasm_provide_declaration_all", doc_pos());
}
BENCHMARK(BM_MillionLocations)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PublishDiagnostics(benchmark::State& state) {
  measure(state, 1, "wasm_execute_command_all",
          json::Object{{"commandId", "publish"}, {"args", std::to_string(state.range(0))}});
}
BENCHMARK(BM_PublishDiagnostics)
    ->Arg(500000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
