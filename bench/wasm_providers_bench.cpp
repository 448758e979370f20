// Language-feature commands through the command table: completion over 1, 10 and 50 loaded
// extensions answering 1,000 items each, semantic tokens with 1,000,000 data elements, against
// the jco reference harness on Node running the same components and merge rules in the same run
// (goal: at most 1.0x); and the sync of a 5 MB document with 20 extensions loaded.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "../tests/support/wasm_provider_guests.hpp"
#include "dispatch_call.hpp"
#include "guest_build.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/app/dispatcher.hpp"
#include "tarn/json/write.hpp"

namespace tarn::app::commands {
// Declared here and not taken from a header, so this signature must stay the same as the
// definition's.
void register_extension_wasm(CommandTable& table, App& app);
}

namespace {

namespace fs = std::filesystem;
using namespace tarn;

// The digits of a label are written lowest first, so item 427 is "i724"; the labels still differ
// from one another. They have no terminating zero, the length goes with the pointer. The fields
// not set stay zero, which is "none" for an option. The items are rebuilt in every call, so this
// work is part of the measured time on both sides.
constexpr const char* kCompleter = R"c(
typedef struct { str label; opt_u32 kind; opt_str detail, documentation, insert, sort, filter; } item;
static item items[1000];
static char labels[1000][8];
void* tx_provide_completion(int a0, int a1, int a2, int a3, int a4, int a5, int a6) {
  static struct { unsigned char some; list items; unsigned char incomplete; } out;
  for (int i = 0; i < 1000; ++i) {
    int n = 0, v = i;
    labels[i][n++] = 'i';
    do { labels[i][n++] = '0' + v % 10; v /= 10; } while (v);
    items[i].label.p = labels[i]; items[i].label.n = n;
    items[i].kind.some = 1; items[i].kind.v = 6;
    items[i].detail = SOME("detail text");
  }
  out.some = 1; out.items.p = items; out.items.n = 1000; out.incomplete = 0;
  return &out;
}
)c";

// A semantic token is five integers in the language server protocol, so a million elements stand
// for 200,000 tokens. The array is static because the host reads it after the function has
// returned.
constexpr const char* kTokens = R"c(
static unsigned data[1000000];
void* tx_provide_semantic_tokens(int a0, int a1, int a2, int a3, int a4) {
  static struct { unsigned char some; list data; opt_str id; } out;
  for (unsigned i = 0; i < 1000000; ++i) data[i] = i % 7;
  out.some = 1; out.data.p = data; out.data.n = 1000000; out.id = SOME("1");
  return &out;
}
)c";

// The three components are built once, on first use, and shared by the runtime and Node
// benchmarks. The folder, with the request files and Node work folders inside it, is removed at
// normal program exit.
struct Files {
  fs::path dir, completer, tokens, stub;
  Files() {
    dir = fs::temp_directory_path() / ("tarn-wasm-providers-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The shared prelude goes in front of each body and supplies the types and macros the guest
    // sources use, such as list, opt_str and SOME.
    auto write = [&](const char* name, const std::string& body) {
      auto bytes = tarn::wasm::testing::build_component(std::string(test::guests::kPrelude) + body);
      tarn::wasm::testing::write_bytes(dir / name, bytes);
      return dir / name;
    };
    completer = write("completer.wasm", kCompleter);
    tokens = write("tokens.wasm", kTokens);
    // The prelude alone, with no provider of this file's own: the sync benchmark needs loaded
    // extensions, not answers.
    stub = write("stub.wasm", "");
  }
  ~Files() { fs::remove_all(dir); }
  static Files& get() {
    static Files f;
    return f;
  }
};

// The application with the WebAssembly module, called as a web view would.
struct Host {
  // Declared before app, which is constructed from it: members are built in this order and
  // destroyed in reverse, so the backend outlives the application.
  std::unique_ptr<desktop::Backend> backend = desktop::make_headless_backend();
  app::App app{*backend};
  app::CommandTable table;
  Host() { app::commands::register_extension_wasm(table, app); }

  // Gives back whether the command succeeded, and its reply or error text. The payload is moved
  // on, so a caller that repeats a call has to supply a new one.
  std::pair<bool, std::string> call(const std::string& cmd, json::Value payload) {
    return tarn::bench::dispatch_call(app, table, cmd, std::move(payload));
  }
  bool load(const std::string& id, const fs::path& file) {
    return call("wasm_load_extension",
                json::Object{{"extensionId", id}, {"wasmPath", file.string()}})
        .first;
  }
};

// The same arguments go to the runtime and into the Node request, so both answer the same
// question.
json::Value doc_pos() {
  return json::Object{{"uri", "file:///w/a.rs"},
                      {"languageId", "rust"},
                      {"version", 1u},
                      {"line", 0u},
                      {"character", 0u}};
}

// Loads `count` copies of one component under the ids ext0, ext1 and so on, then times the command
// alone. Without a fixed iteration count the library may call this several times, and each time a
// new Host loads its extensions again outside the timed loop.
void run_tarn(benchmark::State& state, const fs::path& file, int count, const std::string& cmd) {
  Host host;
  for (int i = 0; i < count; ++i)
    if (!host.load("ext" + std::to_string(i), file)) {
      state.SkipWithError("load failed");
      return;
    }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = host.call(cmd, doc_pos());
    if (!r.first) {
      state.SkipWithError(r.second.c_str());
      return;
    }
    // The size of the last reply, reported so that a change in time can be told from a change in
    // the amount of output.
    bytes = r.second.size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// The Node peer: the harness loads the same file `count` times and times `repeat` calls.
void run_node(benchmark::State& state, const fs::path& file, int count, const std::string& cmd,
              int repeat) {
  auto& files = Files::get();
  json::Array exts;
  for (int i = 0; i < count; ++i)
    exts.push_back(json::Object{{"id", "ext" + std::to_string(i)}, {"path", file.string()}});
  // Command and count are in the name so that the benchmarks don't overwrite one another's
  // requests, as in request-wasm_provide_completion_all10.json. The temporary stream closes at the
  // end of the statement, so the file is complete before Node opens it.
  auto request = files.dir / ("request-" + cmd + std::to_string(count) + ".json");
  std::ofstream(request) << json::to_string(
      json::Object{{"extensions", exts},
                   {"calls", json::Array{json::Object{{"command", cmd}, {"args", doc_pos()}}}},
                   {"repeat", repeat}});
  int run = 0;
  const auto root = fs::path(TARN_SOURCE_DIR);
  for (auto _ : state) {
    // The run number gives each iteration its own folder, so no files of an earlier run are found
    // there.
    auto work = files.dir / ("node-" + cmd + std::to_string(count) + "-" + std::to_string(run++));
    fs::create_directories(work);
    std::string command = "node " + (root / "tests/support/wasm_provider_oracle.mjs").string() +
                          " " + (root / "third_party/node_modules").string() + " " + work.string() +
                          " " + request.string() + " 2>/dev/null | tail -1";
    FILE* p = ::popen(command.c_str(), "r");
    char buf[128] = {};
    // A pipe that didn't open and one without output both give false. The pipe is closed before
    // the result is judged, so the early return below leaks nothing.
    bool read = p && std::fgets(buf, sizeof buf, p);
    if (p)
      ::pclose(p);
    // The script's last line has to be "time " and milliseconds. "time 12.5" passes, the number is
    // read from index 5 and 0.0125 s is reported.
    if (!read || std::string_view(buf).substr(0, 5) != "time ") {
      state.SkipWithError("node peer failed");
      return;
    }
    state.SetIterationTime(std::stod(buf + 5) / 1000.0);
  }
}

// The argument is the number of loaded extensions. Each answers 1,000 items, so with 50 the
// command has 50,000 to merge.
void BM_CompletionAll(benchmark::State& state) {
  run_tarn(state, Files::get().completer, static_cast<int>(state.range(0)),
           "wasm_provide_completion_all");
}
BENCHMARK(BM_CompletionAll)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_NodeCompletionAll(benchmark::State& state) {
  // The 20 is the repeat count written into the request for the script; the token benchmark asks
  // for 5.
  run_node(state, Files::get().completer, static_cast<int>(state.range(0)),
           "wasm_provide_completion_all", 20);
}
// Manual time takes the script's own figure, so starting Node and loading the extensions count as
// far as the script includes them.
BENCHMARK(BM_NodeCompletionAll)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

void BM_SemanticTokensAll(benchmark::State& state) {
  run_tarn(state, Files::get().tokens, 1, "wasm_provide_semantic_tokens_all");
}
BENCHMARK(BM_SemanticTokensAll)->Unit(benchmark::kMillisecond);

void BM_NodeSemanticTokensAll(benchmark::State& state) {
  run_node(state, Files::get().tokens, 1, "wasm_provide_semantic_tokens_all", 5);
}
BENCHMARK(BM_NodeSemanticTokensAll)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// No peer: the runtime copies the text once for itself and once per loaded extension.
void BM_SyncDocument5MbWith20Extensions(benchmark::State& state) {
  Host host;
  for (int i = 0; i < 20; ++i)
    if (!host.load("ext" + std::to_string(i), Files::get().stub)) {
      state.SkipWithError("load failed");
      return;
    }
  // 5 * 1024 * 1024 = 5,242,880 characters, built once and copied into a payload for each
  // iteration.
  const std::string text(5 * 1024 * 1024, 'x');
  for (auto _ : state) {
    // The payload is moved into the call and has to be made anew each time. That copies the whole
    // text, so the clock is stopped meanwhile and the sync alone is measured.
    state.PauseTiming();
    json::Value payload =
        json::Object{{"uri", "file:///w/big.txt"}, {"languageId", "plaintext"}, {"text", text}};
    state.ResumeTiming();
    if (!host.call("wasm_sync_document", std::move(payload)).first) {
      state.SkipWithError("sync failed");
      return;
    }
  }
}
BENCHMARK(BM_SyncDocument5MbWith20Extensions)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
