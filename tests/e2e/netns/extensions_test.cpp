// Extensions over real TLS and on real file systems that fail: the marketplace search with the
// built-in address and the download road against HTTPS servers under test host names (test CA),
// and installs on a full tmpfs and on a read-only one that must leave the old install as it was.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "driver.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"
#include "test_http_server.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;

// Zips the files below folder through a python3 child, each stored uncompressed under extension/,
// so the package is at least as large as its payload. Both paths go unquoted into a shell command,
// so they must hold no space or shell character.
fs::path make_vsix(const fs::path& folder, const fs::path& out) {
  const std::string cmd = "python3 -c \"import os, sys, zipfile\n"
                          "z = zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_STORED)\n"
                          "for d, _, fs in os.walk(sys.argv[1]):\n"
                          "    for f in fs:\n"
                          "        p = os.path.join(d, f)\n"
                          "        z.write(p, 'extension/' + os.path.relpath(p, sys.argv[1]))\n"
                          "z.close()\" " +
                          folder.string() + " " + out.string();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
  // function that returns a path. After a failure the path still goes back to the caller.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return out;
}

// Leaves both the source folder and the package in root: version 1.0.0 gives src-1.0.0 and
// tool-1.0.0.vsix. Versions must differ within one root, or the later call overwrites the earlier
// package.
fs::path package(const fs::path& root, const std::string& version, std::size_t payload) {
  const fs::path dir = root / ("src-" + version);
  write_file(dir / "package.json",
             R"({"publisher":"acme","name":"tool","version":")" + version + R"("})");
  std::string bytes(payload, '\0');
  // The pattern depends on the index alone, so equal sizes give equal bytes: byte 0 is 0, byte 1
  // is 2654435761 >> 13 = 324027, cut to its low eight bits, 187.
  for (std::size_t i = 0; i < payload; ++i)
    bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  write_file(dir / "data.bin", bytes);
  return make_vsix(dir, root / ("tool-" + version + ".vsix"));
}

// Keys are paths relative to root and values are whole file bodies, so comparing two maps finds
// changed, missing and extra files. Empty folders do not show, and a missing root throws.
std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file())
      out[fs::relative(e.path(), root).string()] = read_file(e.path());
  return out;
}

class NetnsExtensions : public ::testing::Test {
protected:
  void SetUp() override {
    netns_ = std::getenv("TARN_NETNS_DIR");
    if (!netns_)
      GTEST_SKIP() << "needs tests/support/netns_run.sh";
  }
  const char* netns_ = nullptr;
  TempDir root_;
};

TEST_F(NetnsExtensions, SearchAndDownloadOverTls) {
  write_file(root_ / "served/api/-/search",
             R"({"extensions":[{"id":"acme.tool","name":"tool","version":"1.0.0"}]})");
  package(root_.path() / "served", "1.0.0", 1000);
  TestHttpServer server({.bind = "198.51.100.7",
                         .port = 443,
                         .root = root_ / "served",
                         .log = root_ / "requests.jsonl",
                         .cert = fs::path(netns_) / "server.crt",
                         .key = fs::path(netns_) / "server.key"});
  Driver d(DriverOptions{.home = root_ / "home"});
  auto found = d.call("extension_search_marketplace", json::Object{{"query", "tool"}, {"page", 0}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)[0]["id"].get<std::string>(), "acme.tool");
  // The whole log is parsed as one JSON value, which works while it holds a single request. This
  // must stay before the install, whose download adds a line.
  auto request = json::parse(read_file(root_ / "requests.jsonl")).value();
  EXPECT_EQ(request["host"].get<std::string>(), "marketplace.orvane.dev");
  EXPECT_EQ(request["path"].get<std::string>(), "/api/-/search?query=tool&offset=0&size=20");

  auto installed = d.call("install_extension_from_url",
                          json::Object{{"url", "https://files.example.test/tool-1.0.0.vsix"}});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ((*installed)["version"].get<std::string>(), "1.0.0");
  // Plain http to a host that is not this machine is refused before any request.
  EXPECT_EQ(d.call("install_extension_from_url",
                   json::Object{{"url", "http://files.example.test/tool-1.0.0.vsix"}})
                .error(),
            "download: unsupported URL: http://files.example.test/tool-1.0.0.vsix");
}

TEST_F(NetnsExtensions, FailedInstallsLeaveTheOldInstallByteForByte) {
  const fs::path tarn_dir = root_ / "home/.tarn";
  fs::create_directories(tarn_dir);
  // 512k is 524288 bytes: the 100000-byte payload fits, while 600000 bytes exceed even an empty
  // file system.
  ASSERT_EQ(::mount("tmpfs", tarn_dir.c_str(), "tmpfs", 0, "size=512k"), 0);
  // Runs on a failed ASSERT too. Being declared before the driver, it is destroyed after it, and
  // the temporary folder goes later still, once nothing is mounted inside.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{tarn_dir};

  const auto v1 = package(root_.path(), "1.0.0", 100000);
  const auto v2_big = package(root_.path(), "2.0.0", 600000);
  // Small enough to fit beside the old install, so its failure can come from the read-only mount
  // and not from lack of space.
  const auto v2_small = package(root_.path(), "2.0.1", 1000);
  Driver d(DriverOptions{.home = root_ / "home"});
  for (const char* cmd : {"install_extension", "install_extension_from_url"}) {
    SCOPED_TRACE(cmd);
    TestHttpServer server({.root = root_.path()});
    // Gives both commands the same package, as a local path for one and as a loopback URL for the
    // other.
    auto arg = [&](const fs::path& vsix) {
      return std::string(cmd) == "install_extension"
                 ? json::Object{{"vsixPath", vsix.string()}}
                 : json::Object{{"url", "http://127.0.0.1:" + std::to_string(server.port()) + "/" +
                                            vsix.filename().string()}};
    };
    ASSERT_TRUE(d.call(cmd, arg(v1)));
    const fs::path folder = tarn_dir / "extensions/acme.tool";
    const auto old = contents(folder);

    auto full = d.call(cmd, arg(v2_big));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "install: No space left on device (os error 28)");
    EXPECT_EQ(contents(folder), old);
    // One entry means that the failed attempt left no partial folder beside acme.tool.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(tarn_dir / "extensions"), fs::directory_iterator()),
        1);

    ASSERT_EQ(::mount(nullptr, tarn_dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=512k"), 0);
    auto ro = d.call(cmd, arg(v2_small));
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error(), "install: Read-only file system (os error 30)");
    EXPECT_EQ(d.call("uninstall_extension", json::Object{{"extensionId", "acme.tool"}}).error(),
              "remove: failed to remove extension directory: Read-only file system (os error 30)");
    EXPECT_EQ(contents(folder), old);
    // Writing must work again for the uninstall, which in turn lets the second command start
    // without an installed extension.
    ASSERT_EQ(::mount(nullptr, tarn_dir.c_str(), nullptr, MS_REMOUNT, "size=512k"), 0);
    ASSERT_TRUE(d.call("uninstall_extension", json::Object{{"extensionId", "acme.tool"}}));
  }
}

} // namespace
} // namespace tarn::test
