// Start-up of a language server and of a debug adapter through the headless driver, paired with
// a small Node client doing the same exchange in the same iteration:
//  - clangd and typescript-language-server: lsp_start_server + one answered request
//    (workspace/symbol), then lsp_stop_server (not timed), against vscode-jsonrpc
//    (third_party/node_modules) doing initialize, initialized and the same request;
//  - lldb-vscode-16: dap_start_adapter (initialize, launch, configurationDone) on a program that
//    waits, then dap_stop_adapter (not timed), against a Node client speaking the same three
//    requests over the adapter's pipes.
// Node reports its own time from spawning the server to the answer, so Node's start-up is not
// counted; both sides include the server's or adapter's own start. Like tarn, the Node client
// runs the server in its own process group and kills the whole group when done, so no helper
// process (tsserver) outlives its run and weighs on the next one.
//
// Each iteration runs both sides back to back, in alternating order, so a machine whose load
// drifts (other builds) weighs on both alike. The iteration time is tarn's; the counters give the
// medians over the iterations: tarn_ms, node_ms, ratio = node_ms / tarn_ms (above 1 means tarn is
// faster), driver_ms (one round trip of a trivial command through the headless driver, which the
// tarn side pays once per command it times and Node does not) and net_ratio, the ratio with those
// round trips taken off tarn's time. One untimed start on each side comes first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "driver.hpp"

namespace {

namespace fs = std::filesystem;
using tarn::json::Value;
using tarn::test::Driver;
using tarn::test::DriverOptions;
using tarn::test::TempDir;

using Seconds = std::chrono::duration<double>;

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

double median(std::vector<double> v) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Both sides' times, and the driver's round trip, over the iterations.
struct Pairs {
  std::vector<double> tarn, node, round_trip;
  int driver_calls = 1; // commands in tarn's timed part

  void report(benchmark::State& state) const {
    const double t = median(tarn), n = median(node), rt = median(round_trip);
    state.counters["tarn_ms"] = t * 1e3;
    state.counters["node_ms"] = n * 1e3;
    state.counters["driver_ms"] = rt * 1e3;
    if (t > 0)
      state.counters["ratio"] = n / t;
    if (t > driver_calls * rt)
      state.counters["net_ratio"] = n / (t - driver_calls * rt);
  }
};

// One round trip of a command that does no work, through the same driver.
double round_trip(Driver& d, const char* cmd) {
  const auto t = std::chrono::steady_clock::now();
  auto r = d.call(cmd);
  benchmark::DoNotOptimize(r);
  return Seconds(std::chrono::steady_clock::now() - t).count();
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

// lsp_start_server for `language` plus one answered workspace/symbol request; the time, or a
// negative value on failure (the text in `error`).
double tarn_server_start(Driver& d, const std::string& language, const std::string& root,
                         std::string& error) {
  const auto t = std::chrono::steady_clock::now();
  auto started = d.call(
      "lsp_start_server",
      Value::object({{"args", Value::object({{"languageId", language}, {"rootUri", root}})}}));
  if (!started) {
    error = started.error();
    return -1;
  }
  const auto id = (*started)["serverId"];
  auto r = d.call("lsp_send_request", Value::object({{"serverId", id},
                                                     {"method", "workspace/symbol"},
                                                     {"params", Value::object({{"query", "x"}})}}));
  const double secs = Seconds(std::chrono::steady_clock::now() - t).count();
  benchmark::DoNotOptimize(r);
  d.call("lsp_stop_server", Value::object({{"serverId", id}}));
  return secs;
}

// Times our start and the Node peer's in turns (who goes first swaps every iteration) after one
// untimed start of each, since the first one in a process pays one-time costs. `tarn_start`
// answers seconds, or a negative number with its error.
void run_alternating(benchmark::State& state, Driver& d, Pairs& pairs,
                     const std::function<double(std::string&)>& tarn_start,
                     const std::string& node_cmd, const char* round_trip_command) {
  {
    std::string ignored;
    (void)tarn_start(ignored);
    (void)node_seconds(node_cmd);
  }
  bool tarn_first = true;
  for (auto _ : state) {
    std::string error;
    double tarn = -1, node = -1;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == tarn_first)
        tarn = tarn_start(error);
      else
        node = node_seconds(node_cmd);
    }
    tarn_first = !tarn_first;
    if (tarn < 0 || node < 0) {
      state.SkipWithError(tarn < 0 ? error.c_str() : "node did not run");
      return;
    }
    state.SetIterationTime(tarn);
    pairs.tarn.push_back(tarn);
    pairs.node.push_back(node);
    pairs.round_trip.push_back(round_trip(d, round_trip_command));
  }
  pairs.report(state);
}

// The same exchange from vscode-jsonrpc; `spawn` is the JavaScript spawn argument list.
std::string node_server_command(const std::string& spawn, const std::string& root) {
  const fs::path modules = fs::path(TARN_SOURCE_DIR) / "third_party/node_modules";
  const std::string script =
      "const rpc=require('vscode-jsonrpc/node');const cp=require('child_process');"
      "const t=process.hrtime.bigint();const "
      "p=cp.spawn(" +
      spawn +
      ",{stdio:['pipe','pipe','ignore'],detached:true});"
      "const c=rpc.createMessageConnection(new rpc.StreamMessageReader(p.stdout),"
      "new rpc.StreamMessageWriter(p.stdin));c.listen();"
      "(async()=>{await c.sendRequest('initialize',{capabilities:{},processId:process.pid,"
      "rootUri:process.argv[1]});c.sendNotification('initialized',{});"
      "await c.sendRequest('workspace/symbol',{query:'x'}).catch(()=>{});"
      "console.log(Number(process.hrtime.bigint()-t)/"
      "1e9);process.kill(-p.pid,'SIGKILL');process.exit(0);})();";
  return "NODE_PATH=" + modules.string() + " node -e \"" + script + "\" " + root;
}

void server_start(benchmark::State& state, const std::string& language, const std::string& spawn) {
  if (!fs::exists(fs::path(TARN_SOURCE_DIR) / "third_party/node_modules/vscode-jsonrpc")) {
    state.SkipWithError("vscode-jsonrpc is not installed under third_party/node_modules");
    return;
  }
  DriverOptions o = same_home();
  o.env.push_back({"PATH", npm_bin() + ":" + std::getenv("PATH")});
  Driver d(o);
  TempDir ws;
  const std::string root = "file://" + ws.path().string();
  const std::string node_cmd = node_server_command(spawn, root);
  Pairs pairs;
  pairs.driver_calls = 2;
  run_alternating(
      state, d, pairs,
      [&](std::string& error) { return tarn_server_start(d, language, root, error); }, node_cmd,
      "lsp_list_servers");
}

void BM_ClangdStart(benchmark::State& state) {
  server_start(state, "cpp", "'clangd',[]");
}
void BM_TypescriptStart(benchmark::State& state) {
  server_start(state, "typescript", "'" + npm_bin() + "/typescript-language-server',['--stdio']");
}
BENCHMARK(BM_ClangdStart)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypescriptStart)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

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

double tarn_lldb_start(Driver& d, const std::string& exe, std::string& error) {
  const auto t = std::chrono::steady_clock::now();
  auto started =
      d.call("dap_start_adapter", Value::object({{"typeName", "lldb"},
                                                 {"config", Value::object({{"name", "b"},
                                                                           {"type", "lldb"},
                                                                           {"request", "launch"},
                                                                           {"program", exe}})}}));
  const double secs = Seconds(std::chrono::steady_clock::now() - t).count();
  if (!started) {
    error = started.error();
    return -1;
  }
  d.call("dap_stop_adapter", Value::object({{"adapterId", (*started)["adapterId"]}}));
  return secs;
}

std::string node_lldb_command(const std::string& exe) {
  const std::string script =
      "const cp=require('child_process');const t=process.hrtime.bigint();"
      "const "
      "p=cp.spawn('/usr/bin/lldb-vscode-16',[],{stdio:['pipe','pipe','ignore'],detached:true});"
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
      "await send('disconnect',{terminateDebuggee:true});process.kill(-p.pid,'SIGKILL');"
      "process.exit(0);})();";
  return "node -e \"" + script + "\" " + exe;
}

void BM_LldbStart(benchmark::State& state) {
  TempDir bin;
  fs::create_symlink("/usr/bin/lldb-vscode-16", bin / "lldb-dap");
  DriverOptions o = same_home();
  o.env.push_back({"PATH", bin.path().string() + ":/usr/bin:/bin"});
  Driver d(o);
  const std::string exe = waiting_program();
  const std::string node_cmd = node_lldb_command(exe);
  Pairs pairs;
  run_alternating(
      state, d, pairs, [&](std::string& error) { return tarn_lldb_start(d, exe, error); }, node_cmd,
      "dap_get_adapter_registry");
}
BENCHMARK(BM_LldbStart)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
