// The agent's wire path and summariser.
//  - One completion round trip through agent_chat_request (body building, POST on the shared
//    client, strict decoding) against the `curl` program posting the same body bytes with the
//    same headers, and against libcurl on a reused handle in this process (the stricter peer: no
//    process start), all to the loopback gateway stand-in: 1 KiB and 1 MiB answers and an answer
//    with 200 tool calls.
//  - lsa_textrank_summary on 200, 1000 and 2000 generated sentences; the numpy reference's time
//    for the same text is reported as the counter numpy_ms and the ratio as vs_numpy.
//  - list_workflows over 1000 files.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "fake_gateway.hpp"
#include "tarn/agent/gateway.hpp"
#include "tarn/agent/summary.hpp"
#include "tarn/agent/workflow.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarn;

// Builds the JSON body the gateway sends back for one kind. Any kind other than "tools" and "1k"
// falls through to the 1 MiB answer, so a misspelt kind still yields a valid body.
std::string answer_for(const std::string& kind) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (kind == "tools") {
    w.key("content").string("");
    w.key("toolCalls").begin_array();
    for (int i = 0; i < 200; ++i) {
      w.begin_object();
      w.key("id").string("call_" + std::to_string(i));
      w.key("name").string("read_file");
      // The arguments are an object passed as text, not a nested object; for i = 7 the string is
      // {"path":"src/file_7.cpp"}.
      w.key("arguments").string(R"({"path":"src/file_)" + std::to_string(i) + R"(.cpp"})");
      w.end_object();
    }
    w.end_array();
  } else {
    w.key("content").string(std::string(kind == "1k" ? 1024 : 1024 * 1024, 'a'));
  }
  w.key("model").string("bench");
  w.key("provider").string("bench");
  w.key("usage")
      .begin_object()
      .key("promptTokens")
      .signed_int(100)
      .key("totalTokens")
      .signed_int(200)
      .end_object();
  w.end_object();
  return out;
}

// One gateway serves the whole process: it starts on the first call and is never deleted, so it
// stays up for every benchmark. The kind is the first part of the path, such as /1k/ai/complete,
// so a client picks its answer through the base URL alone.
test::FakeGateway& gateway() {
  static test::FakeGateway* gw = [] {
    auto* g = new test::FakeGateway();
    for (const char* kind : {"1k", "1m", "tools"}) {
      const std::string body = answer_for(kind);
      g->on("/" + std::string(kind) + "/ai/complete",
            [body](const test::RecordedRequest&) { return test::FakeReply{.body = body}; });
    }
    return g;
  }();
  return *gw;
}

// Built on first use and then shared, so the three wire benchmarks send the same conversation: one
// system message and ten rounds of three, 31 messages in all.
const std::vector<agent::Message>& conversation() {
  static const auto conv = [] {
    std::vector<agent::Message> c{
        {agent::Role::system, "You are a coding agent.", {}, std::nullopt}};
    for (int i = 0; i < 10; ++i) {
      c.push_back({agent::Role::user,
                   "Please look at file " + std::to_string(i) + " and fix it.",
                   {},
                   std::nullopt});
      c.push_back({agent::Role::assistant,
                   "",
                   {{"c" + std::to_string(i), "read_file", R"({"path":"a.cpp"})"}},
                   std::nullopt});
      // The last field repeats the id of the call pushed just before ("c0" in the first round),
      // which ties this result to that call.
      c.push_back({agent::Role::tool, std::string(400, 'x'), {}, "c" + std::to_string(i)});
    }
    return c;
  }();
  return conv;
}

// Indexed by the benchmark argument, so DenseRange(0, 2) must cover it exactly, and each entry
// needs a route in gateway().
const char* kKinds[] = {"1k", "1m", "tools"};

// The client is static, so every kind shares it. The key, token and device values are repeated by
// hand in the headers of both curl benchmarks and must change together with them.
agent::GatewayConfig config_for(const std::string& kind) {
  static auto client = agent::make_gateway_client();
  return {gateway().url() + "/" + kind, "key", "token", "device", "bench-model", client, nullptr};
}

void BM_WirePath(benchmark::State& state) {
  // Done before the loop so that starting the gateway and creating the client are not timed.
  const auto config = config_for(kKinds[state.range(0)]);
  for (auto _ : state) {
    auto r = agent::agent_chat_request(config, conversation(), {});
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->content.data());
  }
  state.SetLabel(kKinds[state.range(0)]);
}
BENCHMARK(BM_WirePath)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// libcurl hands over the answer in pieces, hence the append. Returning anything but the full byte
// count would make it abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The body is serialised once and the answer is only collected, never decoded, so the loop times
// the transfer alone, while BM_WirePath also pays for building and decoding on each pass.
void BM_CurlPeer(benchmark::State& state) {
  const auto config = config_for(kKinds[state.range(0)]);
  const std::string url = config.gateway_url + "/ai/complete";
  const std::string body =
      agent::write_chat_request(agent::build_chat_request(config.model, conversation(), {}));
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Authorization: Bearer key");
  headers = curl_slist_append(headers, "X-Tarn-Token: token");
  headers = curl_slist_append(headers, "X-Device-Id: device");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // A header name with nothing after the colon removes the Accept header libcurl would add itself.
  headers = curl_slist_append(headers, "Accept:");
  std::string answer;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying, so body must outlive the last transfer; the size
  // is given separately, so it need not look for a terminator.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  for (auto _ : state) {
    // Without this, each answer would be appended to the ones before it.
    answer.clear();
    if (curl_easy_perform(h) != CURLE_OK) {
      state.SkipWithError("curl failed");
      // Leaves the loop instead of returning, so the header list and handle are still freed.
      break;
    }
    benchmark::DoNotOptimize(answer.data());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  state.SetLabel(kKinds[state.range(0)]);
}
BENCHMARK(BM_CurlPeer)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The `curl` program, as a user would post the request from a shell.
void BM_CurlProgram(benchmark::State& state) {
  const auto config = config_for(kKinds[state.range(0)]);
  const auto body_file = std::filesystem::temp_directory_path() / "tarn-agent-bench-body.json";
  // The temporary stream closes at the end of this statement, so the file is complete before curl
  // reads it.
  std::ofstream(body_file, std::ios::binary)
      << agent::write_chat_request(agent::build_chat_request(config.model, conversation(), {}));
  // --data-binary sends the file unchanged, where plain -d would strip line breaks.
  const std::string cmd = "curl -s -o /dev/null -H 'Authorization: Bearer key' "
                          "-H 'X-Tarn-Token: token' -H 'X-Device-Id: device' "
                          "-H 'Content-Type: application/json' --data-binary @'" +
                          body_file.string() + "' '" + config.gateway_url + "/ai/complete'";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  std::filesystem::remove(body_file);
  state.SetLabel(kKinds[state.range(0)]);
}
BENCHMARK(BM_CurlProgram)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Returns what the command printed, or an empty string if it could not be started. The exit status
// is dropped, so callers judge success by the output.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p)
    return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  ::pclose(p);
  return out;
}

// Passed to both summarisers, so they work to the same limit.
constexpr std::size_t kSummaryBudget = 2000;

// Empty text or zero seconds marks a reference step that failed; BM_Summary checks for both.
struct SummaryInput {
  std::string text;
  double numpy_seconds = 0;
};

// The library may call a benchmark function several times while it settles on an iteration count,
// so results are cached by size and Python is not run again. The returned reference stays valid
// because map entries do not move on insertion.
const SummaryInput& summary_input(int sentences) {
  static std::map<int, SummaryInput> cache;
  auto it = cache.find(sentences);
  if (it != cache.end())
    return it->second;
  const std::string script = TARN_SOURCE_DIR "/tests/support/summary_reference.py";
  const std::string gen = run("/usr/bin/python3 " + script + " generate --lang en --sentences " +
                              std::to_string(sentences) + " --seed 7");
  SummaryInput in;
  if (auto v = json::parse(gen); v && v->is_string())
    in.text = v->get<std::string>();
  const auto tmp = fs::temp_directory_path() / "tarn-agent-bench-summary.json";
  // Writes the generator's raw JSON, not the decoded text, as input for the summarize step.
  std::ofstream(tmp) << gen;
  const std::string ref = run("/usr/bin/python3 " + script + " summarize --max " +
                              std::to_string(kSummaryBudget) + " --repeat 3 < " + tmp.string());
  if (auto v = json::parse(ref); v && v->is_object())
    in.numpy_seconds = (*v)["seconds"].get<double>();
  fs::remove(tmp);
  // A failed result is cached too, so that size is not tried again in this process.
  return cache.emplace(sentences, std::move(in)).first->second;
}

void BM_Summary(benchmark::State& state) {
  const auto& in = summary_input(static_cast<int>(state.range(0)));
  // Also keeps the division for vs_numpy below away from zero.
  if (in.text.empty() || in.numpy_seconds <= 0) {
    state.SkipWithError("the numpy reference did not run (python3-numpy)");
    return;
  }
  // A separate clock gives the mean seconds per iteration for the ratio: 0.05 s against numpy's
  // 0.1 s reports 0.5, and below 1 is faster.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    benchmark::DoNotOptimize(agent::lsa_textrank_summary(in.text, kSummaryBudget));
  const double ours =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  state.counters["numpy_ms"] = in.numpy_seconds * 1000;
  state.counters["vs_numpy"] = ours / in.numpy_seconds;
}
BENCHMARK(BM_Summary)->Arg(200)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_WorkflowList(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / "tarn-agent-bench-workflows";
  // Files left from an earlier run would break the exact count checked in the loop.
  fs::remove_all(dir);
  for (int i = 0; i < 1000; ++i) {
    agent::Workflow wf{"wf" + std::to_string(i), "Workflow " + std::to_string(i), "bench", {}, {}};
    for (int n = 0; n < 5; ++n)
      wf.nodes.push_back({"n" + std::to_string(n), agent::WorkflowNodeKind::prompt, "Node",
                          *json::parse(R"({"text":"Summarise the changes of the day."})")});
    // Links the five nodes in a chain with four edges, from n0 to n1 up to n3 to n4.
    for (int n = 0; n + 1 < 5; ++n)
      wf.edges.push_back({"n" + std::to_string(n), "n" + std::to_string(n + 1), "on_success"});
    if (!agent::save_workflow(dir, wf)) {
      state.SkipWithError("save failed");
      return;
    }
  }
  for (auto _ : state) {
    auto list = agent::list_workflows(dir);
    // The count must match the number saved above, so a listing that drops files fails instead of
    // looking fast.
    if (!list || list->size() != 1000) {
      state.SkipWithError("list failed");
      break;
    }
    benchmark::DoNotOptimize(list->data());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_WorkflowList)->Unit(benchmark::kMillisecond);

} // namespace

// Stands outside the unnamed namespace because it defines main.
BENCHMARK_MAIN();
