// The ingest walk on real folders and the memory database in a private data folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "tarn/agent/sag_ingest.hpp"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;

// Fixture that gives each test a fresh folder with the workspace under ws and TARN_DATA_DIR
// pointing at its sibling data, so whatever is stored there stays out of the walked tree. The
// variable belongs to the whole process, hence it is saved first and put back at the end.
class SagIngestWalk : public ::testing::Test {
protected:
  SagIngestWalk() {
    std::string tmpl = (fs::temp_directory_path() / "tarn-ingest-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs a writable string and not a literal.
    tmp_ = ::mkdtemp(tmpl.data());
    const char* old = std::getenv("TARN_DATA_DIR");
    // Copied at once, because the setenv below may invalidate the pointer from getenv; nullopt
    // marks a variable that was unset, as opposed to set but empty.
    old_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TARN_DATA_DIR", (tmp_ / "data").c_str(), 1);
    fs::create_directories(ws());
  }
  ~SagIngestWalk() override {
    if (old_)
      ::setenv("TARN_DATA_DIR", old_->c_str(), 1);
    else
      ::unsetenv("TARN_DATA_DIR");
    fs::remove_all(tmp_);
  }
  fs::path ws() const { return tmp_ / "ws"; }
  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((ws() / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // walk reads it.
    std::ofstream(ws() / rel, std::ios::binary) << text;
  }
  SagIngestReport run(const fs::path& root) {
    SagIngestArgs args;
    args.workspace_root = root.string();
    // canonical throws if the root does not exist, so a test must write something below it first.
    return ingest_project(fs::canonical(root), args);
  }
  fs::path tmp_;
  std::optional<std::string> old_;
};

TEST_F(SagIngestWalk, CountsDocumentsAndLeavesTheRestOut) {
  write("README.md", "A\n\nB");
  write("docs/guide.rst", "one");
  write("docs/bad.txt", "\xff\xfe not utf-8");
  write("docs/data.json", "{}");
  // The explicit length keeps the NUL byte; the plain literal would end after "a".
  write("docs/bin.txt", std::string("a\0b", 3));
  write(".hidden/notes.txt", "hidden but walked");
  write("target/x.md", "skipped folder");
  write("dist/y.md", "skipped folder");
  fs::create_directories(tmp_ / "outside");
  std::ofstream(tmp_ / "outside" / "z.md") << "reached only through a link";
  fs::create_directory_symlink(tmp_ / "outside", ws() / "linked");
  fs::create_symlink(tmp_ / "outside" / "z.md", ws() / "link.md");
  // Three files count: README.md with two chunks (split at the blank line), guide.rst and
  // .hidden/notes.txt with one each, so 2 + 1 + 1 = 4. The files left out do not show up in the
  // skipped field.
  EXPECT_EQ(run(ws()), (SagIngestReport{3, 4, 0, true}));
}

TEST_F(SagIngestWalk, StopsAtThreeHundredDocuments) {
  for (int i = 0; i < 400; ++i)
    write("d/" + std::to_string(i) + ".md", "doc " + std::to_string(i));
  // Each document is one short chunk, so both counts stop at 300; the 100 files past the limit are
  // not reported as skipped.
  EXPECT_EQ(run(ws()), (SagIngestReport{300, 300, 0, true}));
}

TEST_F(SagIngestWalk, RootInsideASkippedFolderIngestsNothing) {
  write("target/proj/README.md", "A");
  // The skipped name lies above the root here, so the folder names of the root's own path count
  // too, not just those met below it.
  EXPECT_EQ(run(ws() / "target" / "proj"), (SagIngestReport{0, 0, 0, true}));
}

TEST(SagIngestRecords, ArgsAndReportForms) {
  auto dup = json::from_text<SagIngestArgs>(R"({"workspaceRoot":"a","workspaceRoot":"b"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().cause, "duplicate field `workspaceRoot`");
  // Array form fills the fields by position; those left out at the end keep their defaults.
  auto short_array = json::from_text<SagIngestArgs>(R"(["/w","http://g"])");
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->gateway_url, "http://g");
  EXPECT_FALSE(short_array->sag_standard);
  // Seven elements fill the record, so the eighth is what fails.
  auto long_array = json::from_text<SagIngestArgs>(R"(["a","","","","","",true,1])");
  ASSERT_FALSE(long_array);
  EXPECT_EQ(long_array.error().cause, "trailing characters");
  EXPECT_EQ(json::to_json_string(SagIngestReport{1, 2, 0, true}),
            R"({"files":1,"chunks":2,"skipped":0,"available":true})");
  // Subtracting the prompt for empty text cancels the fixed wording: of 2,500 characters exactly
  // 2,000 get in.
  EXPECT_EQ(entity_prompt(std::string(2500, 'x')).size(),
            entity_prompt("").size() + 2000);
}

} // namespace
} // namespace tarn::agent
