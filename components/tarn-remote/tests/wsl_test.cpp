// The WSL back end with a `wsl` script of the test's own on PATH (no real WSL runs here).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "tarn/remote/manager.hpp"
#include "tarn/remote/wsl.hpp"

namespace tarn::remote::wsl {
namespace {

namespace fs = std::filesystem;

class WslScript : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarn-wsl-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The script records its arguments (one per line) and plays a distribution named "ubuntu".
    std::ofstream(dir_ / "wsl") << "#!/bin/sh\n"
                                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                                << (dir_ / "args").string()
                                << "\"\n"
                                   "if [ \"$1\" = --list ]; then\n"
                                   "  printf '  NAME STATE VERSION\\r\\n* ubuntu Running 2\\r\\n'\n"
                                   "  printf '  old Stopped 1\\r\\n'; exit 0; fi\n"
                                   "if [ \"$2\" != ubuntu ]; then printf 'no such distro\\n' >&2;"
                                   " exit 1; fi\n"
                                   "shift 3; exec \"$@\"\n";
    fs::permissions(dir_ / "wsl", fs::perms::owner_all);
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  std::string args() {
    std::ifstream in(dir_ / "args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  std::string old_path_;
};

TEST_F(WslScript, ListProbeAndRun) {
  auto list = list_wsl_distros();
  ASSERT_TRUE(list);
  EXPECT_EQ(args(), "--list\n--verbose\n");
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "ubuntu");
  EXPECT_TRUE((*list)[0].is_default);
  EXPECT_EQ((*list)[1].version, 1);

  auto t = WslTransport::connect("ubuntu");
  ASSERT_TRUE(t);
  EXPECT_EQ(args(), "-d\nubuntu\n--\necho\nok\n");
  auto out = (*t)->exec("printf 'a\\377'; echo err >&2; exit 5");
  ASSERT_TRUE(out);
  EXPECT_EQ(args(), "-d\nubuntu\n--\nsh\n-c\nprintf 'a\\377'; echo err >&2; exit 5\n");
  EXPECT_EQ(out->stdout_text(), "a\xef\xbf\xbd");
  EXPECT_EQ(out->stderr_text(), "err\n");
  EXPECT_EQ(out->exit_code, 5);
  EXPECT_TRUE((*t)->disconnect());
}

TEST_F(WslScript, UnreachableDistroRegistersNothing) {
  RemoteManagerStore store;
  auto info = store.connect_wsl("nope");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "cannot reach WSL distro 'nope': no such distro\n");
  EXPECT_TRUE(store.list().empty());
  auto ok = store.connect_wsl("ubuntu");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->label, "WSL: ubuntu");
  EXPECT_EQ(ok->kind, RemoteKind::wsl);
  EXPECT_TRUE(store.disconnect(ok->id));
}

// A local file's modification time in whole seconds.
std::int64_t mtime_secs(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

std::string read_local(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The three-field forms over the real GNU tools, run by the distribution script's `sh -c`.
TEST_F(WslScript, FileOperationsOverRealTools) {
  WslTransport t("ubuntu");
  // Every path goes through a folder whose name the shell would expand or split if unquoted.
  const fs::path dir = dir_ / "it's a $HOME `echo x` $(echo y)\nz\n; ls";
  fs::create_directories(dir / "sub");
  const std::string d = dir.string();
  std::string bytes;
  for (int i = 0; i < 256; ++i)
    bytes += static_cast<char>(i);
  bytes += "\xc3\x28\xed\xa0\x80"; // not UTF-8

  ASSERT_TRUE(t.write_file(d + "/bin", bytes));
  EXPECT_EQ(read_local(dir / "bin"), bytes);
  auto back = t.read_file(d + "/bin");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, bytes);
  ASSERT_TRUE(t.write_file(d + "/bin", ""));
  EXPECT_EQ(fs::file_size(dir / "bin"), 0u);

  // upload and download go through the same commands.
  std::ofstream(dir_ / "local.bin", std::ios::binary) << bytes;
  ASSERT_TRUE(t.upload(dir_ / "local.bin", d + "/up"));
  EXPECT_EQ(read_local(dir / "up"), bytes);
  ASSERT_TRUE(t.download(d + "/up", dir_ / "down.bin"));
  EXPECT_EQ(read_local(dir_ / "down.bin"), bytes);

  auto st = t.stat(d + "/up");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->size, bytes.size());
  EXPECT_FALSE(st->is_dir);
  EXPECT_FALSE(st->is_symlink);
  ASSERT_TRUE(st->modified);
  EXPECT_EQ(st->modified->time_since_epoch().count(), mtime_secs(dir / "up") * 10'000'000);
  fs::create_directory_symlink("sub", dir / "ln");
  st = t.stat(d + "/ln");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_symlink);
  EXPECT_FALSE(st->is_dir);
  st = t.stat(d + "/sub");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_dir);

  // A file dated 1960 lists without a time; a link to a folder is not a folder.
  std::ofstream(dir / "sub" / "old").close();
  const timespec in_1960[2] = {{-315619200, 0}, {-315619200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "sub" / "old").c_str(), in_1960, 0), 0);
  auto entries = t.list_dir(d);
  ASSERT_TRUE(entries);
  std::map<std::string, RemoteDirEntry> by_name;
  for (auto& e : *entries)
    by_name[e.name] = e;
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_TRUE(by_name["sub"].is_dir);
  EXPECT_FALSE(by_name["ln"].is_dir);
  // find writes the path as one line: the line feeds in the folder's name end it early, and the
  // rest of each entry's lines is not an entry.
  EXPECT_EQ(by_name["up"].path, d.substr(0, d.find('\n')));
  EXPECT_EQ(by_name["up"].size, bytes.size());
  EXPECT_TRUE(by_name["up"].modified);
  auto sub = t.list_dir(d + "/sub");
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_EQ((*sub)[0].name, "old");
  EXPECT_FALSE((*sub)[0].modified);
  auto none = t.list_dir(d + "/missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Failures carry the command's standard error whole.
  auto missing = t.read_file(d + "/missing");
  ASSERT_FALSE(missing);
  // (cat writes the name in its own quoting)
  EXPECT_TRUE(missing.error().message().starts_with("read_file(" + d + "/missing): cat: "));
  EXPECT_TRUE(missing.error().message().ends_with(": No such file or directory\n"));
  auto nodir = t.write_file(d + "/no/x", "a");
  ASSERT_FALSE(nodir);
  EXPECT_TRUE(nodir.error().message().starts_with("write_file(" + d + "/no/x): "))
      << nodir.error().message();
  auto nostat = t.stat(d + "/missing");
  ASSERT_FALSE(nostat);
  EXPECT_TRUE(nostat.error().message().starts_with("stat(" + d + "/missing): stat: "));
  EXPECT_TRUE(nostat.error().message().ends_with(": No such file or directory\n"));

  // Local failures are the file system's errors, without context.
  auto up = t.upload(dir_ / "absent", d + "/x");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(up.error().cause());
  auto down = t.download(d + "/up", dir_ / "absent" / "x");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "No such file or directory (os error 2)");

  auto pty = t.open_pty(80, 24);
  ASSERT_FALSE(pty);
  EXPECT_EQ(pty.error().message(), "WSL PTY not yet implemented \u2014 use tarn-terminal instead");
}

TEST(Wsl, MissingProgram) {
  const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  auto list = list_wsl_distros();
  auto probe = WslTransport::connect("x");
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "running wsl --list --verbose");
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message(), "No such file or directory (os error 2)");
}

} // namespace
} // namespace tarn::remote::wsl
