// The semantic index commands through the headless driver, with the stand-in embedding model in
// HF_HOME or served by a loopback model hub; the sqlite3 shell and USearch's Node binding read
// what the index wrote.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "driver.hpp"
#include "scratch.hpp"
#include "semantic_support.hpp"
#include "test_http_server.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;

// Runs the semantic index build, status and clear commands through a headless Driver and compares
// their answers as text. dump folds an answer into one string, JSON on success or "err:" plus the
// message, so a single comparison covers both outcomes, and progress keeps the payloads of the
// build's progress events. The tests go from a folder with no index, through a build, to a cleared
// one; status answers null at both ends. What the commands say is also checked against the files
// under index_dir, read with tools other than the driver.
std::string dump(const std::expected<json::Value, std::string>& r) {
  return r ? r->dump() : "err:" + r.error();
}

// Keeps the events in the order the driver lists them, so callers can check the first and last
// phase.
std::vector<std::string> progress(Driver& d) {
  std::vector<std::string> out;
  for (const Event& e : d.events())
    if (e.name == "tarn://semantic-progress")
      out.push_back(e.payload.dump());
  return out;
}

json::Value root_arg(const fs::path& p) {
  return {{"root", p.string()}};
}

TEST(SemanticCommands, StatusOfNewFolderCreatesEmptyCatalogue) {
  TempDir ws;
  Driver d(with_model());
  EXPECT_EQ(dump(d.call("semantic_index_status", root_arg(ws.path()))), "null");
  const fs::path db = index_dir(d, ws.path()) / "meta.db";
  ASSERT_TRUE(fs::exists(db));
  // sqlite_master lists indexes as well as tables, which is why idx_chunks_path stands beside the
  // two tables. The status call alone has made this schema; nothing was built yet.
  EXPECT_EQ(
      shell_output("sqlite3 '" + db.string() +
                   "' \"SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE name "
                   "NOT LIKE 'sqlite_%' ORDER BY name)\""),
      "chunks,files,idx_chunks_path");
  // A relative spelling through a parent step reaches the same index folder.
  const fs::path rel = fs::relative(ws.path() / "sub" / "..", fs::current_path());
  fs::create_directories(ws.path() / "sub");
  EXPECT_EQ(dump(d.call("semantic_index_status", root_arg(rel))), "null");
  std::size_t dirs = 0;
  // One folder after two status calls shows that both spellings of the root lead to the same
  // index.
  for (auto& e : fs::directory_iterator(d.data_home() / "tarn" / "semantic")) {
    (void)e;
    ++dirs;
  }
  EXPECT_EQ(dirs, 1u);
  EXPECT_EQ(dump(d.call("semantic_index_status", root_arg(ws / "missing"))),
            "err:No such file or directory (os error 2)");
  EXPECT_EQ(dump(d.call("semantic_index_clear", root_arg(ws / "missing"))),
            "err:No such file or directory (os error 2)");
  EXPECT_EQ(dump(d.call("semantic_index_status", json::Object{})),
            "err:invalid args `root` for command `semantic_index_status`: command "
            "semantic_index_status missing required key root");
}

TEST(SemanticCommands, BuildStatusAndClear) {
  TempDir ws;
  Driver d(with_model());
  // A folder without files is a successful build with zero counts, not an error.
  auto empty = d.call("semantic_index_build", root_arg(ws.path()));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["files"], 0);
  EXPECT_EQ((*empty)["chunks"], 0);
  EXPECT_EQ((*empty)["truncated"], false);
  EXPECT_TRUE((*empty)["elapsed_ms"].is_number_unsigned());
  auto events = progress(d);
  // Only the first and last events are pinned; the number of events between them is left open.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), R"({"done":0,"phase":"model","total":0})");
  EXPECT_EQ(events.back(), R"({"done":1,"phase":"done","total":1})");
  const fs::path dir = index_dir(d, ws.path());
  // With no chunks there is nothing to embed, so no vector file is written.
  EXPECT_FALSE(fs::exists(dir / "vectors.usearch"));

  write_file(ws / "a.rs", "fn one() {}\n");
  write_file(ws / "b.py", "def two():\n    pass\n");
  write_file(ws / "c.ts", "function three() {}\n");
  write_file(ws / "docs/d.md", "# Four\n\nText.\n");
  write_file(ws / "e.go", "package e\n\nfunc Five() {}\n");
  // Six files are written but the count below is 5, since this one under node_modules is skipped.
  write_file(ws / "node_modules/x/skip.js", "skipped\n");
  auto built = d.call("semantic_index_build", root_arg(ws.path()));
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ((*built)["files"], 5);
  const auto chunks = (*built)["chunks"].get<std::uint64_t>();
  // Each of the five files holds text and gives at least one chunk; the exact number is left to
  // the splitter and reused in the checks below.
  EXPECT_GE(chunks, 5u);
  // Loads the vector file in Node with cosine metric and 384 dimensions and prints its size. It
  // must equal the chunk count, as each chunk has one vector.
  const std::string vectors = shell_output(
      "NODE_PATH='" TARN_SOURCE_DIR "/third_party/node_modules' node -e \"const u = "
      "require('usearch'); const i = new u.Index({metric: 'cos', connectivity: 0, dimensions: "
      "384}); i.load(process.argv[1]); process.stdout.write(String(i.size()))\" '" +
      (dir / "vectors.usearch").string() + "'");
  EXPECT_EQ(vectors, std::to_string(chunks));
  // Status reads the stored counts and gives elapsed_ms as 0, whatever time the build took.
  EXPECT_EQ(dump(d.call("semantic_index_status", root_arg(ws.path()))),
            R"({"chunks":)" + std::to_string(chunks) +
                R"(,"elapsed_ms":0,"files":5,"truncated":false})");

  EXPECT_EQ(dump(d.call("semantic_index_clear", root_arg(ws.path()))), "null");
  EXPECT_FALSE(fs::exists(dir));
  // Clearing is repeatable: with the index folder already gone the answer is still null.
  EXPECT_EQ(dump(d.call("semantic_index_clear", root_arg(ws.path()))), "null");
  EXPECT_EQ(dump(d.call("semantic_index_status", root_arg(ws.path()))), "null");
}

// Builds an index with the model at hand, then starts a second driver on the same home that can't
// find the model. The failed build must leave the old counts, and a later build in that same
// driver must succeed once the hub answers.
TEST(SemanticCommands, UnavailableModelKeepsIndexUntilTheHubServesIt) {
  TempDir home;
  TempDir ws;
  write_file(ws / "a.txt", "alpha\n");
  write_file(ws / "b.txt", "beta\n");
  {
    // The inner scope ends this driver before the second one opens the same home.
    DriverOptions o = with_model();
    o.home = home.path();
    Driver d(o);
    ASSERT_TRUE(d.call("semantic_index_build", root_arg(ws.path())));
  }
  // The port is chosen before anything listens on it, because the endpoint goes into the driver's
  // environment at start and can't change later.
  const int port = free_port();
  DriverOptions o;
  o.home = home.path();
  o.env = {{"HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(port)}};
  o.unset_env = {"HF_HOME"};
  Driver d(o);
  const std::string counts = R"({"chunks":2,"elapsed_ms":0,"files":2,"truncated":false})";
  EXPECT_EQ(dump(d.call("semantic_index_build", root_arg(ws.path()))),
            "err:embedding model unavailable");
  // A failed build still ends with a "done" event, so a listener waiting for the end of the
  // progress isn't left hanging.
  EXPECT_EQ(progress(d), (std::vector<std::string>{R"({"done":0,"phase":"model","total":0})",
                                                   R"({"done":1,"phase":"done","total":1})"}));
  EXPECT_EQ(dump(d.call("semantic_index_status", root_arg(ws.path()))), counts);

  TempDir hub;
  // Lays the files out under the path the hub serves them from: repository, then resolve/main,
  // then the file name.
  const fs::path served = hub / "BAAI/bge-small-en-v1.5/resolve/main";
  for (const char* f : {"onnx/model.onnx", "tokenizer.json", "config.json",
                        "special_tokens_map.json", "tokenizer_config.json"}) {
    fs::create_directories((served / f).parent_path());
    fs::copy_file(model_cache() / "bge-small-en-v1.5" / f, served / f);
  }
  HttpServerOptions ho;
  ho.root = hub.path();
  ho.port = port;
  // From here the endpoint given to the running driver answers, so the next build shows that the
  // earlier failure was not remembered.
  TestHttpServer server(ho);
  auto built = d.call("semantic_index_build", root_arg(ws.path()));
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ((*built)["files"], 2);
  // The downloaded model is kept inside the folder of this index.
  EXPECT_TRUE(fs::exists(index_dir(d, ws.path()) / "models/bge-small-en-v1.5/onnx/model.onnx"));
}

TEST(SemanticCommands, StatusAndClearNeverWaitForABuild) {
  TempDir ws;
  // Long chunks keep the build busy for a while.
  std::string text;
  // Every line differs, for example i = 2 gives "word2 w14 x26".
  for (int i = 0; i < 3000; ++i)
    text += "word" + std::to_string(i) + " w" + std::to_string(i * 7) + " x" +
            std::to_string(i * 13) + "\n";
  for (int f = 0; f < 2; ++f)
    write_file(ws / ("f" + std::to_string(f) + ".txt"), text);
  Driver d(with_model());
  const std::uint64_t id = d.send("semantic_index_build", root_arg(ws.path()));
  // The first progress event proves the build is under way; without this wait the two calls below
  // could run before it.
  ASSERT_TRUE(d.wait_event("tarn://semantic-progress"));
  // Nothing has been completed for this root yet, so status answers null at once instead of
  // waiting for the counts.
  EXPECT_EQ(dump(d.call("semantic_index_status", root_arg(ws.path()))), "null");
  EXPECT_EQ(dump(d.call("semantic_index_clear", root_arg(ws.path()))),
            "err:semantic index is being built");
  auto built = d.wait_answer(id);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ((*built)["files"], 2);
  // Both files hold the same text, so the 50 chunks are 25 for each.
  EXPECT_EQ(dump(d.call("semantic_index_status", root_arg(ws.path()))),
            R"({"chunks":50,"elapsed_ms":0,"files":2,"truncated":false})");
}

// A clear that comes while a build opens its index for the first time either comes before the
// build began (and the build opens a fresh index) or is refused; the build's index survives.
TEST(SemanticCommands, ClearRightAfterABuildStartsLeavesTheBuildsIndex) {
  Driver d(with_model());
  // The growing delays let the clear land at different points of the build's start. Each round has
  // its own folder, and so its own index, while the driver is shared.
  for (const int delay_ms : {0, 1, 2, 4, 8, 16}) {
    SCOPED_TRACE(delay_ms);
    TempDir ws;
    write_file(ws / "a.txt", "alpha\n");
    write_file(ws / "b.txt", "beta\n");
    const std::uint64_t id = d.send("semantic_index_build", root_arg(ws.path()));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    const std::string cleared = dump(d.call("semantic_index_clear", root_arg(ws.path())));
    // Both answers are right, depending on which call came first; the checks after the build must
    // hold in either case.
    EXPECT_TRUE(cleared == "null" || cleared == "err:semantic index is being built") << cleared;
    auto built = d.wait_answer(id);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ((*built)["files"], 2);
    EXPECT_EQ(dump(d.call("semantic_index_status", root_arg(ws.path()))),
              R"({"chunks":2,"elapsed_ms":0,"files":2,"truncated":false})");
    EXPECT_TRUE(fs::exists(index_dir(d, ws.path()) / "vectors.usearch"));
  }
}

} // namespace
} // namespace tarn::test
