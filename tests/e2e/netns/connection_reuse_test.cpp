// A name that resolves first to loopback and then to a public address, through the commands: an
// unguarded transfer (the model download of provisioning, the update check) leaves an idle
// connection to 127.0.0.1 in the shared pool; the name then resolves to 198.51.100.7, and a
// guarded command (fetch, the proxy with the caller's credentials) checks and pins that address.
// The guarded request goes to 198.51.100.7, never over the pooled loopback connection: the
// loopback canary sees nothing of it, no caller header included.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "driver.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"
#include "test_http_server.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;

const std::string kName = "marketplace.orvane.dev"; // allow-listed for the proxy

class ConnectionReuseTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* netns = std::getenv("TARN_NETNS_DIR");
    if (!netns)
      GTEST_SKIP() << "needs tests/support/netns_run.sh";
    hosts_ = fs::path(netns) / "hosts";
    original_hosts_ = read_file(hosts_);
    canary_log_ = root_ / "canary.jsonl";
    canary_ = std::make_unique<TestHttpServer>(
        HttpServerOptions{.bind = "127.0.0.1", .root = root_ / "canary", .log = canary_log_});
    port_ = std::to_string(canary_->port());
    public_log_ = root_ / "public.jsonl";
    public_ = std::make_unique<TestHttpServer>(
        HttpServerOptions{.bind = "198.51.100.7", .port = canary_->port(), .log = public_log_});

    write_file(root_ / "canary/secret", "SECRET");
    write_file(root_ / "canary/model", model_);
    const std::string sha = shell_output("sha256sum '" + (root_ / "canary/model").string() + "'");
    write_file(root_ / "canary/ai/models",
               R"({"providers":[{"models":[{"name":"m","local":{"url":"http://)" + kName + ":" +
                   port_ + R"(/model","sha256":")" + sha.substr(0, 64) + R"(","size":)" +
                   std::to_string(model_.size()) + "}}]}]}");
    write_file(root_ / "canary/latest.json",
               R"({"version":"1.0.0","pub_date":"2024-05-01T12:30:00Z","platforms":{}})");
  }
  void TearDown() override {
    if (!original_hosts_.empty())
      resolve_name_to(""); // back to the namespace's own table
  }

  // Rewrites the namespace's /etc/hosts in place (it is a bind mount of that file), so the next
  // lookup of the name answers `address`; "" restores the table as it was.
  void resolve_name_to(const std::string& address) {
    std::ofstream out(hosts_, std::ios::trunc);
    out << original_hosts_;
    if (!address.empty())
      out << address << " " << kName << "\n";
  }

  std::unique_ptr<Driver> start() {
    return std::make_unique<Driver>(
        DriverOptions{.env = {{"TARN_UPDATE_ENDPOINTS",
                               "[\"http://" + kName + ":" + port_ + "/latest.json\"]"}}});
  }

  // Leaves an idle connection from `d` to the canary, for the name.
  void leave_a_loopback_connection(Driver& d, const std::string& how) {
    if (how == "llm_provision") {
      auto r = d.call("llm_provision", json::Object{{"coreUrl", "http://127.0.0.1:" + port_},
                                                    {"token", "provisioning-token"}});
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(json::to_string(*r), "true");
    } else {
      ASSERT_TRUE(d.call("update_check", json::Object{{"explicit", true}}));
    }
    const auto seen = logged_paths(canary_log_);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), how == "llm_provision" ? "/model" : "/latest.json");
  }

  TempDir root_;
  fs::path hosts_, canary_log_, public_log_;
  std::string original_hosts_, port_;
  const std::string model_ = std::string(100000, 'm');
  std::unique_ptr<TestHttpServer> canary_, public_;
};

TEST_F(ConnectionReuseTest, AGuardedRequestNeverTakesAPooledConnectionToAnotherAddress) {
  struct Case {
    std::string leave, command;
  } cases[] = {
      {"llm_provision", "fetch_url_text"},
      {"update_check", "fetch_url_text"},
      {"llm_provision", "proxy_request_full"},
      {"update_check", "proxy_request_full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leave + " then " + c.command);
    fs::remove(canary_log_);
    fs::remove(public_log_);
    resolve_name_to("127.0.0.1");
    auto d = start();
    leave_a_loopback_connection(*d, c.leave);
    const auto canary_before = logged_paths(canary_log_);

    resolve_name_to("198.51.100.7");
    const std::string url = "http://" + kName + ":" + port_ + "/secret";
    if (c.command == "fetch_url_text") {
      EXPECT_EQ(json::to_string(*d->call("fetch_url_text", json::Object{{"url", url}})),
                "\"not found\"");
    } else {
      auto r = d->call("proxy_request_full",
                       json::Object{{"url", url},
                                    {"method", "GET"},
                                    {"headers", json::Object{{"Authorization", "Bearer caller"}}}});
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ((*r)["status"], 404);
    }
    EXPECT_EQ(logged_paths(canary_log_), canary_before);
    EXPECT_EQ(read_file(canary_log_).find("Bearer caller"), std::string::npos);
    EXPECT_EQ(logged_paths(public_log_), std::vector<std::string>{"/secret"});
    if (c.command == "proxy_request_full") {
      EXPECT_NE(read_file(public_log_).find("Bearer caller"), std::string::npos);
    }
  }
}

} // namespace
} // namespace tarn::test
