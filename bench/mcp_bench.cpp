// Echo round trips to the real "everything" MCP server over stdio: our client against the MCP
// SDK's own Client in the same run (the SDK figure is timed inside Node, start-up excluded), with
// a short message and one of 300 KB (its write goes out while the server's output is read).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tarn/mcp/client.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kModules = fs::path(TARN_SOURCE_DIR) / "third_party/node_modules";
const fs::path kServer = kModules / "@modelcontextprotocol/server-everything/dist/index.js";

void BM_McpClientEcho(benchmark::State& state) {
  auto spawned = tarn::mcp::McpClient::spawn({"node", {kServer.string(), "stdio"}, {}, false});
  if (!spawned || !spawned->second.initialize()) {
    state.SkipWithError("server did not start (scripts/deps.sh installs third_party)");
    return;
  }
  auto& client = spawned->second;
  const tarn::json::Value args =
      tarn::json::Object{{"message", std::string(static_cast<std::size_t>(state.range(0)), 'x')}};
  for (auto _ : state) {
    auto r = client.call_tool("echo", args);
    if (!r) {
      state.SkipWithError("call failed");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_McpClientEcho)->Arg(5)->Arg(300'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Each iteration: one Node process making 2000 echo calls (200 of the long message); the time is
// its per-call mean.
void BM_SdkClientEcho(benchmark::State& state) {
  const std::string script = R"(
const path = require("node:path");
const req = require("node:module").createRequire(path.join(process.argv[2], "x.js"));
(async () => {
  const { Client } = await import(req.resolve("@modelcontextprotocol/sdk/client/index.js"));
  const { StdioClientTransport } = await import(req.resolve("@modelcontextprotocol/sdk/client/stdio.js"));
  const c = new Client({ name: "tarn", version: "0.2.0" });
  await c.connect(new StdioClientTransport({ command: process.execPath, args: [process.argv[3], "stdio"], stderr: "ignore" }));
  const message = "x".repeat(Number(process.argv[4])), n = message.length > 1000 ? 200 : 2000;
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < n; i++) await c.callTool({ name: "echo", arguments: { message } });
  console.log(Number(process.hrtime.bigint() - t0) / 1e9 / n);
  await c.close();
})();
)";
  const fs::path file =
      fs::temp_directory_path() / ("tarn-mcp-bench-" + std::to_string(::getpid()) + ".cjs");
  if (FILE* f = std::fopen(file.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  const std::string cmd = "node " + file.string() + " " + kModules.string() + " " +
                          kServer.string() + " " + std::to_string(state.range(0));
  for (auto _ : state) {
    FILE* out = ::popen(cmd.c_str(), "r");
    double seconds = 0;
    const bool ok = out && std::fscanf(out, "%lf", &seconds) == 1;
    if (out)
      ::pclose(out);
    if (!ok) {
      state.SkipWithError("SDK run failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations());
  fs::remove(file);
}
BENCHMARK(BM_SdkClientEcho)
    ->Arg(5)
    ->Arg(300'000)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(3);

} // namespace

BENCHMARK_MAIN();
