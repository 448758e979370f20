// Framed read + decode of JSON-RPC messages through a pipe: 1 KiB and 1 MiB bodies written by a
// writer thread, read in 8192-byte chunks by the frame decoder and decoded as JSON-RPC messages.
// When vscode-jsonrpc is installed under third_party/node_modules, its StreamMessageReader reads
// the same byte stream in the same run (BM_VscodeJsonrpc*); otherwise those entries are skipped.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tarn/lsp/framing.hpp"
#include "tarn/lsp/jsonrpc.hpp"

namespace {

// The loop stops 64 bytes short of `size` to leave room for the closing brackets and the JSON-RPC
// envelope, which add 72, so a body ends slightly above the request. For 1024 it writes 21 items,
// params reach 988 bytes, and the body is 1060.
std::string body_of(std::size_t size) {
  std::string params = R"({"uri":"file:///w/a.ts","items":[)";
  // Adding 64 on the left instead of subtracting it from `size` keeps the unsigned comparison from
  // wrapping for a tiny `size`.
  for (int i = 0; params.size() + 64 < size; ++i)
    params += (i ? "," : "") + std::string(R"({"label":"item)") + std::to_string(i) +
              R"(","kind":6,"sortText":"0001"})";
  params += "]}";
  return R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":)" + params + "}";
}

std::string stream_of(std::size_t body_size, std::size_t count) {
  const std::string f = tarn::lsp::framing::frame(body_of(body_size));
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
    // A pipe holds a bounded amount, so writing the whole stream from the reading thread would
    // block for good. The lambda borrows `fds` and `bytes`, hence the join before the iteration
    // ends.
    std::thread writer([&] {
      std::size_t done = 0;
      // A write may accept only part of the buffer, so `done` carries the position forward.
      // Closing the write end afterwards is what makes the reader's `read` return 0 and finish.
      while (done < bytes.size()) {
        const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
        if (n <= 0)
          break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fds[1]);
    });
    tarn::lsp::framing::FrameDecoder d(tarn::lsp::framing::HeaderRule::any_case);
    std::size_t messages = 0;
    char buf[tarn::lsp::framing::kReadChunk];
    while (true) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0)
        break;
      d.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      // One chunk can complete several small frames or none of a large one, so the decoder is
      // drained after each feed. An empty result asks for more bytes; a held error leaves only
      // this inner loop, and the count check below reports the shortfall.
      while (auto r = d.next()) {
        if (!*r)
          break;
        auto m = tarn::lsp::JsonRpcMessage::read(**r);
        benchmark::DoNotOptimize(m);
        ++messages;
      }
    }
    writer.join();
    ::close(fds[0]);
    if (messages != count)
      state.SkipWithError("lost messages");
  }
  // Bytes include the frame headers, since `bytes` is the framed stream.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

void BM_TarnFramed1KiB(benchmark::State& s) {
  tarn_read(s, 1024, 20000);
}
void BM_TarnFramed1MiB(benchmark::State& s) {
  tarn_read(s, 1 << 20, 32);
}
BENCHMARK(BM_TarnFramed1KiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarnFramed1MiB)->Unit(benchmark::kMillisecond);

// vscode-jsonrpc's reader on the same bytes, piped into Node; Node reports its own seconds.
void node_read(benchmark::State& state, std::size_t body_size, std::size_t count) {
  const std::filesystem::path modules =
      std::filesystem::path(TARN_SOURCE_DIR) / "third_party/node_modules";
  if (!std::filesystem::exists(modules / "vscode-jsonrpc")) {
    state.SkipWithError("vscode-jsonrpc is not installed under third_party/node_modules");
    return;
  }
  const std::string bytes = stream_of(body_size, count);
  const auto path = std::filesystem::temp_directory_path() / "tarn-lsp-bench-stream.bin";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Node opens it.
  std::ofstream(path, std::ios::binary) << bytes;
  // The script sits inside double quotes on the command line, so it must stay free of double
  // quotes, dollar signs, backquotes and backslashes. Its clock starts after the modules load, and
  // it prints only once the expected count arrives.
  const std::string script =
      "const r=require('vscode-jsonrpc/node');const fs=require('fs');"
      "const s=fs.createReadStream(process.argv[1],{highWaterMark:8192});"
      "const rd=new r.StreamMessageReader(s);let n=0;const t=process.hrtime.bigint();"
      "rd.listen(()=>{if(++n==+process.argv[2]){"
      "console.log(Number(process.hrtime.bigint()-t)/1e9);process.exit(0);}});";
  for (auto _ : state) {
    const std::string cmd = "NODE_PATH=" + modules.string() + " node -e \"" + script + "\" " +
                            path.string() + " " + std::to_string(count);
    FILE* p = ::popen(cmd.c_str(), "r");
    double secs = 0;
    // If the stream ends with too few messages, Node prints nothing, the scan fails and the entry
    // is reported as an error.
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

void BM_VscodeJsonrpc1KiB(benchmark::State& s) {
  node_read(s, 1024, 20000);
}
void BM_VscodeJsonrpc1MiB(benchmark::State& s) {
  node_read(s, 1 << 20, 32);
}
// Manual time takes the seconds Node printed, leaving process start-up out of the result.
BENCHMARK(BM_VscodeJsonrpc1KiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VscodeJsonrpc1MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
