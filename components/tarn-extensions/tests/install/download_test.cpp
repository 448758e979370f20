// Fetching packages through libcurl from a Python HTTP server on 127.0.0.1: the address rule, the
// status texts, redirects, limits, stalled bodies, and that no temporary file is left on failure.
#include <gtest/gtest.h>

#include "../support/packages.hpp"
#include "tarn/extensions/install/download.hpp"
#include "test_http_server.hpp"

namespace tarn::extensions {
namespace {

using namespace test;

// Calls the address check directly, then downloads from a local HTTP server for the rest. The
// fixture serves a 200000-byte package out of one temporary folder and sends downloads to a second
// one, so a listing of the second shows at once whether a failed fetch left a file. Errors come
// back as strings whose prefix tells the stage that failed. The last test needs a download folder
// that doesn't exist, so it starts its own server.
TEST(DownloadAddress, OnlyHttpsOrLoopbackHttp) {
  for (const char* ok : {"https://example.com/x.vsix", "http://127.0.0.1:8/x", "http://127.9.9.9/x",
                         "http://[::1]:80/x", "http://localhost/x", "HTTP://LOCALHOST/x"})
    EXPECT_TRUE(allowed_download_url(ok)) << ok;
  for (const char* bad :
       {"http://example.com/x", "ftp://127.0.0.1/x", "file:///etc/passwd", "http://10.0.0.1/x",
        "http://localhost.example/x", "not a url", "http://[::2]/x",
        "http://example.com\\@127.0.0.1/x", "http://[::1%25lo]/x", "https://a{b}.example/x"})
    EXPECT_FALSE(allowed_download_url(bad)) << bad;
  // What is fetched is the address as our parser reads it: a backslash ends the host.
  EXPECT_EQ(allowed_download_href("http://127.0.0.1\\@example.com/x.vsix"),
            "http://127.0.0.1/@example.com/x.vsix");
  EXPECT_EQ(allowed_download_href("HTTPS://Example.COM/a/../x.vsix"), "https://example.com/x.vsix");
}

class DownloadServer : public ::testing::Test {
protected:
  void SetUp() override {
    write_text(root_ / "pkg.vsix", std::string(200000, 'p'));
    server_ = std::make_unique<tarn::test::TestHttpServer>(
        tarn::test::HttpServerOptions{.root = root_.path()});
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  std::expected<fs::path, std::string> fetch(const std::string& address,
                                             DownloadOptions options = {}) {
    // Overwrites whatever folder the caller set, because the checks for leftover files look in
    // temp_ alone.
    options.temp_dir = temp_.path();
    return download_vsix(address, options);
  }

  TempDir root_, temp_;
  std::unique_ptr<tarn::test::TestHttpServer> server_;
};

TEST_F(DownloadServer, StreamsTheBodyIntoAPrivateTemporaryFile) {
  auto path = fetch(url("/redirect?to=/pkg.vsix"));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->parent_path(), temp_.path());
  const std::string name = path->filename().string();
  // 46 characters are 5 for "tarn-", 5 for ".vsix" and 36 for the part between them.
  EXPECT_TRUE(name.starts_with("tarn-") && name.ends_with(".vsix") && name.size() == 46) << name;
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_text(*path), std::string(200000, 'p'));
}

TEST_F(DownloadServer, FailuresNameTheirStageAndLeaveNoFile) {
  struct Case {
    std::string address;
    std::string error;
    DownloadOptions options = {};
  };
  // An empty error marks a case that must succeed. The others are prefixes, so "read body: " and
  // "download: " pin the stage and leave the rest of the text open. The two-hop address decodes to
  // /redirect?to=/pkg.vsix, which then leads to the package.
  const std::vector<Case> cases = {
      {url("/missing.vsix"), "download failed: HTTP 404 Not Found"},
      {url("/status/500"), "download failed: HTTP 500 Internal Server Error"},
      {url("/redirect?to=http://example.test/x.vsix"),
       "download: unsupported URL: http://example.test/x.vsix"},
      {url("/redirect?to=/redirect%3Fto%3D/pkg.vsix"), "", {}}, // two hops are fine
      {url("/pkg.vsix"), "read body: response larger than 1000 bytes", {.max_bytes = 1000}},
      {url("/endless"), "read body: response larger than 300000 bytes", {.max_bytes = 300000}},
      {url("/stall"), "read body: ", {.idle_timeout = std::chrono::milliseconds(500)}},
      {"http://example.test/x.vsix", "download: unsupported URL: http://example.test/x.vsix"},
      {"http://127.0.0.1:1/x.vsix", "download: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = fetch(c.address, c.options);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      // A successful download leaves its file to the caller, so it is removed here before the
      // shared check for an empty folder.
      fs::remove(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
    EXPECT_TRUE(tree(temp_.path()).empty());
  }
}

TEST_F(DownloadServer, TooManyRedirectsFail) {
  // Eleven hops: each redirect nests the next one.
  std::string target = "/pkg.vsix";
  // Escaping % as well lets the inner escapes outlast the outer decoding: a ? becomes %3F on one
  // pass and %253F on the next, and each redirect takes one layer off.
  for (int i = 0; i < 11; ++i) {
    std::string encoded;
    for (char c : target)
      encoded += c == '?'   ? "%3F"
                 : c == '=' ? "%3D"
                 : c == '%' ? "%25"
                 : c == '&' ? "%26"
                            : std::string(1, c);
    target = "/redirect?to=" + encoded;
  }
  auto r = fetch(url(target));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download: too many redirects");
  EXPECT_TRUE(tree(temp_.path()).empty());
}

TEST(DownloadTemp, AnUnwritableFolderFailsAtTheTemporaryFile) {
  TempDir root;
  write_text(root / "pkg.vsix", "x");
  tarn::test::TestHttpServer server({.root = root.path()});
  // The package exists on the server, so the error can't be a 404; it comes from creating the file
  // in a folder that isn't there.
  auto r = download_vsix("http://127.0.0.1:" + std::to_string(server.port()) + "/pkg.vsix",
                         {.temp_dir = root / "missing-folder"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write tempfile: No such file or directory (os error 2)");
}

} // namespace
} // namespace tarn::extensions
