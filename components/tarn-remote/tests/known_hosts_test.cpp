// The host-key algorithms a connect offers, ordered by what the known-hosts file records for the
// host (which key the server then shows is tested against sshd and ssh(1) in ssh_test.cpp).
#include "../src/known_hosts.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "sshd.hpp"

namespace tarn::remote::ssh {
namespace {

namespace fs = std::filesystem;

constexpr char kOffered[] =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp521,rsa-sha2-256,rsa-sha2-512";

TEST(HostKeyAlgorithms, RecordedTypesComeFirst) {
  test::TempDir dir;
  // "type base64" of a new key of each kind.
  const auto key = [&](const std::string& name, std::vector<std::string> type) {
    std::vector<std::string> argv = {"ssh-keygen", "-q"};
    argv.insert(argv.end(), type.begin(), type.end());
    argv.insert(argv.end(), {"-N", "", "-f", (dir / name).string()});
    EXPECT_EQ(test::run_program(argv), 0);
    const std::string text = test::slurp(dir / (name + ".pub"));
    return text.substr(0, text.find(' ', text.find(' ') + 1));
  };
  const std::string rsa = key("rsa", {"-t", "rsa", "-b", "1024"});
  const std::string ed = key("ed", {"-t", "ed25519"});
  const std::string p521 = key("p521", {"-t", "ecdsa", "-b", "521"});
  const std::string p384 = key("p384", {"-t", "ecdsa", "-b", "384"});
  const std::string rsa_blob = rsa.substr(rsa.find(' ') + 1);
  struct Case {
    std::string file, order;
  } cases[] = {
      {"", kOffered},
      {"h " + rsa + "\n",
       "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp521"},
      {"h\trsa-sha2-256\t" + rsa_blob + "\r\n",
       "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp521"},
      {"h " + p521 + "\n",
       "ecdsa-sha2-nistp521,ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-256,rsa-sha2-512"},
      {"h " + rsa + "\nh " + ed + "\n",
       "ssh-ed25519,rsa-sha2-512,rsa-sha2-256,ecdsa-sha2-nistp256,ecdsa-sha2-nistp521"},
      {"h " + p384 + "\n", kOffered}, // a type that is not offered
      {"@revoked h " + rsa + "\n", kOffered},
      {"h " + rsa + "\n@revoked h rsa-sha2-512 " + rsa_blob + "\n", kOffered},
      {"@cert-authority h " + rsa + "\n", kOffered},
      {"other " + rsa + "\n", kOffered},
      {"h ssh-ed25519 " + rsa_blob + "\n", kOffered}, // not a key: the type is not the blob's
  };
  for (const auto& c : cases)
    EXPECT_EQ(host_key_algorithms(c.file, "h", kOffered), c.order) << c.file;
}

} // namespace
} // namespace tarn::remote::ssh
