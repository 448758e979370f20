// The remote commands through the headless driver: the registry, SSH against a loopback OpenSSH
// server, the SSH configuration hosts, docker and WSL listings.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "driver.hpp"
#include "proc_scan.hpp"
#include "sshd.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "ok:" and the result as compact JSON, or "err:" and the error. The driver reads replies into
// values whose object keys are sorted; expected texts go through the same reader (see ok()).
std::string dump(const std::expected<json::Value, std::string>& r) {
  // Both branches carry a prefix, so an error text can never equal an expected result.
  return r ? "ok:" + json::to_string(*r) : "err:" + r.error();
}
// Sorting the keys on both sides lets the literals keep a readable key order. Text that does not
// parse gives a string that dump cannot produce, so the comparison fails and shows it.
std::string ok(const std::string& json_text) {
  auto v = json::parse(json_text);
  return v ? "ok:" + json::to_string(*v) : "bad expected JSON: " + json_text;
}

// Walks the refusals that need no server: unknown ids, arguments that do not decode, and programs
// that cannot be found. The empty listing at the end shows that none of the failed connects left
// an entry.
TEST(RemoteCommands, WithoutConnections) {
  TempDir tmp;
  Driver d({.home = tmp.path(), .env = {{"PATH", "/nonexistent"}}});
  EXPECT_EQ(dump(d.call("remote_active_connections")), "ok:[]");
  // Both commands report the unknown id, but the disconnect puts its own context in front of it.
  EXPECT_EQ(dump(d.call("remote_exec_ssh", {{"connectionId", 5}, {"command", "true"}})),
            "err:no connection with id 5");
  EXPECT_EQ(dump(d.call("remote_disconnect", {{"connectionId", 5}})),
            "err:disconnect failed: no connection with id 5");
  const json::Value agent = {{"kind", "agent"}};
  // 65536 is one more than a u16 holds, so it is refused while the arguments are decoded. Port 0
  // in the next call does decode and fails at the connect, hence the different prefix.
  EXPECT_EQ(dump(d.call("remote_connect_ssh",
                        {{"host", "127.0.0.1"}, {"user", "u"}, {"port", 65536}, {"auth", agent}})),
            "err:invalid args `port` for command `remote_connect_ssh`: invalid value: integer "
            "`65536`, expected u16");
  EXPECT_EQ(dump(d.call("remote_connect_ssh",
                        {{"host", "127.0.0.1"}, {"user", "u"}, {"port", 0}, {"auth", agent}})),
            "err:SSH connect failed: SSH connect to 127.0.0.1:0");
  // The port is missing here too, yet the answer names auth: leaving out the port is not what is
  // refused.
  EXPECT_EQ(dump(d.call("remote_connect_ssh", {{"host", "h"}, {"user", "u"}})),
            "err:invalid args `auth` for command `remote_connect_ssh`: command "
            "remote_connect_ssh missing required key auth");
  // call_text takes the arguments as JSON text, so the repeated key reaches the decoder as
  // written.
  EXPECT_EQ(dump(d.call_text("remote_connect_ssh",
                             R"({"host":"h","user":"u","auth":{"kind":"agent","kind":"agent"}})")),
            "err:invalid args `auth` for command `remote_connect_ssh`: duplicate field `kind`");
  // The variant's members are read as written too; keys it does not know may repeat.
  EXPECT_EQ(
      dump(d.call_text(
          "remote_connect_ssh",
          R"({"host":"h","user":"u","auth":{"kind":"password","password":"a","password":5}})")),
      "err:invalid args `auth` for command `remote_connect_ssh`: duplicate field `password`");
  // The kind may follow the other members. Once it is known to be "keyfile", path is required, and
  // the password given does not stand in for it.
  EXPECT_EQ(
      dump(d.call_text("remote_connect_ssh",
                       R"({"host":"h","user":"u","auth":{"password":"a","kind":"keyfile"}})")),
      "err:invalid args `auth` for command `remote_connect_ssh`: missing field `path`");
  EXPECT_EQ(dump(d.call_text("remote_connect_ssh", R"({"host":"h","user":"u","auth":["agent"]})")),
            "err:invalid args `auth` for command `remote_connect_ssh`: invalid type: sequence, "
            "expected internally tagged enum SshAuthPayload");
  // The repeated "x" is accepted, which shows in the error coming from the connect and not from
  // the argument decoding. Just the prefix is compared, since the rest depends on how the connect
  // to port 1 fails.
  const auto repeated_unknown = dump(d.call_text(
      "remote_connect_ssh",
      R"({"host":"127.0.0.1","port":1,"user":"u","auth":{"kind":"agent","x":1,"x":2}})"));
  EXPECT_TRUE(repeated_unknown.starts_with("err:SSH connect failed: ")) << repeated_unknown;
  // No wsl and no docker on this PATH.
  EXPECT_EQ(dump(d.call("remote_list_wsl_distros")),
            "err:WSL list failed: running wsl --list --verbose");
  EXPECT_EQ(dump(d.call("remote_connect_wsl", {{"distro", "x"}})),
            "err:WSL connect failed: No such file or directory (os error 2)");
  EXPECT_EQ(dump(d.call("remote_list_containers")),
            "err:failed to run docker ps: No such file or directory (os error 2)");
  EXPECT_EQ(dump(d.call("remote_active_connections")), "ok:[]");
}

// Covers the hosts read from ~/.ssh/config: no file, a file with many odd lines, and one that
// cannot be read as text.
TEST(RemoteCommands, SshConfigHosts) {
  TempDir tmp;
  Driver d({.home = tmp.path()});
  EXPECT_EQ(dump(d.call("remote_list_ssh_hosts")), "ok:[]"); // no file
  // The two Host lines with a wildcard are left out, and "User all" under "Host *" is not passed
  // on to the others. "box two" stays one entry. The Match line does not end its block, so User
  // and IdentityFile below it count for "box two". "+22" reads as 22, while 70000 does not fit a
  // port and gives null. The carriage returns must not end up in the values.
  write_file(tmp / ".ssh/config", "Host *\r\n  User all\r\nHost web *.corp\r\n  Port 2\r\n"
                                  "Host box two\r\n  HostName b.example\r\n  Port +22\r\n"
                                  "Match all\r\n  User me\r\n  IdentityFile ~/.ssh/k\r\n"
                                  "Host big\r\n  Port 70000\r\n");
  // "~" in IdentityFile is replaced by the home given to the core, here the temporary folder.
  EXPECT_EQ(dump(d.call("remote_list_ssh_hosts")),
            ok("[{\"host\":\"box two\",\"hostname\":\"b.example\",\"port\":22,\"user\":\"me\","
               "\"identity_file\":\"" +
               (tmp / ".ssh/k").string() +
               "\"},{\"host\":\"big\",\"hostname\":null,\"port\":null,\"user\":null,"
               "\"identity_file\":null}]"));
  // The byte 0xFF never occurs in UTF-8. The file then fails as a whole, with an error and not an
  // empty list.
  write_file(tmp / ".ssh/config", "Host \xff\n");
  EXPECT_EQ(dump(d.call("remote_list_ssh_hosts")),
            "err:failed to parse SSH config: reading " + (tmp / ".ssh/config").string());
}

// Puts a shell script named docker first on the PATH. The script reads the mode file at each run,
// so one core can be led through all three outcomes.
TEST(RemoteCommands, DockerListing) {
  TempDir tmp;
  const auto bin = tmp / "bin";
  // The script answers by the mode file: a listing, a daemon that is down, or another failure.
  write_file(
      bin / "docker",
      "#!/bin/sh\n"
      "printf '%s|' \"$@\" > \"" +
          (tmp / "args").string() +
          "\"\n"
          "case $(cat \"" +
          (tmp / "mode").string() +
          "\") in\n"
          "list) printf 'a1\\tweb\\tnginx\\tUp 1 hour\\t80/tcp\\r\\n\\nb2\\tdb\\tpg\\tExited "
          "(0)\\nskip me\\n';;\n"
          "down) echo 'Cannot connect to the Docker daemon' >&2; exit 1;;\n"
          "*) printf 'permission denied\\n' >&2; exit 2;;\n"
          "esac\n");
  fs::permissions(bin / "docker", fs::perms::owner_all);
  // /usr/bin and /bin stay on the PATH because the script itself calls cat.
  Driver d({.home = tmp.path(), .env = {{"PATH", bin.string() + ":/usr/bin:/bin"}}});
  write_file(tmp / "mode", "list");
  // The printed listing has a carriage return after the first row, an empty line, a row without
  // the ports field and a line without tabs. The first is trimmed, the empty line and "skip me"
  // are dropped, and "db" is kept with empty ports.
  EXPECT_EQ(dump(d.call("remote_list_containers")),
            ok("[{\"id\":\"a1\",\"name\":\"web\",\"image\":\"nginx\",\"status\":\"Up 1 hour\","
               "\"ports\":\"80/tcp\"},{\"id\":\"b2\",\"name\":\"db\",\"image\":\"pg\",\"status\":"
               "\"Exited (0)\",\"ports\":\"\"}]"));
  // The script writes "|" after each argument, so this checks where the arguments end as well as
  // their text: the format must arrive as one argument with real tabs in it.
  EXPECT_EQ(read_file(tmp / "args"),
            "ps|-a|--format|{{.ID}}\t{{.Names}}\t{{.Image}}\t{{.Status}}\t{{.Ports}}|");
  // A daemon that is not running counts as having no containers; other failures, as in the next
  // mode, are errors.
  write_file(tmp / "mode", "down");
  EXPECT_EQ(dump(d.call("remote_list_containers")), "ok:[]");
  write_file(tmp / "mode", "other");
  // The program's error output is passed on unchanged, with its line feed.
  EXPECT_EQ(dump(d.call("remote_list_containers")), "err:docker ps failed: permission denied\n");
}

// Against OpenSSH on loopback. Commands run as a throwaway account whose shell is /bin/sh.
class RemoteSsh : public ::testing::Test {
protected:
  void SetUp() override {
    // TearDown runs even after a skip, so it has to cope with the members that were not set up.
    if (!sshd_available() || ::geteuid() != 0)
      GTEST_SKIP() << "needs /usr/sbin/sshd and root";
    // sshd reads the authorized keys as the account: the folders must let it through.
    fs::permissions(tmp_.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    sshd_.emplace(tmp_ / "sshd");
    key_ = sshd_->make_key("id_test", {"-t", "ed25519"});
    // The process id in the name keeps test runs at the same time apart. The password is repeated
    // in the test that logs in with it.
    account_.emplace("tarne2e" + std::to_string(::getpid() % 100000), "pw-E2e-1");
    // Open to all accounts because a remote command, running as the throwaway account, writes its
    // process id here.
    fs::create_directories(tmp_ / "shared");
    fs::permissions(tmp_ / "shared", fs::perms::all);
  }
  // Order matters: the remote sleep is ended first, then the server is stopped, and the account
  // goes last, after a short pause, because processes running as an account can stand in the way
  // of its removal.
  void TearDown() override {
    // The check for a positive number is essential: kill with -1 signals every process the caller
    // may signal, and as root that is nearly the whole system. Zero would signal the test's own
    // process group.
    if (sleeper_ > 0)
      ::kill(sleeper_, SIGKILL);
    sshd_.reset();
    std::this_thread::sleep_for(100ms);
    account_.reset();
  }
  json::Value connect_args(const std::string& user, const json::Value& auth) {
    return {{"host", "127.0.0.1"}, {"user", user}, {"port", sshd_->port()}, {"auth", auth}};
  }
  json::Value key_auth() { return {{"kind", "keyfile"}, {"path", key_.string()}}; }
  // The host:port form that labels and error messages use.
  std::string where() { return "127.0.0.1:" + std::to_string(sshd_->port()); }

  // Destroyed last of the members, since the server and the keys keep their files below it.
  TempDir tmp_;
  std::optional<LoopbackSshd> sshd_;
  std::optional<ThrowawayAccount> account_;
  fs::path key_;
  // Process id of the remote sleep, or -1 while there is none. The test that starts one sets it,
  // so that TearDown can end it even if the test stops early.
  pid_t sleeper_ = -1;
};

// Follows two connections through one core: root by key as id 1, then the account by password as
// id 2 after a refused attempt. The later steps depend on these ids.
TEST_F(RemoteSsh, ConnectExecAndDisconnect) {
  Driver d({.home = tmp_ / "home"});
  EXPECT_EQ(
      dump(d.call("remote_connect_ssh", connect_args("root", key_auth()))),
      ok("{\"id\":1,\"kind\":\"ssh\",\"label\":\"root@" + where() + "\",\"connected_secs\":0}"));
  // A refused password registers nothing and takes no id.
  EXPECT_EQ(
      dump(d.call("remote_connect_ssh",
                  connect_args(account_->name(), {{"kind", "password"}, {"password", "wrong"}}))),
      "err:SSH connect failed: SSH authentication failed for " + account_->name() + "@" + where());
  auto listed = d.call("remote_active_connections");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(dump(d.call(
                "remote_connect_ssh",
                connect_args(account_->name(), {{"kind", "password"}, {"password", "pw-E2e-1"}}))),
            ok("{\"id\":2,\"kind\":\"ssh\",\"label\":\"" + account_->name() + "@" + where() +
               "\",\"connected_secs\":0}"));
  EXPECT_EQ(
      dump(d.call("remote_exec_ssh", {{"connectionId", 2}, {"command", "echo e>&2; exit 3"}})),
      ok("{\"stdout\":\"\",\"stderr\":\"e\\n\",\"exit_code\":3}"));
  // The shell kills itself, so it leaves no exit status, and the result shows -1 in its place.
  EXPECT_EQ(dump(d.call("remote_exec_ssh", {{"connectionId", 2}, {"command", "kill -9 $$"}})),
            ok("{\"stdout\":\"\",\"stderr\":\"\",\"exit_code\":-1}"));
  // The octal bytes are E2 82 and, after a pause, AC: together the euro sign in UTF-8. The pause
  // makes them likely to arrive in two pieces, which must be joined before they are decoded.
  EXPECT_EQ(dump(d.call("remote_exec_ssh",
                        {{"connectionId", 2},
                         {"command", "printf '\\342\\202'; sleep 0.2; printf '\\254'"}})),
            ok("{\"stdout\":\"\xe2\x82\xac\",\"stderr\":\"\",\"exit_code\":0}"));

  // Encrypted key without its passphrase; the agent choice without a default key.
  const auto enc = sshd_->make_key("id_enc", {"-t", "ed25519"}, "pp");
  EXPECT_EQ(dump(d.call("remote_connect_ssh",
                        connect_args("root", {{"kind", "keyfile"}, {"path", enc.string()}}))),
            "err:SSH connect failed: loading SSH key " + enc.string());
  // This home holds no default key, so the agent choice finds nothing to log in with.
  EXPECT_EQ(dump(d.call("remote_connect_ssh", connect_args("root", {{"kind", "agent"}}))),
            "err:SSH connect failed: SSH agent auth: no default key found in ~/.ssh/");
  // The host was recorded under [host]:port.
  const auto known = tmp_ / "home/.ssh/known_hosts";
  // ssh-keygen -F exits with 0 when it finds the host, so OpenSSH's own tool confirms that the
  // entry is readable.
  EXPECT_EQ(run_program({"ssh-keygen", "-F", "[127.0.0.1]:" + std::to_string(sshd_->port()), "-f",
                         known.string()}),
            0);

  EXPECT_EQ(dump(d.call("remote_disconnect", {{"connectionId", 1}})), "ok:null");
  // A second disconnect is an error: the id was dropped with the first.
  EXPECT_EQ(dump(d.call("remote_disconnect", {{"connectionId", 1}})),
            "err:disconnect failed: no connection with id 1");
  EXPECT_EQ(dump(d.call("remote_disconnect", {{"connectionId", 2}})), "ok:null");
  EXPECT_EQ(dump(d.call("remote_active_connections")), "ok:[]");
}

// Known-hosts lines that libssh alone would skip: a revoked key and a changed key written with a
// carriage return are refused, nothing is registered and the file stays as it was; the server's
// key on a tab-separated line connects.
TEST_F(RemoteSsh, RevokedAndChangedHostKeysAreRefused) {
  Driver d({.home = tmp_ / "home"});
  const auto known = tmp_ / "home/.ssh/known_hosts";
  const std::string name = "[127.0.0.1]:" + std::to_string(sshd_->port());
  // A public key file reads "type blob comment". The type and blob are cut out at the spaces to
  // build known_hosts lines from them.
  const std::string pub = read_file(sshd_->dir() / "host_ed25519.pub");
  const std::string type = pub.substr(0, pub.find(' '));
  const std::string blob =
      pub.substr(type.size() + 1, pub.find(' ', type.size() + 1) - type.size() - 1);
  // Also an ed25519 key, so the length of `type` fits here too, and the changed entry differs from
  // the server's key in the blob alone.
  const std::string other =
      read_file(sshd_->make_key("id_other", {"-t", "ed25519"}).string() + ".pub");
  const std::string other_blob =
      other.substr(type.size() + 1, other.find(' ', type.size() + 1) - type.size() - 1);
  const std::string file = known.string();
  // In the first case the same key also stands on a plain line below the revoked one, and the
  // revocation must win.
  struct Case {
    std::string lines, answer;
  } cases[] = {
      {"@revoked " + name + " " + type + " " + blob + "\n" + name + " " + type + " " + blob + "\n",
       "err:SSH connect failed: the host key of " + where() + " is marked as revoked in " + file},
      {name + " " + type + " " + other_blob + "\r\n",
       "err:SSH connect failed: the host key of " + where() +
           " does not match the key recorded in " + file +
           "; remove the old entry if the host key really changed"},
  };
  for (const auto& c : cases) {
    write_file(known, c.lines);
    EXPECT_EQ(dump(d.call("remote_connect_ssh", connect_args("root", key_auth()))), c.answer);
    // A refused connect must neither add the offered key nor rewrite the lines.
    EXPECT_EQ(read_file(known), c.lines);
  }
  EXPECT_EQ(dump(d.call("remote_active_connections")), "ok:[]");
  const std::string tabs = name + "\t" + type + "\t" + blob + "\r\n";
  write_file(known, tabs);
  // Id 1 shows that the two refused connects used none.
  EXPECT_EQ(
      dump(d.call("remote_connect_ssh", connect_args("root", key_auth()))),
      ok("{\"id\":1,\"kind\":\"ssh\",\"label\":\"root@" + where() + "\",\"connected_secs\":0}"));
  // The host was already known, so no second entry is added.
  EXPECT_EQ(read_file(known), tabs);
}

// While one command sleeps on connection 1, the listing, a new connect and a command on the new
// connection must all be answered. Disconnecting connection 1 then has to end the waiting request.
TEST_F(RemoteSsh, ALongCommandHoldsUpNothing) {
  Driver d({.home = tmp_ / "home"});
  const json::Value auth = key_auth();
  ASSERT_TRUE(d.call("remote_connect_ssh", connect_args(account_->name(), auth)));
  const auto pid_file = tmp_ / "shared/sleep.pid";
  // send does not wait for the answer; wait_answer collects it below. With exec the sleep takes
  // over the shell's process, so the number written by "echo $$" is the sleep's own.
  const auto running = d.send(
      "remote_exec_ssh",
      {{"connectionId", 1}, {"command", "echo $$ > '" + pid_file.string() + "'; exec sleep 600"}});
  // The shell makes the file before it writes the line: wait for the whole line.
  eventually([&] { return read_file(pid_file).ends_with('\n'); });
  ASSERT_TRUE(fs::exists(pid_file));
  // Noted before the checks that may end the test, so TearDown still kills the sleep after a
  // failure.
  sleeper_ = std::atoi(read_file(pid_file).c_str());

  auto listed = d.call("remote_active_connections");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  auto second = d.call("remote_connect_ssh", connect_args(account_->name(), auth));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["id"], 2);
  EXPECT_EQ(dump(d.call("remote_exec_ssh", {{"connectionId", 2}, {"command", "echo hi"}})),
            ok("{\"stdout\":\"hi\\n\",\"stderr\":\"\",\"exit_code\":0}"));

  // The disconnect itself answers "ok:null" while a command is still running on the connection.
  EXPECT_EQ(dump(d.call("remote_disconnect", {{"connectionId", 1}})), "ok:null");
  // The request that was cut off gets an error, not a result with made-up output or exit code.
  auto ended = d.wait_answer(running);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().starts_with("remote exec failed: ")) << ended.error();
  // The sshd log shows the client's disconnect.
  std::string log;
  // Each try stores the log it read, so the check after the wait looks at the last one.
  eventually([&] {
    log = sshd_->log();
    return log.find("Received disconnect") != std::string::npos;
  });
  EXPECT_NE(log.find("Received disconnect"), std::string::npos);
  EXPECT_EQ(dump(d.call("remote_disconnect", {{"connectionId", 2}})), "ok:null");
}

// The first connect must succeed, because it records the server's key in this home. The same
// address then offers another key, and the second connect has to be refused although the login
// details are unchanged.
TEST_F(RemoteSsh, ChangedHostKeyIsRefused) {
  Driver d({.home = tmp_ / "home"});
  auto first = d.call("remote_connect_ssh", connect_args(account_->name(), key_auth()));
  ASSERT_TRUE(first);
  // Disconnects first, so that the second attempt starts without an open connection to the host.
  ASSERT_EQ(dump(d.call("remote_disconnect", {{"connectionId", 1}})), "ok:null");
  sshd_->change_host_key();
  auto refused = d.call("remote_connect_ssh", connect_args(account_->name(), key_auth()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("SSH connect failed: the host key of " + where()))
      << refused.error();
}

// The home holds a single key, under the name id_rsa, so a successful login means that the agent
// choice tried that file.
TEST_F(RemoteSsh, AgentChoiceUsesIdRsa) {
  const auto rsa = sshd_->make_key("rsa", {"-t", "rsa", "-b", "2048"});
  fs::create_directories(tmp_ / "home/.ssh");
  fs::copy_file(rsa, tmp_ / "home/.ssh/id_rsa");
  Driver d({.home = tmp_ / "home"});
  // This local `ok` hides the helper function of the same name within the test.
  auto ok = d.call("remote_connect_ssh", connect_args(account_->name(), {{"kind", "agent"}}));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(dump(d.call("remote_disconnect", {{"connectionId", 1}})), "ok:null");
}

} // namespace
} // namespace tarn::test
