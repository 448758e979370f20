// The readers of the remote back ends: SSH configuration hosts, the WSL listing, docker ps, and
// the authentication choice.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tarn/json/read.hpp"
#include "tarn/remote/docker_ps.hpp"
#include "tarn/remote/ssh.hpp"
#include "tarn/remote/wsl.hpp"

namespace tarn::remote {
namespace {

namespace fs = std::filesystem;

// Four Host lines give four results in file order. The User line ahead of the first Host opens no
// entry of its own, which the count of four shows.
TEST(SshConfig, HostBlocksAndKeywords) {
  // The text mixes CRLF and LF endings, tabs and spaces, and odd keyword case, and its last line
  // has no newline, so that option is read only if the end of the text also ends a line.
  const std::string text = "# comment\n"
                           "User before-any-host\n"
                           "Host alpha beta\r\n"
                           "  HostName a.example\r\n"
                           "\tPort\t+22\n"
                           "  hOsTnAmE  second.example # stays\n"
                           "Match host x\n"
                           "  User after-match\n"
                           "  IdentityFile ~/.ssh/id_alpha\n"
                           "  ForwardAgent YES\n"
                           "Host *\n"
                           "  Port 70000\n"
                           "Host gamma\n"
                           "  Port 2222\n"
                           "  Port -1\n"
                           "  IdentityFile ~other/key\n"
                           "  ForwardAgent yesplease\n"
                           "  ServerAliveInterval 15\n"
                           "  ServerAliveCountMax 4294967296\n"
                           "  Port=22\n"
                           "Host q?\n"
                           "  User = eq\n"
                           "  ProxyJump \"jump host\"";
  // The second argument is the folder that a leading "~/" expands to: "~/.ssh/id_alpha" becomes
  // "/home/u/.ssh/id_alpha", while "~other/key" names another user's home and stays as written.
  const auto hosts = ssh::parse_ssh_config_text(text, fs::path("/home/u"));
  ASSERT_EQ(hosts.size(), 4u);
  // Several patterns on one Host line make one entry, not one per pattern.
  EXPECT_EQ(hosts[0].host, "alpha beta");
  // The later HostName replaces "a.example", and a "#" after the value belongs to it; a line that
  // begins with "#" is skipped.
  EXPECT_EQ(hosts[0].hostname, "second.example # stays");
  EXPECT_EQ(hosts[0].port, 22);
  // A Match line neither ends the block nor opens one, so the options below it land in the Host
  // above.
  EXPECT_EQ(hosts[0].user, "after-match");
  EXPECT_EQ(hosts[0].identity_file, fs::path("/home/u/.ssh/id_alpha"));
  EXPECT_EQ(hosts[0].forward_agent, true);
  EXPECT_EQ(hosts[1].host, "*");
  // 70000 does not fit in 16 bits, so the port is absent, yet the host is still listed.
  EXPECT_EQ(hosts[1].port, std::nullopt);
  EXPECT_EQ(hosts[2].host, "gamma");
  // The final "Port=22" does not restore a port: without whitespace after the keyword the line is
  // not read as Port.
  EXPECT_EQ(hosts[2].port, std::nullopt); // a later invalid value clears the earlier one
  EXPECT_EQ(hosts[2].identity_file, fs::path("~other/key"));
  // An unrecognised word gives false here, unlike an invalid number, which leaves its field
  // absent.
  EXPECT_EQ(hosts[2].forward_agent, false);
  EXPECT_EQ(hosts[2].server_alive_interval, 15u);
  // 4294967296 is 2^32, one past the largest 32-bit unsigned value; it is dropped rather than
  // wrapped to 0.
  EXPECT_EQ(hosts[2].server_alive_count_max, std::nullopt);
  EXPECT_EQ(hosts[2].hostname, std::nullopt);
  EXPECT_EQ(hosts[3].host, "q?");
  // Only whitespace separates keyword and value, so the "=" becomes part of the value, and the
  // quotes of the ProxyJump below are kept too.
  EXPECT_EQ(hosts[3].user, "= eq");
  EXPECT_EQ(hosts[3].proxy_jump, "\"jump host\"");
}

// Each value gets a block of its own, so no earlier Port can hide the result. A leading "+" is
// accepted, but a sign without digits, trailing text or an empty value leaves the port absent.
TEST(SshConfig, PortValues) {
  struct Case {
    std::string value;
    std::optional<std::uint16_t> port;
  } cases[] = {{"2222", 2222}, {"+22", 22}, {"65535", 65535},     {"70000", {}}, {"-1", {}},
               {"2x", {}},     {"+", {}},   {"22 # comment", {}}, {"", {}}};
  for (const auto& c : cases) {
    const auto hosts = ssh::parse_ssh_config_text("Host h\nPort " + c.value + "\n", {});
    // A bad port never costs the host its entry.
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].port, c.port) << c.value;
  }
}

TEST(SshConfig, FileErrors) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("tarn-sshcfg-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The bytes 0xff and 0xfe never occur in valid UTF-8, so this file exists but cannot be read as
  // text.
  std::ofstream(dir / "bad") << "Host \xff\xfe\n";
  auto bad = ssh::parse_ssh_config(dir / "bad");
  ASSERT_FALSE(bad);
  // Undecodable content and a missing file share the same outer message, which names the path.
  EXPECT_EQ(bad.error().message(), "reading " + (dir / "bad").string());
  auto missing = ssh::parse_ssh_config(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "reading " + (dir / "missing").string());
  fs::remove_all(dir);
}

// Eleven lines yield eight rows: the header, the blank line and "theta", which has no third word,
// give none.
TEST(WslList, Lines) {
  const std::string listing = "* first Running 2\n" // the header line is skipped, whatever it is
                              "* alpha Running 2\n"
                              "  beta Stopped 1\r\n"
                              "**gamma Running 2\n"
                              "delta Running +1\n"
                              "eps Running 300\n"
                              "zeta Running x2\n"
                              "eta Running 2 extra words\n"
                              "theta Running\n"
                              "   \n"
                              "iota Installing \xff";
  const auto d = wsl::parse_wsl_list(listing);
  // A leading "*" marks the default, even doubled and joined to the name as in "**gamma". "+1"
  // reads as version 1, while 300, "x2" and the stray byte after "Installing" fall back to 2.
  // Words after the third are ignored.
  struct Row {
    std::string name, state;
    int version;
    bool is_default;
  } expected[] = {{"alpha", "Running", 2, true}, {"beta", "Stopped", 1, false},
                  {"gamma", "Running", 2, true}, {"delta", "Running", 1, false},
                  {"eps", "Running", 2, false},  {"zeta", "Running", 2, false},
                  {"eta", "Running", 2, false},  {"iota", "Installing", 2, false}};
  // A differing count has to stop the test here, since the loop indexes expected by the size of
  // the parsed list.
  ASSERT_EQ(d.size(), std::size(expected));
  for (std::size_t i = 0; i < d.size(); ++i) {
    EXPECT_EQ(d[i].name, expected[i].name);
    EXPECT_EQ(d[i].state, expected[i].state);
    EXPECT_EQ(d[i].version, expected[i].version) << d[i].name;
    EXPECT_EQ(d[i].is_default, expected[i].is_default) << d[i].name;
  }
}

// A line needs at least four tab-separated fields; the fifth, the ports, may be missing. That
// drops the blank line, "no tabs here" and "a\tb\tc", leaving five of eight lines.
TEST(DockerPs, Lines) {
  const std::string out = "id1\tweb\tnginx\tUp 2 hours\t0.0.0.0:80->80/tcp\n"
                          "id2\tdb\tpostgres\tExited (0)\r\n"
                          "\n"
                          "no tabs here\n"
                          "a\tb\tc\n"
                          "id3\tx\timg\tUp\tp1\tp2\n"
                          "  \t \t \t \n"
                          "id4\tlast\timg\tUp\t";
  const auto c = parse_docker_ps(out);
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0].ports, "0.0.0.0:80->80/tcp");
  EXPECT_EQ(c[0].status, "Up 2 hours");
  EXPECT_EQ(c[1].name, "db");
  // The "\r" of a CRLF ending is not left on the last field.
  EXPECT_EQ(c[1].status, "Exited (0)");
  EXPECT_EQ(c[1].ports, "");
  // The fifth field takes the rest of the line, so further tabs stay inside it.
  EXPECT_EQ(c[2].ports, "p1\tp2");
  // Fields are not trimmed: a line of blanks with three tabs still has four fields and counts as a
  // row.
  EXPECT_EQ(c[3].id, "  ");
  EXPECT_EQ(c[3].status, " ");
  EXPECT_EQ(c[4].id, "id4");
  EXPECT_EQ(c[4].ports, "");
  EXPECT_TRUE(parse_docker_ps("").empty());
  // A change to the format string that alters its length fails here, a prompt to check the
  // parser's field positions too.
  EXPECT_EQ(kDockerPsFormat.size(), 52u);
}

// Key order and unknown keys do not matter, and a null passphrase equals a missing one. The error
// texts are compared whole, so their wording is part of what is fixed here.
TEST(SshAuthPayload, Decoding) {
  struct Case {
    std::string json;
    std::string expect; // "password", "keyfile:<path>|<passphrase>", "agent" or "err:<cause>"
  } cases[] = {
      {R"({"kind":"password","password":"pw"})", "password:pw"},
      {R"({"password":"pw","kind":"password","extra":1})", "password:pw"},
      {R"({"kind":"keyfile","path":"/k"})", "keyfile:/k|-"},
      {R"({"kind":"keyfile","path":"/k","passphrase":null})", "keyfile:/k|-"},
      {R"({"kind":"keyfile","path":"/k","passphrase":"pp"})", "keyfile:/k|pp"},
      {R"({"kind":"agent","path":"/ignored"})", "agent"},
      {R"({"password":"pw"})", "err:missing field `kind`"},
      {R"({"kind":"Password","password":"pw"})",
       "err:unknown variant `Password`, expected one of `password`, `keyfile`, `agent`"},
      {R"({"kind":"password"})", "err:missing field `password`"},
      {R"({"kind":"keyfile"})", "err:missing field `path`"},
      {R"({"kind":"password","password":5})", "err:invalid type: integer `5`, expected a string"},
      {R"({"kind":1})", "err:invalid type: integer `1`, expected variant identifier"},
      {"null", "err:invalid type: null, expected internally tagged enum SshAuthPayload"},
      {"true", "err:invalid type: boolean `true`, expected internally tagged enum SshAuthPayload"},
      {R"("agent")",
       "err:invalid type: string \"agent\", expected internally tagged enum SshAuthPayload"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    auto auth = SshAuthPayload::from_value(*v);
    // Flattening the outcome to one string lets a single comparison check both the chosen
    // alternative and its fields; "-" stands for no passphrase.
    std::string got;
    if (!auth)
      got = "err:" + auth.error();
    else if (auto* p = std::get_if<SshAuthPayload::Password>(&auth->choice))
      got = "password:" + p->password;
    else if (auto* k = std::get_if<SshAuthPayload::KeyFile>(&auth->choice))
      got = "keyfile:" + k->path + "|" + k->passphrase.value_or("-");
    else
      got = "agent";
    EXPECT_EQ(got, c.expect) << c.json;
  }
}

} // namespace
} // namespace tarn::remote
