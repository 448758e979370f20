// The index store, build, search and status on real files, SQLite and the stand-in model; the
// sqlite3 shell and USearch's Node binding read what the index wrote.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "index_test_util.hpp"
#include "tarn/index/semantic_index.hpp"
#include "tarn/read_file.hpp"

namespace tarn::index {
namespace {

using namespace testing;

std::string sqlite(const fs::path& db, const std::string& sql) {
  return run_capture("sqlite3 " + quote(db.string()) + " " + quote(sql));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    out.push_back(l);
  return out;
}

TEST(SemanticIndexDir, HashAndLayout) {
  EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a64_hex("a"), "af63dc4c8601ec8c");
  // Always 16 digits: find a text whose hash starts with a zero digit.
  std::string small;
  for (int i = 0; small.empty(); ++i)
    if (auto h = fnv1a64_hex("k" + std::to_string(i)); h[0] == '0')
      small = h;
  EXPECT_EQ(small.size(), 16u);
  EXPECT_EQ(semantic_index_dir("/data", "/home/u/proj"),
            fs::path("/data/tarn/semantic/" + fnv1a64_hex("/home/u/proj")));
  // The root's own bytes: roots whose names differ only in bytes that are not UTF-8 (which a
  // lossy form would turn into one U+FFFD) keep an index each.
  EXPECT_EQ(semantic_index_dir("/d", "/p\xff").filename(), fnv1a64_hex("/p\xff"));
  EXPECT_NE(semantic_index_dir("/d", "/p\xff"), semantic_index_dir("/d", "/p\xfe"));
  EXPECT_NE(semantic_index_dir("/d", "/p\xff"), semantic_index_dir("/d", "/p\xef\xbf\xbd"));
}

TEST(SemanticIndexDir, SchemaScriptIsExact) {
  EXPECT_EQ(kSchemaScript.size(), 428u);
  EXPECT_TRUE(kSchemaScript.starts_with("\nCREATE TABLE IF NOT EXISTS files (\n    path   TEXT"));
  EXPECT_TRUE(kSchemaScript.ends_with("ON chunks(path);\n"));
}

TEST(SemanticIndexDir, EntryFilter) {
  struct Case {
    const char* path;
    bool dropped;
  };
  const Case cases[] = {
      {"/w/target", true},  {"/w/a/node_modules/x.js", true},
      {"/w/.git", true},    {"/w/dist/a", true},
      {"/w/.next", true},   {"/w/out", true},
      {"/w/Target", false}, {"/w/outer/a", false},
      {"/w/a.out", false},  {"/w/src/main.rs", false},
      {"/dist/w/a", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(index_entry_filter(c.path), c.dropped) << c.path;
}

class IndexTest : public ::testing::Test {
protected:
  TempDir ws;
  TempDir data;
  EnvOverride hf_home{"HF_HOME", test_model("tiny").string()};
  EnvOverride endpoint{"HF_ENDPOINT", std::string("http://127.0.0.1:9")};
  EnvOverride config{"XDG_CONFIG_HOME", (data / "no-config").string()};

  fs::path dir() const { return semantic_index_dir(data.path(), ws.path()); }
  std::unique_ptr<SemanticIndex> open() {
    auto index = SemanticIndex::open(ws.path(), dir());
    EXPECT_TRUE(index) << index.error().message();
    return index ? std::move(*index) : nullptr;
  }
  std::vector<std::string> indexed_paths() {
    auto out = lines_of(sqlite(dir() / "meta.db", "SELECT path FROM files ORDER BY path"));
    return out;
  }
};

TEST_F(IndexTest, OpenCreatesSchemaAndKeepsRows) {
  auto index = open();
  ASSERT_TRUE(index);
  EXPECT_EQ(index->vector_count(), 0u);
  EXPECT_EQ(index->vector_capacity(), 0u);
  EXPECT_FALSE(index->embedder().loaded());
  EXPECT_EQ(index->status(), std::nullopt);
  struct stat st;
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const fs::path db = dir() / "meta.db";
  EXPECT_EQ(lines_of(sqlite(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT "
                                "LIKE 'sqlite_%' ORDER BY name")),
            (std::vector<std::string>{"chunks", "files"}));
  EXPECT_EQ(sqlite(db, "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='chunks' "
                       "AND name NOT LIKE 'sqlite_%'"),
            "idx_chunks_path\n");
  sqlite(db, "INSERT INTO files VALUES('a', 1, 2, 0)");
  index.reset();
  index = open();
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status(), (SemanticIndexStats{1, 0, 0, false}));
  EXPECT_FALSE(fs::exists(dir() / "vectors.usearch"));
}

TEST_F(IndexTest, OpenFailsUnderAFile) {
  data.write("blocker", "x");
  auto index = SemanticIndex::open(ws.path(), data / "blocker" / "idx");
  ASSERT_FALSE(index);
  EXPECT_TRUE(index.error().message().starts_with("i/o error: ")) << index.error().message();
}

TEST_F(IndexTest, EmptyWorkspaceBuild) {
  auto index = open();
  std::vector<IndexProgress> events;
  auto stats = index->build([&](const IndexProgress& p) { events.push_back(p); });
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->files, 0u);
  EXPECT_EQ(stats->chunks, 0u);
  EXPECT_FALSE(stats->truncated);
  EXPECT_EQ(events, (std::vector<IndexProgress>{{"model", 0, 0}, {"scan", 0, 0}, {"embed", 0, 0}}));
  EXPECT_FALSE(fs::exists(dir() / "vectors.usearch"));
  EXPECT_EQ(index->status(), std::nullopt);
}

TEST_F(IndexTest, BuildSearchAndOutsideReaders) {
  ws.write("src/lib.rs", "fn alpha() -> u32 {\n    1\n}\n\nfn beta() {}\n");
  ws.write("app/main.py", "def gamma():\n    return 2\n");
  ws.write("web/index.ts", "export function delta(): number { return 3 }\n");
  ws.write("docs/readme.md", "# Title\n\nSome prose about the project.\n");
  ws.write(".github/ci.yml", "on: push\njobs: {}\n");
  std::string big;
  for (int i = 0; i < 10000; ++i)
    big += "line " + std::to_string(i) + "\n";
  ws.write("big.txt", big);
  auto index = open();
  std::vector<IndexProgress> events;
  auto stats = index->build([&](const IndexProgress& p) { events.push_back(p); });
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->files, 6u);
  EXPECT_EQ(stats->chunks, 5u + 64u);
  EXPECT_EQ(events.front(), (IndexProgress{"model", 0, 0}));
  EXPECT_EQ(events[1], (IndexProgress{"scan", 0, 0}));
  ASSERT_EQ(events.size(), 2u + 6u + 1u);
  for (std::uint32_t i = 0; i <= 6; ++i)
    EXPECT_EQ(events[2 + i], (IndexProgress{"embed", i, 6}));
  EXPECT_EQ(index->status(), (SemanticIndexStats{6, 69, 0, false}));
  EXPECT_EQ(index->vector_count(), 69u);
  EXPECT_EQ(index->vector_capacity(), 1024u);

  const fs::path db = dir() / "meta.db";
  EXPECT_EQ(sqlite(db, "SELECT chunks FROM files WHERE path='big.txt'"), "64\n");
  EXPECT_EQ(sqlite(db, "SELECT start_line, end_line, text FROM chunks WHERE path='app/main.py'"),
            "1|2|def gamma():\n    return 2\n");
  EXPECT_EQ(sqlite(db, "SELECT size FROM files WHERE path='src/lib.rs'"), "42\n");

  // USearch's own binding reads the vector file and finds every chunk id as a key.
  const std::string ids = sqlite(db, "SELECT group_concat(id) FROM chunks");
  std::string reply = run_node(R"JS(
const usearch = require('usearch');
const index = new usearch.Index({ metric: 'cos', connectivity: 0, dimensions: 384 });
index.load(process.argv[2]);
const ids = process.argv[3].trim().split(',').map(BigInt);
process.stdout.write(index.size() + ' ' + ids.filter((k) => index.contains(k)).length);
)JS",
                               quote((dir() / "vectors.usearch").string()) + " " + quote(ids));
  EXPECT_EQ(reply, "69 69");

  // The exact text of a chunk finds that chunk first, with a score of 1.
  auto hits = index->search("def gamma():\n    return 2", 5);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ(hits->front().path, "app/main.py");
  EXPECT_EQ(hits->front().start_line, 1u);
  EXPECT_EQ(hits->front().end_line, 2u);
  EXPECT_NEAR(hits->front().score, 1.0f, 1e-4f);
  EXPECT_LE(hits->size(), 5u);
  for (std::size_t i = 1; i < hits->size(); ++i)
    EXPECT_LE((*hits)[i].score, (*hits)[i - 1].score);
  auto big_hits = index->search("line 0\nline 1\nline 2", 69);
  ASSERT_TRUE(big_hits);
  auto first_big = std::find_if(big_hits->begin(), big_hits->end(), [](const SearchHit& h) {
    return h.start_line == 1 && h.path == "big.txt";
  });
  ASSERT_NE(first_big, big_hits->end());
  EXPECT_EQ(first_big->snippet, "line 0\nline 1\nline 2");
  EXPECT_EQ(index->search("anything", 0)->size(), 0u);

  // A reopened index loads the vectors; a key whose row is gone is skipped.
  index.reset();
  index = open();
  EXPECT_EQ(index->vector_count(), 69u);
  sqlite(db, "DELETE FROM chunks WHERE path='app/main.py'");
  hits = index->search("def gamma():\n    return 2", 3);
  ASSERT_TRUE(hits);
  for (const auto& h : *hits)
    EXPECT_NE(h.path, "app/main.py");
}

TEST_F(IndexTest, SearchWithoutVectorsNeverLoadsTheModel) {
  auto index = open();
  auto hits = index->search("query", 10);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
  EXPECT_FALSE(index->embedder().loaded());
  // Garbage in the vector file opens as empty too, and so does a head that announces more or
  // wider vectors than the file holds (the library would read one of 4 GiB into nothing).
  auto head = [](std::uint32_t rows, std::uint32_t width) {
    std::string out(8, '\0');
    std::memcpy(out.data(), &rows, 4);
    std::memcpy(out.data() + 4, &width, 4);
    return out;
  };
  const std::string damaged[] = {
      std::string(4096, '\x7f'),
      head(1, 0xffffffffu) + std::string(4096, '\0'),
      head(1, 384 * 4) + std::string(100, '\0'),
      head(1000, 384 * 4) + std::string(384 * 4 * 3, '\0'),
      std::string(5, '\0'),
  };
  index.reset();
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the child gets";
#endif
  for (const auto& bytes : damaged) {
    std::ofstream(dir() / "vectors.usearch", std::ios::binary) << bytes;
    // In a child with little address space, where the library's allocation for a 4 GiB vector
    // fails instead of being granted lazily.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit limit{std::size_t{3} << 30, std::size_t{3} << 30};
      ::setrlimit(RLIMIT_AS, &limit);
      auto reopened = open();
      _exit(reopened && reopened->vector_count() == 0 && reopened->search("query", 10)->empty() &&
                    !reopened->embedder().loaded()
                ? 0
                : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

TEST_F(IndexTest, ScanRules) {
  ws.write(".gitignore", "ignored.txt\nbuild/\n");
  ws.write("ignored.txt", "x");
  ws.write("build/a.txt", "x");
  ws.write("target/a.rs", "x");
  ws.write("deep/node_modules/a.js", "x");
  ws.write("Target/kept.txt", "x");
  ws.write(".jj/kept.txt", "x");
  ws.write("exact.txt", std::string(524288, 'a'));
  ws.write("over.txt", std::string(524289, 'a'));
  ws.write("empty.txt", "");
  ws.write("bad.txt", "\xff\xfe not utf-8");
  fs::create_symlink(ws / "exact.txt", ws / "link.txt");
  bool truncated = true;
  auto files = scan_workspace(ws.path(), truncated);
  EXPECT_FALSE(truncated);
  std::vector<std::string> paths;
  for (const auto& f : files)
    paths.push_back(f.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{".gitignore", ".jj/kept.txt", "Target/kept.txt",
                                             "bad.txt", "exact.txt"}));
  auto index = open();
  std::vector<IndexProgress> events;
  auto stats = index->build([&](const IndexProgress& p) { events.push_back(p); });
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->files, 4u); // bad.txt counts in the total only
  EXPECT_EQ(events.back(), (IndexProgress{"embed", 5, 5}));

  // A workspace below a folder named "dist" indexes nothing.
  TempDir outer;
  outer.write("dist/ws/a.txt", "x");
  EXPECT_TRUE(scan_workspace(outer / "dist/ws", truncated).empty());
}

// A catalogue path is a file's identity: names that are not UTF-8 are left out (they count in
// the scan's total, as files with non-UTF-8 text do), and never read through a lossy form that
// names another file.
TEST_F(IndexTest, NamesThatAreNotUtf8AreLeftOut) {
  ws.write("u\xff.md", "first file\n");
  ws.write("u\xfe.md", "second file\n");
  ws.write("u\xef\xbf\xbd.md", "third file\n"); // the lossy form of both names above
  ws.write("d\xff/inner.md", "in a folder\n");
  auto index = open();
  std::vector<IndexProgress> events;
  auto stats = index->build([&](const IndexProgress& p) { events.push_back(p); });
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->files, 1u);
  EXPECT_EQ(stats->chunks, 1u);
  EXPECT_EQ(events.back(), (IndexProgress{"embed", 4, 4}));
  const fs::path db = dir() / "meta.db";
  EXPECT_EQ(sqlite(db, "SELECT path, chunks FROM files"), "u\xef\xbf\xbd.md|1\n");
  EXPECT_EQ(sqlite(db, "SELECT count(*), group_concat(text) FROM chunks"), "1|third file\n");
}

// The size limit holds on the descriptor read: a file that grows after the scan, slightly or to
// a size no memory holds, is left out and the build goes on.
TEST_F(IndexTest, FilesThatGrowAfterTheScanAreHeldToTheLimit) {
  ws.write("a-grows.txt", "small\n");
  ws.write("b-huge.txt", "small\n");
  ws.write("c-kept.txt", "kept\n");
  auto index = open();
  auto stats = index->build([&](const IndexProgress& p) {
    if (p.phase == "embed" && p.done == 0) {
      fs::resize_file(ws / "a-grows.txt", kMaxIndexedFileSize + 1);
      fs::resize_file(ws / "b-huge.txt", std::uint64_t{64} << 30); // sparse
    }
  });
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->files, 1u);
  EXPECT_EQ(indexed_paths(), (std::vector<std::string>{"c-kept.txt"}));
}

TEST_F(IndexTest, ScanStopsAtThirtyThousandFiles) {
  for (int d = 0; d < 30; ++d) {
    fs::create_directories(ws / ("d" + std::to_string(d)));
    for (int i = 0; i < 1000; ++i)
      std::ofstream(ws / ("d" + std::to_string(d)) / std::to_string(i)) << "x";
  }
  bool truncated = false;
  EXPECT_EQ(scan_workspace(ws.path(), truncated).size(), 30000u);
  EXPECT_TRUE(truncated);
  std::ofstream(ws / "d0" / "extra") << "x";
  EXPECT_EQ(scan_workspace(ws.path(), truncated).size(), 30000u);
  EXPECT_TRUE(truncated);
}

TEST_F(IndexTest, RebuildUsesHigherIdsAndKeepsIndexWhenModelFails) {
  ws.write("a.txt", "alpha\n");
  ws.write("b.txt", "beta\n");
  auto index = open();
  ASSERT_TRUE(index->build({}));
  const fs::path db = dir() / "meta.db";
  const std::string first_max = sqlite(db, "SELECT max(id) FROM chunks");
  ASSERT_TRUE(index->build({}));
  EXPECT_GT(std::stoi(sqlite(db, "SELECT min(id) FROM chunks")), std::stoi(first_max));
  EXPECT_EQ(index->vector_count(), 2u);

  // A fresh handle with no model available: the build fails before touching anything.
  index.reset();
  index = open();
  EnvOverride no_model("HF_HOME", (data / "empty-cache").string());
  std::vector<IndexProgress> events;
  auto failed = index->build([&](const IndexProgress& p) { events.push_back(p); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "embedding model unavailable");
  EXPECT_EQ(events, (std::vector<IndexProgress>{{"model", 0, 0}}));
  EXPECT_EQ(index->status(), (SemanticIndexStats{2, 2, 0, false}));
  EXPECT_EQ(index->vector_count(), 2u);
}

} // namespace
} // namespace tarn::index
