// Debug adapter framed read + decode through a pipe: 1 KiB and 1 MiB messages read in 8192-byte
// chunks by the frame decoder (exact header rule) and read as DapMessages. When
// @vscode/debugadapter is installed under third_party/node_modules, its ProtocolServer reads the
// same bytes in the same run (BM_VscodeDebugadapter*); otherwise those entries are skipped.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tarn/dap/message.hpp"
#include "tarn/lsp/framing.hpp"

namespace {

namespace framing = tarn::lsp::framing;

// Size is a target, not a promise: items are added while the arguments are more than 64 bytes
// short of it, then the envelope goes around them. A size of 1024 gives 16 items and a body of
// 1067 bytes.
std::string body_of(std::size_t size) {
  std::string args = R"({"expression":"points","context":"watch","items":[)";
  for (int i = 0; args.size() + 64 < size; ++i)
    args += (i ? "," : "") + std::string(R"({"name":"[)") + std::to_string(i) +
            R"(]","value":"Point{x:1}","variablesReference":)" + std::to_string(i) + "}";
  args += "]}";
  // The type has to stay "request": the Node peer counts messages in dispatchRequest, which other
  // types do not reach.
  return R"({"seq":7,"type":"request","command":"evaluate","arguments":)" + args + "}";
}

// One frame is built and repeated, so all messages in the stream are identical and the reserve is
// exact.
std::string stream_of(std::size_t body_size, std::size_t count) {
  const std::string f = framing::frame(body_of(body_size));
  std::string out;
  out.reserve(f.size() * count);
  for (std::size_t i = 0; i < count; ++i)
    out += f;
  return out;
}

void tarn_read(benchmark::State& state, std::size_t body_size, std::size_t count) {
  const std::string bytes = stream_of(body_size, count);
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    // A pipe holds far less than the stream, so writing it all from the reading thread would block
    // forever. Closing the write end afterwards is what gives the reader its end of input.
    std::thread writer([&] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        // write may take only part of what is offered, so done tracks where to go on.
        const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
        if (n <= 0)
          break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fds[1]);
    });
    // A new decoder for each iteration, so no bytes carry over from the previous stream.
    framing::FrameDecoder d(framing::HeaderRule::exact);
    std::size_t messages = 0;
    char buf[framing::kReadChunk];
    while (true) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0)
        break;
      d.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      // One chunk can complete several small messages, so the decoder is drained after each feed;
      // a 1 MiB message instead needs more than 128 chunks before it comes out.
      while (auto r = d.next()) {
        // A framing error leaves only the inner loop. Reading goes on to the end of input, so the
        // writer is never stuck on a full pipe and the join returns.
        if (!*r)
          break;
        auto m = tarn::dap::DapMessage::read(**r);
        benchmark::DoNotOptimize(m);
        ++messages;
      }
    }
    // Joined before the read end closes, since a write to a pipe without a reader raises SIGPIPE.
    writer.join();
    ::close(fds[0]);
    // Catches a decoder that drops or merges frames, which would otherwise look like a faster run.
    if (messages != count)
      state.SkipWithError("lost messages");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

void BM_TarnDapFramed1KiB(benchmark::State& s) {
  // 20000 small messages come to a little over 20 MB and the 32 large ones to about 32 MB, so both
  // sizes move a similar amount of data.
  tarn_read(s, 1024, 20000);
}
void BM_TarnDapFramed1MiB(benchmark::State& s) {
  tarn_read(s, 1 << 20, 32);
}
BENCHMARK(BM_TarnDapFramed1KiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarnDapFramed1MiB)->Unit(benchmark::kMillisecond);

void node_read(benchmark::State& state, std::size_t body_size, std::size_t count) {
  const std::filesystem::path modules =
      std::filesystem::path(TARN_SOURCE_DIR) / "third_party/node_modules";
  if (!std::filesystem::exists(modules / "@vscode/debugadapter")) {
    state.SkipWithError("@vscode/debugadapter is not installed under third_party/node_modules");
    return;
  }
  const std::string bytes = stream_of(body_size, count);
  const auto path = std::filesystem::temp_directory_path() / "tarn-dap-bench-stream.bin";
  std::ofstream(path, std::ios::binary) << bytes;
  // The clock starts after the modules are loaded and stops at message N, so process start-up is
  // left out. The script sits inside double quotes in the shell command, so it must use single
  // quotes only.
  const std::string script =
      "const {ProtocolServer}=require('@vscode/debugadapter/lib/protocol');"
      "const fs=require('fs');const {Writable}=require('stream');let n=0;"
      "const N=+process.argv[2];const t=process.hrtime.bigint();"
      "class S extends ProtocolServer{dispatchRequest(r){if(++n==N){"
      "console.log(Number(process.hrtime.bigint()-t)/1e9);process.exit(0);}}}"
      "new S().start(fs.createReadStream(process.argv[1],{highWaterMark:8192}),"
      "new Writable({write(c,e,cb){cb();}}));";
  for (auto _ : state) {
    // NODE_PATH lets the inline script find the package whatever the working directory is. With
    // -e, the first argument after the script is process.argv[1].
    const std::string cmd = "NODE_PATH=" + modules.string() + " node -e \"" + script + "\" " +
                            path.string() + " " + std::to_string(count);
    FILE* p = ::popen(cmd.c_str(), "r");
    double secs = 0;
    // popen succeeds even when node is missing, because the shell itself starts; the absent number
    // is what reveals the failure.
    if (!p || std::fscanf(p, "%lf", &secs) != 1) {
      state.SkipWithError("node did not run");
      if (p)
        ::pclose(p);
      break;
    }
    ::pclose(p);
    state.SetIterationTime(secs);
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

void BM_VscodeDebugadapter1KiB(benchmark::State& s) {
  node_read(s, 1024, 20000);
}
void BM_VscodeDebugadapter1MiB(benchmark::State& s) {
  node_read(s, 1 << 20, 32);
}
// Manual time makes the library use the seconds Node printed; the fixed count limits the run to
// three Node processes.
BENCHMARK(BM_VscodeDebugadapter1KiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VscodeDebugadapter1MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
