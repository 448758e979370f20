// The fetch and proxy paths over a loopback HTTP server (private network namespace), 1 MB and
// 50 MB bodies: the shared client with the proxy's settings and body cap, then the reply each
// command renders (the JSON byte array of fetch_url, the Base64 of proxy_request_full), against
// `curl -s -o /dev/null` in the same run. The guarded rows add what fetch does before sending:
// the address guard's lookup and check, and a connection pinned to the checked address (reused
// from one request to the next).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "codecs/reply.hpp"
#include "netns_reexec.hpp"
#include "tarn/http/address_guard.hpp"
#include "tarn/http/client.hpp"
#include "tarn/workspace/hashing/base64.hpp"
#include "test_http_server.hpp"

namespace {

using namespace tarn;

// Bodies are files served in 1 MiB writes, as a static file server sends them.
struct Server {
  Server() {
    std::filesystem::create_directories("/tmp/proxy-bench");
    for (auto n : {1 << 10, 1 << 20, 50 << 20})
      std::system(
          ("head -c " + std::to_string(n) + " /dev/zero > /tmp/proxy-bench/" + std::to_string(n))
              .c_str());
    server = std::make_unique<test::TestHttpServer>(
        test::HttpServerOptions{.bind = "198.51.100.7", .port = 80, .root = "/tmp/proxy-bench"});
  }
  std::unique_ptr<test::TestHttpServer> server;
};

Server& server() {
  static Server s;
  return s;
}

std::string url_for(std::int64_t bytes) {
  return "http://files.example.test/" + std::to_string(bytes);
}

std::shared_ptr<http::Client> proxy_like_client() {
  static auto c = *http::Client::create({.connect_timeout = std::chrono::seconds(5),
                                         .idle_timeout = std::chrono::milliseconds(0),
                                         .total_timeout = std::chrono::seconds(30),
                                         .default_accept = "*/*"});
  return c;
}

http::Response fetch(benchmark::State& state, std::int64_t bytes) {
  auto r = proxy_like_client()->send({.url = url_for(bytes)}, {.max_body = 52428800});
  if (!r) {
    state.SkipWithError(r.error().text.c_str());
    return {};
  }
  return std::move(*r);
}

void BM_FetchUrl(benchmark::State& state) {
  server();
  for (auto _ : state) {
    auto r = fetch(state, state.range(0));
    auto reply = app::reply_bytes(std::string_view(r.body));
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ProxyRequestFull(benchmark::State& state) {
  server();
  for (auto _ : state) {
    auto r = fetch(state, state.range(0));
    auto b64 = workspace::base64_encode(
        {reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size()},
        workspace::Base64Alphabet::standard);
    benchmark::DoNotOptimize(b64);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_FetchUrlGuarded(benchmark::State& state) {
  server();
  const auto url = *http::Url::parse(url_for(state.range(0)));
  for (auto _ : state) {
    http::Request request;
    if (!http::guard_request(url, request)) {
      state.SkipWithError("guard refused the address");
      break;
    }
    auto r = proxy_like_client()->send(std::move(request), {.max_body = 52428800});
    if (!r) {
      state.SkipWithError(r.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(r->body);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Curl(benchmark::State& state) {
  server();
  const std::string cmd = "curl -s -o /dev/null " + url_for(state.range(0));
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0)
      state.SkipWithError("curl failed");
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_FetchUrl)->Arg(1 << 20)->Arg(50 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProxyRequestFull)
    ->Arg(1 << 20)
    ->Arg(50 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FetchUrlGuarded)
    ->Arg(1 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Curl)->Arg(1 << 20)->Arg(50 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  tarn::test::reexec_in_netns(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
