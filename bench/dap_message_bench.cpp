// Debug adapter message reading: DapMessage::read on one 1 MiB "variables" response and on
// 10 000 small events, beside Node's JSON.parse of the same bodies in the same run (the peer an
// adapter client written in JavaScript would use). Node runs once per benchmark and reports its
// own timing, so process start-up is not counted.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tarn/dap/message.hpp"

namespace {

std::string variables_response(std::size_t target) {
  std::string body = R"({"seq":812,"type":"response","request_seq":77,"success":true,)"
                     R"("command":"variables","body":{"variables":[)";
  for (int i = 0; body.size() < target; ++i) {
    if (i)
      body += ',';
    body += R"({"name":"[)" + std::to_string(i) + R"(]","value":"{x:)" + std::to_string(i * 7) +
            R"(, label:\"caf\u00e9 )" + std::to_string(i) +
            R"(\"}","type":"Point","evaluateName":"points[)" + std::to_string(i) +
            R"(]","variablesReference":)" + std::to_string(1000 + i) +
            R"(,"presentationHint":{"kind":"data","attributes":["readOnly"],"lazy":false},)"
            R"("memoryReference":"0x7ffd)" +
            std::to_string(4096 + i) + R"("})";
  }
  body += "]}}";
  return body;
}

// The \n in the output text is a backslash and an n, not a line break. Bodies must hold no real
// line break, because node_parse stores one per line.
std::vector<std::string> small_events(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(
        R"({"seq":)" + std::to_string(i) +
        R"(,"type":"event","event":"output","body":{"category":"stdout","output":"line )" +
        std::to_string(i) + R"(\n"}})");
  return out;
}

// Built on the first call and kept for the whole process, so the Tarn and Node benchmarks parse
// the same text.
const std::string& big() {
  static const std::string b = variables_response(1 << 20);
  return b;
}
const std::vector<std::string>& events() {
  static const auto e = small_events(10000);
  return e;
}

void BM_TarnReadVariables(benchmark::State& state) {
  for (auto _ : state) {
    auto m = tarn::dap::DapMessage::read(big());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big().size()));
}
BENCHMARK(BM_TarnReadVariables)->Unit(benchmark::kMillisecond);

// One iteration is a pass over all 10000 events, so the time shown is per pass and the item rate
// is per event.
void BM_TarnReadEvents(benchmark::State& state) {
  std::size_t bytes = 0;
  for (const auto& e : events())
    bytes += e.size();
  for (auto _ : state)
    for (const auto& e : events()) {
      auto m = tarn::dap::DapMessage::read(e);
      benchmark::DoNotOptimize(m);
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events().size()));
}
BENCHMARK(BM_TarnReadEvents)->Unit(benchmark::kMillisecond);

// Runs Node on the bodies (one per line) and takes the seconds per pass it prints.
void node_parse(benchmark::State& state, const std::vector<std::string>& bodies) {
  const auto path = std::filesystem::temp_directory_path() / "tarn-dap-bench-bodies.jsonl";
  {
    // The inner scope closes the file, and so flushes it, before Node reads it.
    std::ofstream f(path);
    for (const auto& b : bodies)
      f << b << '\n';
  }
  // Line breaks are left out of the sum, as they separate the bodies and are never parsed.
  std::size_t bytes = 0;
  for (const auto& b : bodies)
    bytes += b.size();
  // The final line break leaves an empty last element, which pop removes because JSON.parse throws
  // on an empty string. Twenty untimed passes let the engine compile its hot code; then n passes
  // are timed and divided by n, so 50 passes in 0.5 s print 0.01.
  const std::string script =
      "const l=require('fs').readFileSync(process.argv[1],'utf8').split('\\n');l.pop();"
      "for(let w=0;w<20;w++)for(const s of l)JSON.parse(s);"
      "const n=+process.argv[2];const t=process.hrtime.bigint();"
      "for(let i=0;i<n;i++)for(const s of l)JSON.parse(s);"
      "console.log(Number(process.hrtime.bigint()-t)/1e9/n);";
  for (auto _ : state) {
    // The 50 arrives as process.argv[2], the number of timed passes.
    const std::string cmd = "node -e \"" + script + "\" " + path.string() + " 50";
    FILE* p = ::popen(cmd.c_str(), "r");
    double secs = 0;
    if (!p || std::fscanf(p, "%lf", &secs) != 1) {
      state.SkipWithError("node did not run");
      if (p)
        ::pclose(p);
      break;
    }
    ::pclose(p);
    // An iteration stands for one pass, although the process made 70, so the totals below count
    // the bodies once per iteration.
    state.SetIterationTime(secs);
  }
  // Also reached after a failed run, because the loop is left with break and not return.
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * bodies.size()));
}

void BM_NodeParseVariables(benchmark::State& state) {
  // Copies the large body into a list of one, so Node reads a single line.
  node_parse(state, {big()});
}
// Without manual time the library would report its own measurement, including Node's start-up and
// warm-up. Three iterations mean three Node processes.
BENCHMARK(BM_NodeParseVariables)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_NodeParseEvents(benchmark::State& state) {
  node_parse(state, events());
}
BENCHMARK(BM_NodeParseEvents)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
