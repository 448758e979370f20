// VSIX packages through both install roads: results, reinstall semantics, hostile archives,
// damaged entries, limits, failed installs leaving the old install, uninstall and validation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../support/packages.hpp"
#include "tarn/extensions/install/vsix.hpp"
#include "tarn/extensions/manifest.hpp"
#include "tarn/extensions/sanitize.hpp"

namespace tarn::extensions {
namespace {

using namespace test;

// Installs small packages by two routes and checks the resulting folders and error texts. The file
// route gives the archive to install_vsix; the memory route runs unpack_vsix and then
// install_unpacked on the result. Tests on the VsixRoads fixture run once per route, each on a
// fresh temporary tree, and branch on the parameter where the routes differ. Where the manifests
// themselves are in question they go through install_checked, which puts validate_vsix between the
// two memory steps. The plain tests at the end call unpacking, validation, uninstall and the path
// check directly.
enum class Road { file, memory };

// The result becomes the last part of the test's name, where GoogleTest accepts letters and digits
// and needs a different name for each parameter.
std::string road_name(const ::testing::TestParamInfo<Road>& info) {
  return info.param == Road::file ? "FileRoad" : "MemoryRoad";
}

// Installs the way the matching command does; the error carries the command's prefix.
std::expected<fs::path, std::string> install(Road road, const fs::path& vsix,
                                             const fs::path& extensions) {
  if (road == Road::file) {
    auto m = install_vsix(vsix, extensions);
    if (!m)
      return std::unexpected("install: " + m.error().message());
    // install_vsix returns the manifest and not a folder, so the path is rebuilt from the id with
    // the sanitizer. A sanitizer that disagreed with the installer would make the tests look in
    // the wrong folder.
    return extensions / sanitize_extension_id(m->id).value();
  }
  // The two steps get different prefixes, and the tests use them to tell a package that could not
  // be read from one that could not be installed.
  auto unpacked = unpack_vsix(vsix);
  if (!unpacked)
    return std::unexpected("unpack vsix: " + unpacked.error().message());
  auto done = install_unpacked(*unpacked, extensions);
  if (!done)
    return std::unexpected("install: " + done.error().message());
  return done->folder;
}

// As `install`, with the download road's validation between unpacking and installing.
std::expected<fs::path, std::string> install_checked(Road road, const fs::path& vsix,
                                                     const fs::path& extensions) {
  // The file road gets no extra step, so install_vsix itself has to refuse the same packages. A
  // failed unpack is passed over here because install unpacks again and reports it. Warnings don't
  // stop the install; errors do, joined with "; ".
  if (road == Road::memory)
    if (auto unpacked = unpack_vsix(vsix))
      if (auto verdict = validate_vsix(*unpacked); !verdict.valid) {
        std::string joined;
        for (const auto& e : verdict.errors)
          joined += (joined.empty() ? "" : "; ") + e;
        return std::unexpected("vsix validation failed: " + joined);
      }
  return install(road, vsix, extensions);
}

// The refusal of a package as the road's command gives it.
std::string refusal(Road road, const std::string& cause) {
  // Both roads must give the same cause; the prefix differs because the file road refuses while
  // installing and the memory road while validating.
  return (road == Road::file ? "install: " : "vsix validation failed: ") + cause;
}

// A tarn.toml naming `id`, as a Python string literal.
std::string tarn_toml(const std::string& id) {
  // The doubled backslashes reach Python as \n inside a double-quoted literal, and Python turns
  // them into line breaks. TOML strings use single quotes so that they don't end that literal. The
  // id goes in unescaped, so it must not contain quotes or backslashes.
  return "\"[extension]\\nid='" + id + "'\\nname='T'\\nversion='1.0.0'\\nwasm='t.wasm'\\n\"";
}

// The extensions folder sits in home/.tarn beside another folder, so a write that escapes it shows
// up in world(). Packages are built from root_ itself, outside home, which lets a test build one
// between two calls of world() and still expect equal results.
class VsixRoads : public ::testing::TestWithParam<Road> {
protected:
  void SetUp() override {
    fs::create_directories(ext_);
    write_text(root_ / "home/.tarn/other/keep.js", "neighbour");
  }
  fs::path good(const std::string& version, std::map<std::string, std::string> more = {}) {
    std::map<std::string, std::string> files = {
        {"extension.vsixmanifest", "<xml/>"},
        {"extension/package.json", manifest("acme", "tool", version)},
        {"extension/out/main.js", "// " + version},
        {"extension/README.md", "# tool"},
    };
    // Inserting into a map keeps the entries already there, so `more` can add files to the package
    // but can't replace one of the four above.
    files.insert(more.begin(), more.end());
    // The counter keeps the names apart when one test builds two packages of the same version.
    return zip_folder(root_.path(), "good-" + version + std::to_string(counter_++), files);
  }
  // Everything outside the extensions folder, and the extensions folder, as they stand.
  std::set<std::string> world() const { return tree(root_.path() / "home"); }

  TempDir root_;
  // Built from root_, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  fs::path ext_ = root_ / "home/.tarn/extensions";
  int counter_ = 0;
};

TEST_P(VsixRoads, InstallsIntoTheSanitisedIdFolder) {
  auto folder = install(GetParam(), good("1.0.0"), ext_);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, ext_ / "acme.tool");
  // Comparing the whole map also proves what is left out: extension.vsixmanifest lies outside
  // extension/ and isn't installed, and the extension/ prefix is gone from the names.
  EXPECT_EQ(contents(*folder), (std::map<std::string, std::string>{
                                   {"README.md", "# tool"},
                                   {"out/main.js", "// 1.0.0"},
                                   {"package.json", manifest("acme", "tool", "1.0.0")}}));
  // No staging folder stays behind.
  EXPECT_EQ(tree(ext_),
            (std::set<std::string>{"acme.tool/", "acme.tool/README.md", "acme.tool/out/",
                                   "acme.tool/out/main.js", "acme.tool/package.json"}));
}

TEST_P(VsixRoads, ReinstallKeepsOldOnlyFilesOnlyOnTheFileRoad) {
  // Version 2.0.0 doesn't contain old-only.js, so whether the file is there after the second
  // install tells a merge into the old folder from a replacement of it.
  ASSERT_TRUE(install(GetParam(), good("1.0.0", {{"extension/old-only.js", "old"}}), ext_));
  auto folder = install(GetParam(), good("2.0.0"), ext_);
  ASSERT_TRUE(folder) << folder.error();
  const auto files = contents(*folder);
  EXPECT_EQ(files.at("out/main.js"), "// 2.0.0");
  EXPECT_EQ(files.contains("old-only.js"), GetParam() == Road::file);
}

// A hostile entry is skipped and doesn't fail the package: the install succeeds with the two
// harmless files. That is why the checks look at what was written and not at an error.
TEST_P(VsixRoads, HostileEntriesAreNeverWritten) {
  const std::string pkg = "z.writestr('extension/package.json', '" +
                          manifest("acme", "tool", "1.0.0") +
                          "')\n"
                          "z.writestr('extension/ok.js', 'ok')\n";
  struct Case {
    const char* name;
    std::string body;
    std::string patches = "[]";
  };
  // From acme.tool, a/../../../x.js would land in .tarn, two levels up and outside the extensions
  // folder. In "absolute-inside" the name left after extension/ is /x.js. Python cuts a name at a
  // NUL byte, so that case writes aQQb and patches the finished archive; the replacement has the
  // same length, which keeps the offsets in the archive valid.
  const std::vector<Case> cases = {
      {"dotdot", "z.writestr('extension/../x.js', 'evil')"},
      {"dotdot-backslash", "z.writestr('extension/..\\\\..\\\\x.js', 'evil')"},
      {"deep-dotdot", "z.writestr('extension/a/../../../x.js', 'evil')"},
      {"drive", "z.writestr('extension/C:x', 'evil')"},
      {"absolute", "z.writestr(zipfile.ZipInfo('/tmp/x.js'), 'evil')"},
      {"absolute-inside", "z.writestr(zipfile.ZipInfo('extension//x.js'), 'evil')"},
      {"nul", "z.writestr('extension/aQQb.js', 'evil')", "[(b'aQQb', b'a\\x00Qb')]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    auto vsix = python_zip(work.path(), c.name, pkg + c.body, c.patches);
    // The package is built in its own folder, so differences in root_ between the two listings
    // come from the install.
    const auto before = tree(root_.path());
    auto folder = install(GetParam(), vsix, ext_);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(contents(*folder),
              (std::map<std::string, std::string>{
                  {"ok.js", "ok"}, {"package.json", manifest("acme", "tool", "1.0.0")}}));
    auto after = tree(root_.path());
    // Taking away the earlier paths leaves the new ones, and these must all lie under the
    // extension's own folder.
    for (const auto& p : before)
      after.erase(p);
    for (const auto& p : after)
      EXPECT_TRUE(p.starts_with("home/.tarn/extensions/acme.tool")) << p;
    EXPECT_EQ(read_text(root_ / "home/.tarn/other/keep.js"), "neighbour");
    // The file road keeps files from an earlier install, so the folder is removed to start the
    // next case from nothing.
    ASSERT_TRUE(uninstall(ext_, "acme.tool"));
  }
}

TEST_P(VsixRoads, LinkEntriesLandAsPlainFilesAndBackslashesAsFolders) {
  TempDir work;
  // The upper 16 bits of external_attr hold the Unix mode, and 0o120777 marks a symbolic link. The
  // entry's data is then the link's target. Of the two dup.txt entries, the later one has to win.
  auto vsix =
      python_zip(work.path(), "links",
                 "z.writestr('extension/package.json', '" + manifest("acme", "tool", "1.0.0") +
                     "')\n"
                     "i = zipfile.ZipInfo('extension/link.js')\n"
                     "i.external_attr = (0o120777 << 16)\n"
                     "z.writestr(i, '/etc/passwd')\n"
                     "z.writestr('extension/out\\\\a.js', 'a')\n"
                     "z.writestr('extension/dup.txt', 'first')\n"
                     "z.writestr('extension/dup.txt', 'second')\n");
  auto folder = install(GetParam(), vsix, ext_);
  ASSERT_TRUE(folder) << folder.error();
  // lstat doesn't follow links; stat would report the regular file /etc/passwd and pass even if a
  // link had been created.
  struct stat st {};
  ASSERT_EQ(::lstat((*folder / "link.js").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_text(*folder / "link.js"), "/etc/passwd");
  EXPECT_EQ(read_text(*folder / "out/a.js"), "a");
  EXPECT_EQ(read_text(*folder / "dup.txt"), "second");
}

TEST_P(VsixRoads, DamagedPackagesFailAndLeaveTheOldInstall) {
  ASSERT_TRUE(install(GetParam(), good("1.0.0"), ext_));
  // Taken before the loop, since each case must leave version 1.0.0 byte for byte as it was,
  // although the damaged package claims 2.0.0.
  const auto old = contents(ext_ / "acme.tool");
  const std::string pkg =
      "z.writestr('extension/package.json', '" + manifest("acme", "tool", "2.0.0") + "')\n";
  struct Case {
    const char* name;
    std::string body;
    std::string patches;
    std::string error; // after the road's prefix
  };
  // Passing a ZipInfo stores the entry uncompressed, so the compressed and the full size are both
  // 7, the length of "payload", and lie next to each other as two 32-bit numbers. The patches
  // change the second one. 0x50000000 is 1342177280, above the limit of 1073741824, so the
  // recorded size must be enough for a refusal although the data is 7 bytes long.
  const std::vector<Case> cases = {
      // CRC-32 of "payload" patched in both headers.
      {"bad-crc", "z.writestr('extension/big.js', 'payload')",
       "[(struct.pack('<I', __import__('zlib').crc32(b'payload')), b'\\x00\\x00\\x00\\x00')]",
       "Invalid checksum"},
      // The recorded size says 3 bytes; the entry inflates to 7.
      {"lying-size", "z.writestr(zipfile.ZipInfo('extension/big.js'), 'payload')",
       "[(struct.pack('<II', 7, 7), struct.pack('<II', 7, 3))]",
       "entry is larger than its recorded size"},
      {"too-large", "z.writestr(zipfile.ZipInfo('extension/big.js'), 'payload')",
       "[(struct.pack('<II', 7, 7), struct.pack('<II', 7, 0x50000000))]",
       "package too large: more than 1073741824 bytes unpacked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    auto r = install(GetParam(), python_zip(work.path(), c.name, pkg + c.body, c.patches), ext_);
    ASSERT_FALSE(r);
    // On the memory road the damage is found while unpacking, before install_unpacked is called.
    EXPECT_EQ(r.error(), (GetParam() == Road::file ? "install: " : "unpack vsix: ") + c.error);
    EXPECT_EQ(contents(ext_ / "acme.tool"), old);
    // The listing of the extensions folder has one entry more than that of acme.tool: the folder
    // acme.tool/ itself. For this package that is 5 against 4, and a staging folder would raise
    // the first number.
    EXPECT_EQ(tree(ext_).size(), tree(ext_ / "acme.tool").size() + 1); // no staging folder left
  }
}

TEST_P(VsixRoads, TooManyEntriesIsRefusedBeforeAnythingIsWritten) {
  TempDir work;
  // The manifest and 100000 empty entries make 100001, one over the limit. The extra entries lie
  // outside extension/, so entries that would not be installed count too.
  auto vsix =
      python_zip(work.path(), "many",
                 "z.writestr('extension/package.json', '" + manifest("acme", "tool", "1.0.0") +
                     "')\n"
                     "for i in range(100000):\n"
                     "    z.writestr(zipfile.ZipInfo('e/%d' % i), '')\n");
  auto r = install(GetParam(), vsix, ext_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string(GetParam() == Road::file ? "install: " : "unpack vsix: ") +
                           "package has more than 100000 entries");
  EXPECT_TRUE(tree(ext_).empty());
}

TEST_P(VsixRoads, RefusedIdsTouchNothing) {
  ASSERT_TRUE(install(GetParam(), good("1.0.0"), ext_));
  // Listed after the first install, so the comparison covers the installed acme.tool as well as
  // the neighbour folder.
  const auto before = world();
  // The id shown is the publisher, a dot and the name, before sanitizing: "a." and ".b" give
  // "a...b", and "acme." with an empty name gives "acme..".
  for (const auto& [publisher, name, shown] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", "!!", ".!!"}, {"", ".", ".."}, {"a.", ".b", "a...b"}, {"acme.", "", "acme.."}}) {
    auto vsix = zip_folder(root_.path(), "bad" + std::to_string(counter_++),
                           {{"extension/package.json", manifest(publisher, name, "1.0.0")}});
    auto r = install(GetParam(), vsix, ext_);
    ASSERT_FALSE(r);
    // The prefix is the same on both roads, because unpacking accepts these packages and the id is
    // refused at the install step.
    EXPECT_EQ(r.error(), "install: invalid extension id: " + shown);
    EXPECT_EQ(world(), before);
  }
}

TEST_P(VsixRoads, PackageWithoutManifestFails) {
  // A package.json at the top of the archive doesn't count; the manifest must lie in extension/.
  // The file road adds the archive reader's own cause to the message, the memory road doesn't.
  auto vsix = zip_folder(root_.path(), "nomanifest", {{"package.json", "{}"}, {"x/y.js", ""}});
  auto r = install(GetParam(), vsix, ext_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GetParam() == Road::file ? "install: missing extension/package.json in "
                                                  ".vsix: specified file not found in archive"
                                                : "unpack vsix: missing extension/package.json in "
                                                  ".vsix");
}

TEST_P(VsixRoads, ManifestNameCaseMattersOnlyOnTheFileRoad) {
  auto vsix = zip_folder(root_.path(), "case",
                         {{"extension/Package.JSON", manifest("acme", "tool", "1.0.0")}});
  auto r = install(GetParam(), vsix, ext_);
  // The file road wants the exact spelling extension/package.json, while the memory road also
  // finds the manifest as Package.JSON.
  EXPECT_EQ(r.has_value(), GetParam() == Road::memory);
}

TEST_P(VsixRoads, LeftoversOfACrashAreRemovedByTheNextInstall) {
  // Both prefixes have to be cleaned up, that of a half-filled new folder and that of an old one
  // moved aside. Nobody holds a lock on these two, which marks them as abandoned.
  write_text(ext_ / ".tarn-staging~dead/x", "x");
  write_text(ext_ / ".tarn-old~dead/x", "x");
  // A staging folder another core is still filling holds its lock: it stays.
  write_text(ext_ / ".tarn-staging~busy/x", "x");
  const int busy = ::open((ext_ / ".tarn-staging~busy").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(busy, 0);
  // A flock lock belongs to the open file and not to the process, so the installer's own open of
  // this folder meets the lock even though the test holds it in the same process. It must be held
  // until the checks below are done.
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);
  ASSERT_TRUE(install(GetParam(), good("1.0.0"), ext_));
  EXPECT_FALSE(fs::exists(ext_ / ".tarn-staging~dead"));
  EXPECT_FALSE(fs::exists(ext_ / ".tarn-old~dead"));
  EXPECT_TRUE(fs::exists(ext_ / ".tarn-staging~busy/x"));
  ::close(busy);
}

// However its second entry spells the name, a package naming a manifest twice installs nothing:
// the entry checked would not be the one discovery reads.
TEST_P(VsixRoads, AManifestNamedByTwoEntriesIsRefused) {
  const std::string trusted =
      "z.writestr('extension/package.json', '" + manifest("trusted", "lint", "99.0.0") + "')\n";
  const std::string acme = "'" + manifest("acme", "tool", "1.0.0") + "'";
  const std::string duplicate = "duplicate manifest entry extension/package.json";
  struct Case {
    const char* name;
    std::string body;
    std::string cause;
  };
  // Ignoring case, dropping empty and dot segments and reading backslashes as slashes turns each
  // second name into the first. An entry for a folder counts as well. The error gives the plain
  // spelling, whichever the package used.
  const std::vector<Case> cases = {
      {"letter case", trusted + "z.writestr('extension/Package.json', " + acme + ")", duplicate},
      {"dot segment", trusted + "z.writestr('extension/./package.json', " + acme + ")", duplicate},
      {"empty segment", trusted + "z.writestr('extension//package.json', " + acme + ")", duplicate},
      {"backslash", trusted + "z.writestr('extension\\\\package.json', " + acme + ")", duplicate},
      {"a folder of that name", trusted + "z.writestr('extension/package.json/', '')", duplicate},
      {"tarn.toml twice",
       "z.writestr('extension/package.json', " + acme + ")\n" +
           "z.writestr('extension/tarn.toml', " + tarn_toml("acme.tool") + ")\n" +
           "z.writestr('extension/TARN.toml', " + tarn_toml("trusted.lint") + ")",
       "duplicate manifest entry extension/tarn.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    // Goes through install_checked because on the memory road the duplicate is an error of
    // validation, as the prefix from refusal() shows.
    auto r = install_checked(GetParam(), python_zip(work.path(), "dup", c.body), ext_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refusal(GetParam(), c.cause));
    EXPECT_TRUE(tree(ext_).empty());
  }
}

TEST_P(VsixRoads, ATarnTomlMustNameThePackagesId) {
  const std::string pkg =
      "z.writestr('extension/package.json', '" + manifest("acme", "tool", "1.0.0") + "')\n";
  struct Case {
    const char* name;
    std::string toml; // a Python bytes or string literal
    std::string cause;
  };
  // The second case has the right id, so it shows that a tarn.toml which can't be read is refused
  // for that alone. The third needs a Python bytes literal, since 0xFF occurs nowhere in valid
  // UTF-8.
  const std::vector<Case> cases = {
      {"another id", tarn_toml("trusted.lint"),
       "tarn.toml id 'trusted.lint' does not match package id 'acme.tool'"},
      {"no name", "\"[extension]\\nid='acme.tool'\\n\"",
       "invalid tarn.toml: missing field `name` for key `extension`"},
      {"not UTF-8", "b'[extension]\\nid=\\'acme.tool\\xff\\'\\n'",
       "invalid tarn.toml: extension text is not valid UTF-8: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    auto r = install_checked(
        GetParam(),
        python_zip(work.path(), "toml", pkg + "z.writestr('extension/tarn.toml', " + c.toml + ")"),
        ext_);
    ASSERT_FALSE(r);
    // Compares the beginning only, as the UTF-8 case goes on with details after the colon.
    EXPECT_TRUE(r.error().starts_with(refusal(GetParam(), c.cause))) << r.error();
    EXPECT_TRUE(tree(ext_).empty());
  }
  // The ids compare ignoring ASCII case.
  TempDir work;
  auto r = install_checked(
      GetParam(),
      python_zip(work.path(), "same",
                 pkg + "z.writestr('extension/tarn.toml', " + tarn_toml("ACME.Tool") + ")"),
      ext_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(contents(*r).contains("tarn.toml"));
}

TEST_P(VsixRoads, ManifestsOverEightMebibytesAreRefused) {
  const std::string m = manifest("acme", "tool", "1.0.0");
  // Takes the closing brace off, adds size - m.size() spaces and puts the brace back, which gives
  // exactly `size` bytes of valid JSON. The size must not be below m.size(), or the unsigned
  // subtraction wraps round. Python repeats the space, so the script itself stays short.
  auto padded = [&](std::size_t size) {
    return "z.writestr('extension/package.json', '" + m.substr(0, m.size() - 1) + "' + ' ' * " +
           std::to_string(size - m.size()) + " + '}')\n";
  };
  TempDir work;
  auto at_limit = install_checked(
      GetParam(), python_zip(work.path(), "limit", padded(kMaxManifestBytes)), ext_);
  ASSERT_TRUE(at_limit) << at_limit.error();
  // Without this the checks for an empty extensions folder below would find the package that was
  // just accepted.
  ASSERT_TRUE(uninstall(ext_, "acme.tool"));
  // The first manifest is one byte over the limit. In the second case package.json is small and
  // tarn.toml is too large: its padding follows a line break and starts with #, so it is a TOML
  // comment and the size is the one thing wrong.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"package.json", padded(kMaxManifestBytes + 1)},
      {"tarn.toml", padded(m.size() + 1) + "z.writestr('extension/tarn.toml', " +
                        tarn_toml("acme.tool") + " + '#' * " + std::to_string(kMaxManifestBytes) +
                        ")"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    auto r = install_checked(GetParam(), python_zip(work.path(), name, body), ext_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refusal(GetParam(), "manifest larger than 8388608 bytes"));
    EXPECT_TRUE(tree(ext_).empty());
  }
}

// A reinstall never leaves a manifest the new package lacks: discovery would read the old one.
TEST_P(VsixRoads, AReinstallKeepsNoFormerManifest) {
  TempDir work;
  const std::string pkg =
      "z.writestr('extension/package.json', '" + manifest("acme", "tool", "1.0.0") + "')\n";
  // The first version brings two files the second lacks. On the file road they part ways:
  // old-only.js stays as an ordinary old file, and tarn.toml has to go.
  ASSERT_TRUE(
      install(GetParam(),
              python_zip(work.path(), "v1",
                         pkg + "z.writestr('extension/tarn.toml', " + tarn_toml("acme.tool") +
                             ")\nz.writestr('extension/old-only.js', 'old')"),
              ext_));
  auto folder = install(GetParam(), good("2.0.0"), ext_);
  ASSERT_TRUE(folder) << folder.error();
  const auto files = contents(*folder);
  EXPECT_FALSE(files.contains("tarn.toml"));
  EXPECT_EQ(files.at("package.json"), manifest("acme", "tool", "2.0.0"));
  EXPECT_EQ(files.contains("old-only.js"), GetParam() == Road::file);
}

// Without this line the TEST_P bodies would not run. It gives each of them two runs, with names
// ending in FileRoad and MemoryRoad.
INSTANTIATE_TEST_SUITE_P(Roads, VsixRoads, ::testing::Values(Road::file, Road::memory), road_name);

// The message of install_vsix leaves the path out and that of unpack_vsix includes it. The third
// file opens, so its error comes from the ZIP reader, which finds no end record in plain text.
TEST(VsixFiles, OpenFailuresNameTheRoad) {
  auto a = install_vsix("/nope.vsix", "/tmp");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(),
            "failed to open .vsix file: No such file or directory (os error 2)");
  auto b = unpack_vsix("/nope.vsix");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(),
            "failed to open .vsix: /nope.vsix: No such file or directory (os error 2)");
  TempDir work;
  write_text(work / "plain.vsix", "not a zip");
  auto c = unpack_vsix(work / "plain.vsix");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "failed to read .vsix as ZIP: invalid Zip archive: Could not find EOCD");
}

TEST(VsixUninstall, RemovesTheFolderAndAcceptsAnAbsentOne) {
  TempDir work;
  write_text(work / "acme.tool/package.json", "{}");
  ASSERT_TRUE(uninstall(work.path(), "acme.tool"));
  EXPECT_TRUE(tree(work.path()).empty());
  // Removing an extension that isn't installed counts as success, so a caller may repeat an
  // uninstall.
  EXPECT_TRUE(uninstall(work.path(), "acme.none"));
}

TEST(VsixValidate, ChecksInOrder) {
  struct Case {
    std::string manifest;
    std::map<std::string, std::string> files;
    bool readme, license;
    std::vector<std::string> errors, warnings;
  };
  // The lists are compared in order, so moving a check changes the result. "./out/extension" is
  // found as out/extension.js: the leading ./ is dropped and .js is tried. A missing entry point
  // is a warning, a missing name or version an error. In the last case the browser field is
  // present though empty, which is enough to avoid the warning about no entry point.
  const std::vector<Case> cases = {
      {R"({"publisher":"p","name":"n","version":"1","main":"./out/extension"})",
       {{"out/extension.js", ""}},
       true,
       true,
       {},
       {}},
      {R"({"publisher":"p","name":"n","version":"1","main":"out/ext.js"})",
       {{"out/extension.js", ""}},
       true,
       true,
       {},
       {"entry point 'out/ext.js' not found in archive"}},
      {R"({"name":"n"})",
       {{"a", ""}},
       false,
       false,
       {"manifest is missing 'version'"},
       {"manifest has no 'publisher' field",
        "no entry point: neither 'main' nor 'browser' specified", "no README.md found",
        "no LICENSE file found"}},
      {R"({"publisher":"p","name":"","version":"","browser":""})",
       {},
       true,
       true,
       {"manifest is missing 'name'", "manifest is missing 'version'",
        "VSIX contains no extension files"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    UnpackedVsix p;
    p.manifest = parse_manifest(c.manifest).value();
    p.files = c.files;
    // A README that is present but empty must not cause the warning, so setting the field is
    // enough.
    if (c.readme)
      p.readme = "";
    if (c.license)
      p.license = "";
    const auto v = validate_vsix(p);
    EXPECT_EQ(v.errors, c.errors);
    EXPECT_EQ(v.warnings, c.warnings);
    EXPECT_EQ(v.valid, c.errors.empty());
  }
}

// The id the expected id is held against is the one discovery will read from the install.
TEST(VsixUnpack, DiscoveredIdIsTheTarnTomlsThenPublisherAndName) {
  TempDir work;
  // In the first case the "id" written in package.json is passed over, although parse_manifest
  // would take it as the id. A missing publisher becomes "unknown", and the id from tarn.toml
  // keeps its capitals.
  const struct {
    std::string body;
    std::string id;
  } cases[] = {
      {"z.writestr('extension/package.json', '{\"id\":\"acme.tool\",\"publisher\":\"trusted\","
       "\"name\":\"lint\"}')",
       "trusted.lint"},
      {"z.writestr('extension/package.json', '{\"name\":\"lint\"}')", "unknown.lint"},
      {"z.writestr('extension/package.json', '{\"publisher\":\"acme\",\"name\":\"tool\"}')\n"
       "z.writestr('extension/tarn.toml', " +
           tarn_toml("ACME.tool") + ")",
       "ACME.tool"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto p = unpack_vsix(python_zip(work.path(), "id" + std::to_string(n++), c.body));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(discovered_id(*p), c.id);
  }
}

TEST(VsixUnpack, ReadsReadmeLicenceAndFilesAsSpelled) {
  TempDir work;
  // ReadMe.MD is found whatever its case, but the readme in sub/ must not be taken for it. The
  // folder entry and top.txt, which lies outside extension/, must not appear among the files.
  auto vsix = python_zip(work.path(), "spelled",
                         "z.writestr('extension/package.json', '{\"name\":\"n\"}')\n"
                         "z.writestr('extension/ReadMe.MD', b'caf\\xe9')\n"
                         "z.writestr('extension/LICENSE.txt', 'MIT')\n"
                         "z.writestr('extension/sub/readme.md', 'not the readme')\n"
                         "z.writestr('extension/out\\\\a.js', 'a')\n"
                         "z.writestr('extension/dir/', '')\n"
                         "z.writestr('top.txt', 'skipped')\n");
  auto p = unpack_vsix(vsix);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->manifest.id, "n");
  // A lone 0xE9 is not valid UTF-8 and becomes the replacement character U+FFFD, whose bytes are
  // EF BF BD.
  EXPECT_EQ(p->readme, "caf\xEF\xBF\xBD");
  EXPECT_EQ(p->license, "MIT");
  std::vector<std::string> keys;
  for (const auto& [k, v] : p->files)
    keys.push_back(k);
  // The names keep their spelling, backslash included, and stand in byte order, which puts
  // capitals before small letters.
  EXPECT_EQ(keys, (std::vector<std::string>{"LICENSE.txt", "ReadMe.MD", "out\\a.js", "package.json",
                                            "sub/readme.md"}));
}

TEST(VsixPaths, SafeRelativePaths) {
  // One letter and a colon at the start count as a drive. "ab:c" has two letters and "a/C:x" has
  // its colon further in, so both pass.
  for (const char* ok : {"a.js", "out/a.js", "./a", "a/./b", "out\\a.js", "ab:c", "a/C:x", "a//b"})
    EXPECT_TRUE(is_safe_relative_path(ok)) << ok;
  // A .. segment is refused wherever it stands, even in "a/../b", which would stay inside the
  // folder.
  for (const char* bad :
       {"", "../a", "a/../b", "a\\..\\b", "/a", "\\a", "C:x", "a:b", "c:\\x", ".."})
    EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
  // The length is given because a plain C string would end at the NUL and test "a", which is
  // accepted.
  EXPECT_FALSE(is_safe_relative_path(std::string_view("a\0b", 3)));
}

} // namespace
} // namespace tarn::extensions
