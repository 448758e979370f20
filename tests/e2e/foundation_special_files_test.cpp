// FIFOs, devices and NUL bytes where the foundation's stores and walks expect files, through the
// headless driver: log files, profile files, the semantic index's vector file, and the walks of
// the document ingest and the index build. A FIFO without a writer (or reader) would hold the
// synchronous thread for ever and /dev/zero never ends, so each command answers at once with its
// error, a walk passes such entries over and takes the regular files beside them, and the core
// serves the next request.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "driver.hpp"
#include "scratch.hpp"
#include "semantic_support.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;

std::string dump(const std::expected<json::Value, std::string>& r) {
  return r ? r->dump() : "err:" + r.error();
}

fs::path user_data(const fs::path& home) {
  return home / ".local/share/dev.orvane.tarn/UserData";
}

void make_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

void link_to_zero(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::create_symlink("/dev/zero", path);
}

// A FIFO and a link to /dev/zero beside regular files, in the folder and in a subfolder.
void plant_special_files(const fs::path& dir, const std::string& ext) {
  make_fifo(dir / ("fifo" + ext));
  link_to_zero(dir / ("zero" + ext));
  make_fifo(dir / "sub" / ("fifo" + ext));
  link_to_zero(dir / "sub" / ("zero" + ext));
}

TEST(FoundationSpecialFiles, LogFilesThatAreNotRegularFiles) {
  Driver d;
  const fs::path logs = user_data(d.home()) / "logs";
  make_fifo(logs / "fifo.log");
  struct Case {
    std::string file;
    bool rotating;
    std::string write;
    std::string flush;
  };
  const std::string not_regular = "not a regular file";
  const Case cases[] = {
      {"fifo.log", false, "open log: " + not_regular,
       "Failed to open log file for flushing: " + not_regular},
      {"fifo.log", true, "Failed to get log file metadata: " + not_regular,
       "Failed to open log file for flushing: " + not_regular},
      {"zero.log", false, "open log: " + not_regular,
       "Failed to open log file for flushing: " + not_regular},
      {"zero.log", true, "Failed to get log file metadata: " + not_regular,
       "Failed to open log file for flushing: " + not_regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.rotating ? " rotating" : ""));
    // The link is put in place after the logger was made: the folder rule follows links, and
    // looked at a path that was free.
    const bool link = c.file == "zero.log";
    if (link)
      fs::remove(logs / c.file);
    auto id = d.call("log_create_logger", json::Object{{"name", "w"},
                                                       {"filepath", (logs / c.file).string()},
                                                       {"rotating", c.rotating},
                                                       {"donotUseFormatters", false},
                                                       {"level", 0}});
    ASSERT_TRUE(id) << id.error();
    if (link)
      link_to_zero(logs / c.file);
    const json::Object logger{{"loggerId", *id}};
    EXPECT_EQ(
        dump(d.call("log_write", json::Object{{"loggerId", *id}, {"level", 2}, {"message", "m"}})),
        "err:" + c.write);
    EXPECT_EQ(dump(d.call("log_flush", logger)), "err:" + c.flush);
    EXPECT_TRUE(d.call("uuid_v4"));
  }
  EXPECT_EQ(fs::status(logs / "fifo.log").type(), fs::file_type::fifo);

  auto nul = d.call("log_create_logger",
                    json::Object{{"name", "n"},
                                 {"filepath", (logs / "a.log").string() + std::string("\0x", 2)},
                                 {"rotating", false},
                                 {"donotUseFormatters", false},
                                 {"level", 0}});
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().ends_with(": path must not contain NUL bytes")) << nul.error();
  EXPECT_FALSE(fs::exists(logs / "a.log"));
  EXPECT_TRUE(d.call("uuid_v4"));
}

TEST(FoundationSpecialFiles, ProfileFilesThatAreNotRegularFiles) {
  const char* const files[] = {"profiles.json", "profile-associations.json"};
  const char* const loads[] = {"profiles_load", "profiles_load_associations"};
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "fifo" : "link to /dev/zero");
    TempDir home;
    for (const char* file : files)
      fifo ? make_fifo(user_data(home.path()) / file) : link_to_zero(user_data(home.path()) / file);
    Driver d(DriverOptions{home.path()});
    for (const char* load : loads)
      EXPECT_EQ(dump(d.call(load)), "err:not a regular file") << load;
    EXPECT_TRUE(d.call("uuid_v4"));
  }
}

TEST(FoundationSpecialFiles, VectorFileThatIsNotARegularFileOpensEmpty) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "fifo" : "link to /dev/zero");
    TempDir ws;
    Driver d(with_model());
    const fs::path vectors = index_dir(d, ws.path()) / "vectors.usearch";
    fifo ? make_fifo(vectors) : link_to_zero(vectors);
    EXPECT_EQ(dump(d.call("semantic_index_status", json::Object{{"root", ws.path().string()}})),
              "null");
    EXPECT_TRUE(d.call("uuid_v4"));
  }
}

TEST(FoundationSpecialFiles, IndexBuildWalkPassesSpecialFilesOver) {
  TempDir ws;
  write_file(ws / "a.rs", "fn one() {}\n");
  write_file(ws / "sub/b.py", "def two():\n    pass\n");
  plant_special_files(ws.path(), ".rs");
  Driver d(with_model());
  auto built = d.call("semantic_index_build", json::Object{{"root", ws.path().string()}});
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ((*built)["files"], 2);
  EXPECT_EQ((*built)["truncated"], false);
  const fs::path db = index_dir(d, ws.path()) / "meta.db";
  EXPECT_EQ(shell_output("sqlite3 '" + db.string() +
                         "' \"SELECT group_concat(path, ',') FROM (SELECT path FROM files ORDER "
                         "BY path)\""),
            "a.rs,sub/b.py");

  // A root that is itself a FIFO or a link to a device holds nothing to index.
  TempDir other;
  make_fifo(other / "fifo");
  link_to_zero(other / "zero");
  for (const char* root : {"fifo", "zero"}) {
    auto none = d.call("semantic_index_build", json::Object{{"root", (other / root).string()}});
    ASSERT_TRUE(none) << root << ": " << none.error();
    EXPECT_EQ((*none)["files"], 0) << root;
  }
  EXPECT_EQ(dump(d.call("semantic_index_build",
                        json::Object{{"root", ws.path().string() + std::string("\0x", 2)}})),
            "err:path must not contain NUL bytes");
  EXPECT_TRUE(d.call("uuid_v4"));
}

TEST(FoundationSpecialFiles, DocumentIngestWalkPassesSpecialFilesOver) {
  TempDir ws;
  write_file(ws / "README.md", "# One\n\nAlpha text.\n");
  write_file(ws / "sub/notes.txt", "Beta text.\n");
  plant_special_files(ws.path(), ".md");
  make_fifo(ws / "sub/README.txt");
  DriverOptions o;
  o.unset_env = {"TARN_DATA_DIR"};
  Driver d(o);
  const auto ingest = [&](const std::string& root) {
    return dump(d.call("sag_ingest_project",
                       json::Object{{"args", json::Object{{"workspaceRoot", root}}}}));
  };
  EXPECT_EQ(ingest(ws.path().string()), R"({"available":true,"chunks":3,"files":2,"skipped":0})");
  EXPECT_EQ(shell_output("sqlite3 '" + (d.home() / ".tarn/tarn.db").string() +
                         "' \"SELECT group_concat(doc_key, ',') FROM (SELECT doc_key FROM "
                         "sag_docs ORDER BY doc_key)\""),
            "README.md,sub/notes.txt");

  TempDir other;
  make_fifo(other / "fifo.md");
  link_to_zero(other / "zero.md");
  for (const char* root : {"fifo.md", "zero.md"})
    EXPECT_EQ(ingest((other / root).string()),
              R"({"available":true,"chunks":0,"files":0,"skipped":0})")
        << root;
  EXPECT_EQ(ingest(ws.path().string() + std::string("\0x", 2)),
            "err:path must not contain NUL bytes");
  EXPECT_TRUE(d.call("uuid_v4"));
}

} // namespace
} // namespace tarn::test
