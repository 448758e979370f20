// File and folder commands through the headless driver: the guard, the replies, the error texts,
// removal that never follows a link and a whole-file write cut short by a file-size limit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "driver.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Naming the element type lets nested braces such as `{{"path", p}, {"recursive", true}}` convert
// member by member, each value becoming a Value of its own kind.
Value args(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(json::Object(members));
}

// Folds both outcomes into one string, so a single comparison covers them and a wrong outcome
// prints its text. The "ok:" prefix keeps a reply apart from an error text; a null reply reads
// "ok:null".
std::string err(const std::expected<Value, std::string>& r) {
  return r ? "ok:" + json::to_string(*r) : r.error();
}

TEST(FilesCommands, GuardRunsBeforeTheDiskAndAfterDecoding) {
  Driver d;
  const std::string parent = "path must not contain parent directory references (..)";
  EXPECT_EQ(err(d.call("exists", args({{"path", ""}}))), "path must not be empty");
  // The explicit length 3 is needed: built from the literal alone, the string would end at the NUL
  // and hold just "a".
  EXPECT_EQ(err(d.call("exists", args({{"path", std::string("a\0b", 3)}}))),
            "path must not contain NUL bytes");
  // Backslashes separate segments here too, although on Linux they are ordinary characters in a
  // file name.
  for (const char* p : {"..", "../x", "a/../b", "a\\..\\b", "C:\\.."})
    EXPECT_EQ(err(d.call("read_file", args({{"path", p}}))), parent) << p;
  // A single space is not empty, so it passes the guard and is looked up on disk.
  EXPECT_EQ(err(d.call("exists", args({{"path", " "}}))), "ok:false");
  // A missing `recursive` rejects the call before the guard looks at the path.
  EXPECT_EQ(err(d.call("remove", args({{"path", ""}}))),
            "invalid args `recursive` for command `remove`: command remove missing required key "
            "recursive");
  TempDir t;
  write_file(t / "a.txt", "x");
  // A guarded newPath renames nothing.
  EXPECT_EQ(err(d.call("rename", args({{"oldPath", (t / "a.txt").string()}, {"newPath", "../b"}}))),
            parent);
  // `oldPath` was valid, so the untouched file shows that both paths are checked before the disk
  // changes.
  EXPECT_TRUE(fs::exists(t / "a.txt"));
}

TEST(FilesCommands, ReadWriteStatAndListing) {
  Driver d;
  TempDir t;
  const std::string f = (t / "new/deeper/f.txt").string();
  // Neither `new` nor `new/deeper` exists yet, so the write has to create them. The é and the CRLF
  // must arrive byte for byte; line endings are not converted.
  EXPECT_EQ(err(d.call("write_file", args({{"path", f}, {"content", "h\xC3\xA9llo\r\n"}}))),
            "ok:null");
  // This is the test's own helper, so the content is checked on disk before the driver's
  // `read_file` is trusted with it.
  EXPECT_EQ(read_file(f), "h\xC3\xA9llo\r\n");
  EXPECT_EQ(*d.call("read_file", args({{"path", f}})), Value("h\xC3\xA9llo\r\n"));
  // Bytes travel as JSON numbers from 0 to 255. This write also sets up the next check: byte 255
  // never occurs in UTF-8, so reading the same file as text must fail.
  EXPECT_EQ(
      err(d.call("write_file_bytes", args({{"path", f}, {"content", Value::array({0, 255, 10})}}))),
      "ok:null");
  EXPECT_EQ(err(d.call("read_file_bytes", args({{"path", f}}))), "ok:[0,255,10]");
  auto r = d.call("read_file", args({{"path", f}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), f + ": I/O error at " + f + ": stream did not contain valid UTF-8");
  const std::string missing = (t / "missing.txt").string();
  EXPECT_EQ(err(d.call("read_file", args({{"path", missing}}))),
            missing + ": I/O error at " + missing + ": No such file or directory (os error 2)");
  // 256 does not fit a byte, so the arguments are refused while being decoded. `rfind(prefix, 0)
  // == 0` means "starts with", which leaves the rest of the message open.
  EXPECT_EQ(err(d.call("write_file_bytes", args({{"path", f}, {"content", Value::array({256})}})))
                .rfind("invalid args `content` for command `write_file_bytes`: ", 0),
            0u);

  auto st = d.call("stat", args({{"path", (t / "new").string()}}));
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["is_dir"], true);
  // A folder reports size 0 and not the size the file system keeps for it.
  EXPECT_EQ((*st)["size"], 0);

  // Folders come before files, and each group is ordered by name. Plain byte order over all four
  // names would give A.txt, Docs, b.txt, src.
  write_file(t / "list/b.txt", "");
  write_file(t / "list/A.txt", "");
  fs::create_directory(t / "list/src");
  fs::create_directory(t / "list/Docs");
  auto listing = d.call("read_dir", args({{"path", (t / "list").string()}}));
  ASSERT_TRUE(listing);
  std::vector<std::string> names;
  for (const auto& e : *listing)
    names.push_back(e["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"Docs", "src", "A.txt", "b.txt"}));
  EXPECT_EQ((*listing)[0]["path"], (t / "list/Docs").string());
  const std::string file = (t / "list/b.txt").string();
  EXPECT_EQ(err(d.call("read_dir", args({{"path", file}}))),
            file + ": I/O error at " + file + ": Not a directory (os error 20)");
}

TEST(FilesCommands, StatOfAFile) {
  Driver d;
  TempDir t;
  write_file(t / "f", "abc");
  auto st = d.call("stat", args({{"path", (t / "f").string()}}));
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["size"], 3);
  EXPECT_EQ((*st)["is_file"], true);
  EXPECT_EQ((*st)["is_symlink"], false);
  EXPECT_EQ((*st)["readonly"], false);
  // `size()` counts the members of the reply, not bytes, so a field added to `stat` has to be
  // counted here.
  EXPECT_EQ(st->size(), 7u);
}

TEST(FilesCommands, RemoveMkdirRenameAndLinks) {
  Driver d;
  TempDir t;
  write_file(t / "target/keep.txt", "precious");
  fs::create_directory_symlink(t / "target", t / "link");
  EXPECT_EQ(err(d.call("remove", args({{"path", (t / "link").string()}, {"recursive", true}}))),
            "ok:null");
  EXPECT_EQ(read_file(t / "target/keep.txt"), "precious");
  // The two commands treat a dangling link differently: `exists` follows it and finds nothing,
  // while `stat` describes the link itself and succeeds.
  fs::create_symlink(t / "gone", t / "dangling");
  EXPECT_EQ(err(d.call("exists", args({{"path", (t / "dangling").string()}}))), "ok:false");
  auto st = d.call("stat", args({{"path", (t / "dangling").string()}}));
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["is_symlink"], true);
  EXPECT_FALSE(d.call("remove", args({{"path", (t / "dangling").string()}, {"recursive", false}})));

  const std::string dir = (t / "full").string();
  write_file(t / "full/x/y.txt", "1");
  // The refusal leaves the folder whole, which the recursive removal that follows depends on. The
  // numbers in these texts are Linux errno values.
  EXPECT_EQ(err(d.call("remove", args({{"path", dir}, {"recursive", false}}))),
            dir + ": I/O error at " + dir + ": Directory not empty (os error 39)");
  EXPECT_EQ(err(d.call("remove", args({{"path", dir}, {"recursive", true}}))), "ok:null");
  EXPECT_FALSE(fs::exists(dir));

  const std::string made = (t / "m/n").string();
  // Without `recursive` the missing parent `m` is an error. With it, the call creates both levels
  // and may be repeated, whereas the plain form reports an existing folder.
  EXPECT_EQ(err(d.call("mkdir", args({{"path", made}, {"recursive", false}}))),
            made + ": I/O error at " + made + ": No such file or directory (os error 2)");
  EXPECT_EQ(err(d.call("mkdir", args({{"path", made}, {"recursive", true}}))), "ok:null");
  EXPECT_EQ(err(d.call("mkdir", args({{"path", made}, {"recursive", true}}))), "ok:null");
  EXPECT_EQ(err(d.call("mkdir", args({{"path", made}, {"recursive", false}}))),
            made + ": I/O error at " + made + ": File exists (os error 17)");

  // `to` lies in the folder `m` that the mkdir calls above created, so this part cannot move ahead
  // of them.
  const std::string from = (t / "from").string(), to = (t / "m/to").string();
  write_file(from, "moved");
  EXPECT_EQ(err(d.call("rename", args({{"oldPath", from}, {"newPath", to}}))), "ok:null");
  EXPECT_EQ(read_file(to), "moved");
  // The source is gone after the first rename. The prefix names both paths, but the I/O error
  // names only the source.
  EXPECT_EQ(err(d.call("rename", args({{"oldPath", from}, {"newPath", to}}))),
            from + " -> " + to + ": I/O error at " + from +
                ": No such file or directory (os error 2)");
}

TEST(FilesCommands, WriteCutShortByAFileSizeLimitKeepsTheOldContent) {
  TempDir t;
  const std::string target = (t / "keep.txt").string();
  write_file(target, std::string(1000, 'o'));
  ::chmod(target.c_str(), 0640);
  // The child inherits a 16 MiB file-size limit and an ignored SIGXFSZ, so an oversized write
  // fails with EFBIG part way through.
  struct rlimit saved;
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // An ignored signal stays ignored across exec, while a handler would be reset. With the default
  // action SIGXFSZ would end the child, and no error reply could come back.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit keeps its old value, because raising it again
  // afterwards would need privileges.
  struct rlimit small {
    16 << 20, saved.rlim_max
  };
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The optional lets the driver start exactly between lowering and restoring the limit while
  // living on to the end of the test. The test process itself gets its old limit back at once.
  std::optional<Driver> d;
  d.emplace();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  // 24 << 20 is 25165824 bytes, above the limit of 16 << 20 = 16777216, so the write fails after a
  // good part could already be on disk.
  auto r = d->call("write_file", args({{"path", target}, {"content", std::string(24 << 20, 'n')}}));
  EXPECT_EQ(err(r), target + ": I/O error at " + target + ": File too large (os error 27)")
      << d->stderr_text();
  EXPECT_EQ(read_file(target), std::string(1000, 'o'));
  struct stat st;
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The folder holds one entry, the target, so the failed write left no partial file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);
  // A write that fits replaces the content and keeps the mode.
  EXPECT_EQ(err(d->call("write_file", args({{"path", target}, {"content", "new"}}))), "ok:null");
  EXPECT_EQ(read_file(target), "new");
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A FIFO, a socket, a device or a folder at the target is refused and left as it was; a link to a
// file stays a link and its file gets the content.
TEST(FilesCommands, WritesRefuseTargetsThatAreNotFiles) {
  Driver d;
  TempDir t;
  // Opening a FIFO for writing blocks while nobody reads it, so the target's kind has to be found
  // out before such an open, or this test would hang.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  fs::create_directory(t / "folder");
  const std::string sock_path = (t / "sock").string();
  const BoundSocket sock(sock_path);
  for (const std::string& target :
       {(t / "fifo").string(), (t / "folder").string(), sock_path, std::string("/dev/null")}) {
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    const std::string refused = target + ": I/O error at " + target + ": not a regular file";
    EXPECT_EQ(err(d.call("write_file", args({{"path", target}, {"content", "x"}}))), refused);
    EXPECT_EQ(
        err(d.call("write_file_bytes", args({{"path", target}, {"content", Value::array({1})}}))),
        refused);
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    // The same inode shows that the target was not swapped for a new file, which a comparison of
    // the mode alone could miss.
    EXPECT_EQ(after.st_ino, before.st_ino) << target;
    EXPECT_EQ(after.st_mode, before.st_mode) << target;
  }
  // No temporary file remains beside the refused targets.
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"fifo", "folder", "sock"}));

  write_file(t / "real/file.txt", "old");
  // The link text is relative and is resolved from the link's own folder, not from the working
  // directory of the driver.
  fs::create_symlink("real/file.txt", t / "link");
  EXPECT_EQ(err(d.call("write_file", args({{"path", (t / "link").string()}, {"content", "new"}}))),
            "ok:null");
  EXPECT_TRUE(fs::is_symlink(t / "link"));
  EXPECT_EQ(read_file(t / "real/file.txt"), "new");
  // The folder of the real file is checked too, as a leftover could lie there and not beside the
  // link.
  EXPECT_EQ(names_in(t / "real"), std::vector<std::string>{"file.txt"});
}

} // namespace
} // namespace tarn::test
