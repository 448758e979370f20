// The SSH back end against OpenSSH's server on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "proc_scan.hpp"
#include "sshd.hpp"
#include "tarn/remote/codespaces.hpp"
#include "tarn/remote/manager.hpp"
#include "tarn/remote/ssh.hpp"

namespace tarn::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

SshAuthPayload key_auth(const fs::path& path, std::optional<std::string> passphrase = {}) {
  return SshAuthPayload{SshAuthPayload::KeyFile{path.string(), std::move(passphrase)}};
}

std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
    out.append(buf, n);
  ::pclose(p);
  return out;
}

// One sshd for the whole suite; every test gets a fresh HOME (so a fresh known_hosts). Commands
// run as a throwaway account whose shell is /bin/sh: root's login shell may read a slow
// start-up file on every command.
class SshTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!test::sshd_available() || ::geteuid() != 0)
      return;
    root_ = new fs::path(fs::temp_directory_path() / ("tarn-ssh-" + std::to_string(::getpid())));
    sshd_ = new test::LoopbackSshd(*root_ / "sshd");
    key_ = new fs::path(sshd_->make_key("id_plain", {"-t", "ed25519"}));
    try {
      account_ =
          new test::ThrowawayAccount("tarnssh" + std::to_string(::getpid() % 100000), kPassword);
      user_ = new std::string(account_->name());
    } catch (const std::exception&) {
      user_ = new std::string("root");
    }
  }
  static void TearDownTestSuite() {
    delete account_;
    account_ = nullptr;
    delete user_;
    delete sshd_;
    sshd_ = nullptr;
    if (root_)
      fs::remove_all(*root_);
    delete root_;
    delete key_;
  }
  void SetUp() override {
    if (!sshd_)
      GTEST_SKIP() << "needs /usr/sbin/sshd and root";
    home_ = *root_ / ("home-" + std::to_string(++counter_));
    fs::create_directories(home_);
    if (const char* h = std::getenv("HOME"))
      old_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_)
      ::setenv("HOME", old_home_->c_str(), 1);
  }

  std::shared_ptr<ssh::SshTransport>
  connect_ok(SshAuthPayload auth, std::optional<std::chrono::seconds> keepalive = {}) {
    auto t = ssh::connect("127.0.0.1", sshd_->port(), *user_, std::move(auth), keepalive);
    EXPECT_TRUE(t) << (t ? "" : t.error().chain());
    return t ? *t : nullptr;
  }
  std::string where() const { return "127.0.0.1:" + std::to_string(sshd_->port()); }

  // Outcomes of a connect with `content` as the known-hosts file, to the server on `port`:
  // "accepted", "revoked", "changed", "unknown" (ours: the key recorded in the file).
  std::string our_verdict(const std::string& content, std::uint16_t port) {
    const auto known = home_ / ".ssh/known_hosts";
    fs::create_directories(known.parent_path());
    std::ofstream(known, std::ios::binary | std::ios::trunc) << content;
    auto t = ssh::connect("127.0.0.1", port, *user_, key_auth(*key_), {});
    const std::string after = test::slurp(known);
    if (t)
      return after == content ? "accepted" : after.starts_with(content) ? "unknown" : "rewritten";
    EXPECT_EQ(after, content) << "a refused key changed the file";
    const std::string& m = t.error().message();
    EXPECT_NE(m.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << m;
    return m.find("revoked") != std::string::npos          ? "revoked"
           : m.find("does not match") != std::string::npos ? "changed"
                                                           : m;
  }
  // ssh(1)'s outcome on the same file, with its own defaults but for host-key checking.
  std::string openssh_verdict(const std::string& content, std::uint16_t port) {
    const fs::path copy = home_ / "known_hosts.ssh";
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << content;
    const std::string out = run_capture(
        "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o CheckHostIP=no "
        "-o UpdateHostKeys=no -o GlobalKnownHostsFile=/dev/null -o IdentitiesOnly=yes "
        "-o UserKnownHostsFile='" +
        copy.string() + "' -i '" + key_->string() + "' -p " + std::to_string(port) + " " + *user_ +
        "@127.0.0.1 'echo ssh-ran' 2>&1");
    if (out.find("ssh-ran") != std::string::npos)
      return "accepted";
    if (out.find("REVOKED HOST KEY") != std::string::npos)
      return "revoked";
    if (out.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos)
      return "changed";
    if (out.find("Host key verification failed") != std::string::npos)
      return "unknown";
    return out;
  }

  static inline fs::path* root_ = nullptr;
  static inline test::LoopbackSshd* sshd_ = nullptr;
  static inline fs::path* key_ = nullptr;
  static inline int counter_ = 0;
  static inline test::ThrowawayAccount* account_ = nullptr;
  static inline std::string* user_ = nullptr;
  static constexpr char kPassword[] = "pw-Known-1";
  fs::path home_;
  std::optional<std::string> old_home_;
};

TEST_F(SshTest, ExecCollectsBothStreamsAndTheExitStatus) {
  auto t = connect_ok(key_auth(*key_));
  ASSERT_TRUE(t);
  struct Case {
    std::string command, out, err;
    int code;
  } cases[] = {
      {"echo e>&2; exit 3", "", "e\n", 3},
      {"printf 'a\\nb'", "a\nb", "", 0},
      {"kill -9 $$", "", "", -1}, // no exit-status: killed by a signal
      // one character split across two writes arrives whole
      {"printf '\\303'; sleep 0.2; printf '\\251'", "\xc3\xa9", "", 0},
      {"printf '\\377ok'", "\xef\xbf\xbdok", "", 0}, // invalid UTF-8 becomes U+FFFD
  };
  for (const auto& c : cases) {
    auto out = t->exec(c.command);
    ASSERT_TRUE(out) << c.command << ": " << out.error().chain();
    EXPECT_EQ(out->stdout_text(), c.out) << c.command;
    EXPECT_EQ(out->stderr_text(), c.err) << c.command;
    EXPECT_EQ(out->exit_code, c.code) << c.command;
  }
}

// Several megabytes on both streams at once: every byte arrives in order, on its own stream, across
// the buffer's growth steps.
TEST_F(SshTest, LargeOutputOnBothStreamsKeepsEveryByte) {
  auto t = connect_ok(key_auth(*key_));
  ASSERT_TRUE(t);
  auto lines = [](int n) {
    std::string s;
    for (int i = 1; i <= n; ++i)
      s += std::to_string(i) + "\n";
    return s;
  };
  auto out = t->exec("seq 1 1000000 & seq 1 300000 >&2; wait; exit 7");
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_TRUE(out->stdout_bytes == lines(1000000)) << out->stdout_bytes.size();
  EXPECT_TRUE(out->stderr_bytes == lines(300000)) << out->stderr_bytes.size();
  EXPECT_EQ(out->exit_code, 7);
}

TEST_F(SshTest, LargeOutputAndConcurrentCommandsOnOneConnection) {
  auto t = connect_ok(key_auth(*key_));
  ASSERT_TRUE(t);
  auto big = std::async(std::launch::async, [&] { return t->exec("head -c 5000000 /dev/zero"); });
  std::vector<std::future<Result<ExecOutput>>> small;
  for (int i = 0; i < 8; ++i)
    small.push_back(
        std::async(std::launch::async, [&, i] { return t->exec("echo " + std::to_string(i)); }));
  for (int i = 0; i < 8; ++i) {
    auto out = small[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, std::to_string(i) + "\n");
  }
  auto out = big.get();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes.size(), 5000000u);
  EXPECT_EQ(out->exit_code, 0);
}

TEST_F(SshTest, EnvironmentEntriesAreExportedQuoted) {
  auto t = connect_ok(key_auth(*key_));
  ASSERT_TRUE(t);
  t->set_env("TARN_V", "it's $HOME");
  auto out = t->exec("printf %s \"$TARN_V\"");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "it's $HOME");
}

TEST_F(SshTest, KeyFormatsLoadWithAndWithoutPassphrase) {
  struct Case {
    std::string name;
    std::vector<std::string> keygen;
    std::string passphrase;
  } cases[] = {
      {"ed25519_enc", {"-t", "ed25519"}, "s3cret"},
      {"ecdsa_pkcs8", {"-t", "ecdsa", "-m", "PKCS8"}, ""},
      {"ecdsa_pkcs8_enc", {"-t", "ecdsa", "-m", "PKCS8"}, "s3cret"},
      {"rsa_pem", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, ""},
      {"rsa_pem_enc", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, "s3cret"},
  };
  for (const auto& c : cases) {
    const auto path = sshd_->make_key(c.name, c.keygen, c.passphrase);
    if (c.name == "rsa_pem_enc") { // the legacy PEM encryption the loader must understand
      EXPECT_NE(test::slurp(path).find("DEK-Info: AES-128-CBC"), std::string::npos);
    }
    auto t = ssh::connect(
        "127.0.0.1", sshd_->port(), *user_,
        key_auth(path, c.passphrase.empty() ? std::nullopt : std::optional(c.passphrase)),
        std::nullopt);
    ASSERT_TRUE(t) << c.name << ": " << t.error().chain();
    auto out = (*t)->exec("echo ok");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, "ok\n");
    if (!c.passphrase.empty()) {
      for (std::optional<std::string> wrong :
           {std::optional<std::string>(), std::optional<std::string>("wrong")}) {
        auto bad =
            ssh::connect("127.0.0.1", sshd_->port(), "root", key_auth(path, wrong), std::nullopt);
        ASSERT_FALSE(bad) << c.name;
        EXPECT_EQ(bad.error().message(), "loading SSH key " + path.string()) << c.name;
      }
    }
  }
}

TEST_F(SshTest, AuthenticationOutcomes) {
  // A key the server does not know is refused, not failed.
  const auto stranger = *root_ / "stranger";
  test::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", stranger.string()});
  auto refused = ssh::connect("127.0.0.1", sshd_->port(), "root", key_auth(stranger), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "SSH authentication failed for root@" + where());
  EXPECT_EQ(refused.error().cause(), nullptr);

  auto wrong_pw = ssh::connect("127.0.0.1", sshd_->port(), "root",
                               SshAuthPayload{SshAuthPayload::Password{"not-the-password"}}, {});
  ASSERT_FALSE(wrong_pw);
  EXPECT_EQ(wrong_pw.error().message(), "SSH authentication failed for root@" + where());

  auto missing = ssh::connect("127.0.0.1", sshd_->port(), "root", key_auth(*root_ / "nope"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "loading SSH key " + (*root_ / "nope").string());

  auto closed = ssh::connect("127.0.0.1", test::free_loopback_port(), "root", key_auth(*key_), {});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().message().starts_with("SSH connect to 127.0.0.1:"));
}

TEST_F(SshTest, PasswordLoginOfAThrowawayAccount) {
  if (!account_)
    GTEST_SKIP() << "no throwaway account (needs useradd)";
  auto t = ssh::connect("127.0.0.1", sshd_->port(), *user_,
                        SshAuthPayload{SshAuthPayload::Password{kPassword}}, {});
  ASSERT_TRUE(t) << t.error().chain();
  auto out = (*t)->exec("id -un");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, *user_ + "\n");
  EXPECT_TRUE((*t)->disconnect());
}

TEST_F(SshTest, DefaultKeyOfTheAgentChoice) {
  const auto agent = SshAuthPayload{SshAuthPayload::Agent{}};
  auto none = ssh::connect("127.0.0.1", sshd_->port(), "root", agent, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "SSH agent auth: no default key found in ~/.ssh/");

  // Only id_rsa: it is used.
  fs::create_directories(home_ / ".ssh");
  const auto rsa = sshd_->make_key("agent_rsa", {"-t", "rsa", "-b", "2048"});
  fs::copy_file(rsa, home_ / ".ssh/id_rsa");
  EXPECT_TRUE(connect_ok(agent));

  // id_ed25519 comes first; an encrypted one fails to load (no passphrase is asked for).
  const auto enc = sshd_->make_key("agent_enc", {"-t", "ed25519"}, "pp");
  fs::copy_file(enc, home_ / ".ssh/id_ed25519");
  auto failed = ssh::connect("127.0.0.1", sshd_->port(), "root", agent, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "loading SSH key " + (home_ / ".ssh/id_ed25519").string());
}

TEST_F(SshTest, KnownHostsAreRecordedAndAChangedKeyIsRefused) {
  { auto t = connect_ok(key_auth(*key_)); }
  const auto known = home_ / ".ssh/known_hosts";
  ASSERT_TRUE(fs::exists(known));
  const std::string pattern = "[127.0.0.1]:" + std::to_string(sshd_->port());
  const std::string found =
      run_capture("ssh-keygen -F '" + pattern + "' -f '" + known.string() + "'");
  EXPECT_NE(found.find("ssh-ed25519"), std::string::npos) << found;
  const auto before = test::slurp(known);
  { auto again = connect_ok(key_auth(*key_)); }
  EXPECT_EQ(test::slurp(known), before); // a known host is not appended twice

  sshd_->change_host_key();
  auto refused = ssh::connect("127.0.0.1", sshd_->port(), "root", key_auth(*key_), {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(where()), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(test::slurp(known), before);
  fs::remove(known); // later tests in this suite start from their own HOME anyway
}

// A known_hosts file we start is the owner's alone; one that is a link is written through the
// link, as ssh(1) does, after a line feed its last line lacked.
TEST_F(SshTest, KnownHostsIsCreatedPrivateAndALinkIsFollowed) {
  const auto known = home_ / ".ssh/known_hosts";
  { auto t = connect_ok(key_auth(*key_)); }
  struct stat st {};
  ASSERT_EQ(::stat(known.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string line = test::slurp(known);

  fs::remove(known);
  const fs::path target = home_ / "elsewhere/hosts";
  fs::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary) << "# mine";
  fs::create_symlink(target, known);
  { auto t = connect_ok(key_auth(*key_)); }
  EXPECT_TRUE(fs::is_symlink(known));
  EXPECT_EQ(test::slurp(target), "# mine\n" + line);
}

// The file as OpenSSH reads it, with ssh(1) itself as the oracle for every case: what it refuses
// as revoked or changed we refuse with the host-key error and leave the file alone; what it
// accepts we accept; where it knows no key for the host, we record one.
TEST_F(SshTest, KnownHostsAreReadAsOpenSshReadsThem) {
  const auto known = home_ / ".ssh/known_hosts";
  fs::create_directories(known.parent_path());
  const std::string name = "[127.0.0.1]:" + std::to_string(sshd_->port());
  // "type base64" of the server's key and of a key of the same type it does not have.
  const auto key_of = [](const fs::path& pub) {
    std::string text = test::slurp(pub);
    return text.substr(0, text.find(' ', text.find(' ') + 1));
  };
  const std::string server = key_of(sshd_->dir() / "host_ed25519.pub");
  const fs::path other_file = home_ / "other";
  ASSERT_EQ(
      test::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other_file.string()}),
      0);
  const std::string other = key_of(other_file.string() + ".pub");
  const std::string server_tabs =
      server.substr(0, server.find(' ')) + "\t" + server.substr(server.find(' ') + 1);

  const auto ours = [&](const std::string& content) { return our_verdict(content, sshd_->port()); };
  const auto openssh = [&](const std::string& content) {
    return openssh_verdict(content, sshd_->port());
  };

  struct Case {
    std::string lines, outcome;
    std::string openssh = ""; // where ssh(1) differs
  } cases[] = {
      {"@revoked " + name + " " + server + "\n", "revoked"},
      {"@revoked " + name + " " + server + "\n" + name + " " + server + "\n", "revoked"},
      // ssh(1) looks for the end of a marker at the first space before any tab, so it skips
      // this line as a bad marker; a revoked key is refused whatever blank follows the marker.
      {name + " " + server + "\n@revoked\t" + name + "\t" + server + "\r\n", "revoked", "accepted"},
      {"@revoked\t" + name + "\t" + server_tabs + "\r\n", "revoked"},
      {"@revoked " + name + " " + other + "\n" + name + " " + server + "\n", "accepted"},
      {name + " " + other + "\r\n", "changed"},
      {name + "\t" + other + "\n", "changed"},
      {name + " " + other + " comment\n" + name + " " + server + "\n", "accepted"},
      {name + " " + server + "\r\n", "accepted"},
      {name + "\t" + server_tabs + "\t\n", "accepted"},
      {"  " + name + " " + server + " a comment\n", "accepted"},
      {"[127.0.0.1]:*," + name + " " + server + "\n", "accepted"},
      {"[127.0.0.?]:" + std::to_string(sshd_->port()) + " " + other + "\n", "changed"},
      {"*,!" + name + " " + other + "\n", "unknown"},
      {"!" + name + "," + name + " " + other + "\n", "unknown"},
      {"127.0.0.1 " + other + "\n", "unknown"}, // port 22's name
      {"# " + name + " " + other + "\n", "unknown"},
      {"@cert-authority " + name + " " + other + "\n", "unknown"},
      {"@other " + name + " " + other + "\n", "unknown"},
      {name + " ssh-rsa " + other.substr(other.find(' ') + 1) + "\n", "unknown"}, // wrong type
      {"other.example " + other, "unknown"}, // no line feed at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(openssh(c.lines), c.openssh.empty() ? c.outcome : c.openssh);
    EXPECT_EQ(ours(c.lines), c.outcome);
  }

  // Hashed names, as ssh-keygen -H writes them.
  for (const auto& [key, outcome] :
       {std::pair{server, std::string("accepted")}, std::pair{other, std::string("changed")}}) {
    std::ofstream(known, std::ios::trunc) << name << " " << key << "\n";
    ASSERT_EQ(test::run_program({"ssh-keygen", "-H", "-f", known.string()}), 0);
    const std::string hashed = test::slurp(known);
    ASSERT_TRUE(hashed.starts_with("|1|")) << hashed;
    EXPECT_EQ(openssh(hashed), outcome);
    EXPECT_EQ(ours(hashed), outcome);
  }

  // A recorded host gets one line, which ssh(1) reads as the server's key; a line without its
  // line feed is ended first.
  ASSERT_EQ(ours("other.example " + other), "unknown");
  const std::string written = test::slurp(known);
  EXPECT_EQ(written, "other.example " + other + "\n" + name + " " + server + "\n");
  EXPECT_EQ(openssh(written), "accepted");
}

// Servers with two host keys (ed25519, RSA) and three (ed25519, RSA, ECDSA), ssh(1) the oracle
// on every file. The types a file records for the host are the types the connect offers first,
// so the server's own RSA or ECDSA key on a tab-separated or CR LF line connects; an RSA key
// recorded as rsa-sha2-256 or rsa-sha2-512 is an RSA key, so another one is a changed key and an
// "@revoked rsa-sha2-512" line revokes; certificates and security keys read as ssh(1) reads them.
TEST_F(SshTest, KnownHostsOfServersWithSeveralHostKeys) {
  const fs::path keys = home_ / "keys";
  fs::create_directories(keys);
  const auto keygen = [&](const std::string& file, std::vector<std::string> type) {
    std::vector<std::string> argv = {"ssh-keygen", "-q"};
    argv.insert(argv.end(), type.begin(), type.end());
    argv.insert(argv.end(), {"-N", "", "-f", (keys / file).string()});
    ASSERT_EQ(test::run_program(argv), 0) << file;
  };
  keygen("host_ed25519", {"-t", "ed25519"});
  keygen("host_rsa", {"-t", "rsa", "-b", "2048"});
  keygen("host_ecdsa", {"-t", "ecdsa", "-b", "256"});
  keygen("other_ed25519", {"-t", "ed25519"});
  keygen("other_rsa", {"-t", "rsa", "-b", "2048"});
  keygen("other_ecdsa", {"-t", "ecdsa", "-b", "256"});
  keygen("ca", {"-t", "ed25519"});
  ASSERT_EQ(test::run_program({"ssh-keygen", "-q", "-s", (keys / "ca").string(), "-I", "host", "-h",
                               "-n", "127.0.0.1", (keys / "host_rsa.pub").string()}),
            0);
  // "type base64" of a public key file.
  const auto key_of = [&](const std::string& file) {
    std::string text = test::slurp(keys / file);
    return text.substr(0, text.find(' ', text.find(' ') + 1));
  };
  const auto blob_of = [&](const std::string& file) {
    const std::string k = key_of(file);
    return k.substr(k.find(' ') + 1);
  };
  const std::string E = key_of("host_ed25519.pub"), R = key_of("host_rsa.pub"),
                    C = key_of("host_ecdsa.pub"), oE = key_of("other_ed25519.pub"),
                    oR = key_of("other_rsa.pub"), oC = key_of("other_ecdsa.pub"),
                    R_cert = blob_of("host_rsa-cert.pub");
  // A security key's public blob with the server's ed25519 key in it (no token needed for that).
  const std::string sk = run_capture(
      "python3 -c \"import base64,struct,sys\n"
      "b=base64.b64decode(sys.argv[1]); n=struct.unpack('>I',b[:4])[0]; pk=b[8+n:]\n"
      "s=lambda x: struct.pack('>I',len(x))+x\n"
      "sys.stdout.write(base64.b64encode(s(b'sk-ssh-ed25519@openssh.com')+s(pk)+s(b'ssh:'))"
      ".decode())\" " +
      blob_of("host_ed25519.pub"));
  ASSERT_FALSE(sk.empty());
  const auto tabs = [](const std::string& key) {
    return key.substr(0, key.find(' ')) + "\t" + key.substr(key.find(' ') + 1);
  };
  const auto as = [&](const std::string& type, const std::string& key) {
    return type + " " + key.substr(key.find(' ') + 1);
  };

  // The same ed25519 and RSA keys in both servers; the ECDSA key in the second only.
  const auto server = [&](const std::string& dir, bool ecdsa) {
    fs::create_directories(home_ / dir);
    fs::copy_file(keys / "host_ed25519", home_ / dir / "host_ed25519");
    fs::copy_file(keys / "host_ed25519.pub", home_ / dir / "host_ed25519.pub");
    auto made = std::make_unique<test::LoopbackSshd>(
        home_ / dir, "HostKey " + (keys / "host_rsa").string() + "\n" +
                         (ecdsa ? "HostKey " + (keys / "host_ecdsa").string() + "\n" : ""));
    std::ofstream(made->authorized_keys(), std::ios::app) << test::slurp(key_->string() + ".pub");
    return made;
  };
  const auto two = server("two", false), three = server("three", true);

  struct Case {
    std::string lines; // "NAME" stands for the host's name
    std::string two, three;
  } cases[] = {
      {"NAME " + as("rsa-sha2-512", oR) + "\n", "changed", "changed"},
      {"NAME " + as("rsa-sha2-256", oR) + "\n", "changed", "changed"},
      // A revoked RSA key makes RSA no preferred type: the ed25519 key is shown, and differs.
      {"NAME " + R + "\n@revoked NAME " + as("rsa-sha2-512", R) + "\n", "changed", "changed"},
      {"@revoked NAME " + as("rsa-sha2-256", R) + "\nNAME " + as("rsa-sha2-512", R) + "\n",
       "changed", "changed"},
      {"NAME " + E + "\nNAME " + R + "\n@revoked NAME " + as("rsa-sha2-512", R) + "\n", "accepted",
       "accepted"},
      {"NAME " + R + "\n@revoked NAME " + E + "\n", "accepted", "accepted"},
      {"NAME " + as("rsa-sha2-512", R) + "\n", "accepted", "accepted"},
      {"NAME " + as("RSA", R) + "\n", "unknown", "unknown"}, // a short name is no type name
      {"NAME\t" + tabs(R) + "\n", "accepted", "accepted"},
      {"NAME " + R + "\r\n", "accepted", "accepted"},
      {"NAME\t" + tabs(C) + "\n", "changed", "accepted"},
      {"NAME " + C + " comment\r\n", "changed", "accepted"},
      {"NAME " + oC + "\n", "changed", "changed"},
      {"NAME " + oR + "\nNAME " + C + "\n", "changed", "accepted"},
      {"NAME " + oE + "\nNAME " + R + "\n", "changed", "changed"}, // ed25519 is still preferred
      {"NAME " + E + "\nNAME " + oR + "\n", "accepted", "accepted"},
      {"NAME " + as("ecdsa-sha2-nistp521", C) + "\n", "unknown", "unknown"}, // not its curve
      {"NAME " + as("ecdsa", C) + "\n", "unknown", "unknown"},
      {"NAME " + as("ssh-ed25519", R) + "\n", "unknown", "unknown"},
      // Certificates: a plain line records one, and an "@revoked" one revokes its key.
      {"NAME rsa-sha2-512-cert-v01@openssh.com " + R_cert + "\n", "changed", "changed"},
      {"NAME " + R + "\n@revoked NAME ssh-rsa-cert-v01@openssh.com " + R_cert + "\n", "changed",
       "changed"},
      {"NAME " + E + "\n@revoked NAME ssh-rsa-cert-v01@openssh.com " + R_cert + "\n", "accepted",
       "accepted"},
      {"NAME ssh-rsa " + R_cert + "\n", "unknown", "unknown"},
      // Security keys: recorded under their type name; not the server's ed25519 key.
      {"NAME sk-ssh-ed25519@openssh.com " + sk + "\n", "changed", "changed"},
      {"NAME ED25519-SK " + sk + "\n", "unknown", "unknown"},
      {"@revoked NAME sk-ssh-ed25519@openssh.com " + sk + "\nNAME " + E + "\n", "accepted",
       "accepted"},
  };
  for (const auto* sshd : {two.get(), three.get()}) {
    const std::string name = "[127.0.0.1]:" + std::to_string(sshd->port());
    for (const auto& c : cases) {
      std::string lines = c.lines;
      for (std::size_t at; (at = lines.find("NAME")) != std::string::npos;)
        lines.replace(at, 4, name);
      SCOPED_TRACE((sshd == two.get() ? "two keys: " : "three keys: ") + lines);
      const std::string& expected = sshd == two.get() ? c.two : c.three;
      EXPECT_EQ(openssh_verdict(lines, sshd->port()), expected);
      EXPECT_EQ(our_verdict(lines, sshd->port()), expected);
    }
  }
}

TEST_F(SshTest, KeepaliveProbesAndDisconnect) {
  const std::size_t before = sshd_->log().size();
  auto t = connect_ok(key_auth(*key_), 30s);
  ASSERT_TRUE(t);
  // The first probe goes out at once: a session channel with no request on it.
  std::string log;
  test::eventually([&] {
    log = sshd_->log().substr(before);
    return log.find("ctype session") != std::string::npos;
  });
  EXPECT_NE(log.find("ctype session"), std::string::npos) << log;

  const auto shared = *root_ / ("shared-" + std::to_string(counter_));
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all); // the account writes the pid there
  const auto pid_file = shared / "sleep.pid";
  auto running = std::async(std::launch::async, [&] {
    return t->exec("echo $$ > '" + pid_file.string() + "'; exec sleep 30");
  });
  // The shell makes the file before it writes the line: wait for the whole line.
  test::eventually([&] { return test::slurp(pid_file).ends_with('\n'); });
  ASSERT_TRUE(t->disconnect());
  auto out = running.get();
  EXPECT_FALSE(out); // the running command fails with the session
  std::this_thread::sleep_for(100ms);
  if (const auto pid = std::atoi(test::slurp(pid_file).c_str()); pid > 0)
    ::kill(pid, SIGKILL); // the server leaves the command running
  test::eventually([&] {
    log = sshd_->log().substr(before);
    return log.find("Received disconnect") != std::string::npos;
  });
  EXPECT_NE(log.find("Received disconnect"), std::string::npos) << log;

  auto after = t->exec("true");
  EXPECT_FALSE(after);
  auto second = t->disconnect();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Channel send error");
}

TEST_F(SshTest, TerminalRunsAShell) {
  auto t = connect_ok(key_auth(*key_));
  ASSERT_TRUE(t);
  auto pty = t->open_pty(80, 24);
  ASSERT_TRUE(pty) << pty.error().chain();
  EXPECT_TRUE(pty->resize->send(100, 30)); // accepted, without effect
  ASSERT_TRUE(pty->input->write("stty size; echo mark-$((6*7))\n"));
  std::string seen;
  while (seen.find("mark-42") == std::string::npos) {
    auto piece = pty->output->read();
    ASSERT_TRUE(piece);
    ASSERT_FALSE(piece->empty()) << seen;
    seen += *piece;
  }
  EXPECT_NE(seen.find("24 80"), std::string::npos) << seen;
  ASSERT_TRUE(pty->input->write("exit\n"));
  ASSERT_TRUE(pty->input->shutdown_input());
  while (true) { // the shell exits and the stream ends
    auto piece = pty->output->read();
    ASSERT_TRUE(piece);
    if (piece->empty())
      break;
  }
}

TEST_F(SshTest, RegistryConnectTakesIdsOnlyOnSuccess) {
  RemoteManagerStore store;
  auto bad = store.connect_ssh("127.0.0.1", sshd_->port(), "root",
                               SshAuthPayload{SshAuthPayload::Password{"wrong"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(store.list().empty());
  auto first = store.connect_ssh("127.0.0.1", sshd_->port(), "root", key_auth(*key_));
  ASSERT_TRUE(first) << first.error().chain();
  auto second = store.connect_ssh("127.0.0.1", sshd_->port(), "root", key_auth(*key_));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id + 1);
  EXPECT_EQ(first->label, "root@" + where());
  EXPECT_EQ(first->kind, RemoteKind::ssh);
  EXPECT_EQ(first->connected_secs, 0u);
  EXPECT_TRUE(store.disconnect(first->id));
  EXPECT_TRUE(store.disconnect(second->id));
}

// ---- the file operations over the SSH forms ----------------------------------------------------

std::string read_local(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder the remote account may write into, named so that any unquoted use would expand,
// split or run something.
fs::path open_folder(const fs::path& parent, const std::string& name) {
  const fs::path dir = parent / name;
  fs::create_directories(dir);
  fs::permissions(parent, fs::perms::all);
  fs::permissions(dir, fs::perms::all);
  return dir;
}

std::string binary_bytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i)
    bytes += static_cast<char>(i);
  return bytes + "\xc3\x28\xed\xa0\x80\xff\xfe"; // not UTF-8
}

TEST_F(SshTest, FileOperationsKeepPathsAndBytesExact) {
  auto t = connect_ok(key_auth(*key_));
  ASSERT_TRUE(t);
  const fs::path dir = open_folder(home_, "a b 'q' $HOME `touch ran1` $(touch ran2) \\ \"x\"\nnl");
  const std::string d = dir.string();
  const std::string bytes = binary_bytes();

  // write_file and read_file, byte for byte (the remote side holds exactly what was sent).
  ASSERT_TRUE(t->write_file(d + "/bin", bytes));
  EXPECT_EQ(read_local(dir / "bin"), bytes);
  auto back = t->read_file(d + "/bin");
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, bytes);
  // Empty content truncates.
  ASSERT_TRUE(t->write_file(d + "/bin", ""));
  EXPECT_EQ(fs::file_size(dir / "bin"), 0u);
  back = t->read_file(d + "/bin");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "");

  // upload and download.
  std::ofstream(home_ / "local.bin", std::ios::binary) << bytes;
  ASSERT_TRUE(t->upload(home_ / "local.bin", d + "/up"));
  EXPECT_EQ(read_local(dir / "up"), bytes);
  ASSERT_TRUE(t->download(d + "/up", home_ / "down.bin"));
  EXPECT_EQ(read_local(home_ / "down.bin"), bytes);
  // download replaces an existing file whole.
  std::ofstream(home_ / "down.bin", std::ios::binary) << std::string(5000, 'z');
  ASSERT_TRUE(t->download(d + "/up", home_ / "down.bin"));
  EXPECT_EQ(read_local(home_ / "down.bin"), bytes);

  // stat: GNU four fields.
  auto st = t->stat(d + "/up");
  ASSERT_TRUE(st) << st.error().chain();
  EXPECT_EQ(st->size, bytes.size());
  EXPECT_FALSE(st->is_dir);
  EXPECT_FALSE(st->is_symlink);
  ASSERT_TRUE(st->modified);
  const auto mtime = std::chrono::duration_cast<std::chrono::seconds>(
      fs::last_write_time(dir / "up").time_since_epoch() -
      (fs::file_time_type::clock::now().time_since_epoch() -
       std::chrono::system_clock::now().time_since_epoch()));
  EXPECT_NEAR(static_cast<double>(st->modified->time_since_epoch().count()) / 1e7,
              static_cast<double>(mtime.count()), 2.0);
  fs::create_directory(dir / "sub");
  fs::create_symlink("up", dir / "ln");
  st = t->stat(d + "/sub");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_dir);
  st = t->stat(d + "/ln");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_symlink);

  // list_dir: real find -printf.
  auto entries = t->list_dir(d);
  ASSERT_TRUE(entries);
  std::map<std::string, RemoteDirEntry> by_name;
  for (auto& e : *entries)
    by_name[e.name] = e;
  // The line feed in the folder's name ends find's line early: the path is cut there, and the
  // rest of each line ("nl/<name>") becomes a name-only entry, as any short line does.
  ASSERT_EQ(by_name.size(), 8u);
  for (const char* name : {"up", "bin", "sub", "ln"}) {
    EXPECT_EQ(by_name["nl/" + std::string(name)].path, d + "/nl/" + name);
    EXPECT_EQ(by_name[name].path, d.substr(0, d.find('\n')));
  }
  EXPECT_TRUE(by_name["sub"].is_dir);
  EXPECT_FALSE(by_name["ln"].is_dir);
  EXPECT_EQ(by_name["up"].size, bytes.size());
  EXPECT_TRUE(by_name["up"].modified);

  // A file dated 1960 lists without a time.
  std::ofstream(dir / "sub" / "old").close();
  const timespec in_1960[2] = {{-315619200, 0}, {-315619200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "sub" / "old").c_str(), in_1960, 0), 0);
  auto sub = t->list_dir(d + "/sub");
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 2u); // the entry, and the rest of its line after the folder's line feed
  EXPECT_EQ((*sub)[0].name, "old");
  EXPECT_FALSE((*sub)[0].modified);
  EXPECT_EQ((*sub)[1].name, "nl/sub/old");

  // Nothing in the name ran anywhere: no file named by a command substitution appeared.
  for (const char* ran : {"ran1", "ran2"}) {
    EXPECT_FALSE(fs::exists(home_ / ran));
    EXPECT_FALSE(fs::exists(dir / ran));
    EXPECT_FALSE(fs::exists(fs::path("/") / ran));
  }

  // A missing folder lists as empty; failing commands report their standard error whole.
  auto none = t->list_dir(d + "/missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto missing = t->read_file(d + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("read_file(" + d + "/missing): cat: "));
  EXPECT_TRUE(missing.error().message().ends_with(": No such file or directory\n"));
  auto nostat = t->stat(d + "/missing");
  ASSERT_FALSE(nostat);
  // The GNU stat's error is discarded; the message is the fallback's.
  EXPECT_TRUE(nostat.error().message().starts_with("stat(" + d + "/missing): stat: "))
      << nostat.error().message();
  auto nowrite = t->write_file(d + "/no/such", "a");
  ASSERT_FALSE(nowrite);
  EXPECT_TRUE(nowrite.error().message().starts_with("write_file(" + d + "/no/such): "));

  // Local failures carry their context and the file system's error beneath.
  auto up = t->upload(home_ / "absent", d + "/x");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "reading local file " + (home_ / "absent").string());
  ASSERT_TRUE(up.error().cause());
  EXPECT_EQ(up.error().cause()->message(), "No such file or directory (os error 2)");
  auto down = t->download(d + "/up", home_ / "absent" / "x");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "writing local file " + (home_ / "absent" / "x").string());
  ASSERT_TRUE(down.error().cause());
  EXPECT_EQ(down.error().cause()->message(), "No such file or directory (os error 2)");
  // A failed remote read is passed on unchanged, and nothing is written locally.
  auto down_missing = t->download(d + "/missing", home_ / "never");
  ASSERT_FALSE(down_missing);
  EXPECT_TRUE(down_missing.error().message().starts_with("read_file("));
  EXPECT_FALSE(fs::exists(home_ / "never"));
}

// A remote PATH whose `find` has no -printf and whose `stat` speaks only the BSD form: the
// fallbacks of the SSH command lines take over.
TEST_F(SshTest, FallbacksForBsdStyleTools) {
  auto t = connect_ok(key_auth(*key_));
  ASSERT_TRUE(t);
  const fs::path bin = open_folder(home_, "bin");
  const fs::path log = bin / "stat.log";
  {
    std::ofstream(bin / "find") << "#!/bin/sh\necho \"find: -printf: unknown primary or operator\" "
                                   ">&2\nexit 1\n";
    // BSD stat: no -c; -f prints "%z %m %T %l" (here with the GNU words for the type).
    std::ofstream(bin / "stat")
        << "#!/bin/sh\n"
           "if [ \"$1\" = -c ]; then echo \"stat: illegal option -- c\" >&2; exit 1; fi\n"
           "printf '%s' \"$3\" > '"
        << log.string()
        << "'\n"
           "[ -e \"$3\" ] || { echo \"stat: $3: stat: No such file or directory\" >&2; exit 1; }\n"
           "if [ -d \"$3\" ]; then printf '4096 86400 directory 2\\n';\n"
           "elif [ -L \"$3\" ]; then printf '12 86400 symbolic link 1\\n';\n"
           "else printf '%s 86400 regular file 1\\n' \"$(wc -c < \"$3\")\"; fi\n";
  }
  fs::permissions(bin / "find", fs::perms::all);
  fs::permissions(bin / "stat", fs::perms::all);
  fs::permissions(log.parent_path(), fs::perms::all);
  t->set_env("PATH", bin.string() + ":/usr/bin:/bin");

  const fs::path dir = open_folder(home_, "d 'q' $HOME `x`");
  const std::string d = dir.string();
  ASSERT_TRUE(t->write_file(d + "/a", "12345"));
  fs::create_directory(dir / "b c");

  auto st = t->stat(d);
  ASSERT_TRUE(st) << st.error().chain();
  EXPECT_TRUE(st->is_dir);
  EXPECT_EQ(st->size, 4096u);
  EXPECT_EQ(st->modified->time_since_epoch().count(), 864'000'000'000);
  EXPECT_EQ(read_local(log), d); // the path reached the fallback unchanged
  st = t->stat(d + "/a");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 5u);
  EXPECT_FALSE(st->is_dir);
  auto nostat = t->stat(d + "/missing");
  ASSERT_FALSE(nostat);
  EXPECT_EQ(nostat.error().message(),
            "stat(" + d + "/missing): stat: " + d + "/missing: stat: No such file or directory\n");

  // ls -1 gives names only, joined to the folder as given (a trailing "/" doubles).
  auto entries = t->list_dir(d + "/");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  std::map<std::string, RemoteDirEntry> by_name;
  for (auto& e : *entries)
    by_name[e.name] = e;
  EXPECT_EQ(by_name["a"].path, d + "//a");
  EXPECT_EQ(by_name["b c"].path, d + "//b c");
  EXPECT_FALSE(by_name["b c"].is_dir);
  EXPECT_EQ(by_name["a"].size, 0u);
  EXPECT_FALSE(by_name["a"].modified);
  auto none = t->list_dir(d + "/missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Relative paths are read from the login folder of the remote account; one that begins with "-"
// names a file there. Read as find's action, "-print" would list the login folder itself.
TEST_F(SshTest, PathsBeginningWithADashAreFileNames) {
  auto t = connect_ok(key_auth(*key_));
  ASSERT_TRUE(t);
  auto entries = t->list_dir("-print");
  ASSERT_TRUE(entries) << entries.error().chain();
  std::string names;
  for (const auto& e : *entries)
    names += e.path + "\n";
  EXPECT_EQ(names, "");
  auto st = t->stat("-print");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("stat(-print): stat: ")) << st.error().message();
  EXPECT_NE(st.error().message().find("No such file or directory"), std::string::npos);
}

// A NUL in a command line would reach the server's shell cut short: it runs nothing.
TEST_F(SshTest, NulInACommandOrConnectionTextIsRefused) {
  using namespace std::string_literals;
  auto t = connect_ok(key_auth(*key_));
  ASSERT_TRUE(t);
  const fs::path dir = open_folder(home_, "nul");
  const std::string command = "touch '"s + (dir / "ran").string() + "'\0; echo"s;
  auto out = t->exec(command);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "nul byte found in provided data");
  EXPECT_FALSE(fs::exists(dir / "ran"));
  for (auto made :
       {ssh::connect("127.0.0.1\0x"s, sshd_->port(), *user_, key_auth(*key_), {}),
        ssh::connect("127.0.0.1", sshd_->port(), *user_ + "\0x"s, key_auth(*key_), {}),
        ssh::connect("127.0.0.1", sshd_->port(), *user_, key_auth(key_->string() + "\0x"s), {})}) {
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "nul byte found in provided data");
  }
}

// A codespace's transport hands every operation to its SSH transport unchanged.
TEST_F(SshTest, CodespaceTransportForwardsEveryOperation) {
  auto inner = connect_ok(key_auth(*key_));
  ASSERT_TRUE(inner);
  codespaces::CodespaceTransport t(inner, "cs");
  EXPECT_EQ(t.name(), "cs");
  const fs::path dir = open_folder(home_, "cs dir");
  const std::string d = dir.string();
  const std::string bytes = binary_bytes();
  ASSERT_TRUE(t.write_file(d + "/f", bytes));
  auto back = t.read_file(d + "/f");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes);
  auto st = t.stat(d + "/f");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, bytes.size());
  auto list = t.list_dir(d + "/");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].path, d + "/f"); // as find writes it
  std::ofstream(home_ / "cs.local", std::ios::binary) << bytes;
  ASSERT_TRUE(t.upload(home_ / "cs.local", d + "/g"));
  ASSERT_TRUE(t.download(d + "/g", home_ / "cs.back"));
  EXPECT_EQ(read_local(home_ / "cs.back"), bytes);
  auto bad = t.stat("a b");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("stat(a b): "));
  auto up = t.upload(home_ / "absent", d + "/x");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "reading local file " + (home_ / "absent").string());
  auto pty = t.open_pty(80, 24);
  ASSERT_TRUE(pty) << pty.error().chain();
  ASSERT_TRUE(pty->input->write("echo mark-$((6*7)); exit\n"));
  std::string seen;
  while (seen.find("mark-42") == std::string::npos) {
    auto piece = pty->output->read();
    ASSERT_TRUE(piece);
    ASSERT_FALSE(piece->empty()) << seen;
    seen += *piece;
  }
  auto out = t.exec("echo hi");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text(), "hi\n");
  EXPECT_TRUE(t.disconnect());
  EXPECT_FALSE(inner->exec("true")); // the SSH connection itself is gone
}

} // namespace
} // namespace tarn::remote
