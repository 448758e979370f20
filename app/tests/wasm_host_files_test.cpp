// The file, document and file-search host functions: the host-state operations directly, and the
// same operations reached from a real guest component through the runtime.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

// Adjacent literals are joined by the compiler, so TARN_SOURCE_DIR has to expand to a string
// literal. The define stands ahead of the helper include below because a header sees just the
// macros set before it.
#define TARN_TEST_DATA_DIR TARN_SOURCE_DIR "/components/tarn-wasm/tests/data"
#include "../../components/tarn-wasm/tests/guest_build.hpp"
#include "commands/extension_wasm.hpp"
#include "tarn/log.hpp"
#include "wit/host_state.hpp"

namespace tarn::app {
namespace {

namespace fs = std::filesystem;
using wit::WasmHostState;
// The exact refusal text. Tests compare it as "err:" + kDenied, so a change of wording on the host
// side has to be made here as well.
const std::string kDenied = "access denied: path is outside workspace";

// A fresh directory for one test, removed with its content when the object goes out of scope, also
// after a failed assertion. It is held as a local or a fixture member and not copied, since a copy
// would remove the same tree a second time.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tarn-host-files-XXXXXX";
    // mkdtemp replaces the six X characters in place, which is why the template is a writable
    // array and not a string literal.
    path = ::mkdtemp(tmpl);
  }
  // remove_all deletes symbolic links as links. That matters here: several tests leave links to
  // /etc or to sibling folders in the tree, and their targets must survive the cleanup.
  ~TempDir() { fs::remove_all(path); }
  // The empty case is separate because path / "" would end in a slash, and the tests build names
  // as str() + "/name".
  std::string str(const std::string& rel = "") const {
    return rel.empty() ? path.string() : (path / rel).string();
  }
};

// Creates or truncates the file, in binary mode so that CR LF and odd bytes go through unchanged.
// The parent folder must exist, as ofstream does not create it. The temporary stream closes at the
// end of the statement, so the bytes are there for the next line.
void put(const std::string& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}
// Returns the raw bytes. A missing file also gives "", so where existence matters the tests ask
// fs::exists separately.
std::string get(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Flattens a host result into one string, so that success, value and error text are compared in a
// single expectation. An expected<bool> holding false gives "ok:false", which stays distinct from
// a failure, "err:...". Types with no text form here, such as a listing or a stat record, give
// plain "ok".
template <class T> std::string text_of(const std::expected<T, std::string>& r) {
  if (!r)
    return "err:" + r.error();
  // The branches must be if constexpr: for void there is no *r to read, and for a stat record
  // "ok:" + *r would not compile.
  if constexpr (std::is_same_v<T, void>)
    return "ok";
  else if constexpr (std::is_same_v<T, bool>)
    return *r ? "ok:true" : "ok:false";
  else if constexpr (std::is_same_v<T, std::string>)
    return "ok:" + *r;
  else
    return "ok";
}

TEST(HostFiles, ConfinementWithRealLinks) {
  TempDir t;
  // The two folders are siblings under one temporary directory, and just ws is handed to the host.
  // A check that accepted the common parent would let the writes to out through.
  const std::string ws = t.str("ws"), out = t.str("out");
  fs::create_directories(ws);
  fs::create_directories(out);
  put(out + "/secret", "s");
  // Two shapes of escape: "l" is a folder link, so /l/passwd leaves through a middle component,
  // while "file-link" leaves through the last one.
  fs::create_symlink("/etc", ws + "/l");
  fs::create_symlink(out + "/secret", ws + "/file-link");
  WasmHostState h;
  h.workspace_folders = {ws};

  EXPECT_EQ(text_of(h.write_file(ws + "/a.txt", "hello")), "ok");
  EXPECT_EQ(get(ws + "/a.txt"), "hello");
  EXPECT_EQ(text_of(h.write_file(out + "/x.txt", "x")), "err:" + kDenied);
  // The refusal has to come before the file is opened for writing; otherwise an empty x.txt would
  // be left behind.
  EXPECT_FALSE(fs::exists(out + "/x.txt"));
  // Links that lead out of the folder are refused for reading, writing and listing alike.
  EXPECT_EQ(text_of(h.read_file(ws + "/l/passwd")), "err:" + kDenied);
  EXPECT_EQ(text_of(h.read_file(ws + "/file-link")), "err:" + kDenied);
  EXPECT_EQ(text_of(h.write_file(ws + "/file-link", "x")), "err:" + kDenied);
  // Shows that the refused write did not go through the link: the target still holds its one byte.
  EXPECT_EQ(get(out + "/secret"), "s");
  EXPECT_EQ(text_of(h.list_dir(ws + "/l")), "err:" + kDenied);
  EXPECT_FALSE(h.stat_file(ws + "/l/passwd"));
  // Rename and copy have two paths and both are checked. Here and in the next line the target is
  // outside; in the copy after that it is the source.
  EXPECT_EQ(text_of(h.rename_file(ws + "/a.txt", out + "/a.txt")), "err:" + kDenied);
  EXPECT_EQ(text_of(h.copy_file(ws + "/a.txt", out + "/a.txt")), "err:" + kDenied);
  EXPECT_EQ(text_of(h.copy_file(out + "/secret", ws + "/b.txt")), "err:" + kDenied);
  EXPECT_TRUE(fs::exists(ws + "/a.txt"));
  EXPECT_FALSE(fs::exists(out + "/a.txt"));
  EXPECT_EQ(text_of(h.delete_file(ws + "/l/hostname", false)), "err:" + kDenied);
  EXPECT_EQ(text_of(h.create_directory(ws + "/l/new")), "err:" + kDenied);

  // With no folder synced only the extension's own folders are open.
  WasmHostState none;
  // No workspace folder is set on this state, so the successful read below rests on extension_path
  // alone. It finds the a.txt that the first state wrote.
  none.extension_path = ws;
  none.extension_id = "ext";
  EXPECT_EQ(text_of(none.read_file(ws + "/a.txt")), "ok:hello");
  EXPECT_EQ(text_of(none.write_file(out + "/y.txt", "y")), "err:" + kDenied);
  EXPECT_FALSE(fs::exists(out + "/y.txt"));
}

TEST(HostFiles, ReadWriteAndErrorTexts) {
  TempDir t;
  const std::string ws = t.str();
  WasmHostState h;
  h.workspace_folders = {ws};
  std::vector<std::string> warnings;
  // The sink captures the local vector by reference, so it must be taken out again before the test
  // returns. Target and message are joined with a space to compare both at once.
  log::set_sink([&](const log::Record& r) {
    if (r.level == log::Level::warn)
      warnings.push_back(std::string(r.target) + " " + std::string(r.message));
  });
  // The byte 0xFF cannot occur in UTF-8. The text read must refuse it, while the byte read hands
  // it over unchanged.
  put(ws + "/bad.txt", "a\xff");
  EXPECT_EQ(text_of(h.read_file(ws + "/bad.txt")), "err:stream did not contain valid UTF-8");
  EXPECT_EQ(text_of(h.read_file_bytes(ws + "/bad.txt")), "ok:a\xff");
  // The number in these texts is the Linux errno: 2 for ENOENT, 17 for EEXIST, 21 for EISDIR, 39
  // for ENOTEMPTY. Other systems number some of them differently.
  EXPECT_EQ(text_of(h.read_file(ws + "/missing")), "err:No such file or directory (os error 2)");
  EXPECT_EQ(text_of(h.read_file("/elsewhere")), "err:" + kDenied); // not logged
  log::set_sink({});
  // Four reads ran while the sink was set, but two records are expected: one succeeded and one was
  // a refusal. Comparing the whole vector also fixes the order and rules out duplicates.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "tarn_lib::commands::extension_wasm [wasm-host] read_file failed for " +
                              ws + "/bad.txt: stream did not contain valid UTF-8",
                          "tarn_lib::commands::extension_wasm [wasm-host] read_file failed for " +
                              ws + "/missing: No such file or directory (os error 2)"}));

  // A missing parent is not created; a BOM and CR LF stay as written.
  EXPECT_EQ(text_of(h.write_file(ws + "/no/such/x", "x")),
            "err:No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(ws + "/no"));
  EXPECT_EQ(text_of(h.write_file("file://" + ws + "/t.txt", "\xEF\xBB\xBFx\r\n")), "ok");
  EXPECT_EQ(text_of(h.read_file(ws + "/t.txt")), "ok:\xEF\xBB\xBFx\r\n");
  // An existing file keeps its mode across the whole-file replacement.
  ::chmod((ws + "/t.txt").c_str(), 0600);
  EXPECT_EQ(text_of(h.write_file(ws + "/t.txt", "y")), "ok");
  EXPECT_EQ(fs::status(ws + "/t.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(get(ws + "/t.txt"), "y");

  // Unlike write_file, create_directory makes the missing parents. Repeating it on an existing
  // directory is a success; a regular file at the name is an error.
  EXPECT_EQ(text_of(h.create_directory(ws + "/d/e/f")), "ok");
  EXPECT_TRUE(fs::is_directory(ws + "/d/e/f"));
  EXPECT_EQ(text_of(h.create_directory(ws + "/d/e/f")), "ok");
  EXPECT_EQ(text_of(h.create_directory(ws + "/t.txt")), "err:File exists (os error 17)");
  put(ws + "/d/e/f/g", "g");
  // Without the recursive flag a folder that still has content is an error, and the content must
  // be untouched.
  EXPECT_EQ(text_of(h.delete_file(ws + "/d", false)), "err:Directory not empty (os error 39)");
  EXPECT_TRUE(fs::exists(ws + "/d/e/f/g"));
  // A link inside a removed tree is removed as a link; what it points to stays.
  put(ws + "/kept", "k");
  fs::create_symlink(ws + "/kept", ws + "/d/e/link");
  EXPECT_EQ(text_of(h.delete_file(ws + "/d", true)), "ok");
  EXPECT_FALSE(fs::exists(ws + "/d"));
  EXPECT_EQ(get(ws + "/kept"), "k");
  // The recursive flag does not make a missing name acceptable, which differs from fs::remove_all,
  // where removing nothing is no error.
  EXPECT_EQ(text_of(h.delete_file(ws + "/gone", true)),
            "err:No such file or directory (os error 2)");

  put(ws + "/src", "new");
  put(ws + "/dst", "old");
  // Rename replaces an existing target, and so does the copy further down.
  EXPECT_EQ(text_of(h.rename_file(ws + "/src", ws + "/dst")), "ok");
  EXPECT_EQ(get(ws + "/dst"), "new");
  EXPECT_FALSE(fs::exists(ws + "/src"));
  put(ws + "/other", "other");
  EXPECT_EQ(text_of(h.copy_file(ws + "/other", ws + "/dst")), "ok");
  EXPECT_EQ(get(ws + "/dst"), "other");
  fs::create_directories(ws + "/dir");
  // A folder as the source gives the system's own text. A folder as the target gives "not a
  // regular file" instead, as a later test checks.
  EXPECT_EQ(text_of(h.copy_file(ws + "/dir", ws + "/dir2")), "err:Is a directory (os error 21)");
}

// Every confined operation against links leading out (dangling or not, chained, in a middle
// component, written relative) and against FIFOs and sockets: the refusal text at once, and
// nothing outside is created, changed or removed. Links that stay inside keep working.
TEST(HostFiles, LinksAndSpecialFiles) {
  TempDir t;
  const std::string ws = t.str("ws"), out = t.str("out");
  fs::create_directories(ws);
  fs::create_directories(out + "/dir");
  put(out + "/kept", "kept");
  put(ws + "/a.txt", "a");
  // The target does not exist, so a check that resolves just existing paths could take the link
  // for a new file inside ws. Opening it for writing would then create created.txt outside.
  fs::create_symlink(out + "/created.txt", ws + "/dangle");
  fs::create_symlink(out + "/kept", ws + "/to_kept");
  // hop1 leads to hop2, which is still inside ws, and just hop2 leads out. Looking at the first
  // link alone would not reveal the escape.
  fs::create_symlink("hop2", ws + "/hop1");
  fs::create_symlink(out + "/made", ws + "/hop2");
  fs::create_symlink(out + "/dir", ws + "/mid");
  // A relative target is resolved from the folder that holds the link: ws/../out/rel is out/rel.
  fs::create_symlink("../out/rel", ws + "/rel");
  WasmHostState h;
  h.workspace_folders = {ws};
  // The document has to be known to the host. Saving an unknown one answers false without touching
  // a path, and the "save" case below would not reach the confinement check.
  h.documents["file://" + ws + "/dangle"] = {"pwned", "plaintext"};
  using E = WasmHostState::WorkspaceEditEntry;
  // One row per operation, with a label that is printed when the row fails. The lambdas refer to h
  // and ws and run in the loop below. As each row must be refused, no row changes the files the
  // next one depends on.
  struct Case {
    std::string what;
    std::function<std::string()> run;
  } cases[] = {
      {"write dangle", [&] { return text_of(h.write_file(ws + "/dangle", "pwned")); }},
      {"write chain", [&] { return text_of(h.write_file(ws + "/hop1", "pwned")); }},
      {"write relative", [&] { return text_of(h.write_file(ws + "/rel", "pwned")); }},
      {"write middle", [&] { return text_of(h.write_file(ws + "/mid/new", "pwned")); }},
      {"write existing", [&] { return text_of(h.write_file(ws + "/to_kept", "pwned")); }},
      {"copy onto dangle", [&] { return text_of(h.copy_file(ws + "/a.txt", ws + "/dangle")); }},
      {"copy from link", [&] { return text_of(h.copy_file(ws + "/to_kept", ws + "/b.txt")); }},
      {"rename onto dangle", [&] { return text_of(h.rename_file(ws + "/a.txt", ws + "/dangle")); }},
      {"rename into middle",
       [&] { return text_of(h.rename_file(ws + "/a.txt", ws + "/mid/a.txt")); }},
      {"delete in middle", [&] { return text_of(h.delete_file(ws + "/mid", true)); }},
      {"mkdir through dangle", [&] { return text_of(h.create_directory(ws + "/hop1")); }},
      {"read dangle", [&] { return text_of(h.read_file(ws + "/dangle")); }},
      {"stat chain", [&] { return text_of(h.stat_file(ws + "/hop1")); }},
      {"list middle", [&] { return text_of(h.list_dir(ws + "/mid")); }},
      {"save", [&] { return text_of(h.save_text_document("file://" + ws + "/dangle")); }},
      {"edit create",
       [&] {
         // In an edit entry, kind 1 creates, 2 deletes, 3 renames and 0 carries text edits. The
         // uri may be a plain path, as here.
         return text_of(h.apply_workspace_edit_entries({E{.kind = 1, .uri = ws + "/dangle"}}));
       }},
      {"edit rename",
       [&] {
         // The source is a normal file inside ws, so the refusal can come just from new_uri, which
         // leaves the folder through the two-link chain.
         return text_of(h.apply_workspace_edit_entries(
             {E{.kind = 3, .uri = ws + "/a.txt", .new_uri = ws + "/hop1"}}));
       }},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.run(), "err:" + kDenied) << c.what;
  std::vector<std::string> outside;
  // Lists what is really in the outside folder after the refusals. A leak would show as an extra
  // name such as created.txt, made, rel or dir/new. Directory iteration has no fixed order, hence
  // the sort.
  for (auto& e : fs::recursive_directory_iterator(out))
    outside.push_back(e.path().lexically_relative(out).string());
  std::sort(outside.begin(), outside.end());
  EXPECT_EQ(outside, (std::vector<std::string>{"dir", "kept"}));
  EXPECT_EQ(get(out + "/kept"), "kept");
  EXPECT_EQ(get(ws + "/a.txt"), "a");

  // A FIFO, a link to it and a socket answer at once, before anything is read.
  ASSERT_EQ(::mkfifo((ws + "/fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", ws + "/to_fifo");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array, 108 bytes on Linux, and snprintf would cut a longer path. The
  // temporary path with "/ws/sock" is 35 characters, so it fits.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (ws + "/sock").c_str());
  // bind alone creates the socket node in the folder. The node stays after the descriptor is
  // closed, so no listen or peer is needed.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (const std::string name : {"fifo", "to_fifo", "sock"}) {
    EXPECT_EQ(text_of(h.read_file(ws + "/" + name)), "err:not a regular file") << name;
    EXPECT_EQ(text_of(h.read_file_bytes(ws + "/" + name)), "err:not a regular file") << name;
    EXPECT_EQ(text_of(h.copy_file(ws + "/" + name, ws + "/copy")), "err:not a regular file")
        << name;
  }
  ::close(sock);
  // The copy must refuse its source before it creates the target.
  EXPECT_FALSE(fs::exists(ws + "/copy"));

  // Inside the folder: a dangling link creates its target, a chain reads and saves through.
  fs::create_directories(ws + "/sub");
  fs::create_symlink(ws + "/sub/made.txt", ws + "/dangle_in");
  // c1 leads to c2 and c2 to a.txt, all inside ws, so reads and saves through c1 must reach a.txt.
  fs::create_symlink("c2", ws + "/c1");
  fs::create_symlink("a.txt", ws + "/c2");
  EXPECT_EQ(text_of(h.write_file(ws + "/dangle_in", "made")), "ok");
  EXPECT_EQ(get(ws + "/sub/made.txt"), "made");
  // The write must go to the target and leave the link standing. Replacing the name itself would
  // have turned the link into a regular file.
  EXPECT_TRUE(fs::is_symlink(ws + "/dangle_in"));
  EXPECT_EQ(text_of(h.read_file(ws + "/c1")), "ok:a");
  // Assigns the whole map, which also drops the document for "dangle" set earlier. Had it stayed,
  // saving all documents would end in the refusal text.
  h.documents = {{"file://" + ws + "/c1", {"saved", "plaintext"}}};
  EXPECT_EQ(text_of(h.save_all_text_documents()), "ok:true");
  EXPECT_EQ(get(ws + "/a.txt"), "saved");
  EXPECT_TRUE(fs::is_symlink(ws + "/c1"));
  EXPECT_EQ(text_of(h.delete_file(ws + "/c1", false)), "ok"); // the link goes, not the file
  EXPECT_EQ(get(ws + "/a.txt"), "saved");
}

// Every name the system accepts can be written and copied onto; a target that is not a regular
// file is refused and left as it was.
TEST(HostFiles, WritesEveryNameAndRefusesTargetsThatAreNotFiles) {
  TempDir t;
  const std::string ws = t.str();
  WasmHostState h;
  h.workspace_folders = {ws};
  put(ws + "/src.txt", "source");
  // 255 bytes is the longest file name on the usual Linux file systems. A write that went through
  // a helper file named by adding to the target's name would fail near that limit, so each length
  // up to it is tried.
  for (std::size_t n = 228; n <= 255; ++n) {
    // The name is exactly n bytes: for n = 228, 227 times 'w' and an 'x'. The content carries the
    // length too ("w228"), so a write that landed in a neighbour's file would show.
    const std::string name = std::string(n - 1, 'w') + "x";
    EXPECT_EQ(text_of(h.write_file(ws + "/" + name, "w" + std::to_string(n))), "ok") << n;
    EXPECT_EQ(get(ws + "/" + name), "w" + std::to_string(n));
    const std::string copy = std::string(n - 1, 'c') + "y";
    EXPECT_EQ(text_of(h.copy_file(ws + "/src.txt", ws + "/" + copy)), "ok") << n;
    EXPECT_EQ(get(ws + "/" + copy), "source");
  }
  // 28 lengths from 228 to 255, two files for each, and src.txt: 2 * 28 + 1 = 57. A helper file
  // left behind would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(ws), fs::directory_iterator()), 57);

  ASSERT_EQ(::mkfifo((ws + "/fifo").c_str(), 0600), 0);
  fs::create_directories(ws + "/folder");
  for (const std::string name : {"fifo", "folder"}) {
    EXPECT_EQ(text_of(h.write_file(ws + "/" + name, "x")), "err:not a regular file") << name;
    EXPECT_EQ(text_of(h.copy_file(ws + "/src.txt", ws + "/" + name)), "err:not a regular file")
        << name;
  }
  EXPECT_EQ(fs::status(ws + "/fifo").type(), fs::file_type::fifo);
  // A folder as the copy target is not read as "copy into it", so it must still be empty.
  EXPECT_TRUE(fs::is_empty(ws + "/folder"));
}

TEST(HostFiles, ListingAndStat) {
  TempDir t;
  const std::string ws = t.str();
  fs::create_directories(ws + "/dir");
  put(ws + "/file", "12345");
  fs::create_symlink(ws + "/dir", ws + "/dirlink");
  fs::create_symlink(ws + "/nowhere", ws + "/dangling");
  WasmHostState h;
  h.workspace_folders = {ws};
  auto types = h.list_dir_with_types(ws);
  ASSERT_TRUE(types);
  // Put into a map because the listing order is not fixed.
  std::map<std::string, std::uint32_t> got(types->begin(), types->end());
  // The codes are 1 for a file, 2 for a folder and 64 for a link whose target is missing. A link
  // that resolves has its target's code, so dirlink is 2.
  EXPECT_EQ(got, (std::map<std::string, std::uint32_t>{
                     {"dir", 2}, {"file", 1}, {"dirlink", 2}, {"dangling", 64}}));
  auto names = h.list_dir("file://" + ws);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 4u);
  // Just the prefix is compared; this test leaves the wording of the error open.
  EXPECT_EQ(text_of(h.list_dir(ws + "/file")).substr(0, 4), "err:");
  EXPECT_EQ(h.list_dir("/").error(), kDenied);

  auto st = h.stat_file(ws + "/file");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->file_type, 1u);
  EXPECT_EQ(st->size, 5u);
  EXPECT_EQ(h.stat_file(ws + "/dirlink")->file_type, 2u);
  // Times before 1970 read as 0.
  timeval old[2] = {{-86400, 0}, {-86400, 0}};
  // Both times are set to -86400 seconds, one day before the epoch.
  ASSERT_EQ(::utimes((ws + "/file").c_str(), old), 0);
  EXPECT_EQ(h.stat_file(ws + "/file")->mtime, 0u);
  timeval later[2] = {{1700000000, 123456}, {1700000000, 987654}};
  ASSERT_EQ(::utimes((ws + "/file").c_str(), later), 0);
  // utimes takes the access time first and the modification time second. The second is 1700000000
  // s and 987654 µs, in milliseconds 1700000000987: cut off, not rounded to 988. Reading the
  // access time by mistake would give ...123.
  EXPECT_EQ(h.stat_file(ws + "/file")->mtime, 1700000000987u);
  // The test cannot choose this time, so it just asks for a value above zero.
  EXPECT_GT(h.stat_file(ws + "/file")->ctime, 0u);
}

TEST(HostDocuments, LinesUntitledSaveAndEdits) {
  TempDir t;
  const std::string ws = t.str();
  WasmHostState h;
  h.workspace_folders = {ws};
  // A line break ends a line and does not begin a new one: "a\n" is 1 line, "a\n\n" is 2, and the
  // empty text has 0. CR LF counts as one break, so "a\r\nb\r\n" is 2.
  struct Case {
    std::string text;
    std::uint32_t lines;
  } cases[] = {{"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"a\n\n", 2}, {"a\r\nb\r\n", 2}};
  for (auto& c : cases) {
    h.documents["u"] = {c.text, "plaintext"};
    EXPECT_EQ(h.get_document_line_count("u"), c.lines) << c.text;
  }
  // An unknown document has no count at all, which callers can tell from the 0 of an empty one.
  EXPECT_EQ(h.get_document_line_count("v"), std::nullopt);

  // Same content and language twice: the two URIs must still differ. The pattern asks for a random
  // (version 4) UUID, hence the fixed 4 and the 8, 9, a or b that starts the fourth group.
  const std::string a = h.open_text_document_with_content("x", "rust");
  const std::string b = h.open_text_document_with_content("x", "rust");
  const std::regex uuid(
      "untitled:///[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(h.documents.at(a).language_id, "rust");

  // Saving a document the host does not know is answered with false, not with an error, and no
  // file is made.
  EXPECT_EQ(text_of(h.save_text_document("file://" + ws + "/unknown")), "ok:false");
  EXPECT_FALSE(fs::exists(ws + "/unknown"));
  // An untitled URI names no place inside the workspace, so saving it is refused. Saving all meets
  // the same refusal while such documents are in the map, which is why it is cleared next.
  EXPECT_EQ(text_of(h.save_text_document(a)), "err:" + kDenied);
  EXPECT_EQ(text_of(h.save_all_text_documents()), "err:" + kDenied);
  h.documents.clear();
  EXPECT_EQ(text_of(h.save_all_text_documents()), "ok:true");
  h.documents["file://" + ws + "/s.txt"] = {"saved", "plaintext"};
  EXPECT_EQ(text_of(h.save_text_document("file://" + ws + "/s.txt")), "ok:true");
  EXPECT_EQ(get(ws + "/s.txt"), "saved");

  using E = WasmHostState::WorkspaceEditEntry;
  put(ws + "/keep", "keep");
  put(ws + "/trunc", "trunc");
  put(ws + "/from", "moved");
  fs::create_directories(ws + "/tree/sub");
  // In order: "keep" exists and overwrite is off, so it stays; "trunc" takes the default and is
  // emptied; "new" is created; "from" moves to "to"; the rename without a new_uri is passed over;
  // the tree goes with its content. The answer is still true.
  std::vector<E> entries = {
      {.kind = 1, .uri = ws + "/keep", .overwrite = false},
      {.kind = 1, .uri = ws + "/trunc"},
      {.kind = 1, .uri = ws + "/new"},
      {.kind = 3, .uri = ws + "/from", .new_uri = ws + "/to"},
      {.kind = 3, .uri = ws + "/nothing"},
      {.kind = 2, .uri = ws + "/tree", .recursive = true},
  };
  EXPECT_EQ(text_of(h.apply_workspace_edit_entries(entries)), "ok:true");
  EXPECT_EQ(get(ws + "/keep"), "keep");
  EXPECT_EQ(get(ws + "/trunc"), "");
  EXPECT_TRUE(fs::exists(ws + "/new"));
  EXPECT_EQ(get(ws + "/to"), "moved");
  EXPECT_FALSE(fs::exists(ws + "/tree"));
  // Text edits are not applied and a failed delete is passed over: both answer false.
  EXPECT_EQ(text_of(h.apply_workspace_edit_entries(
                {{.kind = 0, .uri = ws + "/keep", .has_edits = true}})),
            "ok:false");
  EXPECT_EQ(text_of(h.apply_workspace_edit_entries(
                {{.kind = 2, .uri = ws + "/missing"}, {.kind = 1, .uri = ws + "/after"}})),
            "ok:false");
  // The create stands after the failed delete, so this shows that the list went on even though the
  // whole answer was false.
  EXPECT_TRUE(fs::exists(ws + "/after"));
  // Kind 0 without has_edits asks for nothing, so there is nothing left undone and the answer is
  // true.
  EXPECT_EQ(text_of(h.apply_workspace_edit_entries({{.kind = 0, .uri = ws + "/keep"}})), "ok:true");
  // An entry outside the folders stops the list; earlier entries stay applied.
  EXPECT_EQ(text_of(h.apply_workspace_edit_entries({{.kind = 1, .uri = ws + "/first"},
                                                    {.kind = 1, .uri = "/tmp/outside-x"},
                                                    {.kind = 1, .uri = ws + "/never"}})),
            "err:" + kDenied);
  EXPECT_TRUE(fs::exists(ws + "/first"));
  // "never" comes after the refused entry and must not be reached. There is no rollback either:
  // "first" was created and is still there.
  EXPECT_FALSE(fs::exists(ws + "/never"));
}

// Create without overwrite is one step: a file another program makes meanwhile is never replaced
// by the empty one, and what stands at the name (a link, a folder) is left as it is.
TEST(HostDocuments, CreateWithoutOverwriteNeverReplacesAFileThatAppeared) {
  TempDir t;
  const std::string ws = t.str();
  WasmHostState h;
  h.workspace_folders = {ws};
  // An exists() test follows links and would call this name free. An exclusive create does not
  // follow them and finds the name taken, which is the behaviour wanted here.
  fs::create_symlink("nowhere", ws + "/dangling");
  fs::create_directories(ws + "/folder");
  // A name already taken counts as done, not as failed, so both entries answer true.
  EXPECT_EQ(text_of(h.apply_workspace_edit_entries(
                {{.kind = 1, .uri = ws + "/dangling", .overwrite = false},
                 {.kind = 1, .uri = ws + "/folder", .overwrite = false}})),
            "ok:true");
  EXPECT_TRUE(fs::is_symlink(ws + "/dangling"));
  EXPECT_TRUE(fs::is_directory(ws + "/folder"));

  const std::string name = ws + "/new.txt";
  std::atomic<bool> stop{false};
  std::atomic<int> replaced{0}, made{0};
  // Plays the other program: create the file, write to it, look whether the text is still there,
  // remove it, repeat. It runs against the create loop below, so the two meet at varying points.
  std::thread other([&] {
    while (!stop) {
      // O_EXCL makes sure that the file is this thread's own. When the host's empty file stands
      // there, the open fails, the file is removed and the loop tries again.
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        ::unlink(name.c_str());
        continue;
      }
      (void)!::write(fd, "theirs", 6);
      ::close(fd);
      ++made;
      // Gives the host a chance to run between the write and the check, where a replacement would
      // do damage.
      std::this_thread::yield();
      if (get(name) != "theirs")
        ++replaced;
      ::unlink(name.c_str());
    }
  });
  // Each round must answer true, whether it made the file or found the other thread's.
  for (int i = 0; i < 3000; ++i)
    EXPECT_EQ(
        text_of(h.apply_workspace_edit_entries({{.kind = 1, .uri = name, .overwrite = false}})),
        "ok:true");
  stop = true;
  // The thread uses locals of this test by reference, so it has to end before the counters are
  // judged and the folder is removed.
  other.join();
  EXPECT_EQ(replaced.load(), 0);
  // Without this, a thread that never managed to create its file would make the zero above
  // meaningless.
  EXPECT_GT(made.load(), 0);
}

TEST(HostWorkspace, FindFiles) {
  TempDir t;
  const std::string one = t.str("one"), two = t.str("two");
  // Each round goes one folder deeper and drops a file named after its own level: d1/level2.rs is
  // two steps below "one", and the last round leaves level11.rs inside d10.
  std::string deep = one;
  for (int i = 1; i <= 10; ++i) {
    deep += "/d" + std::to_string(i);
    fs::create_directories(deep);
    put(deep + "/level" + std::to_string(i + 1) + ".rs", "");
  }
  put(one + "/main.rs", "");
  put(one + "/main.rs.bak", "");
  put(one + "/MAIN.RS", "");
  put(one + "/README", "");
  // The braces are part of the real name. It serves to show that a brace group in a pattern is
  // taken as plain text.
  put(one + "/x.{ts,js}", "");
  fs::create_directories(two + "/src");
  put(two + "/src/lib.rs", "");
  fs::create_symlink(two + "/src", one + "/srclink"); // a link to a directory is not entered
  fs::create_symlink(two + "/src/lib.rs", one + "/filelink.rs");
  // A link to an existing file is listed under the link's own path; this one has no target and
  // must not be listed.
  fs::create_symlink(one + "/none", one + "/broken.rs");
  WasmHostState h;
  h.workspace_folders = {one, two};

  auto count_in = [](const std::vector<std::string>& v, const std::string& prefix) {
    return std::count_if(v.begin(), v.end(), [&](auto& s) { return s.starts_with(prefix); });
  };
  auto rs = h.find_files("**/*.rs", 1000);
  // Levels 2 to 10 below "one" are found, level 11 is not; plus main.rs, the file link and lib.rs.
  EXPECT_EQ(rs.size(), 9u + 3u);
  EXPECT_EQ(std::count(rs.begin(), rs.end(), one + "/filelink.rs"), 1);
  EXPECT_EQ(std::count(rs.begin(), rs.end(), two + "/src/lib.rs"), 1);
  EXPECT_EQ(count_in(rs, one + "/srclink"), 0);
  EXPECT_EQ(std::count(rs.begin(), rs.end(), deep + "/level11.rs"), 0);
  // Cutting the last folder off "deep" gives the path ending in d9, whose level10.rs is the
  // deepest file that is still found.
  EXPECT_EQ(std::count(rs.begin(), rs.end(), deep.substr(0, deep.rfind('/')) + "/level10.rs"), 1);

  // The limit is reached in the first folder, so the folders are searched in the order in which
  // they were given.
  auto first = h.find_files("**/*.rs", 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].starts_with(one + "/"));
  EXPECT_TRUE(h.find_files("**/*.rs", 0).empty());
  // Not expanded into .ts and .js: the text after the star must end the name as it stands, which
  // fits just the file with braces.
  EXPECT_EQ(h.find_files("*.{ts,js}", 10), std::vector<std::string>{one + "/x.{ts,js}"});
  EXPECT_EQ(h.find_files("README", 10), std::vector<std::string>{one + "/README"});
  // A pattern without a star may be a part of the path: "src/lib" finds src/lib.rs. The copy
  // reachable through srclink is absent here too.
  EXPECT_EQ(h.find_files("src/lib", 10), std::vector<std::string>{two + "/src/lib.rs"});
  EXPECT_EQ(h.find_files("**/*", 1000).size(), rs.size() + 4); // bak, MAIN.RS, README, x.{ts,js}
  EXPECT_TRUE(h.find_files("*.", 1000).empty()); // the suffix is "." and no name ends with it
  WasmHostState empty;
  EXPECT_TRUE(empty.find_files("**/*", 10).empty());
}

// A guest whose get-name runs one import named by the configuration ("t": "op", "a", "b") and
// answers what it returned, as text.
constexpr const char* kFilesGuest = R"c(
#define HOST(name) __attribute__((import_module("tarn:extension/host-api@0.1.0"), import_name(name)))
HOST("get-configuration") void host_get(const char*, int, const char*, int, void*);
HOST("write-file") void host_write(const char*, int, const char*, int, void*);
HOST("read-file") void host_read(const char*, int, void*);
HOST("list-dir-with-types") void host_types(const char*, int, void*);
HOST("get-document-line-count") void host_lines(const char*, int, void*);
HOST("open-text-document-with-content") void host_untitled(const char*, int, const char*, int, void*);
HOST("get-document-is-untitled") int host_is_untitled(const char*, int);
HOST("find-files") void host_find(const char*, int, int, void*);
HOST("save-text-document") void host_save(const char*, int, void*);
HOST("execute-command") void host_exec(const char*, int, const char*, int, void*);
typedef struct { const char* p; int n; } str;
static char out[65536];
static int len;
static void add(const char* p, int n) { for (int i = 0; i < n && len < 65536; ++i) out[len++] = p[i]; }
static void adds(const char* s) { while (*s) add(s++, 1); }
static void addn(unsigned v) { char b[12]; int k = 0; do { b[k++] = '0' + v % 10; v /= 10; } while (v); while (k) add(&b[--k], 1); }
static int eq(str s, const char* t) { int i = 0; for (; i < s.n; ++i) if (t[i] != s.p[i]) return 0; return t[i] == 0; }
static str conf(const char* key) {
  _Alignas(4) struct { int disc; const char* p; int n; } r;
  int k = 0; while (key[k]) ++k;
  host_get("t", 1, key, k, &r);
  int some = r.disc & 0xff;
  str s = { some ? r.p : "", some ? r.n : 0 };
  return s;
}
static int num(str s) { int v = 0; for (int i = 0; i < s.n; ++i) v = v * 10 + (s.p[i] - '0'); return v; }
typedef struct { int disc; const char* p; int n; } res;
static void text_result(res* r) { adds((r->disc & 0xff) ? "err:" : "ok:"); add(r->p, r->n); }
void* tx_get_name(void) {
  static _Alignas(4) str ret;
  str op = conf("op"), a = conf("a"), b = conf("b");
  _Alignas(8) res r;
  len = 0;
  if (eq(op, "write")) { host_write(a.p, a.n, b.p, b.n, &r); if (r.disc & 0xff) text_result(&r); else adds("ok"); }
  else if (eq(op, "read")) { host_read(a.p, a.n, &r); text_result(&r); }
  else if (eq(op, "types")) {
    host_types(a.p, a.n, &r);
    if (r.disc & 0xff) text_result(&r);
    else for (int i = 0; i < r.n; ++i) {
      const int* e = (const int*)(r.p + 12 * i);
      add((const char*)e[0], e[1]); adds("="); addn(e[2]); adds(";");
    }
  }
  else if (eq(op, "lines")) { _Alignas(4) int o[2]; host_lines(a.p, a.n, o); if (o[0] & 0xff) addn(o[1]); else adds("none"); }
  else if (eq(op, "untitled")) {
    host_untitled(a.p, a.n, b.p, b.n, &r);
    text_result(&r);
    adds(host_is_untitled(r.p, r.n) ? ";true" : ";false");
  }
  else if (eq(op, "find")) {
    _Alignas(4) str l; host_find(a.p, a.n, num(b), &l);
    const str* items = (const str*)l.p;
    for (int i = 0; i < l.n; ++i) { if (i) adds(";"); add(items[i].p, items[i].n); }
  }
  else if (eq(op, "save")) {
    _Alignas(4) int o[3]; host_save(a.p, a.n, o);
    if (o[0] & 0xff) { adds("err:"); add((const char*)o[1], o[2]); } else adds((o[1] & 0xff) ? "ok:true" : "ok:false");
  }
  else if (eq(op, "exec")) { host_exec(a.p, a.n, b.p, b.n, &r); text_result(&r); }
  else adds("unknown op");
  ret.p = out; ret.n = len;
  return &ret;
}
)c";

// Runs the compiled guest in a real runtime, with "ws" as the synced folder. Each run() sends one
// request through the configuration, and the guest's get-name turns it into a host import call and
// a line of text.
class GuestFiles : public ::testing::Test {
protected:
  // Each step needs the one before it. The assertions are fatal, and GoogleTest skips the test
  // body after a fatal failure here, so rt is not used when it was not made.
  void SetUp() override {
    auto created = commands::WasmExtensionRuntime::create();
    ASSERT_TRUE(created) << created.error();
    rt = *created;
    auto bytes = wasm::testing::build_component(kFilesGuest);
    // The component lies beside ws, not in it, so the folder the tests write to starts out empty.
    wasm::testing::write_bytes(ext.path / "ext.wasm", bytes);
    ws = ext.str("ws");
    fs::create_directories(ws);
    rt->sync_workspace_folders({ws});
    // load_extension answers with an optional error, so nullopt means loaded.
    ASSERT_EQ(rt->load_extension(commands::command_record("files", ext.str("ext.wasm"))),
              std::nullopt);
  }

  std::string run(const std::string& op, const std::string& a, const std::string& b = "") {
    std::string answer = "<not loaded>";
    rt->with_extension("files", [&](commands::LoadedWasmExtension& e) {
      // Replaces the whole section "t", so no argument of an earlier call remains for the guest to
      // read.
      wit::host_state(*e.store).configuration["t"] = {{"op", op}, {"a", a}, {"b", b}};
      // Exports are called by index, so the one for "get-name" is looked up by its name first.
      for (std::size_t i = 0; i < wasm::ExtensionApi::kFunctionCount; ++i)
        if (wasm::ExtensionApi::function_name(i) == "get-name") {
          auto r = e.api.call(*e.store, i, {});
          // "error: " marks a call that failed in the runtime. The guest itself writes "err:" for
          // a refusal by the host, so the two can be told apart.
          answer = r ? (*r)->s : "error: " + r.error().message();
        }
    });
    return answer;
  }

  // Declared before rt, and members are destroyed in reverse order, so the fixture lets go of the
  // runtime before the directory is removed.
  TempDir ext;
  std::string ws;
  std::shared_ptr<commands::WasmExtensionRuntime> rt;
};

TEST_F(GuestFiles, FileDocumentAndSearchImports) {
  // Right beside ext.wasm and ws. Loading the component from this folder does not open the folder
  // for writing.
  const std::string outside = ext.str("x.txt");
  EXPECT_EQ(run("write", ws + "/a.txt", "text"), "ok");
  EXPECT_EQ(get(ws + "/a.txt"), "text");
  EXPECT_EQ(run("write", outside, "x"), "err:" + kDenied);
  EXPECT_FALSE(fs::exists(outside));
  fs::create_symlink("/etc", ws + "/l");
  EXPECT_EQ(run("read", ws + "/l/passwd"), "err:" + kDenied);
  // 0xC3 starts a two-byte sequence, but 0x28 is not a continuation byte, so the text is invalid.
  put(ws + "/bad.txt", "\xc3\x28");
  EXPECT_EQ(run("read", ws + "/bad.txt"), "err:stream did not contain valid UTF-8");
  EXPECT_EQ(run("read", ws + "/a.txt"), "ok:text");

  fs::create_directories(ws + "/t/dir");
  put(ws + "/t/file", "");
  fs::create_symlink(ws + "/t/dir", ws + "/t/dirlink");
  fs::create_symlink(ws + "/t/none", ws + "/t/dangling");
  std::string types = run("types", ws + "/t");
  // Each entry is looked for by itself because the order is not fixed. The closing ";" pins the
  // number, so "file=1;" would not match a code that just begins with 1.
  for (auto want : {"dir=2;", "file=1;", "dirlink=2;", "dangling=64;"})
    EXPECT_NE(types.find(want), std::string::npos) << types;

  // Documents synced into the runtime after loading are visible to the guest's next call.
  rt->sync_document("file:///doc", "plaintext", "a\n\n");
  EXPECT_EQ(run("lines", "file:///doc"), "2");
  EXPECT_EQ(run("lines", "file:///other"), "none");
  // The guest asks get-document-is-untitled about the URI it has just received and appends the
  // answer, which gives the ";true" in the pattern.
  const std::string untitled = run("untitled", "content", "plaintext");
  EXPECT_TRUE(std::regex_match(
      untitled, std::regex("ok:untitled:///[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                           "[0-9a-f]{12};true")))
      << untitled;
  EXPECT_EQ(run("save", "file://" + ws + "/unknown.txt"), "ok:false");
  // The name is a command the host knows, so the complaint is about the arguments, which lack
  // "file". The next command is unknown and is refused by name.
  EXPECT_EQ(run("exec", "__tarn.tsserver", R"({"command":"quickinfo","arguments":{"line":1}})"),
            "err:tsserver: missing arguments.file");
  EXPECT_EQ(run("exec", "foo", "{}"), "err:command not implemented: foo");
}

// A FIFO read through the runtime answers at once and leaves the runtime free for what follows.
TEST_F(GuestFiles, FifoReadAnswersAndTheRuntimeGoesOn) {
  ASSERT_EQ(::mkfifo((ws + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(run("read", ws + "/fifo"), "err:not a regular file");
  // A second and third call on the same runtime: had the read been stuck inside the first, these
  // would not be answered.
  EXPECT_EQ(run("write", ws + "/a.txt", "after"), "ok");
  EXPECT_EQ(run("read", ws + "/a.txt"), "ok:after");
}

TEST_F(GuestFiles, FindFilesOverTwoFolders) {
  // SetUp synced just ws, so this folder is out of reach until the sync below names both.
  const std::string two = ext.str("two");
  fs::create_directories(two);
  put(ws + "/a.rs", "");
  put(two + "/b.rs", "");
  std::string deep = ws;
  for (int i = 0; i < 10; ++i)
    deep += "/d";
  fs::create_directories(deep);
  put(deep + "/deep.c", ""); // eleven levels below the folder
  // The extension is already loaded at this point, so the new folder list must reach a running
  // guest.
  rt->sync_workspace_folders({ws, two});
  // The guest parses the limit from its decimal text. With 1 the search ends in the first folder;
  // with 5 both files come, joined by ";" in folder order.
  EXPECT_EQ(run("find", "**/*.rs", "1"), ws + "/a.rs");
  EXPECT_EQ(run("find", "**/*.rs", "5"), ws + "/a.rs;" + two + "/b.rs");
  EXPECT_EQ(run("find", "**/*.c", "5"), "");
}

} // namespace
} // namespace tarn::app
