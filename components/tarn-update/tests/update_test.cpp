// Verification texts, feed reading, version order, release dates, the state's JSON form and the
// installer table, and where a download may write. Signatures come from OpenSSL Ed25519 so
// malformed payloads can be built exactly.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "proc_scan.hpp"
#include "scratch.hpp"
#include "tarn/http/client.hpp"
#include "tarn/update/install.hpp"
#include "tarn/update/manager.hpp"
#include "tarn/update/manifest.hpp"
#include "tarn/update/state.hpp"
#include "tarn/update/verify.hpp"
#include "tarn/workspace/hashing/base64.hpp"
#include "test_http_server.hpp"

namespace tarn::update {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Pins the outward behaviour of the update component: which key and signature texts pass, how
// feeds, versions and dates are read, the exact JSON and error texts, where a download is written
// and how an installer is started. TestKey makes fresh key pairs and can bend single parts of a
// document, so valid and broken inputs come from the same code. Many rules sit in case tables that
// one loop runs through. The download test talks to a local server. The installer tests put shell
// scripts in place of real installers, let them record their arguments in a file and wait for that
// file.
std::string b64(const Bytes& b) {
  return workspace::base64_encode(b, workspace::Base64Alphabet::standard);
}
Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// An Ed25519 key pair and minisign-shaped documents made from it.
struct TestKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  Bytes pub;
  // Makes a new random key pair for each object, so two TestKeys stand for two different signers.
  TestKey() {
    EVP_PKEY* k = nullptr;
    auto* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &k);
    EVP_PKEY_CTX_free(ctx);
    key.reset(k);
    pub.resize(32);
    // In and out value: the call reads the buffer size from it and stores the length written. An
    // Ed25519 public key is 32 bytes.
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(k, pub.data(), &len);
  }
  // Builds the 42-byte payload that parse_public_key expects: 2 algorithm bytes, 8 filler bytes
  // and the 32 key bytes. Another `algo` of two letters keeps the size right, so the parser gets
  // as far as its algorithm check.
  std::string key_line(std::string_view algo = "Ed") const {
    Bytes payload = bytes_of(algo);
    payload.insert(payload.end(), 8, 0x11);
    payload.insert(payload.end(), pub.begin(), pub.end());
    return b64(payload);
  }
  // The base64 is nested: the key line is base64 already, and the whole document, comment line
  // included, is encoded once more.
  std::string key_document() const {
    return b64(bytes_of("untrusted comment: minisign public key\n" + key_line() + "\n"));
  }
  // Signs the message itself in one call. The digest argument is null because Ed25519 does its own
  // hashing, matching the setup in verify_signature.
  Bytes sign(const Bytes& msg) const {
    Bytes sig(64);
    size_t len = 64;
    auto* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  // The parameters each change one thing: `algo` the tag, `extra` the number of zero bytes after
  // the signature, `eol` the line ending. The signature stays a real one over `msg`, so a refusal
  // comes from the part that was changed.
  std::string signature_doc(const Bytes& msg, std::string_view algo = "Ed", std::size_t extra = 0,
                            std::string_view eol = "\n") const {
    Bytes payload = bytes_of(algo);
    payload.insert(payload.end(), 8, 0x22); // a key id other than the key's: not compared
    auto s = sign(msg);
    payload.insert(payload.end(), s.begin(), s.end());
    payload.insert(payload.end(), extra, 0);
    return "untrusted comment: sig" + std::string(eol) + b64(payload) + std::string(eol) +
           "trusted comment: t" + std::string(eol) + "AAAA" + std::string(eol);
  }
};

TEST(VerifyTest, AcceptsValidSignaturesInEitherKeyFormAndLineEnding) {
  TestKey k;
  const Bytes msg = bytes_of("package bytes");
  // The three texts are the encoded document, the bare key line, which takes the fallback in
  // parse_public_key, and the document with white space around it, which must be trimmed before
  // decoding.
  for (const auto& text : {k.key_document(), k.key_line(), "  " + k.key_document() + "\n"}) {
    auto key = verify::parse_public_key(text);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_TRUE(verify::verify_signature(*key, k.signature_doc(msg), msg));
    EXPECT_TRUE(verify::verify_signature(*key, k.signature_doc(msg, "Ed", 0, "\r\n"), msg));
    // 30 extra bytes make a payload of 74 + 30 = 104 bytes. It still passes because only the first
    // 74 are used.
    EXPECT_TRUE(verify::verify_signature(*key, k.signature_doc(msg, "Ed", 30), msg));
  }
}

TEST(VerifyTest, KeyErrors) {
  TestKey k;
  auto doc = [](const std::string& line) {
    return b64(bytes_of("untrusted comment: k\n" + line + "\n"));
  };
  Bytes short_payload = bytes_of("Ed");
  // "Ed" plus 39 filler bytes makes 41, one short of the required 42, while the tag stays valid.
  short_payload.resize(41, 1);
  struct Case {
    std::string text, message;
  } cases[] = {
      {"not base64!", "signature verification failed: pubkey base64: "},
      {doc(b64(short_payload)),
       "signature verification failed: expected 42-byte pubkey payload, got 41"},
      {doc(k.key_line("XX")),
       "signature verification failed: only Ed25519 (algo \"Ed\") keys are supported"},
  };
  for (const auto& c : cases) {
    auto r = verify::parse_public_key(c.text);
    ASSERT_FALSE(r) << c.text;
    // Only the start is compared, since the decoder supplies the rest of the text after "pubkey
    // base64: ".
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
}

TEST(VerifyTest, SignatureErrors) {
  // Two key pairs: `other` signs the same bytes correctly, but its signature must fail under the
  // key of `k`.
  TestKey k, other;
  auto key = *verify::parse_public_key(k.key_document());
  const Bytes msg = bytes_of("package bytes");
  // One byte under the limit of 74, with a valid tag, so the length is the only thing wrong with
  // it.
  Bytes p73(73, 0);
  p73[0] = 'E';
  p73[1] = 'd';
  struct Case {
    std::string sig, message;
  } cases[] = {
      {"untrusted comment: a\ntrusted comment: b\n\n", "could not find signature payload line"},
      {"untrusted comment: a\n@@@@\n", "sig base64: "},
      {"untrusted comment: a\n" + b64(p73) + "\n", "sig payload too short (73 bytes)"},
      {k.signature_doc(msg, "ED"), "only Ed25519 (algo \"Ed\") signatures are supported"},
      {other.signature_doc(msg), "ed25519 verify: "},
  };
  // The cases follow the order of the checks in verify_signature: no payload line, bad base64,
  // short payload, wrong tag, and last a well-formed signature from another key.
  for (const auto& c : cases) {
    auto r = verify::verify_signature(key, c.sig, msg);
    ASSERT_FALSE(r) << c.sig;
    EXPECT_EQ(r.error().kind, UpdateError::Kind::Signature);
    EXPECT_TRUE(r.error().message().starts_with("signature verification failed: " + c.message))
        << r.error().message();
  }
  // A changed package fails with the right key.
  EXPECT_FALSE(verify::verify_signature(key, k.signature_doc(msg), bytes_of("package bytez")));
}

TEST(VerifyTest, DigestComparison) {
  // 4 + 60 = 64 characters, the length of a SHA-256 digest in hex.
  const std::string d = "ab12" + std::string(60, 'f');
  EXPECT_TRUE(verify::digest_matches("AB12" + std::string(60, 'F'), d));
  EXPECT_FALSE(verify::digest_matches(d + " ", d));
  // Dropping the first character and adding a space in front keeps the length at 64, so this case
  // gets past the size check and must fail on the characters.
  EXPECT_FALSE(verify::digest_matches(" " + d.substr(1), d));
}

// The names `sha256` and `sha256hash` fill one field, as do `notes` and `releaseNotes`, so giving
// both is a duplicate even though the keys differ. A null size is accepted while a negative one is
// not, and text after the closing brace is an error.
TEST(ManifestTest, ReadingRules) {
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;
  } cases[] = {
      {R"({"version":"1.0.0"})", true, ""},
      {R"({"version":"1.0.0","platforms":{"linux":{"url":"u","sha256hash":"ab"}}})", true, ""},
      {R"({"version":"1.0.0","platforms":{"linux":{"url":"u","sha256":"ab","sha256hash":"cd"}}})",
       false, "duplicate field `sha256`"},
      {R"({"version":"1.0.0","notes":"a","releaseNotes":"b"})", false, "duplicate field `notes`"},
      {R"({"version":"1.0.0","platforms":[]})", false, "invalid type"},
      {R"({"version":"1.0.0","platforms":{"linux":{"url":"u","size":-1}}})", false, "u64"},
      {R"({"version":"1.0.0","platforms":{"linux":{"url":"u","size":null}}})", true, ""},
      {R"({"version":"1.0.0","platforms":{"linux":{"sha256":"ab"}}})", false,
       "missing field `url`"},
      {R"({"notes":"a"})", false, "missing field `version`"},
      {R"({"version":"1.0.0"} x)", false, "trailing characters"},
  };
  for (const auto& c : cases) {
    auto m = read_manifest(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << c.text;
    if (!m) {
      EXPECT_NE(m.error().find(c.error_part), std::string::npos) << m.error();
    }
  }
  // A repeated platform key is not an error, unlike a repeated field: the second "linux_x86_64"
  // entry replaces the first, so "c" is expected and not "a".
  auto m = read_manifest(
      R"({"version":"2.0.0","releaseNotes":"n","platforms":{"linux_x86_64":{"url":"a"},"linux":{"url":"b"},"linux_x86_64":{"url":"c"}}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->notes, "n");
  ASSERT_NE(find_platform(*m), nullptr);
  EXPECT_EQ(find_platform(*m)->url, "c"); // underscore form before the fallback; later key wins
}

// Numbers compare as numbers (10 is above 2), and a pre-release sorts below its release. Build
// metadata counts too, although SemVer precedence ignores it. For names that are not valid
// versions, the expected results agree with plain text order: "release-10" sorts before
// "release-9" because '1' comes before '9', and "1.0" comes before "1.0.0" as its prefix.
TEST(ManifestTest, VersionOrder) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.2.0", true},
      {"1.2.0-beta.1", "1.2.0", false},
      {"1.2.0", "1.2.0-beta.1", true},
      {"1.2.0", "1.2.0", false},
      {"1.0.0-alpha.1", "1.0.0-alpha", true},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
      {"1.0.0-beta.11", "1.0.0-beta.2", true},
      {"1.0.0-rc.1", "1.0.0-beta.11", true},
      {"1.0.0+build.2", "1.0.0+build.1", true},
      {"1.0.0+1", "1.0.0", true},
      {"1.0.0", "1.0.0+1", false},
      {"release-10", "release-9", false},
      {"v2.0.0", "1.0.0", true},
      {"v1.0.0", "v1.0.0 ", false},
      {"01.0.0", "1.0.0", false},
      {"1.0", "1.0.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

TEST(ManifestTest, ReleaseDates) {
  EXPECT_EQ(pub_date_timestamp("2024-05-01T12:30:00Z"), 1714566600u);
  // The same number as for the "Z" form above: a space may stand in for the T, and the offset does
  // not change the result.
  EXPECT_EQ(pub_date_timestamp("2024-05-01 12:30:00+02:00"), 1714566600u);
  EXPECT_EQ(pub_date_timestamp("1970-01-01T00:00:00"), 0u);
  EXPECT_EQ(pub_date_timestamp("2024-05-01T12:30:0"), std::nullopt); // 18 bytes
  // One second before the epoch would be negative, which the unsigned result cannot hold, so no
  // value is returned.
  EXPECT_EQ(pub_date_timestamp("1969-12-31T23:59:59Z"), std::nullopt);
  EXPECT_EQ(pub_date_timestamp("2024-0a-01T12:30:00Z"), std::nullopt);
  // 2000 is a leap year because it is divisible by 400. The day is 10957 + 31 + 28 = 11016 days
  // after the epoch, and 11016 * 86400 = 951782400.
  EXPECT_EQ(pub_date_timestamp("2000-02-29T00:00:00Z"), 951782400u);
}

// The whole text is compared, so the order of the members, the left-out optionals and the spaces
// in names like "available for download" are all fixed here. The product 1e300 * 1e300 is infinity
// and must come out as null.
TEST(StateTest, JsonForms) {
  UpdateInfo only_version{.version = "1.0.0"};
  struct Case {
    UpdateState state;
    const char* json;
  } cases[] = {
      {UpdateState{.kind = UpdateStateKind::Uninitialized}, R"({"type":"uninitialized"})"},
      {UpdateState::idle(UpdateType::Setup), R"({"type":"idle","updateType":"setup"})"},
      {UpdateState::idle(UpdateType::Archive, "boom"),
       R"({"type":"idle","updateType":"archive","error":"boom"})"},
      {UpdateState::idle(UpdateType::Setup, std::nullopt, true),
       R"({"type":"idle","updateType":"setup","notAvailable":true})"},
      {UpdateState{.kind = UpdateStateKind::Disabled, .reason = DisabledReason::RunningAsAdmin},
       R"({"type":"disabled","reason":"RunningAsAdmin"})"},
      {UpdateState{
           .kind = UpdateStateKind::Downloading, .explicit_ = true, .downloaded_bytes = 1024},
       R"({"type":"downloading","explicit":true,"overwrite":false,"downloadedBytes":1024})"},
      {UpdateState::available(only_version),
       R"({"type":"available for download","update":{"version":"1.0.0"},"canInstall":true})"},
      {UpdateState{.kind = UpdateStateKind::Updating,
                   .update = only_version,
                   .current_progress = 0.5,
                   .max_progress = 1e300 * 1e300},
       R"({"type":"updating","update":{"version":"1.0.0"},"currentProgress":0.5,"maxProgress":null,"explicit":false})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(update_state_json(c.state), c.json);
  // Error messages use the enumerator's name, "Downloading", and not the lower-case text that the
  // JSON carries.
  EXPECT_EQ(UpdateError::invalid_state(UpdateStateKind::Downloading).message(),
            "operation not valid in current state (Downloading)");
  EXPECT_EQ(UpdateError::integrity("aa", "bb").message(),
            "integrity check failed: expected aa, computed bb");
}

TEST(ManagerTest, ConstructionAndDownloadPath) {
  // A line break in the user agent makes creation itself fail, so no manager exists that could
  // send it.
  auto bad_ua = UpdateManager::create({.user_agent = "tarn/1\n"});
  ASSERT_FALSE(bad_ua);
  EXPECT_EQ(bad_ua.error().kind, UpdateError::Kind::Network);
  // A key that cannot be decoded also fails at creation, before any package is downloaded, with
  // the message from parse_public_key.
  auto bad_key = UpdateManager::create({.user_agent = "ua", .pubkey = "%%%"});
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(
      bad_key.error().message().starts_with("signature verification failed: pubkey base64: "));

  auto m = UpdateManager::create({.updates_dir = "/u", .user_agent = "ua"});
  ASSERT_TRUE(m);
  struct Case {
    std::optional<std::string> url;
    std::string version, path;
  } cases[] = {
      {"https://h/d/app-setup.exe", "1.4.0", "/u/1.4.0-app-setup.exe"},
      {"https://h/d/", "1.4.0", "/u/1.4.0-tarn-update.bin"},
      {"https://h/d/a.exe?x=1", "1.4.0", "/u/1.4.0-tarn-update.bin"},
      {"https://h/d/a.exe#f", "1.4.0", "/u/1.4.0-tarn-update.bin"},
      {std::nullopt, "1.4.0", "/u/1.4.0-tarn-update.bin"},
      {"https://h/a.exe", "1.0.0/../../x", "/u/1.0.0....x-a.exe"},
  };
  // The file name is the version, a dash and the last part of the URL. An empty last part, a
  // query, a fragment or no URL at all gives the fixed fallback name. Slashes are dropped from the
  // version, so "1.0.0/../../x" becomes "1.0.0....x" and the path stays directly under /u.
  for (const auto& c : cases)
    EXPECT_EQ((*m)->download_path({.version = c.version, .url = c.url}), c.path);

  // Listener: none installed stores silently; a second replaces the first.
  int first = 0, second = 0;
  (*m)->set_state(UpdateState::checking(true));
  (*m)->set_state_listener([&](const UpdateState&) { ++first; });
  (*m)->set_state_listener([&](const UpdateState&) { ++second; });
  (*m)->set_state(UpdateState::checking(false));
  EXPECT_EQ(first, 0);
  // Exactly one call: installing a listener does not report the current state, and the one change
  // after it does. The counter is read straight away, so the listener has to run before set_state
  // returns.
  EXPECT_EQ(second, 1);
  EXPECT_EQ((*m)->current_state().kind, UpdateStateKind::CheckingForUpdates);
  // There is nothing to install while a check is running, so apply must refuse and name the state
  // it found.
  auto refused = (*m)->apply();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "operation not valid in current state (CheckingForUpdates)");
}

// The package goes only into a file the download creates: one already at the path, such as a hard
// link to another file, fails the download and is neither written nor emptied.
TEST(DownloadTest, ThePackageGoesOnlyIntoANewFile) {
  test::TempDir dir;
  test::write_file(dir.path() / "served/pkg.bin", "PACKAGE");
  test::TestHttpServer server({.root = dir.path() / "served"});
  auto client = http::Client::create({});
  ASSERT_TRUE(client);
  // Uses the port the server reports instead of a fixed one, so the test does not depend on a
  // certain port being free.
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/pkg.bin";

  const fs::path fresh = dir.path() / "fresh.part";
  auto ok = download_to_file(**client, url, fresh, std::nullopt, nullptr, {});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(test::read_file(fresh), "PACKAGE");

  const fs::path victim = dir.path() / "victim";
  test::write_file(victim, "KEEP");
  const fs::path linked = dir.path() / "linked.part";
  // Both names now lead to the same file data, so writing to or emptying linked.part would show up
  // in `victim`.
  fs::create_hard_link(victim, linked);
  auto refused = download_to_file(**client, url, linked, std::nullopt, nullptr, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, UpdateError::Kind::Io);
  // 17 is EEXIST on Linux: creating the file fails because the name is taken, before any data is
  // written.
  EXPECT_EQ(refused.error().detail, "File exists (os error 17)");
  EXPECT_EQ(test::read_file(victim), "KEEP");
}

class InstallerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("tarn-install-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "bin");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A script that records its arguments, one per line, in `record`.
  void recorder(const fs::path& at, const fs::path& record) {
    // The script writes to a .tmp file and renames it when complete. A rename within one directory
    // is atomic, so wait_for cannot see the record file half written.
    std::ofstream(at) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << record.string() << ".tmp && mv "
                      << record.string() << ".tmp " << record.string() << "\n";
  }
  // The installer runs as a separate process, so its record may appear after the call has
  // returned. If it does not appear in time, the stream fails to open and an empty string comes
  // back, which fails the caller's comparison.
  std::string wait_for(const fs::path& p) {
    test::eventually([&] { return fs::exists(p); });
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

// The text after the last dot counts, in lower case. A leading dot does not start an extension, so
// ".msi" and ".." have none.
TEST_F(InstallerTest, ExtensionTable) {
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {{"Setup.EXE", "exe"},           {"a.msi", "msi"}, {".msi", ""},      {"noext", ""},
               {"1.0-tarn-update.bin", "bin"}, {"..", ""},       {"a.b.Msi", "msi"}};
  for (const auto& c : cases)
    EXPECT_EQ(install::installer_extension(c.name), c.ext) << c.name;
  // This is the fallback name from download_path. Its .bin extension is not an installer format,
  // so such a package is refused without being started.
  auto bin = install::run_windows_installer(dir_ / "1.0.0-tarn-update.bin");
  ASSERT_FALSE(bin);
  EXPECT_EQ(bin.error().message(), "installer failed: unsupported Windows installer format: .bin");
  EXPECT_EQ(install::run_windows_installer(dir_ / "noext").error().message(),
            "installer failed: unsupported Windows installer format: .");
}

TEST_F(InstallerTest, ExePackageRunsItselfWithTheSilentFlags) {
  const auto pkg = dir_ / "Setup.EXE";
  recorder(pkg, dir_ / "exe-args");
  // Without the execute bit the package could not be started, so a successful run shows that
  // run_windows_installer sets it.
  fs::permissions(pkg, fs::perms::owner_read | fs::perms::owner_write); // not executable yet
  ASSERT_TRUE(install::run_windows_installer(pkg));
  EXPECT_EQ(wait_for(dir_ / "exe-args"), "/S\n/UPDATE\n/NCRC\n");
  // The mode goes from 0600 to exactly 0700: the owner may run the file, and group and others get
  // no rights.
  EXPECT_EQ(fs::status(pkg).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(InstallerTest, MsiPackageRunsMsiexecFromPath) {
  const auto pkg = dir_ / "app.msi";
  std::ofstream(pkg) << "msi";
  auto* old_path = std::getenv("PATH");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", "/nonexistent", 1);
  // With no msiexec to be found on PATH, the failure to start must reach the caller as an error
  // and not be lost in the child process.
  auto missing = install::run_windows_installer(pkg);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("installer failed: msiexec spawn: "));

  // A script named msiexec, placed first on PATH, stands in for the real program. The saved PATH
  // stays behind it because the script itself needs `mv`.
  recorder(dir_ / "bin" / "msiexec", dir_ / "msi-args");
  fs::permissions(dir_ / "bin" / "msiexec", fs::perms::owner_all);
  ::setenv("PATH", ((dir_ / "bin").string() + ":" + saved).c_str(), 1);
  auto r = install::run_windows_installer(pkg);
  ::setenv("PATH", saved.c_str(), 1);
  // Checked only after PATH is restored, since a failing ASSERT leaves the test at once. The child
  // is not affected, as it received its own copy of the environment when it started.
  ASSERT_TRUE(r) << r.error().message();
  // The package path arrives as a single argument between /i and the flags, one line for each
  // argument recorded.
  EXPECT_EQ(wait_for(dir_ / "msi-args"),
            "/i\n" + pkg.string() + "\n/qn\n/norestart\n/promptrestart\n");
}

} // namespace
} // namespace tarn::update
