// Update download + verify of a 200 MB package from a loopback HTTPS server (test CA, private
// network namespace), against `curl -s -o f URL && sha256sum f && minisign -Vm f` in the same run.
// Reports MB/s and peak RSS of each side.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "netns_reexec.hpp"
#include "tarn/update/manager.hpp"
#include "tarn/update/verify.hpp"
#include "test_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarn;

// Times a 200 MiB download plus hash and signature check, once through the update library in this
// process and once through a shell pipeline of command-line tools. Both benchmarks share one
// lazily built fixture that holds the random package, its digest and signature, a generated key
// pair and the running server. main has to enter the network namespace before the first benchmark
// builds that fixture, because the server binds its fixed address and port there. Peak memory
// comes from getrusage, for this process on one side and for its finished children on the other.
constexpr std::uint64_t kPackageBytes = 200ull * 1024 * 1024;

struct Fixture {
  fs::path dir = "/tmp/update-bench";
  std::string url = "https://releases.orvane.dev/pkg.bin";
  std::string sha256, signature, pubkey_doc;
  std::unique_ptr<test::TestHttpServer> server;

  Fixture() {
    fs::create_directories(dir / "www");
    const auto pkg = dir / "www" / "pkg.bin";
    auto run = [](const std::string& cmd) {
      if (std::system(cmd.c_str()) != 0)
        std::abort();
    };
    run("head -c " + std::to_string(kPackageBytes) + " /dev/urandom > " + pkg.string());
    run("minisign -G -W -p " + (dir / "key.pub").string() + " -s " + (dir / "key.sec").string() +
        " >/dev/null 2>&1");
    // The -l flag selects minisign's legacy format, which signs the file content itself instead of
    // a prehash, so verification has to run Ed25519 over the whole package.
    run("minisign -S -l -s " + (dir / "key.sec").string() + " -m " + pkg.string() + " -x " +
        pkg.string() + ".sig >/dev/null 2>&1");
    run("sha256sum " + pkg.string() + " | cut -c1-64 > " + (dir / "sha").string());
    run("base64 -w0 " + (dir / "key.pub").string() + " > " + (dir / "key.b64").string());
    auto slurp = [](const fs::path& p) {
      std::ifstream in(p);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The digest file ends in a newline after its 64 hex digits; the cut keeps only the digits for
    // the comparison.
    sha256 = slurp(dir / "sha").substr(0, 64);
    signature = slurp(pkg.string() + ".sig");
    pubkey_doc = slurp(dir / "key.b64");
    const fs::path netns = std::getenv("TARN_NETNS_DIR");
    server = std::make_unique<test::TestHttpServer>(
        test::HttpServerOptions{.bind = "198.51.100.7",
                                .port = 443,
                                .root = dir / "www",
                                .cert = netns / "server.crt",
                                .key = netns / "server.key"});
  }
};

// Built on the first call, which both benchmarks make before their loop, so key generation,
// signing and server start stay out of the measured time.
Fixture& fixture() {
  static Fixture f;
  return f;
}

long self_peak_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_TarnDownloadVerify(benchmark::State& state) {
  auto& f = fixture();
  auto client = *http::Client::create({.user_agent = "tarn/bench (linux)"});
  auto key = *update::verify::parse_public_key(f.pubkey_doc);
  const auto out = f.dir / "tarn.bin";
  // The peak is a high-water mark that never falls. If it stands at 150,000 here and the run
  // reaches 180,000, growth is 30,000; a run that stays below the earlier peak reports 0.
  const long before = self_peak_kb();
  for (auto _ : state) {
    auto token = std::make_shared<update::CancelToken>();
    auto r = update::download_to_file(*client, f.url, out, f.sha256, token, {});
    if (!r)
      state.SkipWithError(r.error().message().c_str());
    auto v = update::verify::verify_file_signature(key, f.signature, out.string());
    if (!v)
      state.SkipWithError(v.error().message().c_str());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kPackageBytes));
  state.counters["peak_rss_kb"] = double(self_peak_kb());
  state.counters["rss_growth_kb"] = double(self_peak_kb() - before);
  fs::remove(out);
}

void BM_CurlSha256sumMinisign(benchmark::State& state) {
  auto& f = fixture();
  const auto out = f.dir / "curl.bin";
  const std::string cmd = "curl -s -o " + out.string() + " " + f.url + " && sha256sum " +
                          out.string() + " >/dev/null && minisign -q -Vm " + out.string() + " -x " +
                          (f.dir / "www" / "pkg.bin.sig").string() + " -p " +
                          (f.dir / "key.pub").string() + " >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0)
      state.SkipWithError("pipeline failed");
  }
  rusage ru{};
  // This is the largest single descendant that has been waited for, not the sum over the pipeline.
  getrusage(RUSAGE_CHILDREN, &ru);
  state.SetBytesProcessed(std::int64_t(state.iterations() * kPackageBytes));
  state.counters["peak_child_rss_kb"] = double(ru.ru_maxrss);
  fs::remove(out);
}

// Wall time is needed because the pipeline works in child processes, whose CPU time the benchmark
// thread does not see.
BENCHMARK(BM_TarnDownloadVerify)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CurlSha256sumMinisign)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  // Has to come before Initialize, which removes the benchmark flags it recognises from argv; the
  // re-executed process needs them all.
  tarn::test::reexec_in_netns(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
