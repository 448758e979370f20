// The semantic index with the "bench" stand-in model (bge-small's shape, written by
// scripts/make_test_model.py) on Go's standard library sources (Debian's golang-1.19-src, about
// 8,000 files; this repository when they are missing):
//   BM_IndexPhases   files/s of the walk and the chunker over every file, and of embedding and
//                    catalogue+vector inserts over the first 40 files (TARN_INDEX_BENCH_FILES);
//   BM_Embed         64 chunk texts through our tokenizer and ONNX Runtime, against
//                    onnxruntime-node with the reference JavaScript tokenizer on the same texts
//                    and thread count ("ratio" ours/peer, goal <= 1.0);
//   BM_Search        k=10 searches on 20,000 clustered 384-float vectors, against USearch's Node
//                    binding loading our saved file (goal <= 1.1), with recall@10 against exact
//                    brute-force cosine over the same vectors (goal >= 0.95, faster than brute
//                    force);
//   BM_DeepAndLong   the chunker on a list nested 100,000 deep and WordPiece on a 20,000-letter
//                    word (goals: about a second, and milliseconds).
// Other engineers' builds share the machine: absolute times are noisy, ratios less so.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <usearch/index_dense.hpp>

#include "peer_shell.hpp"
#include "tarn/index/chunker.hpp"
#include "tarn/index/embedder.hpp"
#include "tarn/index/semantic_index.hpp"
#include "tarn/index/wordpiece.hpp"
#include "tarn/read_file.hpp"
#include "tarn/utf8.hpp"

#ifndef TARN_SOURCE_DIR
// The fallback for a build that does not define the source directory: the model script, the peer's
// node_modules and the substitute corpus are then looked up from the directory the benchmark is
// started in.
#define TARN_SOURCE_DIR "."
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarn::index::Embedder;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

using tarn::bench::shell;

// A directory owned for the length of the process: the constructor makes it and the destructor
// deletes it with its contents. It holds the model, the indexes, the peer scripts and the files
// handed to them.
struct Scratch {
  fs::path path;
  Scratch() {
    // The process id in the name keeps two runs on the same machine out of each other's files.
    path = fs::temp_directory_path() / ("tarn-index-bench-" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~Scratch() {
    // The error_code overload reports a failed removal through ec instead of throwing; an
    // exception leaving a destructor would end the process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A function-local static, so the directory appears on first use and is removed when the process
// exits. The paths handed out below stay usable through every row.
Scratch& scratch() {
  static Scratch s;
  return s;
}

// The model cache holding the bench model; HF_HOME points there.
const fs::path& bench_model() {
  // The initialiser runs once, so the Python script writes the model once however many rows ask
  // for it. The two environment variables are set in the same step, which is why rows call this
  // function before they open an index or build an Embedder. HF_ENDPOINT names a port on this
  // machine in place of the public hub.
  static const fs::path dir = [] {
    fs::path d = scratch().path / "model";
    shell("/usr/bin/python3 '" TARN_SOURCE_DIR "/scripts/make_test_model.py' '" + d.string() +
          "' --variant bench >/dev/null");
    ::setenv("HF_HOME", d.c_str(), 1);
    ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
    return d;
  }();
  return dir;
}

// The Go sources when they are installed, this repository otherwise. Figures from the two are not
// comparable, since the number and the kind of files differ.
fs::path corpus() {
  const fs::path go = "/usr/share/go-1.19/src";
  return fs::exists(go) ? go : fs::path(TARN_SOURCE_DIR);
}

// The first n chunk texts in the order of the walk, or fewer when the corpus runs out first. Files
// that cannot be read or are not valid UTF-8 are passed over, so json_strings can later copy the
// bytes through as JSON text.
std::vector<std::string> sample_texts(std::size_t n) {
  bool truncated = false;
  std::vector<std::string> out;
  for (const auto& f : tarn::index::scan_workspace(corpus(), truncated)) {
    auto text = tarn::read_whole_file(corpus() / f.path);
    if (!text || !tarn::valid_utf8(*text))
      continue;
    // The chunks belong to this loop alone, so their texts can be moved out instead of copied.
    for (auto& c : tarn::index::chunk_file(f.path, *text)) {
      out.push_back(std::move(c.text));
      if (out.size() == n)
        return out;
    }
  }
  return out;
}

// Times three stages one after the other: the walk, reading and chunking over all files, then
// indexing over a sample. The rates come from separate clocks, and the row's own time is the sum
// of the stages.
void BM_IndexPhases(benchmark::State& state) {
  // Called for its side effect: HF_HOME has to be set before the index below looks for its model.
  bench_model();
  std::size_t embed_files = 40;
  if (const char* v = std::getenv("TARN_INDEX_BENCH_FILES"))
    embed_files = std::stoul(v);
  for (auto _ : state) {
    auto t = Clock::now();
    bool truncated = false;
    auto files = tarn::index::scan_workspace(corpus(), truncated);
    const double walk_ms = ms_since(t);

    std::vector<std::string> texts;
    // texts runs parallel to files: texts[i] is the content of files[i]. The sample loop below
    // relies on this to pair a path with its text.
    texts.reserve(files.size());
    t = Clock::now();
    std::size_t chunks = 0;
    for (const auto& f : files) {
      auto text = tarn::read_whole_file(corpus() / f.path);
      if (!text || !tarn::valid_utf8(*text)) {
        // An empty entry holds the place of a file that was not chunked; leaving it out would
        // shift the later texts onto the wrong paths.
        texts.emplace_back();
        continue;
      }
      // Chunking comes before the move on the next line, which leaves *text without its content.
      chunks += tarn::index::chunk_file(f.path, *text).size();
      texts.push_back(std::move(*text));
    }
    const double chunk_ms = ms_since(t);

    // Embedding and inserts through index_file, which does both; the embedding share is
    // measured by embedding the same chunks again on the loaded model.
    fs::path dir = scratch().path / "idx";
    // Clears what an earlier pass left, so the inserts are measured on an index that starts out
    // empty.
    fs::remove_all(dir);
    auto index = tarn::index::SemanticIndex::open(corpus(), dir);
    if (!index) {
      state.SkipWithError(index.error().message().c_str());
      return;
    }
    (void)(*index)->embedder().ensure_model();
    // The sample cannot be larger than the corpus: with 40 asked for and 25 files found, n is 25.
    const std::size_t n = std::min(embed_files, files.size());
    std::vector<std::vector<std::string>> per_file;
    std::size_t sample_chunks = 0;
    // The clock restarts after ensure_model, so the time that call takes is not counted as
    // indexing.
    t = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      // Covers the placeholders from the chunking stage as well as files that really are empty.
      if (texts[i].empty())
        continue;
      (void)(*index)->index_file(files[i].path, files[i].mtime, files[i].size, texts[i]);
      // One inner list per indexed file. Keeping the chunks apart by file lets the second pass
      // repeat the embedder calls with the same grouping; one flat list would be batched
      // differently and cost a different time.
      per_file.emplace_back();
      for (auto& c : tarn::index::chunk_file(files[i].path, texts[i]))
        per_file.back().push_back(std::move(c.text));
      sample_chunks += per_file.back().size();
    }
    const double index_ms = ms_since(t);
    // The same embedding calls again (one per file, as index_file makes them).
    t = Clock::now();
    for (const auto& chunks_of_file : per_file)
      if (!chunks_of_file.empty())
        (void)(*index)->embedder().embed(chunks_of_file);
    const double embed_ms = ms_since(t);
    // What remains of the indexing time once the repeated embedding is taken off: 900 ms of
    // indexing and 850 ms of embedding leave 50 ms. The two are separate measurements, so noise
    // can make the second one larger, and the floor of zero keeps the difference from going
    // negative.
    const double insert_ms = std::max(0.0, index_ms - embed_ms);
    // embed_ms is left out of the sum because it repeats work already inside index_ms. The
    // division turns milliseconds into the seconds that SetIterationTime expects.
    state.SetIterationTime((walk_ms + chunk_ms + index_ms) / 1000.0);
    state.counters["files"] = static_cast<double>(files.size());
    state.counters["chunks"] = static_cast<double>(chunks);
    // Files over seconds: 8,000 files walked in 400 ms give 8000 / 0.4 = 20,000 files/s.
    state.counters["walk_files_per_s"] = files.size() / (walk_ms / 1000.0);
    state.counters["chunk_files_per_s"] = files.size() / (chunk_ms / 1000.0);
    state.counters["embed_files_per_s"] = n / (embed_ms / 1000.0);
    state.counters["insert_files_per_s"] = n / (insert_ms / 1000.0);
    state.counters["embedded_chunks"] = static_cast<double>(sample_chunks);
  }
}

// Takes the model directory, the JSON file of texts and the number of rounds, and prints the mean
// milliseconds per round as its sole output, which run_peer parses. Texts go in batches of 32,
// padded with zeros to the longest of the batch. A text of 600 tokens is cut to its first 511 ids
// plus its last one, so the closing token survives. The first vector of each row is scaled to unit
// length, and one untimed round comes before the clock.
const char* kEmbedPeer = R"JS(
const fs = require('fs');
const os = require('os');
const ort = require('onnxruntime-node');
const { Tokenizer } = require('@huggingface/tokenizers');
(async () => {
  const dir = process.argv[2];
  const texts = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
  const rounds = Number(process.argv[4]);
  const tok = new Tokenizer(JSON.parse(fs.readFileSync(dir + '/tokenizer.json', 'utf8')),
                            JSON.parse(fs.readFileSync(dir + '/tokenizer_config.json', 'utf8')));
  const session = await ort.InferenceSession.create(dir + '/onnx/model.onnx',
      { intraOpNumThreads: os.cpus().length, graphOptimizationLevel: 'all' });
  const embed = async () => {
    for (let b = 0; b < texts.length; b += 32) {
      const batch = texts.slice(b, b + 32).map((t) => {
        let ids = tok.encode(t).ids;
        if (ids.length > 512) ids = ids.slice(0, 511).concat([ids[ids.length - 1]]);
        return ids;
      });
      const width = Math.max(...batch.map((x) => x.length));
      const ids = new BigInt64Array(batch.length * width);
      const mask = new BigInt64Array(batch.length * width);
      batch.forEach((x, i) => x.forEach((v, j) => { ids[i * width + j] = BigInt(v); mask[i * width + j] = 1n; }));
      const shape = [batch.length, width];
      const out = await session.run({ input_ids: new ort.Tensor('int64', ids, shape),
        attention_mask: new ort.Tensor('int64', mask, shape),
        token_type_ids: new ort.Tensor('int64', new BigInt64Array(batch.length * width), shape) });
      const h = out[session.outputNames[0]].data;
      for (let i = 0; i < batch.length; ++i) {
        let s = 0;
        for (let k = 0; k < 384; ++k) s += h[i * width * 384 + k] ** 2;
        const norm = Math.sqrt(s) + 1e-12;
        Array.from(h.slice(i * width * 384, i * width * 384 + 384), (x) => x / norm);
      }
    }
  };
  await embed(); // warm-up
  const t = process.hrtime.bigint();
  for (let r = 0; r < rounds; ++r) await embed();
  process.stdout.write(String(Number(process.hrtime.bigint() - t) / 1e6 / rounds));
})();
)JS";

// Writes the texts as a JSON array for the peer. Quotes, backslashes and control bytes are escaped
// and other bytes are copied as they are, which keeps UTF-8 sequences whole.
std::string json_strings(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    out += i ? ",\"" : "\"";
    // The loop variable has to be unsigned: where char is signed, a UTF-8 byte such as 0xCE would
    // be negative, pass the test below 0x20 and be escaped as a control character.
    for (unsigned char c : texts[i]) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
  }
  return out + "]";
}

// Writes the script to the scratch directory, runs it under node and reads the number it prints.
// Callers quote the paths inside args themselves, because the string goes to a shell.
double run_peer(const char* source, const std::string& args) {
  fs::path script = scratch().path / "peer.js";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before node opens it.
  std::ofstream(script) << source;
  std::string out = shell("NODE_PATH='" TARN_SOURCE_DIR "/third_party/node_modules' node '" +
                          script.string() + "' " + args);
  // stod throws when the output does not start with a number, as when node or a module is missing.
  // The zero returned then tells callers there is no peer figure, and they leave the ratio out.
  try {
    return std::stod(out);
  } catch (...) {
    return 0;
  }
}

// Times our embedder on the sample texts, then runs the peer on the same texts and the same model
// files. The peer runs after the loop, so the two do not compete for the processor.
void BM_Embed(benchmark::State& state) {
  const fs::path model = bench_model() / tarn::index::kModelName;
  static const std::vector<std::string> texts = sample_texts(64);
  Embedder embedder(scratch().path / "embed-idx");
  // An untimed first call, so one-off start-up work stays out of the measured rounds; the peer
  // script does the same. It also shows early whether the model can be used at all.
  if (!embedder.embed({"warm up"})) {
    state.SkipWithError("model unavailable");
    return;
  }
  double total = 0;
  int rounds = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    auto v = embedder.embed(texts);
    benchmark::DoNotOptimize(v);
    const double ms = ms_since(t);
    total += ms;
    ++rounds;
    state.SetIterationTime(ms / 1000.0);
  }
  fs::path input = scratch().path / "texts.json";
  std::ofstream(input) << json_strings(texts);
  // The 3 is the number of timed rounds in the script, the same as the iterations registered for
  // this row.
  const double peer = run_peer(kEmbedPeer, "'" + model.string() + "' '" + input.string() + "' 3");
  const double ours = total / rounds;
  state.counters["texts"] = static_cast<double>(texts.size());
  state.counters["ours_ms"] = ours;
  state.counters["peer_ms"] = peer;
  if (peer > 0)
    state.counters["ratio"] = ours / peer;
}

constexpr std::size_t kVectors = 20000;
constexpr std::size_t kQueries = 500;
constexpr std::size_t kDims = 384;
constexpr std::size_t kK = 10;

// Clustered unit vectors, like embeddings of related code: 200 centres plus noise.
std::vector<float> clustered(std::size_t n, std::uint32_t seed) {
  // The seed decides which centre a vector gets and its noise, so equal seeds give equal vectors.
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0, 1);
  // The centres have a generator of their own and are made once, so the stored vectors and the
  // queries gather around the same 200 points. Centres drawn from each caller's seed would leave
  // the queries with no cluster of their own to find.
  static std::vector<float> centres = [] {
    std::mt19937 r(7);
    std::normal_distribution<float> n01(0, 1);
    std::vector<float> c(200 * kDims);
    for (float& x : c)
      x = n01(r);
    return c;
  }();
  std::vector<float> out(n * kDims);
  for (std::size_t i = 0; i < n; ++i) {
    // Picks one row of the flat centre table: centre 3 starts at element 3 * 384 = 1152.
    const float* c = &centres[(rng() % 200) * kDims];
    double s = 0;
    for (std::size_t k = 0; k < kDims; ++k) {
      out[i * kDims + k] = c[k] + 0.6f * g(rng);
      s += out[i * kDims + k] * out[i * kDims + k];
    }
    // Scaling to length one lets the brute-force pass in BM_Search use a plain dot product as the
    // cosine.
    for (std::size_t k = 0; k < kDims; ++k)
      out[i * kDims + k] /= static_cast<float>(std::sqrt(s));
  }
  return out;
}

// Loads the index file saved by our side and reads the queries as raw 32-bit floats, 384 to a
// query. One untimed pass over the queries comes first, then a timed one; the output is the mean
// in microseconds per query.
const char* kSearchPeer = R"JS(
const fs = require('fs');
const usearch = require('usearch');
const index = new usearch.Index({ metric: 'cos', connectivity: 0, dimensions: 384 });
index.load(process.argv[2]);
const buf = fs.readFileSync(process.argv[3]);
const q = new Float32Array(buf.buffer, buf.byteOffset, buf.length / 4);
const n = q.length / 384;
for (let i = 0; i < n; ++i) index.search(q.subarray(i * 384, i * 384 + 384), 10); // warm-up
const t = process.hrtime.bigint();
for (let i = 0; i < n; ++i) index.search(q.subarray(i * 384, i * 384 + 384), 10);
process.stdout.write(String(Number(process.hrtime.bigint() - t) / 1e3 / n));
)JS";

// Builds an index, times the searches on it, then judges the answers against an exact pass and
// hands the same index and queries to the peer. The build, the exact pass and the peer stay
// outside the iteration time.
void BM_Search(benchmark::State& state) {
  using namespace unum::usearch;
  const auto data = clustered(kVectors, 1);
  const auto queries = clustered(kQueries, 2);
  metric_punned_t metric(kDims, metric_kind_t::cos_k, scalar_kind_t::f32_k);
  auto made = index_dense_t::make(metric, index_dense_config_t(0, 0, 0));
  if (!made) {
    state.SkipWithError(made.error.release());
    return;
  }
  index_dense_t index = std::move(made.index);
  // USearch needs its room reserved before vectors are added; 32,768 places cover the 20,000
  // vectors.
  if (!index.try_reserve(index_limits_t(32768))) {
    state.SkipWithError("reserve failed");
    return;
  }
  for (std::size_t i = 0; i < kVectors; ++i)
    if (auto r = index.add(i + 1, &data[i * kDims]); !r) {
      state.SkipWithError(r.error.release());
      return;
    }
  // Each iteration overwrites these answers, so recall is worked out from the last one. Time and
  // search count add up over all iterations.
  std::vector<std::vector<std::uint64_t>> found(kQueries);
  double total_us = 0;
  std::size_t searches = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    for (std::size_t q = 0; q < kQueries; ++q) {
      auto r = index.search(&queries[q * kDims], kK);
      if (!r) {
        state.SkipWithError(r.error.release());
        return;
      }
      // dump_to writes into memory that must already be there, so ten places are made first and
      // then cut to the number of matches it reports.
      found[q].assign(kK, 0);
      found[q].resize(r.dump_to(found[q].data()));
    }
    const double ms = ms_since(t);
    total_us += ms * 1000;
    searches += kQueries;
    state.SetIterationTime(ms / 1000.0);
  }
  // Exact neighbours by brute force over the same vectors.
  auto t = Clock::now();
  std::size_t hit = 0;
  for (std::size_t q = 0; q < kQueries; ++q) {
    std::vector<std::pair<float, std::uint64_t>> sims(kVectors);
    for (std::size_t i = 0; i < kVectors; ++i) {
      // Both sides have unit length, so this sum is their cosine similarity.
      float s = 0;
      for (std::size_t k = 0; k < kDims; ++k)
        s += queries[q * kDims + k] * data[i * kDims + k];
      // The sign is turned because the sort is ascending: the most similar vector gets the
      // smallest value and comes first. The key is i + 1, as in the index, so that both sets of
      // neighbours can be compared.
      sims[i] = {-s, i + 1};
    }
    // Ordering the first ten is enough; the rest of the 20,000 stay unsorted.
    std::partial_sort(sims.begin(), sims.begin() + kK, sims.end());
    std::set<std::uint64_t> exact;
    for (std::size_t i = 0; i < kK; ++i)
      exact.insert(sims[i].second);
    for (auto key : found[q])
      hit += exact.count(key);
  }
  const double brute_us = ms_since(t) * 1000 / kQueries;

  fs::path file = scratch().path / "bench.usearch";
  fs::path qfile = scratch().path / "queries.f32";
  (void)index.save(file.c_str());
  // Raw floats in the machine's byte order, as the peer's Float32Array reads them. The temporary
  // stream closes at the end of the statement, before the peer is started.
  std::ofstream(qfile, std::ios::binary)
      .write(reinterpret_cast<const char*>(queries.data()),
             static_cast<std::streamsize>(queries.size() * sizeof(float)));
  const double peer_us = run_peer(kSearchPeer, "'" + file.string() + "' '" + qfile.string() + "'");
  const double ours_us = total_us / static_cast<double>(searches);
  state.counters["ours_us"] = ours_us;
  state.counters["peer_us"] = peer_us;
  if (peer_us > 0)
    state.counters["ratio"] = ours_us / peer_us;
  // Found neighbours over the possible 500 * 10 = 5,000: 4,850 hits give 0.97.
  state.counters["recall_at_10"] = static_cast<double>(hit) / (kQueries * kK);
  state.counters["brute_force_us"] = brute_us;
}

// Inputs whose cost once grew with the square of their size: a Python list nested 100,000 deep
// through the chunker (goal: about a second), and one word of 20,000 letters through WordPiece
// with a per-word limit far above it (goal: milliseconds).
void BM_DeepAndLong(benchmark::State& state) {
  const std::string deep = "x = " + std::string(100'000, '[') + std::string(100'000, ']') + "\n";
  auto wordpiece = tarn::index::WordPieceTokenizer::from_json(
      R"({"model":{"type":"WordPiece","max_input_chars_per_word":1000000000000000,
          "vocab":{"[UNK]":0,"[CLS]":1,"[SEP]":2,"[PAD]":3,"a":4,"##a":5,"aa":6,"##aa":7}}})");
  if (!wordpiece) {
    state.SkipWithError(wordpiece.error().c_str());
    return;
  }
  // WordPiece takes the longest piece that fits, so the word becomes "aa" followed by 9,999 times
  // "##aa". These 10,000 pieces stay below the 30,000 passed to encode.
  const std::string word(20'000, 'a');
  double chunk_ms = 0, word_ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(tarn::index::chunk_file("deep.py", deep));
    const double chunk = ms_since(t0);
    t0 = Clock::now();
    benchmark::DoNotOptimize(wordpiece->encode(word, 30'000));
    const double piece = ms_since(t0);
    chunk_ms += chunk;
    word_ms += piece;
    // The row's time is the sum of both inputs; the counters after the loop give the mean of each
    // by itself.
    state.SetIterationTime((chunk + piece) / 1000.0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["chunk_deep_ms"] = chunk_ms / n;
  state.counters["wordpiece_long_ms"] = word_ms / n;
}

// UseManualTime makes the library report what the rows pass to SetIterationTime, which keeps
// set-up and peer runs out of the figures. The iteration counts are fixed, so the library does not
// repeat these long rows to reach a minimum time.
BENCHMARK(BM_IndexPhases)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Embed)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepAndLong)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
