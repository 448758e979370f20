// Start-up of a language server and of a debug adapter through the headless driver, beside a
// small Node client doing the same exchange in the same run:
//  - clangd and typescript-language-server: lsp_start_server + one answered request
//    (workspace/symbol), then lsp_stop_server (not timed), against vscode-jsonrpc
//    (third_party/node_modules; skipped when absent) doing initialize, initialized and the same
//    request;
//  - lldb-vscode-16: dap_start_adapter (initialize, launch, configurationDone) on a program that
//    waits, then dap_stop_adapter (not timed), against a Node client speaking the same three
//    requests over the adapter's pipes.
// Node reports its own time from spawning the server to the answer, so Node's start-up is not
// counted; both sides include the server's or adapter's own start.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "driver.hpp"

namespace {

namespace fs = std::filesystem;
using tarn::json::Value;
using tarn::test::Driver;
using tarn::test::DriverOptions;
using tarn::test::TempDir;

double node_seconds(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  double secs = -1;
  if (!p)
    return -1;
  if (std::fscanf(p, "%lf", &secs) != 1)
    secs = -1;
  ::pclose(p);
  return secs;
}

// The driver gives tarn a fresh home by default; servers and adapters then start with cold
// caches (lldb's module cache, clangd's), which the Node peer never sees. Both sides here use the
// same home and cache folders: the ones this benchmark runs with.
DriverOptions same_home() {
  DriverOptions o;
  for (const char* k : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    if (const char* v = std::getenv(k))
      o.env.push_back({k, v});
    else
      o.unset_env.push_back(k);
  }
  return o;
}

// The npm servers' links, put first on PATH so the server table's commands find them.
std::string npm_bin() {
  return (fs::path(TARN_SOURCE_DIR) / "third_party/node_modules/.bin").string();
}

// lsp_start_server for `language` plus one answered workspace/symbol request, timed.
void tarn_server_start(benchmark::State& state, const std::string& language) {
  DriverOptions o = same_home();
  o.env.push_back({"PATH", npm_bin() + ":" + std::getenv("PATH")});
  Driver d(o);
  TempDir ws;
  const std::string root = "file://" + ws.path().string();
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    auto started = d.call(
        "lsp_start_server",
        Value::object({{"args", Value::object({{"languageId", language}, {"rootUri", root}})}}));
    if (!started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    const auto id = (*started)["serverId"];
    auto r =
        d.call("lsp_send_request", Value::object({{"serverId", id},
                                                  {"method", "workspace/symbol"},
                                                  {"params", Value::object({{"query", "x"}})}}));
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    benchmark::DoNotOptimize(r);
    d.call("lsp_stop_server", Value::object({{"serverId", id}}));
  }
}

// The same exchange from vscode-jsonrpc; `spawn` is the JavaScript spawn argument list.
void node_server_start(benchmark::State& state, const std::string& spawn) {
  const fs::path modules = fs::path(TARN_SOURCE_DIR) / "third_party/node_modules";
  if (!fs::exists(modules / "vscode-jsonrpc")) {
    state.SkipWithError("vscode-jsonrpc is not installed under third_party/node_modules");
    return;
  }
  TempDir ws;
  const std::string script =
      "const rpc=require('vscode-jsonrpc/node');const cp=require('child_process');"
      "const t=process.hrtime.bigint();const "
      "p=cp.spawn(" +
      spawn +
      ",{stdio:['pipe','pipe','ignore']});"
      "const c=rpc.createMessageConnection(new rpc.StreamMessageReader(p.stdout),"
      "new rpc.StreamMessageWriter(p.stdin));c.listen();"
      "(async()=>{await c.sendRequest('initialize',{capabilities:{},processId:process.pid,"
      "rootUri:process.argv[1]});c.sendNotification('initialized',{});"
      "await c.sendRequest('workspace/symbol',{query:'x'}).catch(()=>{});"
      "console.log(Number(process.hrtime.bigint()-t)/1e9);p.kill('SIGKILL');process.exit(0);})();";
  for (auto _ : state) {
    const double secs = node_seconds("NODE_PATH=" + modules.string() + " node -e \"" + script +
                                     "\" file://" + ws.path().string());
    if (secs < 0) {
      state.SkipWithError("node did not run");
      break;
    }
    state.SetIterationTime(secs);
  }
}

void BM_TarnClangdStart(benchmark::State& state) {
  tarn_server_start(state, "cpp");
}
void BM_NodeClangdStart(benchmark::State& state) {
  node_server_start(state, "'clangd',[]");
}
void BM_TarnTypescriptStart(benchmark::State& state) {
  tarn_server_start(state, "typescript");
}
void BM_NodeTypescriptStart(benchmark::State& state) {
  node_server_start(state, "'" + npm_bin() + "/typescript-language-server',['--stdio']");
}
BENCHMARK(BM_TarnClangdStart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeClangdStart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarnTypescriptStart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeTypescriptStart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A program that waits until it is killed, built once.
const std::string& waiting_program() {
  static const std::string exe = [] {
    const fs::path dir = fs::temp_directory_path() / "tarn-start-bench";
    fs::create_directories(dir);
    std::ofstream(dir / "wait.cpp") << "#include <unistd.h>\nint main(){for(;;)pause();}\n";
    const std::string out = (dir / "wait").string();
    if (std::system(("g++ -g -O0 -o " + out + " " + (dir / "wait.cpp").string()).c_str()) != 0)
      return std::string();
    return out;
  }();
  return exe;
}

void BM_TarnLldbStart(benchmark::State& state) {
  TempDir bin;
  fs::create_symlink("/usr/bin/lldb-vscode-16", bin / "lldb-dap");
  DriverOptions o = same_home();
  o.env.push_back({"PATH", bin.path().string() + ":/usr/bin:/bin"});
  Driver d(o);
  const std::string exe = waiting_program();
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    auto started =
        d.call("dap_start_adapter", Value::object({{"typeName", "lldb"},
                                                   {"config", Value::object({{"name", "b"},
                                                                             {"type", "lldb"},
                                                                             {"request", "launch"},
                                                                             {"program", exe}})}}));
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    if (!started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    d.call("dap_stop_adapter", Value::object({{"adapterId", (*started)["adapterId"]}}));
  }
}
BENCHMARK(BM_TarnLldbStart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_NodeLldbStart(benchmark::State& state) {
  const std::string exe = waiting_program();
  const std::string script =
      "const cp=require('child_process');const t=process.hrtime.bigint();"
      "const p=cp.spawn('/usr/bin/lldb-vscode-16',[],{stdio:['pipe','pipe','ignore']});"
      "let buf=Buffer.alloc(0);let seq=0;const waits=new Map();"
      "p.stdout.on('data',d=>{buf=Buffer.concat([buf,d]);for(;;){const "
      "i=buf.indexOf('\\r\\n\\r\\n');"
      "if(i<0)return;const n=+/Content-Length: *(\\d+)/.exec(buf.toString('utf8',0,i))[1];"
      "if(buf.length<i+4+n)return;const m=JSON.parse(buf.toString('utf8',i+4,i+4+n));"
      "buf=buf.slice(i+4+n);if(m.type==='response'&&waits.has(m.request_seq)){"
      "waits.get(m.request_seq)(m);waits.delete(m.request_seq);}"
      "if(m.type==='event'&&m.event==='initialized'&&waits.has('init')){waits.get('init')();}}});"
      "function send(command,args){const s=++seq;const b=JSON.stringify({seq:s,type:'request',"
      "command,arguments:args});p.stdin.write('Content-Length: '+Buffer.byteLength(b)+"
      "'\\r\\n\\r\\n'+b);return new Promise(r=>waits.set(s,r));}"
      "(async()=>{await send('initialize',{adapterID:'x',linesStartAt1:true});"
      "const inited=new Promise(r=>waits.set('init',r));"
      "const l=send('launch',{program:process.argv[1]});await Promise.race([inited,l]);"
      "await send('configurationDone');await l;"
      "console.log(Number(process.hrtime.bigint()-t)/1e9);"
      "await send('disconnect',{terminateDebuggee:true});p.kill('SIGKILL');process.exit(0);})();";
  for (auto _ : state) {
    const double secs = node_seconds("node -e \"" + script + "\" " + exe);
    if (secs < 0) {
      state.SkipWithError("node did not run");
      break;
    }
    state.SetIterationTime(secs);
  }
}
BENCHMARK(BM_NodeLldbStart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
