// The file tools through the dispatcher, on real folders: limits and cuts, the read-before-
// overwrite rule, the jail for links, the walk of find_files (compared with git check-ignore in a
// real repository) and the failure texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "scratch.hpp"
#include "tarn/agent/tool_context.hpp"
#include "tarn/agent/tools/helpers.hpp"
#include "tarn/agent/tools/patch.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"
#include "tarn/process/process.hpp"
#include "tarn/workspace/files/path_guard.hpp"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;

// This mark follows the kept bytes and is not counted among them: a cut answer is up to 24,000
// bytes of text and then this suffix, so it is longer than the cap itself.
const std::string kCut = "\n…(đã cắt bớt)";
// The sample of an oversized file ends with this note. The text counts against the 24,000-byte cap
// like the sample before it, so a reader sees it just when the sample in front of it is short or
// empty.
const std::string kSampledNote = "\n… (file quá lớn — chỉ hiện 64KB đầu; apply_edit toàn-file "
                                 "này vẫn bị chặn để không mất phần đuôi)";

// Each test gets its own folder with the workspace "w" inside it. Files put in dir_ but not in
// root_ are therefore outside the workspace yet still belong to the test, which is how the jail
// cases get their targets.
class ToolFiles : public ::testing::Test {
protected:
  // The order matters: "w" does not exist until make_root() runs for ctx_, so canonical(), which
  // throws on a missing path, is applied to the temporary folder alone and "w" is appended. The
  // canonical form is needed because the expected texts are compared byte for byte with the paths
  // in the answers.
  ToolFiles() : root_(fs::canonical(dir_.path()) / "w"), ctx_(make_root()) {}

  // Runs inside the constructor's initializer list, so it may use dir_, which is built by then,
  // and must create the folder before the context receives its path.
  std::string make_root() {
    fs::create_directories(dir_.path() / "w");
    return (dir_.path() / "w").string();
  }
  // Goes through the dispatcher with the arguments as JSON text. The calls of one test share ctx_,
  // so what one call records, such as a complete read or a refusal, decides how a later one is
  // answered.
  ToolAnswer call(std::string_view name, const json::Value& args) {
    return execute_agent_tool(name, json::to_string(args), ctx_);
  }
  // The tests compare this with the value of a call, not with its error: the refusal is a normal
  // answer that tells how to go on. It names the full path, even when the call gave a relative
  // one.
  std::string need_read_first(const fs::path& p) {
    return "NEED_READ_FIRST: \"" + p.string() +
           "\" ĐANG tồn tại mà bạn chưa đọc trong phiên này — apply_edit GHI ĐÈ TOÀN BỘ file. Gọi "
           "read_file trước rồi gửi lại nội dung đầy đủ (giữ phần không đổi). Chắc chắn muốn ghi "
           "đè toàn bộ: gọi lại apply_edit với đúng path này.";
  }
  // Compared with the error of a call, unlike the refusal above. The path appears as the caller
  // wrote it, so a link is reported by its own name and its target is not disclosed in the text.
  std::string jail(const std::string& given) {
    return "JAIL: " + given + " nằm ngoài workspace " + root_.string() +
           " — tool chỉ được chạm file trong workspace.";
  }
  // A set makes the comparison independent of the order in which a folder is read. It also merges
  // equal lines, so tests that care about the number of lines count the line breaks instead.
  std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      out.insert(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

  // Must stay the first member: root_ and ctx_ are initialized from it in declaration order, and
  // it is destroyed after both of them.
  test::TempDir dir_;
  fs::path root_;
  ToolContext ctx_;
};

TEST_F(ToolFiles, ReadFileCutsAndRecordsOnlyCompleteReads) {
  test::write_file(root_ / "small.txt", "hello\n");
  auto small = call("read_file", json::Object{{"path", "small.txt"}});
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(*small, "hello\n");
  // The complete read just before is what lets this overwrite pass at the first attempt; without
  // it the answer would be the refusal, as for big.txt below.
  EXPECT_EQ(*call("apply_edit", json::Object{{"path", "small.txt"}, {"content", "x"}}),
            "đã ghi " + (root_ / "small.txt").string());

  // A cut answer is not a complete read: the next whole-file write is refused once.
  test::write_file(root_ / "big.txt", std::string(30'000, 'a'));
  auto big = call("read_file", json::Object{{"path", "big.txt"}});
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, std::string(24'000, 'a') + kCut);
  const json::Value edit = json::Object{{"path", "big.txt"}, {"content", "new"}};
  // The refusal must leave the disk alone, hence the check that all 30,000 bytes are still there
  // and not just that the text of the answer is right.
  EXPECT_EQ(*call("apply_edit", edit), need_read_first(root_ / "big.txt"));
  EXPECT_EQ(test::read_file(root_ / "big.txt").size(), 30'000u);
  // The same arguments are sent again. The refusal has been recorded for this path, so the
  // repeated call counts as the confirmation and writes.
  EXPECT_EQ(*call("apply_edit", edit), "đã ghi " + (root_ / "big.txt").string());
  EXPECT_EQ(test::read_file(root_ / "big.txt"), "new");

  // A character across byte 24,000 is dropped whole.
  test::write_file(root_ / "vn.txt", std::string(23'999, 'a') + "ừ" + std::string(10, 'b'));
  // The character takes three bytes, the 24,000th to the 24,002nd. Keeping 24,000 bytes would
  // leave a broken character, so the cut steps back to 23,999 and the mark follows there.
  EXPECT_EQ(*call("read_file", json::Object{{"path", "vn.txt"}}), std::string(23'999, 'a') + kCut);
}

// An answer is kept in the conversation: it costs what its text costs, not the room it was read
// into.
TEST_F(ToolFiles, ReadFileAnswersCostTheirText) {
  test::write_file(root_ / "tiny.txt", "tiny!");
  auto answer = call("read_file", json::Object{{"path", "tiny.txt"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "tiny!");
  // Five bytes of text must not hold a buffer sized for the largest file. The bound of 64 leaves
  // room for the small fixed capacity a string may have without allocating.
  EXPECT_LT(answer->capacity(), 64u);
  const int fd = ::open((root_ / "tiny.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The same property one level lower: the limit passed here is far above the five bytes in the
  // file, and the capacity of the result must follow the bytes found, not the limit.
  auto bytes = read_up_to(fd, kMaxTextFileBytes + 1);
  ::close(fd);
  ASSERT_TRUE(bytes);
  EXPECT_LT(bytes->capacity(), 64u);
}

TEST_F(ToolFiles, ReadFileSamplesLargeFiles) {
  // 3,000,000 bytes: the cap keeps 24,000 bytes of the sample, the note is cut away.
  test::write_file(root_ / "huge.txt", std::string(3'000'000, 'z'));
  // The sample of 64KB plus its note exceeds the cap, so the cut falls inside the sample and the
  // ordinary mark replaces the note.
  EXPECT_EQ(*call("read_file", json::Object{{"path", "huge.txt"}}),
            std::string(24'000, 'z') + kCut);
  // A sampled read does not count as a complete one, so the overwrite is refused. Empty content
  // makes this the costliest case to get wrong, since the whole file would be lost.
  EXPECT_EQ(*call("apply_edit", json::Object{{"path", "huge.txt"}, {"content", ""}}),
            need_read_first(root_ / "huge.txt"));
  // A sample ending inside a character is no text: only the note remains.
  std::string vn;
  // Three bytes are added per turn, so the text has exactly 2,100,000 bytes. The 64KB sample is
  // 65,536 = 3 × 21,845 + 1 bytes and thus ends one byte into a character.
  while (vn.size() < 2'100'000)
    vn += "ừ";
  test::write_file(root_ / "vn.txt", vn);
  // Pins the byte length of the expected literal, so that a changed dash, accent or space in it
  // shows up here and not as a puzzling mismatch in the next comparison.
  EXPECT_EQ(kSampledNote.size(), 130u);
  EXPECT_EQ(*call("read_file", json::Object{{"path", "vn.txt"}}), kSampledNote);
}

// Failures come back as errors with fixed texts. The table mixes failures of the system, of the
// text check and of the jail, to show that each keeps its own wording.
TEST_F(ToolFiles, ReadFileFailures) {
  fs::create_directories(root_ / "dir");
  test::write_file(root_ / "bad.txt", "a\xff");
  fs::create_symlink("/etc/hostname", root_ / "host");
  struct Case {
    json::Value args;
    std::string error;
  } cases[] = {
      {json::Object{{"path", "dir"}}, "Is a directory (os error 21)"},
      {json::parse("[\"path\"]").value(), "Is a directory (os error 21)"},
      {json::Object{{"path", "missing"}}, "No such file or directory (os error 2)"},
      {json::Object{{"path", "bad.txt"}}, "stream did not contain valid UTF-8"},
      {json::Object{{"path", "../x"}}, jail("../x")},
      {json::Object{{"path", "host"}}, jail("host")},
      {json::Object{{"path", "/etc/hostname"}}, jail("/etc/hostname")},
  };
  // The assertion prints the arguments and stops the test when a call succeeds, because error()
  // may not be read from a result that holds a value.
  for (const auto& c : cases) {
    auto r = call("read_file", c.args);
    ASSERT_FALSE(r) << json::to_string(c.args);
    EXPECT_EQ(r.error(), c.error);
  }
  // An empty root means no workspace is open. The absolute path would be refused by the jail in an
  // open workspace; here the missing root is reported instead, so that check comes first.
  ToolContext none("");
  EXPECT_EQ(execute_agent_tool("read_file", R"({"path":"/etc/hostname"})", none).error(),
            "workspace chưa mở — tool không có root");
}

TEST_F(ToolFiles, ListDir) {
  fs::create_directories(root_ / "sub");
  test::write_file(root_ / "a.txt", "");
  fs::create_symlink(root_ / "sub", root_ / "link_to_sub");
  // A link to a folder inside the workspace gets the slash of a folder: the entry is judged by
  // what the link leads to, not by the link itself.
  EXPECT_EQ(lines_of(*call("list_dir", json::Object())),
            (std::set<std::string>{"sub/", "a.txt", "link_to_sub/"}));
  fs::create_directories(root_ / "empty");
  EXPECT_EQ(*call("list_dir", json::Object{{"path", "empty"}}), "");
  EXPECT_EQ(call("list_dir", json::Object{{"path", "a.txt"}}).error(),
            "Not a directory (os error 20)");
  // This link leads to the parent of the workspace. Listing the root may show such a name, but
  // listing through it has to be refused.
  fs::create_symlink(dir_.path(), root_ / "up");
  EXPECT_EQ(call("list_dir", json::Object{{"path", "up"}}).error(), jail("up"));

  const std::string cut = "… (cắt bớt — thư mục quá lớn, dùng find_files/glob để lọc)\n";
  // The byte length guards the literal, which holds accents and a long dash that look alike in
  // several encodings.
  EXPECT_EQ(cut.size(), 79u);
  fs::create_directories(root_ / "many");
  for (int i = 0; i < 500; ++i)
    test::write_file(root_ / "many" / ("f" + std::to_string(i)), "");
  // Exactly 500 entries is the largest listing that is complete: 500 line breaks and no note.
  auto all = call("list_dir", json::Object{{"path", "many"}});
  EXPECT_EQ(std::count(all->begin(), all->end(), '\n'), 500);
  EXPECT_EQ(all->find("cắt bớt"), std::string::npos);
  test::write_file(root_ / "many" / "f500", "");
  auto cut_list = call("list_dir", json::Object{{"path", "many"}});
  EXPECT_TRUE(cut_list->ends_with(cut));
  // With 501 entries the answer holds 500 names and the note, whose own line break makes the count
  // 501. The check on the ending is what tells this from an uncut list of 501 names.
  EXPECT_EQ(std::count(cut_list->begin(), cut_list->end(), '\n'), 501);
}

TEST_F(ToolFiles, FindFiles) {
  // The set covers folders skipped by name at the top and deeper down (x/dist), a hidden folder
  // that is still walked, and one name left to the ignore file.
  for (const char* f : {"src/a.rs", "src/deep/b.rs", "c.rs", "node_modules/m.rs", "target/t.rs",
                        "x/dist/d.rs", ".hidden/h.rs", "ignored.rs", "keep.md"})
    test::write_file(root_ / f, "");
  // No ".git" exists yet, and still ignored.rs is missing from the first listing: the workspace's
  // own ignore file works without a repository, unlike that of the parent folder.
  test::write_file(root_ / ".gitignore", "ignored.rs\n");
  fs::create_directories(dir_.path() / "elsewhere");
  test::write_file(dir_.path() / "elsewhere" / "e.rs", "");
  fs::create_symlink(dir_.path() / "elsewhere", root_ / "linked");
  // A parent's ignore file counts only for a root that holds ".git".
  test::write_file(dir_.path() / ".ignore", "c.rs\n");

  // The link to a folder outside is listed by name and never entered.
  EXPECT_EQ(lines_of(*call("find_files", json::Object{{"glob", "*.rs"}})),
            (std::set<std::string>{"src/a.rs", "src/deep/b.rs", "c.rs", ".hidden/h.rs"}));
  // A link is written without a slash here, and so is the folder "src" below, while list_dir marks
  // folders with one.
  EXPECT_EQ(*call("find_files", json::Object{{"glob", "linked*"}}), "linked\n");
  EXPECT_EQ(*call("find_files", json::Object{{"glob", "deep"}}), "");
  EXPECT_EQ(*call("find_files", json::Object{{"glob", "src"}}), "src\n");
  EXPECT_EQ(*call("find_files", json::Object{{"glob", "src/deep"}}), "src/deep\n");
  EXPECT_EQ(*call("find_files", json::Object{{"glob", "**/deep"}}), "src/deep\n");
  EXPECT_EQ(lines_of(*call("find_files", json::Object{{"glob", "{keep,c}.*"}})),
            (std::set<std::string>{"keep.md", "c.rs"}));
  // One text covers all the ways a pattern can be malformed, so the caller gets the pattern back
  // with the list of possible causes.
  EXPECT_EQ(call("find_files", json::Object{{"glob", "[a"}}).error(),
            "error parsing glob '[a': unclosed class or alternation, nested alternation, "
            "misplaced \"**\" or a bad range");

  // An empty folder of this name is enough to mark the root as a repository. From here on the
  // parent's ignore file applies, and c.rs, listed before, drops out.
  fs::create_directories(root_ / ".git");
  EXPECT_EQ(lines_of(*call("find_files", json::Object{{"glob", "*.rs"}})),
            (std::set<std::string>{"src/a.rs", "src/deep/b.rs", ".hidden/h.rs"}));

  // A workspace inside a skipped folder lists nothing.
  fs::create_directories(dir_.path() / "target" / "ws");
  test::write_file(dir_.path() / "target" / "ws" / "a.rs", "");
  // The skipped name is a component of the root's own path this time, not something met during the
  // walk, so a separate context with that root is needed.
  ToolContext inside((dir_.path() / "target" / "ws").string());
  EXPECT_EQ(*execute_agent_tool("find_files", R"({"glob":"*"})", inside), "");
}

TEST_F(ToolFiles, FindFilesStopsAtSixHundredMatches) {
  for (int i = 0; i < 601; ++i)
    test::write_file(root_ / "d" / ("f" + std::to_string(i) + ".txt"), "");
  const std::string cut = "… (cắt bớt — quá nhiều kết quả, thu hẹp glob)\n";
  EXPECT_EQ(cut.size(), 63u);
  auto r = call("find_files", json::Object{{"glob", "**/*.txt"}});
  EXPECT_TRUE(r->ends_with(cut));
  // 601 files give 600 paths plus the note, so 601 line breaks. An uncut list would have the same
  // count, which is why the ending is checked as well.
  EXPECT_EQ(std::count(r->begin(), r->end(), '\n'), 601);
}

// The walk agrees with git about which files a repository ignores.
TEST_F(ToolFiles, FindFilesAgreesWithGitCheckIgnore) {
  // Each name tests one rule: keep.log and src/gen/keep.cpp are brought back by "!",
  // docs/build/page.md escapes the anchored "/build/", sub/inner/w.tmp is restored by a deeper
  // file, and .env and .cfg/s.ini show that hidden names are not ignored as such.
  const std::vector<std::string> files = {
      "a.log",        "keep.log",           "src/x.cpp", "src/gen/y.cpp", "src/gen/keep.cpp",
      "build/o.o",    "docs/build/page.md", "docs/n.md", "sub/z.tmp",     "sub/inner/w.tmp",
      "sub/inner/ok", "excluded.txt",       ".env",      ".cfg/s.ini",    "deep/a/b/c.log"};
  for (const auto& f : files)
    test::write_file(root_ / f, "");
  test::write_file(root_ / ".gitignore",
                   "*.log\n!keep.log\n/build/\nsrc/gen/*\n!src/gen/keep.cpp\n");
  test::write_file(root_ / "sub" / ".gitignore", "*.tmp\n");
  test::write_file(root_ / "sub" / "inner" / ".gitignore", "!w.tmp\n");
  // The repository must exist before the exclude file is written below its ".git", and
  // check-ignore needs it to answer at all.
  auto init = process::run({.program = "git", .args = {"init", "-q"}, .cwd = root_.string()});
  ASSERT_TRUE(init && init->status && init->status->success());
  test::write_file(root_ / ".git" / "info" / "exclude", "excluded.txt\n");

  // The pattern also lists folders, so the result is not compared as a whole; the loop asks about
  // each of the created files by name.
  const auto listed = lines_of(*call("find_files", json::Object{{"glob", "**"}}));
  for (const auto& f : files) {
    auto check =
        process::run({.program = "git", .args = {"check-ignore", "-q", f}, .cwd = root_.string()});
    ASSERT_TRUE(check && check->status);
    // With -q, git check-ignore prints nothing and tells the result by its exit code: 0 for an
    // ignored path, 1 for one that is not.
    const bool ignored = check->status->code == 0;
    EXPECT_EQ(listed.contains(f), !ignored) << f;
  }
}

TEST_F(ToolFiles, ApplyEdit) {
  test::write_file(root_ / "old.txt", "old");
  const fs::path old = root_ / "old.txt";
  const std::string refusal =
      "apply_edit KHÔNG có tham số edit_type — ghi/tạo file: {path, content}; xoá file: "
      "delete_file{path}; đổi tên: rename_file{path, new_path}. Gọi lại đúng schema.";
  EXPECT_EQ(refusal.size(), 177u);
  // Any edit_type gets this answer, even one that sounds like plain creation. It has to come
  // before the write creates parent folders, which the check on "nope" confirms.
  EXPECT_EQ(*call("apply_edit", json::Object{{"path", "nope/x"}, {"edit_type", "create"}}),
            refusal);
  EXPECT_FALSE(fs::exists(root_ / "nope"));
  // Both rules apply to this call, and the jail wins: a path outside is reported as such before
  // the other arguments are judged.
  EXPECT_EQ(call("apply_edit", json::Object{{"path", "../x"}, {"edit_type", "create"}}).error(),
            jail("../x"));
  // Neither "new" nor "new/dir" exists, so the write has to create the parents. A new file needs
  // no earlier read.
  EXPECT_EQ(*call("apply_edit", json::Object{{"path", "new/dir/f.txt"}, {"content", "n"}}),
            "đã ghi " + (root_ / "new/dir/f.txt").string());
  EXPECT_EQ(test::read_file(root_ / "new/dir/f.txt"), "n");

  // The file keeps its mode; an absent content writes an empty file.
  ::chmod(old.c_str(), 0750);
  // Two identical calls: the first is refused and leaves "old" in place, the second is taken as
  // confirmed and writes the empty content.
  EXPECT_EQ(*call("apply_edit", json::Object{{"path", "old.txt"}}), need_read_first(old));
  EXPECT_EQ(test::read_file(old), "old");
  EXPECT_EQ(*call("apply_edit", json::Object{{"path", "old.txt"}}), "đã ghi " + old.string());
  EXPECT_EQ(test::read_file(old), "");
  struct stat st;
  ASSERT_EQ(::stat(old.c_str(), &st), 0);
  // 0750 differs from the usual mode of a new file, so a write that made a fresh file without
  // copying the mode would fail here.
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // Through a link inside the root pointing outside: refused, nothing written there.
  test::write_file(dir_.path() / "outside.txt", "keep");
  fs::create_symlink(dir_.path() / "outside.txt", root_ / "ln");
  EXPECT_EQ(call("apply_edit", json::Object{{"path", "ln"}, {"content", "x"}}).error(), jail("ln"));
  EXPECT_EQ(test::read_file(dir_.path() / "outside.txt"), "keep");
}

// A file that another program makes between the check and the write has not been read: it is
// never replaced by the write of a "new" file.
TEST_F(ToolFiles, ApplyEditNeverReplacesAFileMadeAfterItsCheck) {
  const fs::path name = root_ / "contended.txt";
  std::atomic<bool> stop{false};
  std::atomic<int> replaced{0}, made{0};
  // Built from EEXIST by the same function that gives the workspace errors their text, so the test
  // does not repeat the wording.
  const std::string exists_failure = workspace::IoError::from_open_errno(EEXIST).text();
  std::thread other([&] {
    while (!stop) {
      // O_EXCL makes the creation atomic: success proves that this thread made the file. A failure
      // means the other side holds the name, so it is removed and the race goes on.
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        ::unlink(name.c_str());
        continue;
      }
      (void)!::write(fd, "theirs", 6);
      ::close(fd);
      // Counts the files really made, so that the final check can tell a race that took place from
      // one in which this thread never won the name.
      ++made;
      std::this_thread::yield();
      // Between the write and this read the main thread had its chance. Any other content means
      // that a file nobody had read was overwritten.
      if (test::read_file(name) != "theirs")
        ++replaced;
      ::unlink(name.c_str());
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // With a context kept over the rounds, a refusal would confirm the next call, which could then
    // overwrite by right and be counted as a fault. A new one makes each round a first attempt.
    ToolContext fresh(root_.string()); // nothing read yet
    auto r = execute_agent_tool(
        "apply_edit", json::to_string(json::Object{{"path", "contended.txt"}, {"content", "ours"}}),
        fresh);
    // A name that keeps coming and going through every attempt ends in a clear failure.
    EXPECT_TRUE(r ? r->starts_with("đã ghi ") || r->starts_with("NEED_READ_FIRST")
                  : r.error() == exists_failure)
        << (r ? *r : r.error());
  }
  // Must come before join(), since the thread leaves its loop on this flag alone.
  stop = true;
  other.join();
  EXPECT_EQ(replaced.load(), 0);
  EXPECT_GT(made.load(), 0);
}

TEST_F(ToolFiles, ApplyPatch) {
  const fs::path f = root_ / "crlf.txt";
  test::write_file(f, "one\r\ntwo\r\nthree\r\n");
  EXPECT_EQ(*call("apply_patch", json::Object{{"path", "crlf.txt"},
                                              {"patch", "@@ -7,2 +7,2 @@\n two\n-three\n+3\n"}}),
            "đã vá " + f.string() + " (1 hunk)");
  EXPECT_EQ(test::read_file(f), "one\r\ntwo\r\n3\r\n");
  // "diff" when "patch" is empty; "patch" wins over "diff".
  EXPECT_TRUE(
      call("apply_patch", json::Object{{"path", "crlf.txt"}, {"diff", "@@ -1 +1 @@\n-one\n+1"}}));
  // The "diff" given here could not apply, as no line reads "nothing". Success therefore proves
  // that "patch" was the one used.
  EXPECT_TRUE(call("apply_patch", json::Object{{"path", "crlf.txt"},
                                               {"patch", "@@ -2 +2 @@\n-two\n+2"},
                                               {"diff", "@@ -1 +1 @@\n-nothing\n+x"}}));
  EXPECT_EQ(test::read_file(f), "1\r\n2\r\n3\r\n");

  EXPECT_EQ(
      call("apply_patch", json::Object{{"path", "crlf.txt"}, {"patch", "make it better"}}).error(),
      "không thấy @@ hunk nào — patch phải là unified diff (@@ -l,c +l,c @@ với dòng "
      "space/+/-)");
  EXPECT_EQ(call("apply_patch", json::Object{{"path", "crlf.txt"}}).error(),
            "apply_patch: thiếu patch (unified diff với @@ hunks; schema: {path, patch})");
  EXPECT_EQ(
      call("apply_patch", json::Object{{"path", "gone.txt"}, {"patch", "@@ -1 +1 @@\n+x"}}).error(),
      (root_ / "gone.txt").string() + " không tồn tại — tạo file mới thì dùng apply_edit");
  // Three failed calls later the text is the same as before them.
  EXPECT_EQ(test::read_file(f), "1\r\n2\r\n3\r\n");
}

// A file above the size the tools read whole is patched as it is read, with the answers of the
// applier in memory; its other name keeps seeing it (written in place), and one that is not text
// is refused as unreadable.
TEST_F(ToolFiles, ApplyPatchOnALargeFile) {
  std::string text;
  // Every seventh line has trailing spaces and CRLF, the others a plain break, so matching has to
  // tolerate white space and the result has to keep mixed line ends.
  for (int i = 0; text.size() <= 3'000'000; ++i)
    text += "line " + std::to_string(i) + (i % 7 == 0 ? "  \r\n" : "\n");
  const fs::path f = root_ / "large.txt";
  test::write_file(f, text);
  // The second name lies beside the workspace, not in it, so it does not disturb the listing of
  // root_ at the end. A replacement by renaming a new file would leave this name on the old
  // content.
  fs::create_hard_link(f, dir_.path() / "other-name");
  const std::string patch = "@@ -10,2 +10,2 @@\n line 9\n-line 10\n+line ten\n"
                            "@@ -99999,1 +99999,2 @@\n line 99999\n+after 99999\n"
                            "@@ -1,1 +1,1 @@\n-line 0\n+first\n";
  const auto want = apply_unified_diff(text, patch);
  ASSERT_TRUE(want) << want.error();
  EXPECT_EQ(*call("apply_patch", json::Object{{"path", "large.txt"}, {"patch", patch}}),
            "đã vá " + f.string() + " (3 hunk)");
  EXPECT_EQ(test::read_file(f), want->text);
  EXPECT_EQ(test::read_file(dir_.path() / "other-name"), want->text);
  EXPECT_EQ(
      call("apply_patch", json::Object{{"path", "large.txt"}, {"patch", "@@ -1 +1 @@\n-no\n+x"}})
          .error(),
      "hunk 1/1: context không khớp file hiện tại (bắt đầu \"no\") — file đã đổi? đọc lại "
      "file rồi vá lại, hoặc dùng apply_edit ghi cả nội dung");
  // The patch itself would fit, since just one bad byte follows the same text. The error thus
  // comes from the text check, and it has the wording used for a missing file.
  test::write_file(root_ / "large.bin", text + "\xff");
  EXPECT_EQ(call("apply_patch", json::Object{{"path", "large.bin"}, {"patch", patch}}).error(),
            (root_ / "large.bin").string() + " không tồn tại — tạo file mới thì dùng apply_edit");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root_))
    names.insert(e.path().filename().string());
  // One success and two failures must leave no helper file behind in the workspace.
  EXPECT_EQ(names, (std::set<std::string>{"large.bin", "large.txt"}));
}

TEST_F(ToolFiles, DeleteAndRename) {
  fs::create_directories(root_ / "dir");
  test::write_file(root_ / "a.txt", "a");
  test::write_file(root_ / "b.txt", "b");
  // One text serves for a missing path and for a folder, for deleting as well as renaming.
  const auto missing = [&](const char* p) {
    return (root_ / p).string() + " không tồn tại (hoặc không phải file)";
  };
  EXPECT_EQ(call("delete_file", json::Object{{"path", "dir"}}).error(), missing("dir"));
  EXPECT_TRUE(fs::exists(root_ / "dir"));

  // The target exists, so nothing moves; both contents are read back to show that neither file was
  // touched.
  EXPECT_EQ(call("rename_file", json::Object{{"path", "a.txt"}, {"new_path", "b.txt"}}).error(),
            (root_ / "b.txt").string() + " đã tồn tại — chọn tên khác (không ghi đè khi đổi tên)");
  EXPECT_EQ(test::read_file(root_ / "a.txt"), "a");
  EXPECT_EQ(test::read_file(root_ / "b.txt"), "b");
  EXPECT_EQ(call("rename_file", json::Object{{"path", "zz"}, {"new_path", "y"}}).error(),
            missing("zz"));
  EXPECT_EQ(call("rename_file", json::Object{{"path", "a.txt"}, {"new_path", "../a"}}).error(),
            jail("../a"));
  EXPECT_EQ(*call("rename_file", json::Object{{"path", "a.txt"}, {"new_path", "n/m/a2.txt"}}),
            "đã đổi " + (root_ / "a.txt").string() + " → " + (root_ / "n/m/a2.txt").string());
  EXPECT_EQ(test::read_file(root_ / "n/m/a2.txt"), "a");

  // Reading, deleting and re-creating a file brings the refusal back.
  ASSERT_TRUE(call("read_file", json::Object{{"path", "b.txt"}}));
  EXPECT_EQ(*call("delete_file", json::Object{{"path", "b.txt"}}),
            "đã xoá " + (root_ / "b.txt").string());
  EXPECT_FALSE(fs::exists(root_ / "b.txt"));
  // The earlier read spoke for the deleted file. Deleting drops that record, so the new file under
  // the same name counts as unread.
  test::write_file(root_ / "b.txt", "again");
  EXPECT_EQ(*call("apply_edit", json::Object{{"path", "b.txt"}, {"content", "x"}}),
            need_read_first(root_ / "b.txt"));
}

// Every file tool against links leading out (dangling or not, chained, in a middle component)
// and against a FIFO: the jail's text or "not a regular file", at once, and nothing outside is
// created, changed or removed. Links that stay inside keep working.
TEST_F(ToolFiles, LinksAndSpecialFiles) {
  const fs::path out = dir_.path() / "outside";
  fs::create_directories(out / "dir");
  test::write_file(out / "kept.txt", "one\n");
  fs::create_symlink(out / "created.txt", root_ / "dangle");
  fs::create_symlink(out / "kept.txt", root_ / "to_kept");
  // hop1 leads to hop2, which leads outside, so looking at the first target alone would find a
  // harmless name inside the root.
  fs::create_symlink("hop2", root_ / "hop1");
  fs::create_symlink(out / "made.txt", root_ / "hop2");
  fs::create_symlink(out / "dir", root_ / "mid");
  // A relative target is resolved from the folder holding the link, here root_, and so ends up in
  // the folder beside it.
  fs::create_symlink("../outside/rel.txt", root_ / "rel");
  // Opening a FIFO for reading normally waits for a writer. No writer ever comes here, so a tool
  // that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  const json::Value patch = "@@ -1 +1 @@\n-one\n+two\n";
  struct Case {
    std::string tool;
    json::Value args;
    std::string error;
  } cases[] = {
      {"apply_edit", json::Object{{"path", "dangle"}, {"content", "pwned"}}, jail("dangle")},
      {"apply_edit", json::Object{{"path", "to_kept"}, {"content", "pwned"}}, jail("to_kept")},
      {"apply_edit", json::Object{{"path", "hop1"}, {"content", "pwned"}}, jail("hop1")},
      {"apply_edit", json::Object{{"path", "mid/new.txt"}, {"content", "pwned"}},
       jail("mid/new.txt")},
      {"apply_edit", json::Object{{"path", "rel"}, {"content", "pwned"}}, jail("rel")},
      {"apply_patch", json::Object{{"path", "to_kept"}, {"patch", patch}}, jail("to_kept")},
      {"read_file", json::Object{{"path", "dangle"}}, jail("dangle")},
      {"read_file", json::Object{{"path", "hop1"}}, jail("hop1")},
      {"list_dir", json::Object{{"path", "mid"}}, jail("mid")},
      {"delete_file", json::Object{{"path", "mid/x"}}, jail("mid/x")},
      {"rename_file", json::Object{{"path", "a.txt"}, {"new_path", "dangle"}}, jail("dangle")},
      {"rename_file", json::Object{{"path", "a.txt"}, {"new_path", "mid/a.txt"}},
       jail("mid/a.txt")},
      {"run_command", json::Object{{"command", "true"}, {"cwd", "mid"}}, jail("mid")},
      {"git_status", json::Object{{"path", "mid"}}, jail("mid")},
      {"read_file", json::Object{{"path", "fifo"}}, "not a regular file"},
      {"apply_patch", json::Object{{"path", "fifo"}, {"patch", patch}},
       (root_ / "fifo").string() + " không tồn tại — tạo file mới thì dùng apply_edit"},
  };
  // The source of the renames must exist, or they could fail as missing before the jail judged the
  // new path.
  test::write_file(root_ / "a.txt", "one\n");
  for (const auto& c : cases) {
    auto r = call(c.tool, c.args);
    // The prefix keeps an unexpected success from looking like an expected error and shows the
    // answer in the failure message.
    EXPECT_EQ(r ? "ok: " + *r : r.error(), c.error) << c.tool << " " << json::to_string(c.args);
  }
  std::set<std::string> outside;
  for (auto& e : fs::recursive_directory_iterator(out))
    outside.insert(e.path().lexically_relative(out).string());
  // The walk would reveal created.txt, made.txt, rel.txt or a file below "dir" if one of the
  // writes had got through.
  EXPECT_EQ(outside, (std::set<std::string>{"dir", "kept.txt"}));
  EXPECT_EQ(test::read_file(out / "kept.txt"), "one\n");
  EXPECT_EQ(test::read_file(root_ / "a.txt"), "one\n");

  // Links that stay inside: a dangling one creates its target, a chain reads through.
  fs::create_symlink(root_ / "sub/made.txt", root_ / "dangle_in");
  fs::create_directories(root_ / "sub");
  fs::create_symlink("a.txt", root_ / "c2");
  fs::create_symlink("c2", root_ / "c1");
  // The target does not exist yet, so this is a new file and needs no read. The answer names the
  // link, though the bytes land in sub/made.txt.
  EXPECT_EQ(*call("apply_edit", json::Object{{"path", "dangle_in"}, {"content", "made"}}),
            "đã ghi " + (root_ / "dangle_in").string());
  EXPECT_EQ(test::read_file(root_ / "sub/made.txt"), "made");
  EXPECT_TRUE(fs::is_symlink(root_ / "dangle_in"));
  EXPECT_EQ(*call("read_file", json::Object{{"path", "c1"}}), "one\n");
  EXPECT_EQ(*call("apply_patch", json::Object{{"path", "c1"}, {"patch", patch}}),
            "đã vá " + (root_ / "c1").string() + " (1 hunk)");
  EXPECT_EQ(test::read_file(root_ / "a.txt"), "two\n");
  // Patching goes through both links to a.txt; had the tool replaced the name c1, the link would
  // now be a plain file.
  EXPECT_TRUE(fs::is_symlink(root_ / "c1"));
  // Deleting a link removes the link, not the file it names.
  EXPECT_EQ(*call("delete_file", json::Object{{"path", "c1"}}),
            "đã xoá " + (root_ / "c1").string());
  EXPECT_FALSE(fs::is_symlink(root_ / "c1"));
  EXPECT_EQ(test::read_file(root_ / "a.txt"), "two\n");
}

} // namespace
} // namespace tarn::agent
