// Framing differential against vscode-jsonrpc (third_party/node_modules): its StreamMessageReader
// reads the frames tarn writes, and tarn's decoder reads the frames its StreamMessageWriter writes.
// The bodies are recorded clangd and typescript-language-server sessions (data/traffic, made with
// tools/record_lsp.py) and generated ones: large, beyond ASCII across read-chunk edges, escapes,
// every message kind. Both directions put many messages in one stream and split it at every byte
// boundary; data/jsonrpc_peer.cjs is the Node side.
//   python3 tools/record_lsp.py clangd     data/traffic/clangd.txt
//   python3 tools/record_lsp.py typescript data/traffic/typescript_language_server.txt
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scratch.hpp"
#include "tarn/lsp/framing.hpp"
#include "tarn/lsp/jsonrpc.hpp"

namespace tarn::lsp {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

const fs::path kData = TARN_TEST_DATA_DIR;

fs::path node_modules() {
  return (kData / "../../../../third_party/node_modules").lexically_normal();
}

std::vector<std::string> recorded_bodies(const std::string& file) {
  std::ifstream in(kData / "traffic" / file, std::ios::binary);
  EXPECT_TRUE(in) << file;
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line))
    out.push_back(line.substr(2));
  return out;
}

std::string repeat(std::string_view piece, std::size_t min_bytes) {
  std::string s;
  while (s.size() < min_bytes)
    s += piece;
  return s;
}

// Generated bodies, each a one-line JSON text.
std::vector<std::string> generated_bodies() {
  // Widths 1, 2, 3 and 4 mixed, so characters straddle every 8192-byte read chunk edge.
  const std::string mixed = repeat("a\xC3\xA9\xE4\xB8\x96\xF0\x9F\x99\x82", 1 << 20);
  std::string items;
  for (int i = 0; i < 20000; ++i)
    items += (i ? "," : "") + std::string(R"({"label":"item)") + std::to_string(i) +
             R"(","kind":5,"detail":"\u00e9 \"q\" )" + std::to_string(i * 7) + "\"}";
  std::string deep = repeat("[", 60) + "1" + repeat("]", 60);
  return {
      R"({"jsonrpc":"2.0","method":"a"})",
      R"({"jsonrpc":"2.0","method":"$/progress","params":null})",
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})",
      R"({"jsonrpc":"2.0","id":"text-1","method":"workspace/configuration","params":{"items":[]}})",
      R"({"jsonrpc":"2.0","id":9007199254740991,"result":[]})",
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found","data":{"x":[1,2.5,-3e-7]}}})",
      R"({"jsonrpc":"2.0","id":4,"result":{"text":"tab\t nl\n nul\u0000 quote\" back\\ ls\u2028 ps\u2029 pair\ud83d\ude00 del\u007f"}})",
      R"({"jsonrpc":"2.0","method":"m","params":{"caf\u00e9":"\u4e16\u754c","\u00e9":true,"":false}})",
      R"({"jsonrpc":"2.0","id":5,"result":)" + deep + "}",
      R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"type":3,"message":")" + mixed +
          "\"}}",
      R"({"jsonrpc":"2.0","id":6,"result":{"isIncomplete":false,"items":[)" + items + "]}}",
      R"({"jsonrpc":"2.0","id":7,"result":")" + std::string(3 << 20, 'x') + "\"}",
  };
}

std::string hex_decode(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  return out;
}

struct NodeRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the Node side with `input` on its standard input.
NodeRun run_peer(const TempDir& dir, const std::string& args, const std::string& input) {
  write_file(dir / "in", input);
  const std::string cmd = "NODE_PATH='" + node_modules().string() + "' node '" +
                          (kData / "jsonrpc_peer.cjs").string() + "' " + args + " < '" +
                          (dir / "in").string() + "' > '" + (dir / "out").string() + "' 2> '" +
                          (dir / "err").string() + "'";
  const int rc = std::system(cmd.c_str());
  NodeRun r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = read_file(dir / "out");
  r.err = read_file(dir / "err");
  return r;
}

// One message as tarn reads it; the test stops on a body tarn itself refuses.
JsonRpcMessage message(const std::string& body) {
  auto m = JsonRpcMessage::read(body);
  EXPECT_TRUE(m) << body.substr(0, 200) << "\n" << m.error();
  return m ? std::move(*m) : JsonRpcMessage{};
}

class Differential : public ::testing::Test {
protected:
  void SetUp() override {
    if (!fs::exists(node_modules() / "vscode-jsonrpc"))
      GTEST_FAIL() << "vscode-jsonrpc is not installed under " << node_modules()
                   << " (scripts/deps.sh)";
    for (const char* f : {"clangd.txt", "typescript_language_server.txt"})
      for (auto& b : recorded_bodies(f))
        recorded.push_back(std::move(b));
    ASSERT_GE(recorded.size(), 40u);
    generated = generated_bodies();
  }

  // vscode-jsonrpc reads the stream tarn writes for `bodies`, handed over as `chunking`: every
  // body arrives byte for byte and parses to the message tarn wrote.
  void node_reads_tarn(const std::vector<std::string>& bodies, const std::string& chunking) {
    std::string stream;
    std::vector<std::string> written;
    std::vector<JsonRpcMessage> sent;
    for (const auto& b : bodies) {
      sent.push_back(message(b));
      const std::string framed = sent.back().to_framed_bytes();
      stream += framed;
      written.push_back(framed.substr(framed.find("\r\n\r\n") + 4));
    }
    TempDir dir;
    auto r = run_peer(dir, "read " + std::to_string(bodies.size()) + " " + chunking, stream);
    ASSERT_EQ(r.status, 0) << chunking << ": " << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::size_t i = 0;
    for (; std::getline(lines, line); ++i) {
      ASSERT_LT(i, bodies.size());
      const auto tab = line.find('\t');
      ASSERT_NE(tab, std::string::npos);
      EXPECT_EQ(hex_decode(std::string_view(line).substr(0, tab)), written[i])
          << chunking << " message " << i;
      EXPECT_EQ(message(line.substr(tab + 1)), sent[i]) << chunking << " message " << i;
    }
    EXPECT_EQ(i, bodies.size()) << chunking;
  }

  // tarn's decoder reads the stream vscode-jsonrpc writes for `bodies`, fed in chunks of each
  // size in `chunks` (0: the whole stream at once).
  void tarn_reads_node(const std::vector<std::string>& bodies, std::vector<std::size_t> chunks,
                       bool every_split) {
    std::string lines;
    for (const auto& b : bodies)
      lines += b + "\n";
    TempDir dir;
    auto r = run_peer(dir, "write '" + (dir / "bodies").string() + "'", lines);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> node_bodies;
    std::istringstream in(read_file(dir / "bodies"));
    for (std::string hex; std::getline(in, hex);)
      node_bodies.push_back(hex_decode(hex));
    ASSERT_EQ(node_bodies.size(), bodies.size());

    // Every body in order, then a clean end of the stream.
    auto check = [&](const std::vector<std::string_view>& pieces, const std::string& how) {
      framing::FrameDecoder d(framing::HeaderRule::any_case);
      std::size_t got = 0;
      auto drain = [&] {
        while (true) {
          auto next = d.next();
          if (!next) {
            EXPECT_EQ(next.error().failure, framing::FrameFailure::eof_in_headers) << how;
            return;
          }
          if (!*next)
            return;
          ASSERT_LT(got, bodies.size()) << how;
          EXPECT_EQ(**next, node_bodies[got]) << how << " message " << got;
          EXPECT_EQ(message(**next), message(bodies[got])) << how << " message " << got;
          ++got;
        }
      };
      for (auto p : pieces) {
        d.feed(p);
        drain();
      }
      d.end_of_stream();
      drain();
      EXPECT_EQ(got, bodies.size()) << how;
      EXPECT_EQ(d.buffered(), 0u) << how;
    };
    const std::string_view stream = r.out;
    for (std::size_t size : chunks) {
      std::vector<std::string_view> pieces;
      const std::size_t step = size ? size : stream.size();
      for (std::size_t at = 0; at < stream.size(); at += step)
        pieces.push_back(stream.substr(at, step));
      check(pieces, "chunks of " + std::to_string(step));
    }
    if (every_split)
      for (std::size_t at = 1; at < stream.size(); ++at)
        check({stream.substr(0, at), stream.substr(at)}, "split at " + std::to_string(at));
  }

  // A short stream of small bodies for the split-everywhere runs: beyond-ASCII text included.
  std::vector<std::string> small() const {
    return {generated[0], generated[6], generated[7], recorded[2], generated[3]};
  }

  std::vector<std::string> recorded;
  std::vector<std::string> generated;
};

TEST_F(Differential, NodeReadsRecordedTrafficWrittenByTarn) {
  node_reads_tarn(recorded, "whole");
  node_reads_tarn(recorded, "bytes");
}

TEST_F(Differential, NodeReadsGeneratedBodiesWrittenByTarn) {
  node_reads_tarn(generated, "whole");
  node_reads_tarn(small(), "bytes");
  node_reads_tarn(small(), "split");
}

TEST_F(Differential, TarnReadsRecordedTrafficWrittenByNode) {
  tarn_reads_node(recorded, {0, 1, 7, framing::kReadChunk}, false);
}

TEST_F(Differential, TarnReadsGeneratedBodiesWrittenByNode) {
  tarn_reads_node(generated, {0, 1, 4093, framing::kReadChunk}, false);
  tarn_reads_node(small(), {0}, true);
}

} // namespace
} // namespace tarn::lsp
