// Files larger than a reader should hold, each row beside the form it replaced where that form
// still runs ("peak_growth_MiB": growth of the peak resident set during the call):
//  - BM_HugeFileReaders: a 64 GiB sparse file through every reader without a limit of its own:
//    the file commands' reader (read_file, read_file_bytes, file_summary), the confined reader
//    (the agent's and the extensions' files), the whole-file reader the asset scheme uses, and
//    the asset scheme itself. Goal: each refuses at once ("answer_ms" the slowest, all answers
//    ENOMEM or 404) with no growth. Before: the first call ended the process (std::bad_alloc,
//    SIGABRT), so there is no row of the old form.
//  - BM_ApplyPatch400MB: the apply_patch tool on a 400 MB file (three hunks, the last two with
//    their lines moved by the first), read in pieces, against the form it replaced (the whole
//    file read, patched in memory and written). Goal: growth a few MiB, whatever the file's size.
//  - BM_FileHash1GiB: file_hash of a 1 GiB file, hashed as it is read, against the form it
//    replaced (the whole file in memory behind its length). Goal: no growth.
//  - BM_ReadFileAnswers: 10,000 answers of the agent's read_file on a 5-byte file, kept as a
//    conversation keeps them, against the room each kept before (64 KiB read into and resized
//    down). Goal: "bytes_per_answer" a few dozen.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "self_memory.hpp"
#include "tarn/agent/tool_context.hpp"
#include "tarn/agent/tools/dispatch.hpp"
#include "tarn/agent/tools/helpers.hpp"
#include "tarn/agent/tools/patch.hpp"
#include "tarn/app/asset_scheme.hpp"
#include "tarn/json/write.hpp"
#include "tarn/read_file.hpp"
#include "tarn/workspace/files/confined.hpp"
#include "tarn/workspace/files/file_ops.hpp"
#include "tarn/workspace/hashing/hashing.hpp"
#include "tarn/write_all.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using tarn::bench::reset_peak;
using tarn::bench::status_kib;

// Runs `body` and gives the growth of the peak resident set, in MiB.
template <class F> double peak_growth_mib(F&& body) {
  const long before = status_kib("VmRSS:");
  reset_peak();
  body();
  return static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Dir {
  fs::path path = fs::temp_directory_path() / ("huge-files-bench-" + std::to_string(::getpid()));
  Dir() { fs::create_directories(path); }
  ~Dir() { fs::remove_all(path); }
};

void BM_HugeFileReaders(benchmark::State& state) {
  Dir d;
  const fs::path disk = d.path / "disk.img";
  std::ofstream(disk).close();
  if (::truncate(disk.c_str(), std::int64_t{64} << 30) != 0) {
    state.SkipWithError("cannot make a 64 GiB sparse file here");
    return;
  }
  const std::string p = disk.string();
  const auto confined = tarn::workspace::confine(d.path.string(), "disk.img");
  const std::string own_page = "tarn://localhost/index.html";
  double slowest = 0;
  bool all_refused = true;
  const double growth = peak_growth_mib([&] {
    for (auto _ : state) {
      auto time = [&](auto&& call) {
        const auto t0 = Clock::now();
        all_refused = all_refused && call();
        slowest = std::max(slowest, ms_since(t0));
      };
      time([&] {
        auto r = tarn::workspace::read_bytes(p);
        return !r && r.error().io_source().code == ENOMEM;
      });
      time([&] {
        auto r = tarn::workspace::read_confined(*confined);
        return !r && r.error().code == ENOMEM;
      });
      time([&] {
        auto r = tarn::read_whole_file(p, std::numeric_limits<std::uint64_t>::max());
        return !r && r.error() == ENOMEM;
      });
      time([&] {
        return tarn::app::asset_protocol_handler({"tarn-asset://localhost/" + p, "/" + p, own_page})
                   .status == 404;
      });
    }
  });
  if (!all_refused)
    state.SkipWithError("a reader did not refuse the file");
  state.counters["answer_ms"] = slowest;
  state.counters["peak_growth_MiB"] = growth;
}
BENCHMARK(BM_HugeFileReaders)->Iterations(3)->Unit(benchmark::kMillisecond);

// A text of about `bytes` bytes of distinct lines, written in pieces.
void write_lines(const fs::path& path, std::uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string block;
  std::uint64_t written = 0;
  for (std::uint64_t i = 0; written < bytes; ++i) {
    block += "    value_" + std::to_string(i) + " = compute(" + std::to_string(i % 9973) + ");\n";
    if (block.size() >= (1u << 20)) {
      (void)tarn::write_all(fd, block);
      written += block.size();
      block.clear();
    }
  }
  (void)tarn::write_all(fd, block);
  ::close(fd);
}

const char* kPatch400 = "@@ -11,1 +11,2 @@\n     value_10 = compute(10);\n+    added();\n"
                        "@@ -5000000,1 +5000000,1 @@\n-    value_4999999 = compute(3526);\n"
                        "+    changed();\n"
                        "@@ -11000000,1 +11000000,0 @@\n-    value_10999999 = compute(9753);\n";

void BM_ApplyPatch400MB(benchmark::State& state) {
  Dir d;
  const fs::path file = d.path / "big.txt";
  write_lines(file, 400'000'000);
  const bool tool = state.range(0) == 1;
  tarn::agent::ToolContext context(d.path.string());
  const std::string args =
      tarn::json::to_string(tarn::json::Object{{"path", "big.txt"}, {"patch", kPatch400}});
  double growth = 0, ms = 0;
  std::string answer;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    growth = peak_growth_mib([&] {
      if (tool) {
        auto r = tarn::agent::execute_agent_tool("apply_patch", args, context);
        answer = r ? *r : r.error();
        return;
      }
      // The form it replaced: the whole file read, patched in memory, and written.
      const auto at = tarn::workspace::confine(d.path.string(), "big.txt");
      auto text = tarn::workspace::read_confined(*at);
      auto patched = tarn::agent::apply_unified_diff(*text, kPatch400);
      answer = patched ? "patched" : patched.error();
      if (patched)
        (void)tarn::workspace::write_confined(*at, patched->text, true);
    });
    ms = ms_since(t0);
  }
  if (answer.find("3 hunk") == std::string::npos && answer != "patched")
    state.SkipWithError(answer.substr(0, 200).c_str());
  state.counters["peak_growth_MiB"] = growth;
  state.counters["answer_ms"] = ms;
}
BENCHMARK(BM_ApplyPatch400MB)
    ->ArgName("in_pieces")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_FileHash1GiB(benchmark::State& state) {
  Dir d;
  const fs::path file = d.path / "zeros.bin";
  std::ofstream(file).close();
  if (::truncate(file.c_str(), std::int64_t{1} << 30) != 0) {
    state.SkipWithError("cannot make the file");
    return;
  }
  const bool streamed = state.range(0) == 1;
  double growth = 0;
  std::string hash;
  for (auto _ : state)
    growth = peak_growth_mib([&] {
      if (streamed) {
        hash = tarn::workspace::file_fingerprint(file.string()).value_or("failed");
        return;
      }
      // The form it replaced: the length, then the whole file, in memory.
      auto bytes = tarn::read_whole_file(file, std::numeric_limits<std::uint64_t>::max());
      std::vector<std::uint8_t> message(8 + bytes->size());
      const std::uint64_t n = bytes->size();
      for (int i = 0; i < 8; ++i)
        message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
      std::copy(bytes->begin(), bytes->end(), message.begin() + 8);
      char buf[17];
      std::snprintf(buf, sizeof buf, "%llx",
                    static_cast<unsigned long long>(tarn::workspace::siphash13(0, 0, message)));
      hash = buf;
    });
  state.counters["peak_growth_MiB"] = growth;
  benchmark::DoNotOptimize(hash);
}
BENCHMARK(BM_FileHash1GiB)
    ->ArgName("as_read")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_ReadFileAnswers(benchmark::State& state) {
  Dir d;
  std::ofstream(d.path / "tiny.txt") << "tiny!";
  const bool now = state.range(0) == 1;
  tarn::agent::ToolContext context(d.path.string());
  const std::string args = tarn::json::to_string(tarn::json::Object{{"path", "tiny.txt"}});
  constexpr int kAnswers = 10'000;
  double growth = 0;
  for (auto _ : state) {
    std::vector<std::string> kept;
    kept.reserve(kAnswers);
    growth = peak_growth_mib([&] {
      for (int i = 0; i < kAnswers; ++i) {
        if (now) {
          kept.push_back(tarn::agent::execute_agent_tool("read_file", args, context).value());
          continue;
        }
        // The room each answer kept before: read into 64 KiB, then resized down.
        std::string answer(1 << 16, '\0');
        const int fd = ::open((d.path / "tiny.txt").c_str(), O_RDONLY | O_CLOEXEC);
        answer.resize(static_cast<std::size_t>(::read(fd, answer.data(), answer.size())));
        ::close(fd);
        kept.push_back(std::move(answer));
      }
    });
  }
  state.counters["bytes_per_answer"] = growth * 1024 * 1024 / kAnswers;
}
BENCHMARK(BM_ReadFileAnswers)
    ->ArgName("now")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
