// Document store and local model provisioning, each against a peer in the same run.
//
// Ingest: 300 documents of the kernel's Documentation tree (Debian's linux-source-6.1, unpacked
// once into $TMPDIR/tarn-bench-linux-docs) into a fresh memory database per iteration; counter
// "docs_per_s". Retrieval: sag_retrieve over that store against the sqlite3 shell running the
// same statements (traced from our connection) in one process; the shell's start-up is measured
// with an empty script and taken off. "ratio" is ours over the shell's.
//
// Provisioning: a 500 MB artifact from the loopback gateway, written, hashed and renamed, against
// `curl -s -o` followed by `sha256sum` on the same server; "ratio" is ours over the peer's.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_gateway.hpp"
#include "tarn/agent/sag_ingest.hpp"
#include "tarn/llm/provision.hpp"
#include "tarn/memory/documents.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Gives the command's exit status, or -1 when it was killed by a signal or could not be started,
// so comparing with 0 covers each kind of failure.
int run_shell(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Returns the unpacked tree, extracting it on first use; an empty path means the tarball is absent
// or tar failed, and callers skip their benchmark on it.
fs::path docs_tree() {
  const fs::path dir = fs::temp_directory_path() / "tarn-bench-linux-docs";
  const fs::path docs = dir / "linux-source-6.1" / "Documentation";
  if (fs::exists(docs))
    return docs;
  const char* tarball = "/usr/src/linux-source-6.1.tar.xz";
  if (!fs::exists(tarball))
    return {};
  fs::create_directories(dir);
  if (run_shell("tar -xJf " + std::string(tarball) + " -C '" + dir.string() +
                "' linux-source-6.1/Documentation") != 0)
    return {};
  return docs;
}

// A temporary data directory that lives as long as the object. The environment variables are
// process-wide, so construct it before anything that opens the store.
class DataDir {
public:
  DataDir() {
    // `mkdtemp` overwrites the X characters in place, so the template has to be a mutable string.
    std::string tmpl = (fs::temp_directory_path() / "tarn-bench-mem-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    ::setenv("TARN_DATA_DIR", path_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", path_.c_str(), 1);
  }
  ~DataDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

void BM_Ingest300Documents(benchmark::State& state) {
  const fs::path docs = docs_tree();
  if (docs.empty()) {
    state.SkipWithError("linux-source-6.1 is not installed");
    return;
  }
  std::uint64_t files = 0;
  double total = 0;
  for (auto _ : state) {
    // A new directory per iteration means no ingest finds documents stored by the one before. Its
    // creation and removal fall outside the timed span.
    DataDir data;
    tarn::agent::SagIngestArgs args;
    args.workspace_root = docs.string();
    const auto t = Clock::now();
    const auto report = tarn::agent::ingest_project(fs::canonical(docs), args);
    const double s = seconds_since(t);
    state.SetIterationTime(s);
    total += s;
    files += report.files;
  }
  // Total files over total seconds, so 900 files in 1.5 s give 600.
  state.counters["docs_per_s"] = static_cast<double>(files) / total;
}
BENCHMARK(BM_Ingest300Documents)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// For a statement event `p` is the prepared statement. The expanded text has bound parameters
// written in as literals, which lets the shell run it without bindings; SQLite allocates it, so it
// is copied and then freed.
int trace_statement(unsigned, void* ctx, void* p, void*) {
  auto* out = static_cast<std::vector<std::string>*>(ctx);
  if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p))) {
    out->push_back(sql);
    sqlite3_free(sql);
  }
  return 0;
}

double shell_seconds(const fs::path& db, const fs::path& script) {
  const auto t = Clock::now();
  run_shell("sqlite3 '" + db.string() + "' < '" + script.string() + "' > /dev/null");
  return seconds_since(t);
}

void BM_SagRetrieve(benchmark::State& state) {
  const fs::path docs = docs_tree();
  if (docs.empty()) {
    state.SkipWithError("linux-source-6.1 is not installed");
    return;
  }
  // Declared before the store, so it is destroyed after it and the directory is removed only once
  // the database handle is gone.
  DataDir data;
  tarn::agent::SagIngestArgs args;
  args.workspace_root = docs.string();
  tarn::agent::ingest_project(fs::canonical(docs), args);
  auto store = tarn::memory::open();
  if (!store) {
    state.SkipWithError("memory database unavailable");
    return;
  }
  const std::string query = "memory allocation of the kernel driver";
  // The statements one retrieval runs, for the shell.
  std::vector<std::string> statements;
  sqlite3_trace_v2(store->connection().raw(), SQLITE_TRACE_STMT, trace_statement, &statements);
  (void)tarn::memory::sag_retrieve(*store, query, 8);
  // An empty mask turns tracing off, so the timed loop neither pays for the callback nor adds to
  // `statements`.
  sqlite3_trace_v2(store->connection().raw(), 0, nullptr, nullptr);
  constexpr int kReps = 200;
  const fs::path script = data.path() / "retrieve.sql";
  const fs::path empty = data.path() / "empty.sql";
  {
    // The inner block closes both files, so their contents are on disk before the shell reads
    // them.
    std::ofstream out(script);
    // Repeating the statements 200 times in one script makes the shell's work large next to its
    // start-up cost.
    for (int i = 0; i < kReps; ++i)
      for (const auto& s : statements)
        out << s << ";\n";
    std::ofstream(empty) << "";
  }
  const fs::path db = data.path() / "tarn.db";
  double ours = 0, peer = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    const auto t = Clock::now();
    for (int i = 0; i < kReps; ++i)
      benchmark::DoNotOptimize(tarn::memory::sag_retrieve(*store, query, 8));
    const double s = seconds_since(t) / kReps;
    state.SetIterationTime(s);
    ours += s;
    // Example: 1.01 s for the full script and 0.01 s for the empty one leave 1.00 s, or 5 ms per
    // retrieval.
    const double shell = (shell_seconds(db, script) - shell_seconds(db, empty)) / kReps;
    peer += shell;
    ++n;
  }
  state.counters["statements"] = static_cast<double>(statements.size());
  state.counters["sqlite3_us"] = peer / static_cast<double>(n) * 1e6;
  // Both sums cover the same iterations, so their quotient equals the ratio of the means.
  state.counters["ratio"] = ours / peer;
}
BENCHMARK(BM_SagRetrieve)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

void BM_Provision500MB(benchmark::State& state) {
  static constexpr std::uint64_t kSize = 500ull << 20;
  DataDir data;
  tarn::test::FakeGateway gw;
  // The artifact is filler bytes streamed by the server; its digest comes from the shell.
  const std::string digest = [&] {
    // Hashes the same bytes the gateway will stream: `kSize` zeros turned into 'x'. Size and
    // filler here must match the `/big` handler, or the catalogue would announce a wrong digest.
    std::string out;
    if (FILE* p = ::popen(("head -c " + std::to_string(kSize) +
                           " /dev/zero | tr '\\0' 'x' | "
                           "sha256sum")
                              .c_str(),
                          "r")) {
      char buf[128] = {};
      // `sha256sum` prints 64 hex digits followed by a file name; only the digits are kept.
      if (std::fgets(buf, sizeof buf, p))
        out = std::string(buf).substr(0, 64);
      ::pclose(p);
    }
    return out;
  }();
  gw.on("/big", [](const tarn::test::RecordedRequest&) {
    tarn::test::FakeReply r{.body = "", .content_type = "application/octet-stream"};
    r.oversize = kSize;
    r.filler = 'x';
    return r;
  });
  // The catalogue entry points back at this gateway's `/big`, with the digest and size computed
  // above.
  gw.on("/ai/models", [&](const tarn::test::RecordedRequest&) {
    return tarn::test::FakeReply{
        .body = R"({"providers":[{"models":[{"name":"big","local":{"url":")" + gw.url() +
                R"(/big","sha256":")" + digest + R"(","size":)" + std::to_string(kSize) + "}}]}]}"};
  });
  double ours = 0, peer = 0;
  for (auto _ : state) {
    // Clears what an earlier iteration left under `tarn`, before the clock starts.
    fs::remove_all(data.path() / "tarn");
    const auto t = Clock::now();
    auto ok = tarn::llm::provision_local_model(gw.url(), "tok", [](auto, auto) {});
    const double s = seconds_since(t);
    // Two outcomes end the run: an error, whose text is reported, and a successful call that
    // yields false, reported as "no artifact".
    if (!ok || !*ok) {
      state.SkipWithError(ok ? "no artifact" : ok.error().c_str());
      return;
    }
    state.SetIterationTime(s);
    ours += s;
    const fs::path out = data.path() / "curl.bin";
    const auto p = Clock::now();
    // The `&&` hashes only after a successful download, and both steps count towards the peer's
    // time, as writing and hashing do in ours.
    run_shell("curl -s -o '" + out.string() + "' " + gw.url() + "/big && sha256sum '" +
              out.string() + "' > /dev/null");
    peer += seconds_since(p);
    fs::remove(out);
  }
  // `kSize` over 2^20 is 500, so three iterations taking 3 s in total show 500 MB per second.
  state.counters["MB_per_s"] = static_cast<double>(kSize) / (1 << 20) * state.iterations() / ours;
  state.counters["ratio"] = ours / peer;
}
BENCHMARK(BM_Provision500MB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
