// The update cycle end to end: the real program checks a real HTTPS release feed (a Python server
// under releases.orvane.dev with a test CA), downloads and verifies packages signed by minisign,
// starts the installer and cleans up.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "driver.hpp"
#include "eventually.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"
#include "test_http_server.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;

// Returns the wait status from system, not the exit code: 0 means success, while an exit code of 1
// appears as 256 on Linux. Compare it with 0 and nothing else.
int sh(const std::string& cmd) {
  return std::system(cmd.c_str());
}

// Option -w0 stops base64 from breaking lines, so the result can go into an environment variable
// as one line. The path is pasted unquoted and must hold no space.
std::string base64_of_file(const fs::path& p) {
  std::string out;
  FILE* f = popen(("base64 -w0 " + p.string()).c_str(), "r");
  char buf[512];
  size_t n;
  // Reads in blocks of up to 512 bytes until fread gives 0, and appends just the bytes that were
  // read.
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  pclose(f);
  return out;
}

std::string sha256_of(const fs::path& p) {
  std::string out;
  FILE* f = popen(("sha256sum " + p.string()).c_str(), "r");
  char buf[128] = {};
  // sha256sum prints 64 hex digits and then the file name, so the first 64 characters are the
  // digest. Without any output the result stays empty.
  if (fgets(buf, sizeof buf, f))
    out.assign(buf, 64);
  pclose(f);
  return out;
}

// Each test gets a fresh key pair, a served folder and a home of its own. A test writes a package
// and a feed into root_, starts the program with start(), and then reads its answers, its state
// and the files in its updates folder.
class UpdaterTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* netns = std::getenv("TARN_NETNS_DIR");
    if (!netns)
      GTEST_SKIP() << "needs tests/support/netns_run.sh";
    // -W makes a key without a password, so that signing later does not stop at a prompt.
    ASSERT_EQ(sh("minisign -G -W -p " + (keys_ / "key.pub").string() + " -s " +
                 (keys_ / "key.sec").string() + " >/dev/null 2>&1"),
              0);
    // The whole public key file is encoded, comment line included, and that is the form the
    // program receives in TARN_UPDATE_PUBKEY.
    pubkey_ = base64_of_file(keys_ / "key.pub");
    fs::create_directories(root_.path());
    server_ = std::make_unique<TestHttpServer>(HttpServerOptions{
        .bind = "198.51.100.7",
        .port = 443,
        .root = root_.path(),
        .log = root_.path() / "requests.jsonl",
        .cert = fs::path(netns) / "server.crt",
        .key = fs::path(netns) / "server.key",
    });
  }

  // A package that records its arguments, signed with the test key (legacy, not pre-hashed).
  void write_package(const std::string& name, bool prehashed = false) {
    const auto pkg = root_ / name;
    // The package is really a shell script, whatever its name says. When the program starts it, it
    // writes one argument per line into the home folder, which proves both that it ran and how it
    // was called.
    write_file(pkg, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " +
                        (home_.path() / "installer-args").string() + "\n");
    // -l asks for the legacy signature over the file itself; without it minisign signs a hash of
    // the file. The signature lies beside the package as <name>.sig, which is where the program
    // looks for it.
    ASSERT_EQ(sh("minisign -S " + std::string(prehashed ? "" : "-l ") + "-s " +
                 (keys_ / "key.sec").string() + " -m " + pkg.string() + " -x " + pkg.string() +
                 ".sig >/dev/null 2>&1"),
              0);
  }

  // The parts are pasted into the JSON as they are: platform_entry must be a complete object, and
  // extra must begin with a comma, as in ,"notes":"a".
  void write_feed(const std::string& version, const std::string& platform_entry,
                  const std::string& extra = "") {
    write_file(root_ / "latest.json",
               "{\"version\":\"" + version + "\",\"pub_date\":\"2024-05-01T12:30:00Z\"" + extra +
                   ",\"platforms\":{\"linux-x86_64\":" + platform_entry + "}}");
  }

  std::unique_ptr<Driver>
  start(const std::string& feed = "https://releases.orvane.dev/latest.json") {
    // The endpoint is passed as a JSON array with one URL. Each call starts a new process on the
    // same home, so files staged by an earlier one would still be there.
    return std::make_unique<Driver>(DriverOptions{
        .home = home_.path(),
        .env = {{"TARN_UPDATE_ENDPOINTS", "[\"" + feed + "\"]"}, {"TARN_UPDATE_PUBKEY", pubkey_}}});
  }

  fs::path updates_dir() const {
    return home_.path() / ".local/share" / "dev.orvane.tarn" / "updates";
  }
  // With the error code, a folder that does not exist yet reads as an empty list instead of
  // throwing. The names are sorted because directory order is unspecified.
  std::vector<std::string> files_in_updates() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(updates_dir(), ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The folders are declared before server_ and so outlive it, which matters because it serves
  // from and logs into root_.
  TempDir keys_, root_, home_;
  std::string pubkey_;
  std::unique_ptr<TestHttpServer> server_;
};

const std::string kPkgUrl = "https://releases.orvane.dev/app-setup.exe";

TEST_F(UpdaterTest, CheckOffersANewerReleaseForThisPlatform) {
  write_feed("1.10.0", "{\"url\":\"" + kPkgUrl + "\"}");
  auto d = start();
  auto r = d->call("update_check", json::Object{{"explicit", true}});
  ASSERT_TRUE(r) << r.error();
  // The timestamp is pub_date in seconds since 1970: 2024-05-01T12:30:00Z is 1714566600. The feed
  // names no productVersion, so the version appears in both places.
  EXPECT_EQ(json::to_string(*r),
            "{\"canInstall\":true,\"type\":\"available for download\",\"update\":{"
            "\"productVersion\":\"1.10.0\",\"timestamp\":1714566600,\"url\":\"" +
                kPkgUrl + "\",\"version\":\"1.10.0\"}}");
  // The first state change the program reports is the start of the check, ahead of its result.
  auto checking = d->wait_event("tarn://update/state-change");
  ASSERT_TRUE(checking);
  EXPECT_EQ(checking->payload["type"], "checking for updates");
  // The user agent names the platform.
  EXPECT_NE(read_file(root_ / "requests.jsonl").find("tarn/1.1.0 (linux)"), std::string::npos);
}

TEST_F(UpdaterTest, CheckResultsThatAreNotOffers) {
  // The running version is 1.1.0. The same version is no offer, nor is 1.1.0-beta.1, since a
  // pre-release ranks below its release. Giving both notes and releaseNotes makes the feed
  // malformed.
  struct Case {
    std::string version, extra;
    std::string expect; // "notAvailable" or the start of the error
  } cases[] = {
      {"1.1.0", "", "notAvailable"},
      {"1.1.0-beta.1", "", "notAvailable"},
      {"1.10.0", ",\"notes\":\"a\",\"releaseNotes\":\"b\"", "update manifest is malformed: "},
  };
  for (const auto& c : cases) {
    write_feed(c.version, "{\"url\":\"" + kPkgUrl + "\"}", c.extra);
    auto d = start();
    auto r = d->call("update_check", json::Object{{"explicit", true}});
    auto state = d->call("update_state");
    ASSERT_TRUE(state);
    // Success and failure both end in idle; what sets them apart is whether the state carries
    // notAvailable or an error.
    EXPECT_EQ((*state)["type"], "idle") << c.version;
    if (c.expect == "notAvailable") {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ((*state)["notAvailable"], true);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.expect)) << r.error();
      EXPECT_EQ((*state)["error"], r.error());
    }
  }
}

TEST_F(UpdaterTest, DownloadVerifiesStagesAppliesAndCleansUp) {
  write_package("app-setup.exe");
  write_feed("1.10.0", "{\"url\":\"" + kPkgUrl + "\",\"sha256\":\"" +
                           sha256_of(root_ / "app-setup.exe") + "\"}");
  auto d = start();
  ASSERT_TRUE(d->call("update_check", json::Object{{"explicit", true}}));
  // Marks the end of the check's events, so the loop below sees those of the download alone.
  const auto before = d->events().size();
  auto r = d->call("update_download", json::Object{{"explicit", true}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["type"], "ready");

  auto events = d->events();
  std::vector<json::Value> downloading;
  for (auto i = before; i < events.size(); ++i)
    if (events[i].payload["type"] == "downloading")
      downloading.push_back(events[i].payload);
  ASSERT_GE(downloading.size(), 2u); // the start, then one per chunk
  EXPECT_EQ(downloading.front()["downloadedBytes"], 0);
  // The first event comes before the server has answered, when no total is known; the field is
  // then absent, not 0.
  EXPECT_FALSE(downloading.front().contains("totalBytes"));
  std::uint64_t last = 0;
  for (const auto& s : downloading) {
    // The start time stays fixed while the byte count may only grow, so a caller can work out a
    // speed from any of these events.
    EXPECT_EQ(s["startTime"], downloading.front()["startTime"]);
    EXPECT_GE(s["downloadedBytes"].get<std::uint64_t>(), last);
    last = s["downloadedBytes"].get<std::uint64_t>();
  }
  // The last progress event must account for the whole package, not stop at the chunk before it.
  EXPECT_EQ(last, fs::file_size(root_ / "app-setup.exe"));
  EXPECT_EQ(events.back().payload["type"], "ready");
  // The staged name is the version, a dash and the file name. The signature is not left in the
  // folder.
  EXPECT_EQ(files_in_updates(), std::vector<std::string>{"1.10.0-app-setup.exe"});

  auto applied = d->call("update_apply");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ((*applied)["type"], "ready");
  // The installer runs on its own; wait for its record (its shell makes the file before printf
  // writes the lines, so wait for the lines).
  const auto record = home_.path() / "installer-args";
  // These are the arguments the program passes to the installer, one per line as the script
  // records them.
  const std::string args = "/S\n/UPDATE\n/NCRC\n";
  // Waits for the complete text, and the comparison after it then shows the difference if the wait
  // ran out.
  test::eventually([&] { return read_file(record) == args; });
  EXPECT_EQ(read_file(record), args);

  // Cleanup must remove this file of another version, yet keep the staged package and the
  // subfolder.
  write_file(updates_dir() / "0.9.0-old.exe", "old");
  fs::create_directories(updates_dir() / "sub");
  ASSERT_TRUE(d->call("update_cleanup"));
  EXPECT_EQ(files_in_updates(), (std::vector<std::string>{"1.10.0-app-setup.exe", "sub"}));
}

// Each case fails at a different step: the hash, fetching the signature, the kind of signature,
// and the package download itself. None may leave a file behind.
TEST_F(UpdaterTest, FailedVerificationLeavesNoFile) {
  write_package("app-setup.exe");
  write_package("prehashed.exe", /*prehashed=*/true);
  write_file(root_ / "unsigned.exe", "no signature beside me");
  // Given in capitals, while the expected message shows lower case: the program normalises the
  // hash from the feed, so a digest in capitals is not an error in itself.
  const std::string wrong(64, 'A');
  struct Case {
    std::string entry, error;
  } cases[] = {
      {"{\"url\":\"" + kPkgUrl + "\",\"sha256\":\"" + wrong + "\"}",
       "integrity check failed: expected " + std::string(64, 'a') + ", computed " +
           sha256_of(root_ / "app-setup.exe")},
      {"{\"url\":\"https://releases.orvane.dev/unsigned.exe\"}",
       "signature verification failed: fetching https://releases.orvane.dev/unsigned.exe.sig "
       "returned status 404 Not Found"},
      {"{\"url\":\"https://releases.orvane.dev/prehashed.exe\"}",
       "signature verification failed: only Ed25519 (algo \"Ed\") signatures are supported"},
      {"{\"url\":\"https://releases.orvane.dev/status/404\"}", "network error: "},
  };
  for (const auto& c : cases) {
    write_feed("1.10.0", c.entry);
    // A new process for each case, so the error read from the state cannot come from the case
    // before. No check is made first, since update_download fetches the feed itself.
    auto d = start();
    auto r = d->call("update_download", json::Object{{"explicit", true}});
    ASSERT_FALSE(r) << c.entry;
    // Compares just the start, because the text after "network error: " is left open.
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    auto state = d->call("update_state");
    EXPECT_EQ((*state)["error"], r.error());
    EXPECT_TRUE(files_in_updates().empty()) << c.entry;
  }
}

TEST_F(UpdaterTest, PackageBehindARedirectIsFollowed) {
  write_package("app-setup.exe");
  // The signature address is the package address plus .sig, so it turns into
  // /redirect?to=/app-setup.exe.sig and is redirected as well.
  write_feed("1.10.0", "{\"url\":\"https://releases.orvane.dev/redirect?to=/app-setup.exe\"}");
  auto d = start();
  auto r = d->call("update_download", json::Object{{"explicit", true}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["type"], "ready");
  // The staged name ends in the package's own name, with nothing of the redirect left in it.
  EXPECT_EQ(files_in_updates(), std::vector<std::string>{"1.10.0-app-setup.exe"});
}

// Feed, package and signature each behind a redirect whose chunked body never ends: each is
// followed at its head, so the check and the download answer as they would without it.
TEST_F(UpdaterTest, ARedirectsEndlessBodyIsNotRead) {
  write_package("app-setup.exe");
  // "to" comes last so that a path can be appended, and so that the .sig added by the program
  // becomes part of the redirect target.
  const std::string endless = "https://releases.orvane.dev/redirect?body=endless&to=";
  write_feed("1.10.0", "{\"url\":\"" + endless + "/app-setup.exe\"}");
  auto d = start(endless + "/latest.json");
  auto checked = d->call("update_check", json::Object{{"explicit", true}});
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ((*checked)["type"], "available for download");
  // Not explicit this time, and it must still run through to ready.
  auto r = d->call("update_download", json::Object{{"explicit", false}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["type"], "ready");
  EXPECT_EQ(files_in_updates(), std::vector<std::string>{"1.10.0-app-setup.exe"});
}

TEST_F(UpdaterTest, FeedVersionCannotLeaveTheUpdatesFolder) {
  write_package("app-setup.exe");
  // The version becomes part of the staged file's name, where its slashes and ".." would otherwise
  // act as a path.
  write_feed("1.10.0/../../x", "{\"url\":\"" + kPkgUrl + "\"}");
  auto d = start();
  auto r = d->call("update_download", json::Object{{"explicit", true}});
  ASSERT_TRUE(r) << r.error();
  auto names = files_in_updates();
  // One entry in the updates folder shows that the download succeeded and was staged there under a
  // changed name.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].find('/'), std::string::npos);
  EXPECT_FALSE(fs::exists(home_.path() / ".local/share/x-app-setup.exe"));
  EXPECT_FALSE(fs::exists(home_.path() / ".local/x-app-setup.exe"));
}

// Verification at download time is not enough, as the file can change on disk before it is
// applied. update_apply therefore checks the signature again before it starts anything.
TEST_F(UpdaterTest, ApplyRefusesAStagedFileChangedAfterVerification) {
  write_package("app-setup.exe");
  write_feed("1.10.0", "{\"url\":\"" + kPkgUrl + "\"}");
  auto d = start();
  ASSERT_TRUE(d->call("update_download", json::Object{{"explicit", true}}));
  write_file(updates_dir() / "1.10.0-app-setup.exe", "#!/bin/sh\ntouch /tmp/pwned\n");
  auto r = d->call("update_apply");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("signature verification failed: ")) << r.error();
  // The refused file is no longer offered as ready, so the state falls back to idle.
  EXPECT_EQ((*d->call("update_state"))["type"], "idle");
  // The record would exist if the installer had been started.
  EXPECT_FALSE(fs::exists(home_.path() / "installer-args"));
}

TEST_F(UpdaterTest, CancelEndsAStalledDownloadAtOnce) {
  write_feed("1.10.0", "{\"url\":\"https://releases.orvane.dev/stall\"}");
  auto d = start();
  ASSERT_TRUE(d->call("update_check", json::Object{{"explicit", true}}));
  // send returns without waiting for the answer, which leaves the test free to cancel while the
  // download is still open.
  auto id = d->send("update_download", json::Object{{"explicit", false}});
  // Wait until the ten bytes the server sends before it goes silent have arrived.
  for (;;) {
    auto e = d->wait_event("tarn://update/state-change", std::chrono::seconds(60));
    ASSERT_TRUE(e);
    if (e->payload["type"] == "downloading" && e->payload["downloadedBytes"] == 10)
      break;
  }
  ASSERT_TRUE(d->call("update_cancel"));
  auto r = d->wait_answer(id); // the server sends nothing more: only the cancel can end this
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "operation cancelled");
  EXPECT_EQ((*d->call("update_state"))["error"], "operation cancelled");
  // The ten bytes that had arrived must not stay behind as a partial file.
  EXPECT_TRUE(files_in_updates().empty());
}

} // namespace
} // namespace tarn::test
