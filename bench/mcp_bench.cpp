// Echo round trips to the real "everything" MCP server over stdio: our client against the MCP
// SDK's own Client in the same run (the SDK figure is timed inside Node, start-up excluded).
#include <benchmark/benchmark.h>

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
  const tarn::json::Value args = tarn::json::Object{{"message", "hello"}};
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
BENCHMARK(BM_McpClientEcho)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Each iteration: one Node process making 2000 echo calls; the time is its per-call mean.
void BM_SdkClientEcho(benchmark::State& state) {
  const std::string script = R"(
const path = require("node:path");
const req = require("node:module").createRequire(path.join(process.argv[2], "x.js"));
(async () => {
  const { Client } = await import(req.resolve("@modelcontextprotocol/sdk/client/index.js"));
  const { StdioClientTransport } = await import(req.resolve("@modelcontextprotocol/sdk/client/stdio.js"));
  const c = new Client({ name: "tarn", version: "0.2.0" });
  await c.connect(new StdioClientTransport({ command: process.execPath, args: [process.argv[3], "stdio"], stderr: "ignore" }));
  const n = 2000, t0 = process.hrtime.bigint();
  for (let i = 0; i < n; i++) await c.callTool({ name: "echo", arguments: { message: "hello" } });
  console.log(Number(process.hrtime.bigint() - t0) / 1e9 / n);
  await c.close();
})();
)";
  const fs::path file = fs::temp_directory_path() / "tarn-mcp-bench.cjs";
  if (FILE* f = std::fopen(file.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  const std::string cmd =
      "node " + file.string() + " " + kModules.string() + " " + kServer.string();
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
BENCHMARK(BM_SdkClientEcho)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
