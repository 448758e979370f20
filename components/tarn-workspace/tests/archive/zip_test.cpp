// ZIP reader and writer against outside tools: unzip -t and Python's zipfile read what we write;
// we read what Python's zipfile, zip and 7z write. Hand-built archives cover the methods no tool
// here writes (XZ, Zstandard), hostile names and malformed records.
#include <gtest/gtest.h>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tarn/workspace/archive/zip.hpp"

namespace tarn::workspace {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Drives the ZIP code from both ends: archives it writes are opened by other tools and by its own
// reader, and archives from other tools or from raw_zip are listed and extracted. Each test that
// needs files works in its own TempDir, which is deleted when the test leaves scope. raw_zip
// stores whatever checksum, size and method an entry claims, which is how the tests get records
// that contradict their data. Failures are compared by their full message.
Bytes text(std::string_view s) {
  return {s.begin(), s.end()};
}

struct Shell {
  // The raw wait status from pclose, not an exit code; 0 still means that the shell exited with 0.
  int status;
  std::string out;
};
Shell sh(const std::string& cmd) {
  Shell r{0, {}};
  // The braces send the stderr of the whole group into the output. The newline before the closing
  // brace matters: a here-document's end marker must stand alone on its line.
  FILE* p = ::popen(("{ " + cmd + "\n} 2>&1").c_str(), "r");
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p))
    r.out.append(buf.data(), n);
  r.status = ::pclose(p);
  return r;
}

// Makes missing parent folders and replaces an existing file. The stream is a temporary, so the
// file is flushed and closed before the next statement or tool reads it.
void write(const fs::path& p, const Bytes& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
void write(const fs::path& p, std::string_view s) {
  write(p, text(s));
}
// Reads through the stream buffer, so whitespace bytes are kept. A file that cannot be opened
// gives an empty result.
Bytes read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// About one byte in seven is arbitrary and the rest are letters from a to d, so the data shrinks
// but still gives a compressor both literals and matches. The same seed gives the same bytes.
Bytes noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes v(n);
  for (auto& b : v)
    b = static_cast<std::uint8_t>(gen() % 7 == 0 ? gen() : 'a' + gen() % 4);
  return v;
}

// Owns a fresh directory. The destructor also runs when an ASSERT returns early from the test, so
// a failing test cleans up as well.
class TempDir {
public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "tarn-zip-XXXXXX").string();
    // mkdtemp overwrites the X characters in t and returns a pointer into it, so the path must be
    // copied before t goes away.
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& s) const { return path_ / s; }

private:
  fs::path path_;
};

// A hand-built archive: each entry's data is already compressed as its method says.
struct RawEntry {
  std::string name;
  std::uint16_t method = 0;
  Bytes data;
  // Written as given and never checked against data, so a test can record a wrong one.
  std::uint32_t crc = 0;
  // The uncompressed size to record. The compressed size is not a field, as raw_zip takes it from
  // data.size().
  std::uint64_t size = 0;
  std::uint16_t flags = 0;
};
void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first, so 0x04034b50 comes out as the bytes 50 4b 03 04.
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}
// Builds the archive in one pass over the entries: local headers and data go to out while the
// matching directory records collect in cd, which is appended at the end. Sizes and offsets are
// cut to 32 bits and the entry count to 16, with no ZIP64 records, so it suits small archives
// only.
Bytes raw_zip(const std::vector<RawEntry>& entries) {
  Bytes out, cd;
  for (const auto& e : entries) {
    // Taken before the local header is appended, because the directory record must point at that
    // header's first byte.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    // The two records share most of their fields in the same order, so one body writes both, and
    // the central flag adds the fields found only in the directory.
    for (Bytes* b : {&out, &cd}) {
      const bool central = b == &cd;
      put32(*b, central ? 0x02014b50 : 0x04034b50);
      if (central)
        put16(*b, 0x031e);
      put16(*b, 20);
      put16(*b, e.flags);
      put16(*b, e.method);
      put32(*b, 0);
      put32(*b, e.crc);
      put32(*b, static_cast<std::uint32_t>(e.data.size()));
      put32(*b, static_cast<std::uint32_t>(e.size));
      put16(*b, static_cast<unsigned>(e.name.size()));
      put16(*b, 0);
      if (central) {
        put16(*b, 0);
        put16(*b, 0);
        put16(*b, 0);
        put32(*b, 0);
        put32(*b, offset);
      }
      b->insert(b->end(), e.name.begin(), e.name.end());
    }
    // The data follows the local header and name in out; the directory gets no copy.
    out.insert(out.end(), e.data.begin(), e.data.end());
  }
  // Must be read before cd is appended, as it is where the directory begins.
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), cd.begin(), cd.end());
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count appears twice: entries on this disk and entries in total.
  put16(out, static_cast<unsigned>(entries.size()));
  put16(out, static_cast<unsigned>(entries.size()));
  put32(out, static_cast<std::uint32_t>(cd.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}
// crc32_z takes a size_t length, so no narrowing to uInt is needed for large buffers.
std::uint32_t crc_of(const Bytes& b) {
  return static_cast<std::uint32_t>(crc32_z(0, b.data(), b.size()));
}
// Method 0 means the data is its own compressed form, so the checksum and size are true by
// construction.
RawEntry stored(std::string name, const Bytes& data) {
  return {std::move(name), 0, data, crc_of(data), data.size()};
}

// Packs one tree holding nested, empty, binary and non-ASCII names plus four symlinks, then has
// unzip, Python and our reader judge the result.
TEST(ZipCreate, ArchiveReadsBackWithUnzipAndPython) {
  TempDir t;
  const fs::path src = t / "src";
  write(src / "src/main.rs", "fn main() {}\n");
  write(src / "big.bin", noise(300000, 1));
  write(src / "caf\xc3\xa9.txt", "unicode name");
  write(src / "empty.txt", "");
  fs::create_directories(src / "empty_dir");
  write(t / "outside/secret.txt", "must not leak");
  fs::create_symlink("src/main.rs", src / "link_in");            // file inside: its content
  fs::create_symlink("src", src / "link_dir");                   // folder inside: empty dir entry
  fs::create_symlink("../outside/secret.txt", src / "link_out"); // outside: left out
  fs::create_symlink("../outside", src / "link_out_dir");
  const fs::path zip = t / "out.zip";
  ASSERT_TRUE(zip_create_folder(src.string(), zip.string()).has_value());

  Shell test = sh("unzip -t '" + zip.string() + "'");
  EXPECT_EQ(test.status, 0) << test.out;
  EXPECT_NE(test.out.find("No errors detected"), std::string::npos) << test.out;

  // Python's view: names in order, contents, modes and the UTF-8 flag.
  Shell py =
      sh("python3 - '" + zip.string() +
         "' <<'PY'\n"
         "import sys, zipfile\n"
         "z = zipfile.ZipFile(sys.argv[1])\n"
         "for i in z.infolist():\n"
         "    d = z.read(i)\n"
         "    print(repr(i.filename), len(d), oct(i.external_attr >> 16), i.flag_bits & 0x800,"
         " i.compress_type, i.create_system)\n"
         "PY");
  ASSERT_EQ(py.status, 0) << py.out;
  // The added newline pins the end of the line, so the last column cannot match as a mere prefix.
  // The columns are name, size, mode, UTF-8 flag, method and creating system; 2048 is flag 0x800,
  // expected only for the non-ASCII name.
  auto has = [&](const std::string& line) { return py.out.find(line + "\n") != std::string::npos; };
  EXPECT_TRUE(has("'src/' 0 0o40755 0 0 3")) << py.out;
  EXPECT_TRUE(has("'src/main.rs' 13 0o100644 0 8 3")) << py.out;
  EXPECT_TRUE(has("'big.bin' 300000 0o100644 0 8 3")) << py.out;
  EXPECT_TRUE(has("'café.txt' 12 0o100644 2048 8 3")) << py.out;
  EXPECT_TRUE(has("'empty.txt' 0 0o100644 0 8 3")) << py.out;
  EXPECT_TRUE(has("'empty_dir/' 0 0o40755 0 0 3")) << py.out;
  EXPECT_TRUE(has("'link_in' 13 0o100644 0 8 3")) << py.out;
  EXPECT_TRUE(has("'link_dir/' 0 0o40755 0 0 3")) << py.out;
  // The shorter text also covers link_out_dir.
  EXPECT_EQ(py.out.find("link_out"), std::string::npos) << py.out;
  EXPECT_LT(py.out.find("'src/'"), py.out.find("'src/main.rs'")) << "folder before contents";

  // And our own reader agrees byte for byte.
  auto big = zip_extract_entry(zip.string(), "big.bin");
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(*big, read(src / "big.bin"));
  auto list = zip_list_entries(zip.string()).value();
  // Two real folders, four regular files and the two inside links. A walk that followed link_dir
  // would add link_dir/main.rs and make nine.
  EXPECT_EQ(list.size(), 8u);
  for (const auto& e : list)
    EXPECT_EQ(e.is_dir(), e.name.back() == '/') << e.name;
}

TEST(ZipCreate, EdgeCases) {
  TempDir t;
  // A missing source folder gives an empty archive.
  ASSERT_TRUE(zip_create_folder((t / "missing").string(), (t / "empty.zip").string()));
  // Just the end record, whose fixed size is 22 bytes.
  EXPECT_EQ(fs::file_size(t / "empty.zip"), 22u);
  EXPECT_TRUE(zip_list_entries((t / "empty.zip").string()).value().empty());

  // A single file gives one entry with an empty name.
  write(t / "one.txt", "just one");
  ASSERT_TRUE(zip_create_folder((t / "one.txt").string(), (t / "one.zip").string()));
  auto one = zip_list_entries((t / "one.zip").string()).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].name, "");
  EXPECT_EQ(one[0].size, 8u);

  // The archive inside its own source folder is not packed into itself; an old archive there is
  // replaced whole and no temporary file is left behind.
  write(t / "self/a.txt", "a");
  write(t / "self/out.zip", "old archive");
  ASSERT_TRUE(zip_create_folder((t / "self").string(), (t / "self/out.zip").string()));
  auto self = zip_list_entries((t / "self/out.zip").string()).value();
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(self[0].name, "a.txt");
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(t / "self"))
    ++files;
  // a.txt and the new out.zip; a leftover temporary file would make three.
  EXPECT_EQ(files, 2u);

  // The archive file takes the usual permissions, not a temporary file's 0600.
  ::umask(022);
  ASSERT_TRUE(zip_create_folder((t / "self").string(), (t / "perm.zip").string()));
  // The usual creation mode 0666 under the umask 022 gives 0644.
  EXPECT_EQ(fs::status(t / "perm.zip").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // A missing parent folder is reported with the system's error text, whereas a target that is
  // itself a folder gets a message without an error number.
  auto bad = zip_create_folder((t / "self").string(), (t / "no/such/dir/x.zip").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Failed to create zip: No such file or directory (os error 2)");
  auto dir = zip_create_folder((t / "self").string(), (t / "self").string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "Failed to create zip: not a regular file");
}

TEST(ZipCreate, FailedWriteKeepsTheOldArchive) {
  TempDir t;
  // A mebibyte of noise stays far above the child's 65536-byte limit even when deflated, so the
  // write is bound to fail partway.
  write(t / "src/big.bin", noise(1 << 20, 9));
  write(t / "out.zip", "old archive");
  // A child with a 64 KiB file size limit: the archive cannot be written past it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The size limit has to live in a child process, or it would hold for the rest of the test run.
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{1 << 16, 1 << 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = zip_create_folder((t / "src").string(), (t / "out.zip").string());
    // The child cannot report through the test framework, so it sends its result as text over the
    // pipe, which the file size limit does not affect. It leaves with _exit so that no destructor
    // runs and TempDir does not delete the folder under the parent.
    std::string e = r ? "ok" : r.error();
    (void)!::write(fds[1], e.data(), e.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  // Ends when the child exits, because the parent has already closed its own write end; with that
  // end open, read would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(got, "Failed to write to zip: File too large (os error 27)");
  // The earlier content survives byte for byte, so a failed run must not touch the destination.
  EXPECT_EQ(read(t / "out.zip"), text("old archive"));
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(t.path()))
    ++files;
  // The two are src and out.zip.
  EXPECT_EQ(files, 2u) << "no temporary file left behind";
}

// The classic end record counts entries in 16 bits, so anything past 65535 needs the ZIP64
// records. Both directions are tried: our writer with Python's reader, then the reverse.
TEST(ZipWriterAndReader, Zip64EndRecordsPastSixtyFiveThousandEntries) {
  TempDir t;
  const fs::path ours = t / "many.zip";
  {
    int fd = ::open(ours.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // The descriptor is opened and closed by the test. finish must come before the close, since
    // the archive is not complete until then.
    ZipWriter w(fd);
    for (int i = 0; i < 70000; ++i)
      ASSERT_TRUE(w.add_directory("d" + std::to_string(i), DosTime{}));
    // The one file comes after 70000 folders, so reading it back shows that the far end of the
    // directory is reached too.
    ASSERT_TRUE(w.start_file("last.txt", DosTime{}));
    ASSERT_TRUE(w.write(reinterpret_cast<const std::uint8_t*>("end"), 3));
    ASSERT_TRUE(w.finish());
    ::close(fd);
  }
  Shell py = sh("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                "print(len(z.infolist()), z.read('last.txt').decode())\" '" +
                ours.string() + "'");
  EXPECT_EQ(py.out, "70001 end\n");
  auto list = zip_list_entries(ours.string());
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), 70001u);

  // And Python's ZIP64 records.
  Shell made = sh("cd '" + t.path().string() +
                  "' && python3 -c \"import zipfile\n"
                  "with zipfile.ZipFile('py64.zip','w') as z:\n"
                  "  [z.writestr('f%d' % i, b'') for i in range(66000)]\n"
                  "  z.writestr('tail', b'x' * 10, compress_type=zipfile.ZIP_DEFLATED)\"");
  ASSERT_EQ(made.status, 0) << made.out;
  auto py_list = zip_list_entries((t / "py64.zip").string());
  ASSERT_TRUE(py_list) << py_list.error();
  EXPECT_EQ(py_list->size(), 66001u);
  // The last of 66001 entries, and the only deflated one.
  EXPECT_EQ(zip_extract_entry((t / "py64.zip").string(), "tail").value(), Bytes(10, 'x'));
}

TEST(ZipRead, ArchivesFromPythonZipAnd7z) {
  TempDir t;
  const Bytes payload = noise(150000, 3);
  write(t / "payload.bin", payload);
  Shell py =
      sh("cd '" + t.path().string() +
         "' && python3 - <<'PY'\n"
         "import zipfile\n"
         "data = open('payload.bin','rb').read()\n"
         "with zipfile.ZipFile('py.zip', 'w') as z:\n"
         "    for name, m in [('stored', zipfile.ZIP_STORED), ('deflate', zipfile.ZIP_DEFLATED),"
         " ('bzip2', zipfile.ZIP_BZIP2), ('lzma', zipfile.ZIP_LZMA)]:\n"
         "        z.writestr(name, data, compress_type=m)\n"
         "    z.writestr('dir/', b'')\n"
         "PY\n"
         "7z a -tzip -mm=Deflate64 d64.zip payload.bin >/dev/null && "
         "zip -q -9 info.zip payload.bin");
  ASSERT_EQ(py.status, 0) << py.out;
  // One payload stored under four methods in the same archive, so a failure points at a single
  // decompressor.
  for (const std::string name : {"stored", "deflate", "bzip2", "lzma"}) {
    auto bytes = zip_extract_entry((t / "py.zip").string(), name);
    ASSERT_TRUE(bytes) << name << ": " << bytes.error();
    EXPECT_EQ(*bytes, payload) << name;
  }
  auto list = zip_list_entries((t / "py.zip").string()).value();
  // Entries are listed in the order Python wrote them, which the indexes below rely on.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[4].name, "dir/");
  EXPECT_TRUE(list[4].is_dir());
  // The listed size is the uncompressed one, although this entry is deflated.
  EXPECT_EQ(list[1].size, payload.size());
  EXPECT_TRUE(zip_extract_entry((t / "py.zip").string(), "dir/").value().empty());

  auto d64 = zip_list_entries((t / "d64.zip").string()).value();
  ASSERT_EQ(d64.size(), 1u);
  // Guards the next check: had 7z picked another method, the extraction could pass without
  // touching the Deflate64 code.
  EXPECT_EQ(d64[0].method, 9) << "7z wrote Deflate64";
  EXPECT_EQ(zip_extract_entry((t / "d64.zip").string(), "payload.bin").value(), payload);
  EXPECT_EQ(zip_extract_entry((t / "info.zip").string(), "payload.bin").value(), payload);
}

TEST(ZipRead, XzAndZstandardEntries) {
  // No tool here writes these methods into a ZIP, so the entries are compressed with liblzma
  // and libzstd and framed by hand.
  const Bytes payload = noise(100000, 5);
  // Sized for the worst case so that one call must fit, then cut to the length actually produced.
  Bytes xz(lzma_stream_buffer_bound(payload.size()));
  std::size_t xz_len = 0;
  ASSERT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, payload.data(), payload.size(),
                                    xz.data(), &xz_len, xz.size()),
            LZMA_OK);
  xz.resize(xz_len);
  Bytes zst(ZSTD_compressBound(payload.size()));
  // The compressor runs while zst still has its full bound; resize then trims it to the returned
  // length.
  zst.resize(ZSTD_compress(zst.data(), zst.size(), payload.data(), payload.size(), 3));
  TempDir t;
  // The third entry names method 98 over uncompressed bytes. That is enough, because the method is
  // refused and its data need not be valid.
  write(t / "m.zip", raw_zip({{"x.xz", 95, xz, crc_of(payload), payload.size()},
                              {"x.zst", 93, zst, crc_of(payload), payload.size()},
                              {"x.ppmd", 98, payload, crc_of(payload), payload.size()}}));
  EXPECT_EQ(zip_extract_entry((t / "m.zip").string(), "x.xz").value(), payload);
  EXPECT_EQ(zip_extract_entry((t / "m.zip").string(), "x.zst").value(), payload);
  EXPECT_EQ(zip_extract_entry((t / "m.zip").string(), "x.ppmd").error(),
            "Failed to read entry: unsupported Zip archive: Compression method not supported");
  // An unsupported method stops extraction of that entry only; listing still shows it.
  EXPECT_EQ(zip_list_entries((t / "m.zip").string()).value().size(), 3u);
}

TEST(ZipRead, EntryNamesAndErrors) {
  TempDir t;
  // The length is explicit because a plain literal would stop at the NUL: 5 + 1 + 11 = 17 bytes.
  const std::string nul_name("a.txt\0/etc/passwd", 17);
  write(t / "h.zip",
        raw_zip({stored("../x", text("up")), stored("/x", text("abs")), stored("\\x", text("abs")),
                 stored("a..b.txt", text("dots")), stored("a.txt", text("plain")),
                 stored(nul_name, text("nul")), stored("bad-crc", text("data"))}));
  const std::string zip = (t / "h.zip").string();
  // Listing shows every stored name as it is.
  auto listed = zip_list_entries(zip);
  ASSERT_TRUE(listed) << listed.error();
  auto list = *listed;
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[5].name, nul_name);

  const std::string refused = "Invalid zip entry name: must not contain '..' or start with '/'";
  // Any '..' is refused, even inside a harmless name such as a..b.txt, and so is a leading
  // backslash. The last name is not in the archive, yet it gets this error and not "not found".
  for (const std::string name : {"../x", "/x", "\\x", "a..b.txt", "ok/../a.txt"})
    EXPECT_EQ(zip_extract_entry(zip, name).error(), refused) << name;
  // The check comes before the archive is opened.
  EXPECT_EQ(zip_extract_entry((t / "missing.zip").string(), "../x").error(), refused);
  // A NUL does not cut the name short: only the exact stored name matches.
  EXPECT_EQ(zip_extract_entry(zip, std::string("a.txt\0zzz", 9)).error(),
            "Entry not found: specified file not found in archive");
  auto nul = zip_extract_entry(zip, nul_name);
  ASSERT_TRUE(nul) << nul.error();
  EXPECT_EQ(*nul, text("nul"));
  // The plain name and the one with a NUL are separate entries with different contents, so a
  // mix-up would return the wrong text.
  auto plain = zip_extract_entry(zip, "a.txt");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, text("plain"));
  EXPECT_EQ(zip_extract_entry(zip, "nope").error(),
            "Entry not found: specified file not found in archive");

  // Checksum, encryption, not a ZIP, missing file.
  Bytes bad = raw_zip({{"bad", 0, text("data"), 12345, 4}});
  write(t / "crc.zip", bad);
  EXPECT_EQ(zip_extract_entry((t / "crc.zip").string(), "bad").error(),
            "Failed to read entry: Invalid checksum");
  Shell enc =
      sh("cd '" + t.path().string() + "' && echo secret > s.txt && zip -q -P pw enc.zip s.txt");
  ASSERT_EQ(enc.status, 0) << enc.out;
  // Listing fails as a whole when it meets an encrypted entry. Extraction gives the same cause
  // under a different prefix.
  EXPECT_EQ(zip_list_entries((t / "enc.zip").string()).error(),
            "Failed to read zip entry: unsupported Zip archive: Password required to decrypt file");
  EXPECT_EQ(zip_extract_entry((t / "enc.zip").string(), "s.txt").error(),
            "Entry not found: unsupported Zip archive: Password required to decrypt file");
  write(t / "not.zip", "this is not an archive at all, just text");
  EXPECT_EQ(zip_list_entries((t / "not.zip").string()).error(),
            "Failed to read zip: invalid Zip archive: Could not find EOCD");
  EXPECT_EQ(zip_list_entries((t / "none.zip").string()).error(),
            "Failed to open zip: No such file or directory (os error 2)");

  // A central directory record that points at garbage.
  Bytes broken = raw_zip({stored("a", text("a"))});
  // Only the local header is damaged and the directory stays intact, so this error shows that
  // listing also visits the local headers.
  broken[0] = 'X';
  write(t / "lh.zip", broken);
  EXPECT_EQ(zip_list_entries((t / "lh.zip").string()).error(),
            "Failed to read zip entry: invalid Zip archive: Invalid local file header");
  // The local part is 30 bytes of header, 1 of name and 1 of data, which puts the directory at
  // offset 32.
  Bytes bad_cd = raw_zip({stored("a", text("a"))});
  bad_cd[32] = 'X'; // first byte of the central directory signature
  write(t / "cd.zip", bad_cd);
  EXPECT_EQ(zip_list_entries((t / "cd.zip").string()).error(),
            "Failed to read zip: invalid Zip archive: Invalid Central Directory header");
}

TEST(ZipRead, SizeLimit) {
  TempDir t;
  // Deflated zeros keep the archive small; one entry at the limit, one a byte over.
  auto deflated = [](std::size_t n) {
    Bytes zeros(n, 0);
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, n));
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(n);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return RawEntry{"", 8, out, crc_of(zeros), n};
  };
  RawEntry at = deflated(kZipExtractLimit);
  at.name = "at";
  RawEntry over = deflated(kZipExtractLimit + 1);
  over.name = "over";
  // A lying entry: recorded small, inflates past the limit.
  RawEntry liar = over;
  liar.name = "liar";
  // The checksum and data stay those of the oversized entry; only the recorded size is false.
  liar.size = 10;
  write(t / "big.zip", raw_zip({at, over, liar}));
  auto ok = zip_extract_entry((t / "big.zip").string(), "at");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), kZipExtractLimit);
  EXPECT_EQ(zip_extract_entry((t / "big.zip").string(), "over").error(),
            "Zip entry too large: 104857601 bytes (limit: 104857600 bytes)");
  // The message gives 104857601, one past the limit, and not the recorded 10, so the limit also
  // holds against what really comes out.
  EXPECT_EQ(zip_extract_entry((t / "big.zip").string(), "liar").error(),
            "Zip entry too large: 104857601 bytes (limit: 104857600 bytes)");
}

TEST(Inflate, OurInflaterMatchesZlibOnDeflate) {
  // Plain deflate through our Deflate64 code path, at every level and strategy zlib offers.
  for (int level : {0, 1, 6, 9}) {
    // With the levels this makes 16 streams. Level 0 yields stored blocks, Z_FIXED the fixed
    // Huffman codes, Z_HUFFMAN_ONLY no matches at all, and Z_RLE only matches at distance one.
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE}) {
      // Strategy values are below 10, so each pair gets its own seed: level 6 with strategy 3 uses
      // 63.
      const Bytes input = noise(200000, static_cast<unsigned>(level * 10 + strategy));
      z_stream z{};
      deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
      Bytes comp(deflateBound(&z, input.size()));
      z.next_in = const_cast<Bytef*>(input.data());
      z.avail_in = static_cast<uInt>(input.size());
      z.next_out = comp.data();
      z.avail_out = static_cast<uInt>(comp.size());
      ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
      comp.resize(z.total_out);
      deflateEnd(&z);
      // Makes the source hand over the whole stream on its first call and an empty span, meaning
      // end of input, after that. The span points into comp, so comp must not change while
      // inflating.
      bool fed = false;
      Bytes out;
      auto r = inflate_stream(
          [&]() -> std::expected<std::span<const std::uint8_t>, std::string> {
            if (fed)
              return std::span<const std::uint8_t>{};
            fed = true;
            return std::span<const std::uint8_t>(comp);
          },
          [&](const std::uint8_t* p, std::size_t n) {
            out.insert(out.end(), p, p + n);
            return true;
          },
          false);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(out, input) << level << " " << strategy;
      // Cut short, it reports the end of input.
      fed = false;
      // The source lambda sees the reset flag and the shortened comp by reference. Half a stream
      // has lost its final block's end, so the empty second span arrives while data is still
      // expected.
      comp.resize(comp.size() / 2);
      EXPECT_EQ(inflate_stream(
                    [&]() -> std::expected<std::span<const std::uint8_t>, std::string> {
                      if (fed)
                        return std::span<const std::uint8_t>{};
                      fed = true;
                      return std::span<const std::uint8_t>(comp);
                    },
                    [](const std::uint8_t*, std::size_t) { return true; }, false)
                    .error(),
                "unexpected end of file");
    }
  }
}

} // namespace
} // namespace tarn::workspace
