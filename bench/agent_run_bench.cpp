// agent_run: a scripted run of 16 steps with 2 tool calls per step (list_dir and read_file) on a
// 200-message history long enough that every step compresses it, through the headless driver
// against the loopback gateway, whose answers cost nothing; so the time is the run's own per-step
// overhead outside the gateway. The peer posts the same 16 request bodies, with the same headers,
// to the same gateway with `curl` in a shell loop, in the same iteration.
//
// Each iteration runs both sides back to back, in alternating order, so load drift from other
// processes weighs on both alike. The iteration time is tarn's; the counters give the medians:
// tarn_ms, curl_ms and ratio = tarn_ms / curl_ms (below 1 means tarn is faster).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "driver.hpp"
#include "fake_gateway.hpp"
#include "peer_shell.hpp"
#include "tarn/json/write.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = tarn::json;
using Clock = std::chrono::steady_clock;
using tarn::test::FakeGateway;
using tarn::test::FakeReply;
using tarn::test::RecordedRequest;

constexpr int kSteps = 16;
constexpr int kHistory = 200;

// A history message: a few distinct sentences, about 400 bytes, so 200 of them pass the default
// 24000-character budget many times over and the summariser has real text to rank.
std::string history_text(int i) {
  static const char* kTopics[] = {"the parser", "the build", "the cache",  "the index",
                                  "the tests",  "the UI",    "the server", "the config"};
  std::string s;
  for (int k = 0; k < 4; ++k) {
    s += "Message " + std::to_string(i) + " notes that " + kTopics[(i + k) % 8] +
         " changed in step " + std::to_string(i * 7 + k) + " and " + kTopics[(i * 3 + k) % 8] +
         " must follow it before the release. ";
  }
  return s;
}

json::Value run_args(const std::string& gateway_url, const fs::path& root) {
  json::Array messages;
  for (int i = 0; i < kHistory - 1; ++i)
    messages.push_back(
        json::Object{{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", history_text(i)}});
  messages.push_back(json::Object{{"role", "user"}, {"content", "Tidy the notes."}});
  return json::Object{
      {"gatewayUrl", gateway_url + "/"},
      {"accessKey", "key"},
      {"userToken", "tok"},
      {"deviceId", "dev"},
      {"model", "m1"},
      {"workspaceRoot", root.string()},
      {"messages", std::move(messages)},
  };
}

// The gateway's answer to the n-th request of a run: two tool calls.
std::string step_reply(int n) {
  const std::string id = std::to_string(n);
  return R"({"content":"","toolCalls":[)"
         R"({"id":"l)" +
         id +
         R"(","name":"list_dir","arguments":"{\"path\":\".\"}"},)"
         R"({"id":"r)" +
         id + R"(","name":"read_file","arguments":"{\"path\":\"notes.txt\"}"}]})";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_AgentRun16Steps2Tools(benchmark::State& state) {
  tarn::test::TempDir t;
  const fs::path root = t.path() / "ws";
  fs::create_directories(root / "src");
  fs::create_directories(t.path() / "home");
  std::ofstream(root / "notes.txt") << history_text(1) << "\n" << history_text(2) << "\n";
  for (int i = 0; i < 20; ++i)
    std::ofstream(root / "src" / ("f" + std::to_string(i) + ".cpp")) << "int f();\n";

  FakeGateway gw;
  std::atomic<int> served{0};
  gw.on("/ai/complete", [&](const RecordedRequest&) {
    return FakeReply{.body = step_reply(served.fetch_add(1) % kSteps)};
  });
  tarn::test::DriverOptions options;
  options.home = t.path() / "home";
  options.env = {{"TARN_DATA_DIR", (t.path() / "data").string()}};
  tarn::test::Driver d(options);
  const json::Value args = json::Object{{"args", run_args(gw.url(), root)}};

  auto run_tarn = [&]() -> bool {
    served = 0;
    auto r = d.call("agent_run", args);
    // Every step asks for tools, so the run ends at the step limit after 16 requests.
    return !r && r.error() == "agent exceeded max steps (16)";
  };

  // A first run records the 16 bodies and headers the peer replays.
  if (!run_tarn()) {
    state.SkipWithError("the scripted run did not reach the step limit");
    return;
  }
  const auto recorded = gw.requests_to("/ai/complete");
  if (recorded.size() != kSteps) {
    state.SkipWithError("the scripted run did not send 16 requests");
    return;
  }
  // Every request carries the compressed history, not the 200 messages.
  for (const auto& r : recorded)
    if (r.body.find("LSA+TextRank") == std::string::npos) {
      state.SkipWithError("a request was sent without history compression");
      return;
    }
  std::string script = "set -e\n";
  for (int i = 0; i < kSteps; ++i) {
    const fs::path body = t.path() / ("body-" + std::to_string(i) + ".json");
    std::ofstream(body, std::ios::binary) << recorded[i].body;
    script += "curl -sSf -o /dev/null -X POST";
    for (const auto& [name, value] : recorded[i].headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (lower != "host" && lower != "content-length")
        script += " -H " + tarn::bench::shell_quote(name + ": " + value);
    }
    script += " --data-binary @" + tarn::bench::shell_quote(body) + " " +
              tarn::bench::shell_quote(gw.url() + recorded[i].target) + "\n";
  }
  // The loop: each request body in turn, as a shell script posting them one by one would.
  const fs::path script_path = t.path() / "loop.sh";
  std::ofstream(script_path) << script << "echo ok\n";
  const std::string peer_cmd = "sh " + tarn::bench::shell_quote(script_path);
  auto run_curl = [&]() -> bool {
    served = 0;
    return tarn::bench::shell(peer_cmd) == "ok\n";
  };
  std::size_t body_bytes = 0;
  for (const auto& r : recorded)
    body_bytes += r.body.size();

  std::vector<double> ours, peer;
  bool tarn_first = true;
  for (auto _ : state) {
    double tt = 0, tc = 0;
    for (int side = 0; side < 2; ++side) {
      const bool tarn_side = (side == 0) == tarn_first;
      const auto t0 = Clock::now();
      const bool ok = tarn_side ? run_tarn() : run_curl();
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!ok) {
        state.SkipWithError(tarn_side ? "agent_run failed" : "curl loop failed");
        return;
      }
      (tarn_side ? tt : tc) = s;
    }
    tarn_first = !tarn_first;
    ours.push_back(tt);
    peer.push_back(tc);
    state.SetIterationTime(tt);
  }
  const double t_ms = median(ours) * 1e3, c_ms = median(peer) * 1e3;
  state.counters["tarn_ms"] = t_ms;
  state.counters["curl_ms"] = c_ms;
  state.counters["ratio"] = c_ms > 0 ? t_ms / c_ms : 0;
  state.counters["body_kb"] = static_cast<double>(body_bytes) / 1024.0;
}

BENCHMARK(BM_AgentRun16Steps2Tools)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
