// The command lines and parsers of the shell-command file operations.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tarn/process/process.hpp"
#include "tarn/remote/files.hpp"

namespace tarn::remote::files {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::optional<std::int64_t> ticks(const std::optional<FileTime>& t) {
  if (!t)
    return std::nullopt;
  return t->time_since_epoch().count();
}

TEST(FileCommands, AreWrittenExactly) {
  const std::string p = "/t/it's a $x";
  const std::string q = "'/t/it'\\''s a $x'";
  EXPECT_EQ(cat_command(p), "cat " + q);
  EXPECT_EQ(write_command(p, "hi\xff"), "echo 'aGn/' | base64 -d > " + q);
  EXPECT_EQ(write_command(p, ""), "echo '' | base64 -d > " + q);
  EXPECT_EQ(find_command(p),
            "find " + q + " -maxdepth 1 -mindepth 1 -printf '%f\\t%s\\t%y\\t%T@\\t%p\\n'");
  EXPECT_EQ(find_or_ls_command(p), "find " + q +
                                       " -maxdepth 1 -mindepth 1 -printf "
                                       "'%f\\t%s\\t%y\\t%T@\\t%p\\n' 2>/dev/null || ls -1 " +
                                       q);
  EXPECT_EQ(stat_command(p), "stat -c '%s %Y %F' " + q);
  EXPECT_EQ(stat_or_bsd_command(p),
            "stat -c '%s %Y %F %h' " + q + " 2>/dev/null || stat -f '%z %m %T %l' " + q);
}

// A relative path that begins with "-" reaches every program as "./" + the path, never as an
// option or a find expression; other paths are written as given.
TEST(FileCommands, PathsBeginningWithADashAreNotOptions) {
  for (const std::string p : {"-print", "-delete", "--help", "-n/x"}) {
    const std::string q = "'./" + p + "'";
    EXPECT_EQ(cat_command(p), "cat " + q);
    EXPECT_EQ(write_command(p, ""), "echo '' | base64 -d > " + q);
    EXPECT_TRUE(find_command(p).starts_with("find " + q + " -maxdepth")) << find_command(p);
    EXPECT_TRUE(find_or_ls_command(p).ends_with("|| ls -1 " + q));
    EXPECT_EQ(stat_command(p), "stat -c '%s %Y %F' " + q);
    EXPECT_EQ(stat_or_bsd_command(p),
              "stat -c '%s %Y %F %h' " + q + " 2>/dev/null || stat -f '%z %m %T %l' " + q);
  }
  for (const std::string p : {"a-b", "/-x", "./-x", " -x", ""})
    EXPECT_EQ(cat_command(p), "cat '" + p + "'");
}

TEST(FileCommands, Base64MatchesTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(base64_encode(in), out) << in;
}

TEST(FileParsers, UnsignedDecimals) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"+12", 12},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1.5", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(parse_unsigned(in), out) << in;
}

TEST(FileParsers, FractionalTimes) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"86400", 864'000'000'000},
      {"1700000000.1234567890", 17'000'000'001'234'567},
      {"+1.5", 15'000'000},
      {".25", 2'500'000},
      {"2.", 20'000'000},
      {"1e2", 1'000'000'000},
      {"-0", 0},
      {"-1.5", std::nullopt}, // before 1970
      {"-315619200.0000000000", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1e300", std::nullopt}, // beyond what the time type holds
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(ticks(parse_fractional_time(in)), out) << in;
}

TEST(FileParsers, StatThreeFields) {
  auto st = parse_stat("0 86400 regular empty file\n", "/p", Form::plain);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 0u);
  EXPECT_EQ(ticks(st->modified), 864'000'000'000);
  EXPECT_FALSE(st->is_dir);
  EXPECT_FALSE(st->is_symlink);

  st = parse_stat("4096 1 directory", "/p", Form::plain);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_dir);
  st = parse_stat("7 1 symbolic link", "/p", Form::plain);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_symlink);
  // "link" alone is not a symbolic link in this form.
  st = parse_stat("7 1 hard link", "/p", Form::plain);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->is_symlink);
  // A time that is not a number is absent; the size is still read.
  st = parse_stat("12 abc regular file", "/p", Form::plain);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 12u);
  EXPECT_FALSE(st->modified);
  // Case-sensitive tests; consecutive spaces give empty fields.
  st = parse_stat("x  Directory", "/p", Form::plain);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 0u);
  EXPECT_FALSE(st->modified);
  EXPECT_FALSE(st->is_dir);

  auto bad = parse_stat(" a b\n", "/p", Form::plain);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unexpected stat output:  a b\n");
}

TEST(FileParsers, StatFourFields) {
  auto st = parse_stat("4096 86400 directory 2\n", "/p", Form::ssh);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 4096u);
  EXPECT_EQ(ticks(st->modified), 864'000'000'000);
  EXPECT_TRUE(st->is_dir);
  EXPECT_FALSE(st->is_symlink);

  st = parse_stat("12 86400 symbolic link 1", "/p", Form::ssh);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_symlink);
  EXPECT_FALSE(st->is_dir);
  // BSD-style words: "link" in the third field is enough here.
  st = parse_stat("5 9 hardlink 1", "/p", Form::ssh);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_symlink);
  // Only the third field counts: "regular file 1" leaves "file 1" in the fourth.
  st = parse_stat("5 9 regular file 1", "/p", Form::ssh);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->is_dir);
  EXPECT_FALSE(st->is_symlink);
  // A time that is not a number is the epoch here.
  st = parse_stat("12 abc regular file", "/p", Form::ssh);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 12u);
  EXPECT_EQ(ticks(st->modified), 0);
  // Beyond what the time type holds: absent.
  st = parse_stat("1 18446744073709551615 regular file", "/p", Form::ssh);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->modified);

  auto bad = parse_stat("a b", "/some path", Form::ssh);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unexpected stat output for /some path: a b");
  bad = parse_stat("1 2 regular\n", "/p", Form::ssh);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unexpected stat output for /p: 1 2 regular\n");
}

std::string show(const std::vector<RemoteDirEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += e.name + "|" + e.path + "|" + std::to_string(e.size) + "|" + (e.is_dir ? "d" : "-") +
           "|" + (e.modified ? std::to_string(e.modified->time_since_epoch().count()) : "none") +
           "\n";
  }
  return out;
}

TEST(FileParsers, FindListing) {
  const std::string output = "a\t12\tf\t1700000000.5000000000\t/d/a\r\n"
                             "sub\t4096\td\t10\t/d/sub\n"
                             "ln\t3\tl\t10\t/d/ln\n"             // a link to a directory is no dir
                             "old\t1\tf\t-315619200.0\t/d/old\n" // dated 1960: no time
                             "t\tx\tf\tnope\t/d/t\twith tab\n"   // the fifth field keeps tabs
                             "short\tline\n"
                             "\n"
                             "last\t0\tf\t0\t/d/last";
  EXPECT_EQ(show(parse_listing(output, "/d", Form::plain)), "a|/d/a|12|-|17000000005000000\n"
                                                            "sub|/d/sub|4096|d|100000000\n"
                                                            "ln|/d/ln|3|-|100000000\n"
                                                            "old|/d/old|1|-|none\n"
                                                            "t|/d/t\twith tab|0|-|none\n"
                                                            "last|/d/last|0|-|0\n");
  // The SSH form keeps the other lines as names joined to the directory as given.
  EXPECT_EQ(show(parse_listing("a\nb c\r\n\nx\t1\tf\t1\t/d/x\n", "d/", Form::ssh)),
            "a|d//a|0|-|none\n"
            "b c|d//b c|0|-|none\n"
            "|d//|0|-|none\n"
            "x|/d/x|1|-|10000000\n");
  EXPECT_TRUE(parse_listing("", "/d", Form::ssh).empty());
  EXPECT_TRUE(parse_listing("only\tfour\tfields\there\n", "/d", Form::plain).empty());
  // find reports the "./" it was given in front of a folder beginning with "-"; the entries keep
  // the caller's form. A path that only looks alike is left as find wrote it.
  for (Form form : {Form::plain, Form::ssh})
    EXPECT_EQ(
        show(parse_listing("a\t1\tf\t1\t./-print/a\nb\t1\tf\t1\t./other/b\n", "-print", form)),
        "a|-print/a|1|-|10000000\n"
        "b|./other/b|1|-|10000000\n");
  EXPECT_EQ(show(parse_listing("a\t1\tf\t1\t./x/a\n", "./x", Form::plain)),
            "a|./x/a|1|-|10000000\n");
}

// A transport whose command lines run in a real `sh` in a scratch folder: the file operations
// meet the real find, stat, cat and base64 there, with relative paths read from that folder.
class LocalShell final : public RemoteTransport {
public:
  explicit LocalShell(fs::path cwd) : cwd_(std::move(cwd)) {}
  Result<ExecOutput> exec(std::string_view command) override {
    process::Command c{.program = "sh", .args = {"-c", std::string(command)}, .cwd = cwd_};
    auto r = process::run(c);
    if (!r)
      return std::unexpected(Error(r.error()));
    return ExecOutput{r->stdout_bytes, r->stderr_bytes, r->status ? r->status->code : -1};
  }
  Result<std::string> read_file(std::string_view) override { return unused(); }
  Result<void> write_file(std::string_view, std::string_view) override { return unused(); }
  Result<std::vector<RemoteDirEntry>> list_dir(std::string_view) override { return unused(); }
  Result<RemoteFileStat> stat(std::string_view) override { return unused(); }
  Result<RemotePty> open_pty(std::uint16_t, std::uint16_t) override { return unused(); }
  Result<void> upload(const fs::path&, std::string_view) override { return unused(); }
  Result<void> download(std::string_view, const fs::path&) override { return unused(); }
  Result<void> disconnect() override { return {}; }

private:
  static std::unexpected<Error> unused() { return std::unexpected(Error("not used here")); }
  std::string cwd_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileOperations, PathsBeginningWithADashAreReadAsFileNames) {
  const fs::path dir = fs::temp_directory_path() / ("tarn-dash-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "-print");
  fs::create_directories(dir / "-delete");
  std::ofstream(dir / "-print" / "inside").close();
  std::ofstream(dir / "-delete" / "kept").close();
  std::ofstream(dir / "outside").close();
  std::ofstream(dir / "-n") << "no option";
  LocalShell t(dir);
  for (Form form : {Form::plain, Form::ssh}) {
    // Read as options, "-print" would list the scratch folder itself and "-delete" empty it.
    for (const std::string folder : {"-print", "-delete"}) {
      auto entries = list_dir(t, folder, form);
      ASSERT_TRUE(entries) << entries.error().chain();
      ASSERT_EQ(entries->size(), 1u) << folder;
      const std::string name = folder == "-print" ? "inside" : "kept";
      EXPECT_EQ((*entries)[0].name, name);
      EXPECT_EQ((*entries)[0].path, folder + "/" + name);
    }
    EXPECT_TRUE(fs::exists(dir / "-delete" / "kept"));
    EXPECT_TRUE(fs::exists(dir / "outside"));
    auto st = stat(t, "-n", form);
    ASSERT_TRUE(st) << st.error().chain();
    EXPECT_EQ(st->size, 9u);
  }
  auto text = read_file(t, "-n");
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_EQ(*text, "no option");
  ASSERT_TRUE(write_file(t, "-w", "hi"));
  EXPECT_EQ(slurp(dir / "-w"), "hi");
  fs::remove_all(dir);
}

// A path holding a NUL cannot reach the remote side whole: refused before any command is built.
TEST(FileOperations, PathsHoldingNulAreRefused) {
  using namespace std::string_literals;
  const fs::path dir = fs::temp_directory_path() / ("tarn-nul-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "f") << "secret";
  LocalShell t(dir);
  const std::string p = "f\0x"s;
  const std::string cause = ": path must not contain NUL bytes";
  EXPECT_EQ(read_file(t, p).error().message(), "read_file(" + p + ")" + cause);
  EXPECT_EQ(stat(t, p, Form::plain).error().message(), "stat(" + p + ")" + cause);
  EXPECT_EQ(list_dir(t, p, Form::ssh).error().message(), "list_dir(" + p + ")" + cause);
  EXPECT_EQ(write_file(t, p, "x").error().message(), "write_file(" + p + ")" + cause);
  EXPECT_EQ(slurp(dir / "f"), "secret");
  fs::remove_all(dir);
}

TEST(FileParsers, WslSharePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/a.txt", "\\\\wsl$\\dev\\home/u/a.txt"},
      {"///x", "\\\\wsl$\\dev\\x"},
      {"rel/y", "\\\\wsl$\\dev\\rel/y"},
      {"", "\\\\wsl$\\dev\\"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(wsl_share_path("dev", in), out) << in;
}

} // namespace
} // namespace tarn::remote::files
