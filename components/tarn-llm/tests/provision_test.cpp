// Provisioning against the loopback gateway: catalogue choice and errors, the download with
// resumption, digest checks (compared with sha256sum), and what stays on disk after failures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "fake_gateway.hpp"
#include "support.hpp"
#include "tarn/llm/paths.hpp"
#include "tarn/llm/provision.hpp"

namespace tarn::llm {
namespace {

using testing::EnvGuard;
using testing::read_file_text;
using testing::TempDir;
using testing::write_file;
using Events = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Runs provision_local_model against a fake gateway on the loopback address and checks its result,
// the requests it made, the progress events and the files left on disk. A test serves a catalogue
// naming the artifact's address, digest and size, may seed a partial file, calls run(), then
// inspects the gateway's log and the folder named by the digest. Expected digests come from the
// sha256sum command, so an error in the code's own hashing cannot confirm itself. The last two
// tests call the digest and folder-name helpers directly.
std::string sha256sum(const std::filesystem::path& p) {
  std::string out;
  if (FILE* f = ::popen(("sha256sum '" + p.string() + "'").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f))
      out += buf;
    ::pclose(f);
  }
  // The command prints 64 hex digits, then the file name. If it could not be started, `out` is
  // empty and substr(0, 64) gives an empty string without throwing.
  return out.substr(0, 64);
}

// Repeatable bytes with a period of 251: offsets 0, 1 and 2 hold 7, 138 and 18. Offset 100 holds
// 55, so a resumed body written at the wrong place changes the digest.
std::string artifact_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

class Provision : public ::testing::Test {
protected:
  // The artifact goes to disk first because sha256sum needs a file; the gateway then serves the
  // same bytes.
  Provision() {
    env_.set("XDG_DATA_HOME", tmp_.path().string());
    env_.set("TARN_LOCAL_MODEL_PATH", std::nullopt);
    artifact_ = artifact_bytes(1000);
    write_file(tmp_.path() / "artifact.src", artifact_);
    digest_ = sha256sum(tmp_.path() / "artifact.src");
    gw_.serve_file("/files/model.bin", artifact_);
  }

  // The first model has no local artifact, so installing "m2" shows that models without one are
  // passed over. `size` is pasted in as raw JSON, which lets a case send "\"1000\"", a string
  // where a number is required.
  std::string catalog(const std::string& sha, const std::string& size = "1000",
                      const std::string& path = "/files/model.bin") {
    return R"({"providers":[{"name":"p","models":[{"name":"m1"},{"name":"m2","local":{"url":")" +
           gw_.url() + path + R"(","sha256":")" + sha + R"(","size":)" + size + "}}]}]}";
  }
  // The reply is captured by value because the handler outlives this call. Calling it again in the
  // same test replaces the catalogue.
  void serve_catalog(const std::string& body, int status = 200) {
    gw_.on("/ai/models", [body, status](const test::RecordedRequest&) {
      return test::FakeReply{.status = status, .body = body};
    });
  }
  // Events are cleared first, so the checks after a call see that call's progress alone.
  std::expected<bool, std::string> run(ProvisionOptions options = {}) {
    events_.clear();
    return provision_local_model(
        gw_.url(), "tok",
        [this](std::uint64_t d, std::uint64_t t) {
          // Progress may arrive on the transfer's thread. The code waits for the transfer to end
          // before it returns, so the tests read events_ without the lock.
          std::lock_guard lock(mu_);
          events_.emplace_back(d, t);
        },
        options);
  }
  // Right only while the catalogue carries digest_ as it stands; tests that alter the digest text
  // build their own path.
  std::filesystem::path dir() const {
    return tmp_.path() / "tarn" / "runtime" / digest_.substr(0, 12);
  }

  TempDir tmp_;
  EnvGuard env_;
  test::FakeGateway gw_;
  std::string artifact_, digest_;
  std::mutex mu_;
  Events events_;
};

TEST_F(Provision, DownloadsTheFirstLocalArtifactAndInstallsIt) {
  serve_catalog(catalog(digest_));
  ASSERT_EQ(run(), true);
  EXPECT_EQ(sha256sum(dir() / "model.trm"), digest_);
  EXPECT_EQ(read_file_text(dir() / "meta.json"), R"({"alias":"m2"})");
  EXPECT_FALSE(std::filesystem::exists(dir() / "model.trm.part"));
  ASSERT_FALSE(events_.empty());
  // on_head reports once before any body byte, so the first event has the starting count, here 0.
  EXPECT_EQ(events_.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 1000}));
  EXPECT_EQ(events_.back(), (std::pair<std::uint64_t, std::uint64_t>{1000, 1000}));
  // The catalogue carries the bearer token and nothing else of ours; the artifact no credentials.
  const auto cat = gw_.requests_to("/ai/models");
  ASSERT_EQ(cat.size(), 1u);
  EXPECT_EQ(cat[0].header("Authorization"), "Bearer tok");
  const auto art = gw_.requests_to("/files/model.bin");
  ASSERT_EQ(art.size(), 1u);
  EXPECT_EQ(art[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(art[0].header("Range"), std::nullopt);
  // The folder is created with mode 0700, so nobody but the owner may enter it.
  EXPECT_EQ(std::filesystem::status(dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // Present in the chosen directory: meta.json rewritten, no download, no event.
  std::filesystem::remove(dir() / "meta.json");
  // model.trm is found in the folder, so the call returns before it looks at a partial file or
  // opens a transfer.
  ASSERT_EQ(run(), true);
  EXPECT_EQ(read_file_text(dir() / "meta.json"), R"({"alias":"m2"})");
  EXPECT_EQ(gw_.requests_to("/files/model.bin").size(), 1u);
  EXPECT_TRUE(events_.empty());
}

TEST_F(Provision, ResumesAPartialFileWithARangeRequest) {
  serve_catalog(catalog(digest_));
  // 100 lies between 0 and the catalogue's 1000, so the partial file qualifies for resumption and
  // the request asks for "bytes=100-".
  write_file(dir() / "model.trm.part", artifact_.substr(0, 100));
  ASSERT_EQ(run(), true);
  const auto art = gw_.requests_to("/files/model.bin");
  ASSERT_EQ(art.size(), 1u);
  EXPECT_EQ(art[0].header("Range"), "bytes=100-");
  // Counting starts at the 100 bytes kept. A true result also means that their digest was carried
  // on through the other 900.
  EXPECT_EQ(events_.front(), (std::pair<std::uint64_t, std::uint64_t>{100, 1000}));
  EXPECT_EQ(sha256sum(dir() / "model.trm"), digest_);
}

TEST_F(Provision, ServerIgnoringTheRangeStartsOver) {
  serve_catalog(catalog(digest_, "1000", "/full"));
  gw_.on("/full",
         [this](const test::RecordedRequest&) { return test::FakeReply{.body = artifact_}; });
  // The junk is hashed in advance in case the server resumes. As the reply is no 206, the file is
  // truncated and a fresh digest used, so the count goes back to 0.
  write_file(dir() / "model.trm.part", std::string(100, 'J')); // junk that must not survive
  ASSERT_EQ(run(), true);
  EXPECT_EQ(gw_.requests_to("/full").at(0).header("Range"), "bytes=100-");
  EXPECT_EQ(events_.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 1000}));
  EXPECT_EQ(sha256sum(dir() / "model.trm"), digest_);
}

TEST_F(Provision, PartialFilesThatAreNotResumed) {
  // Resuming needs 0 < length < 1000. An empty file has nothing to continue, and at 1000 or 1500 a
  // range would begin at or past the end. All three are overwritten from byte 0.
  for (std::size_t len : {std::size_t{0}, std::size_t{1000}, std::size_t{1500}}) {
    // Without this the model installed in the round before would end run() early.
    std::filesystem::remove_all(dir());
    serve_catalog(catalog(digest_));
    write_file(dir() / "model.trm.part", std::string(len, 'J'));
    // The gateway's log grows over the rounds, so the request count is compared with the one
    // before.
    const auto before = gw_.requests_to("/files/model.bin").size();
    ASSERT_EQ(run(), true) << len;
    const auto art = gw_.requests_to("/files/model.bin");
    ASSERT_EQ(art.size(), before + 1);
    EXPECT_EQ(art.back().header("Range"), std::nullopt) << len;
    EXPECT_EQ(sha256sum(dir() / "model.trm"), digest_) << len;
  }
}

TEST_F(Provision, DownloadFailuresKeepThePartialFile) {
  // 416 to a range request: the partial file stays as it was.
  serve_catalog(catalog(digest_, "1000", "/ranged"));
  // The status is refused before the partial file is opened for writing, so its bytes survive and
  // no progress is reported.
  gw_.on("/ranged",
         [](const test::RecordedRequest&) { return test::FakeReply{.status = 416, .body = ""}; });
  write_file(dir() / "model.trm.part", artifact_.substr(0, 100));
  EXPECT_EQ(run(), std::unexpected(std::string("local runtime artifact download failed")));
  EXPECT_EQ(read_file_text(dir() / "model.trm.part"), artifact_.substr(0, 100));
  EXPECT_TRUE(events_.empty());

  // A body cut off part-way: what arrived stays for the next call.
  std::filesystem::remove(dir() / "model.trm.part");
  serve_catalog(catalog(digest_, "1000", "/cut"));
  // Each piece is written as it arrives and a failed transfer deletes nothing, so exactly the
  // first 300 bytes remain.
  gw_.enqueue("/cut", test::FakeReply{.body = artifact_, .cut_at = 300});
  EXPECT_EQ(run(), std::unexpected(std::string("local runtime artifact download failed")));
  EXPECT_EQ(read_file_text(dir() / "model.trm.part"), artifact_.substr(0, 300));

  // A stalled body fails after the idle time and keeps its bytes too.
  std::filesystem::remove(dir() / "model.trm.part");
  serve_catalog(catalog(digest_, "1000", "/stall"));
  gw_.enqueue("/stall", test::FakeReply{.body = artifact_, .stall = true, .stall_after = 200});
  // The short idle time keeps the test quick; it is the only limit that ends a body which stops
  // without closing.
  EXPECT_EQ(run({.idle_timeout = std::chrono::milliseconds(500)}),
            std::unexpected(std::string("local runtime artifact download failed")));
  EXPECT_EQ(read_file_text(dir() / "model.trm.part"), artifact_.substr(0, 200));

  // A non-success status is a failed download.
  serve_catalog(catalog(digest_, "1000", "/missing"));
  EXPECT_EQ(run(), std::unexpected(std::string("local runtime artifact download failed")));
}

TEST_F(Provision, DigestMismatchRemovesThePartialFile) {
  std::string wrong = digest_;
  // Only the last digit changes, so the text is still valid hex and the folder name, its first 12
  // digits, is the same. The fault shows only when the finished download is compared.
  wrong[63] = wrong[63] == '0' ? '1' : '0';
  serve_catalog(catalog(wrong));
  const auto wrong_dir = tmp_.path() / "tarn" / "runtime" / wrong.substr(0, 12);
  EXPECT_EQ(run(), std::unexpected(std::string("local runtime artifact checksum mismatch")));
  EXPECT_FALSE(std::filesystem::exists(wrong_dir / "model.trm.part"));
  EXPECT_FALSE(std::filesystem::exists(wrong_dir / "model.trm"));
  // The next call starts from byte 0.
  EXPECT_EQ(run(), std::unexpected(std::string("local runtime artifact checksum mismatch")));
  EXPECT_EQ(gw_.requests_to("/files/model.bin").back().header("Range"), std::nullopt);

  // Upper case and surrounding spaces still match.
  std::string upper = digest_;
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The comparison trims and lowers the catalogue's digest, while the folder name is only trimmed
  // and keeps its upper case.
  serve_catalog(catalog("  " + upper + " "));
  EXPECT_EQ(run(), true);
  // The directory is named by the digest text as given (trimmed).
  EXPECT_EQ(sha256sum(tmp_.path() / "tarn" / "runtime" / upper.substr(0, 12) / "model.trm"),
            digest_);
}

TEST_F(Provision, CatalogueFailures) {
  const auto runtime = tmp_.path() / "tarn" / "runtime";
  // A status outside 2xx gives the first message, even with a valid body; a body that does not
  // parse or a digest that is not 64 hex digits gives the second. A valid catalogue without a
  // local artifact is no error and returns false.
  const struct {
    std::string body;
    int status;
    std::expected<bool, std::string> outcome;
  } cases[] = {
      {catalog(digest_), 401, std::unexpected(std::string("không lấy được cấu hình runtime"))},
      {catalog(digest_), 302, std::unexpected(std::string("không lấy được cấu hình runtime"))},
      {catalog(digest_, "\"1000\""), 200,
       std::unexpected(std::string("cấu hình runtime không hợp lệ"))},
      {"not json", 200, std::unexpected(std::string("cấu hình runtime không hợp lệ"))},
      {catalog("../../x"), 200, std::unexpected(std::string("cấu hình runtime không hợp lệ"))},
      {catalog(std::string(63, 'a') + "g"), 200,
       std::unexpected(std::string("cấu hình runtime không hợp lệ"))},
      {R"({"providers":[]})", 200, false},
      {"{}", 200, false},
      {R"({"providers":[{"models":[{"name":"x","local":null}]}]})", 200, false},
  };
  for (const auto& c : cases) {
    serve_catalog(c.body, c.status);
    EXPECT_EQ(run(), c.outcome) << c.body;
    // The digest is checked before any folder is made, so none of these cases leaves a trace on
    // disk.
    EXPECT_FALSE(std::filesystem::exists(runtime)) << c.body;
    EXPECT_TRUE(events_.empty());
  }
  EXPECT_TRUE(gw_.requests_to("/files/model.bin").empty());
  // Joined to the runtime folder, "../../x" would lead to this path, so its absence shows the
  // digest text was not used as one.
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "x"));

  // Unreachable gateway, and credentials refused over plain http to a non-loopback host.
  EXPECT_EQ(provision_local_model("http://127.0.0.1:1", "tok", [](auto, auto) {}),
            std::unexpected(std::string("không lấy được cấu hình runtime")));
  // The refusal comes from the address check before any connection. The ".invalid" domain is
  // reserved and never resolves, so the token could not leave the machine even if that check
  // failed.
  EXPECT_EQ(provision_local_model("http://example.invalid", "tok", [](auto, auto) {}),
            std::unexpected(std::string("không lấy được cấu hình runtime")));
  // A token that may not be sent as a header value.
  EXPECT_EQ(provision_local_model(gw_.url(), "a\nb", [](auto, auto) {}),
            std::unexpected(std::string("không lấy được cấu hình runtime")));

  // No data folder: nothing can be stored.
  serve_catalog(catalog(digest_));
  // The catalogue must be valid here, because the data folder is looked up only after a model has
  // been chosen.
  env_.set("XDG_DATA_HOME", std::nullopt);
  env_.set("HOME", std::nullopt);
  EXPECT_EQ(run(), std::unexpected(std::string("local runtime io error: unknown path")));
}

TEST_F(Provision, FollowsArtifactRedirects) {
  serve_catalog(catalog(digest_, "1000", "/r0"));
  // /r0 to /r4 give five redirects, the most allowed: hops 0 to 4 are followed and the request at
  // hop 5 receives the file.
  for (int i = 0; i < 5; ++i)
    gw_.on("/r" + std::to_string(i), [this, i](const test::RecordedRequest&) {
      return test::FakeReply{
          .status = 302,
          .headers = {{"Location",
                       gw_.url() + (i == 4 ? "/files/model.bin" : "/r" + std::to_string(i + 1))}}};
    });
  EXPECT_EQ(run(), true);
  // Six hops are one too many.
  std::filesystem::remove_all(dir());
  serve_catalog(catalog(digest_, "1000", "/s0"));
  // /s5 redirects once more at hop 5, where the limit is reached, so the file is never requested.
  // The folder was removed first, as an installed model would have returned true without any
  // request.
  for (int i = 0; i < 6; ++i)
    gw_.on("/s" + std::to_string(i), [this, i](const test::RecordedRequest&) {
      return test::FakeReply{
          .status = 302,
          .headers = {{"Location",
                       gw_.url() + (i == 5 ? "/files/model.bin" : "/s" + std::to_string(i + 1))}}};
    });
  EXPECT_EQ(run(), std::unexpected(std::string("local runtime artifact download failed")));
}

TEST(Sha256File, RegularFilesOnly) {
  TempDir tmp;
  write_file(tmp.path() / "a.bin", artifact_bytes(3000));
  EXPECT_EQ(sha256_file(tmp.path() / "a.bin"), sha256sum(tmp.path() / "a.bin"));
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  // The link is followed to a device, so the type of its target decides, not the link itself.
  std::filesystem::create_symlink("/dev/zero", tmp.path() / "zero");
  for (const char* name : {"fifo", "zero"}) // one would wait for a writer, one never ends
    EXPECT_EQ(sha256_file(tmp.path() / name), std::unexpected(std::string("not a regular file")))
        << name;
}

TEST(ArtifactDirName, OnlyFullHexDigests) {
  // 64 digits in mixed case; the folder name is the first 12, with their case kept.
  const std::string hex64 = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
  EXPECT_EQ(artifact_dir_name(hex64), "0123456789ab");
  EXPECT_EQ(artifact_dir_name(" \t" + hex64 + "\n"), "0123456789ab");
  // One digit short here and one too many next: the length must be exactly 64 after trimming.
  EXPECT_EQ(artifact_dir_name(hex64.substr(1)), std::nullopt);
  EXPECT_EQ(artifact_dir_name(hex64 + "0"), std::nullopt);
  EXPECT_EQ(artifact_dir_name("../../x"), std::nullopt);
  // Six characters of path plus 58 digits make exactly 64, so the length test passes and only the
  // check of each character refuses it.
  EXPECT_EQ(artifact_dir_name("../../" + hex64.substr(6)), std::nullopt);
  EXPECT_EQ(artifact_dir_name(""), std::nullopt);
}

} // namespace
} // namespace tarn::llm
