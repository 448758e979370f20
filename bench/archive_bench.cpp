// ZIP packing and extraction of a 200 MB folder against zip/unzip, and SHA-256 of a 1 GB file
// against sha256sum, in the same run on the same data. The data is generated under /tmp and
// removed at exit. Peers run through the shell, so their figures include one process start.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tarn/workspace/archive/zip.hpp"
#include "tarn/workspace/hashing/hashing.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = tarn::workspace;

// A lower bound: files are added until the total reaches 200 << 20 = 209715200 bytes, so the last
// one can overshoot by about 200 KB. The throughput figures use this constant and so are less than
// 0.1% off.
constexpr std::size_t kFolderBytes = 200u << 20;
// Must stay a multiple of the 1 MiB block written below (131072 words of 8 bytes): 1024 writes
// then give exactly this size.
constexpr std::size_t kHashBytes = 1u << 30;

// Text-like files (source code compresses about 4:1) with every tenth file random bytes.
struct Data {
  fs::path root;
  fs::path folder;
  fs::path big;
  Data() {
    std::string t = "/tmp/tarn-archive-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a mutable buffer, not a literal.
    root = ::mkdtemp(t.data());
    folder = root / "folder";
    // The fixed seed and plain modulo draws give the same files on every run, which keeps
    // archive_MB comparable between runs.
    std::mt19937_64 gen(1);
    static const char* kWords[] = {"int ", "return ", "value",     "(",     ")",     ";\n",
                                   "{\n",  "}\n",     "const ",    "auto ", "std::", "vector",
                                   "<",    ">",       " = ",       "if ",   "for ",  "x",
                                   "y",    "count",   "// note\n", "    "};
    std::size_t total = 0;
    for (int i = 0; total < kFolderBytes; ++i) {
      // 40 and 7 share no factor, so the files spread over 280 leaf folders; file 45, for example,
      // lands in d5/s3.
      const fs::path dir = folder / ("d" + std::to_string(i % 40)) / ("s" + std::to_string(i % 7));
      fs::create_directories(dir);
      const std::size_t size = 20000 + gen() % 180000;
      std::string body;
      body.reserve(size);
      if (i % 10 == 9) {
        while (body.size() < size)
          body.push_back(static_cast<char>(gen()));
      } else {
        while (body.size() < size) {
          body += kWords[gen() % std::size(kWords)];
          if (gen() % 5 == 0)
            body += std::to_string(gen() % 100000);
        }
      }
      // The temporary stream closes at the end of this statement, so the file is complete before
      // the next one is made.
      std::ofstream(dir / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << body;
      total += body.size();
    }
    // Kept beside the folder, not in it, so that the ZIP benchmarks do not pack it.
    big = root / "big.bin";
    std::ofstream out(big, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t done = 0; done < kHashBytes; done += block.size() * 8) {
      for (auto& w : block)
        w = gen();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * 8));
    }
  }
  ~Data() { fs::remove_all(root); }
};

// Built once, on the first call, and destroyed at normal exit. In the registered order that call
// comes before the first benchmark's loop, so generating the data is not timed.
Data& data() {
  static Data d;
  return d;
}

// Blocks until the shell command ends; any non-zero status marks the benchmark as failed, which
// also ends its loop.
void run(const std::string& cmd, benchmark::State& state) {
  if (std::system(cmd.c_str()) != 0)
    state.SkipWithError(("failed: " + cmd).c_str());
}

// Leaves tarn.zip in the root, where the extraction benchmarks pick it up.
void BM_ZipCreate_Tarn(benchmark::State& state) {
  const fs::path out = data().root / "tarn.zip";
  for (auto _ : state) {
    auto r = ws::zip_create_folder(data().folder.string(), out.string());
    if (!r)
      state.SkipWithError(r.error().c_str());
  }
  // Creation and extraction both count uncompressed bytes, so their rates can be set side by side.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFolderBytes));
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
}

void BM_ZipCreate_zip(benchmark::State& state) {
  const fs::path out = data().root / "info.zip";
  for (auto _ : state) {
    // zip updates an archive that already exists, so without this the second iteration would
    // measure an update instead of a creation.
    fs::remove(out);
    // The cd makes entry names relative to the folder, and the output lies outside it, so the
    // archive cannot include itself.
    run("cd '" + data().folder.string() + "' && zip -q -r -6 '" + out.string() + "' .", state);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFolderBytes));
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
}

// Every entry decompressed and checked in memory (what zip_extract_file does, for all of them).
void BM_ZipExtractAll_Tarn(benchmark::State& state) {
  const fs::path zip = data().root / "tarn.zip";
  // Covers a run whose filter leaves out BM_ZipCreate_Tarn; it happens before the loop and is not
  // timed.
  if (!fs::exists(zip))
    (void)ws::zip_create_folder(data().folder.string(), zip.string());
  for (auto _ : state) {
    // Opening is part of the timed work, as it is for unzip, which opens the archive in each run.
    auto reader = ws::ZipReader::open(ws::open_zip_file(zip.string()).value());
    if (!reader) {
      state.SkipWithError("open failed");
      break;
    }
    for (std::size_t i = 0; i < reader->entries().size(); ++i) {
      auto bytes = reader->read_entry(i, reader->open_entry(i).value(), ws::kZipExtractLimit + 1);
      if (!bytes)
        state.SkipWithError(bytes.error().c_str());
      benchmark::DoNotOptimize(bytes);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFolderBytes));
}

// unzip -t: decompress and check every entry without writing files (the like-for-like peer).
void BM_ZipExtractAll_unzip_t(benchmark::State& state) {
  // Needs the tarn.zip left by an earlier benchmark, so both extractors work on the same archive.
  const fs::path zip = data().root / "tarn.zip";
  for (auto _ : state)
    run("unzip -tqq '" + zip.string() + "' >/dev/null", state);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFolderBytes));
}

// unzip writing the files, for reference.
void BM_ZipExtractToDisk_unzip(benchmark::State& state) {
  const fs::path zip = data().root / "tarn.zip";
  const fs::path dest = data().root / "unzipped";
  for (auto _ : state) {
    // Each iteration writes into a fresh folder; on the first one there is nothing to remove,
    // which is not an error.
    fs::remove_all(dest);
    run("unzip -oqq '" + zip.string() + "' -d '" + dest.string() + "'", state);
  }
  fs::remove_all(dest);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFolderBytes));
}

void BM_Sha256File_Tarn(benchmark::State& state) {
  for (auto _ : state) {
    auto r = ws::file_digest_hex(data().big.string(), ws::FileDigest::sha256);
    if (!r)
      state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kHashBytes));
}

void BM_Sha256File_sha256sum(benchmark::State& state) {
  for (auto _ : state)
    run("sha256sum '" + data().big.string() + "' >/dev/null", state);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kHashBytes));
}

// Wall time is needed because the peers work in child processes, whose CPU time this process's own
// clock does not show. The fixed count keeps each entry to three full passes.
#define ARCHIVE_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)
// Benchmarks run in the order they are registered: creation has to stay ahead of the extractions
// that read tarn.zip.
ARCHIVE_BENCH(BM_ZipCreate_Tarn);
ARCHIVE_BENCH(BM_ZipCreate_zip);
ARCHIVE_BENCH(BM_ZipExtractAll_Tarn);
ARCHIVE_BENCH(BM_ZipExtractAll_unzip_t);
ARCHIVE_BENCH(BM_ZipExtractToDisk_unzip);
ARCHIVE_BENCH(BM_Sha256File_Tarn);
ARCHIVE_BENCH(BM_Sha256File_sha256sum);

} // namespace

BENCHMARK_MAIN();
