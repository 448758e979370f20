// `remote_connect_container` and the container connection through the headless driver, against
// the scripted Docker daemon on a Unix socket in this process.
#include <filesystem>

#include <gtest/gtest.h>

#include "driver.hpp"
#include "fake_docker.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

using json::Value;

// Flattens a call's result into one string so that success and failure are compared the same way:
// a value becomes its JSON text, so null reads "null" and a string keeps its quotes, while a
// failure becomes "err:" and its message.
std::string out(const std::expected<Value, std::string>& r) {
  return r ? json::to_string(*r) : "err:" + r.error();
}

Value config_arg(const std::filesystem::path& p) {
  return Value(json::Object{{"configPath", p.string()}});
}

TEST(DevContainer, ConnectFailures) {
  TempDir dir;
  // Declared before the driver, which needs its address at start; destruction runs in reverse, so
  // the daemon and the directory outlive the driver.
  remote::testing::FakeDocker fake;
  Driver d({.env = {{"DOCKER_HOST", fake.docker_host()}}});
  const auto cfg = dir / "ws/.devcontainer/devcontainer.json";

  // Nothing has been written at this path yet, so reading is the step that fails.
  EXPECT_EQ(out(d.call("remote_connect_container", config_arg(cfg))),
            "err:container connect failed: reading " + cfg.string());
  write_file(cfg, "{,}");
  EXPECT_EQ(out(d.call("remote_connect_container", config_arg(cfg))),
            "err:container connect failed: parsing devcontainer.json");
  // The comment line parses, so this failure comes from the empty object having no source key, not
  // from the syntax.
  write_file(cfg, "// nothing\n{}");
  EXPECT_EQ(out(d.call("remote_connect_container", config_arg(cfg))),
            "err:container connect failed: devcontainer.json must specify either `image`, "
            "`dockerfile`, or `dockerComposeFile`");
  // A relative compose path is resolved against the folder that holds devcontainer.json, not
  // against the workspace root.
  write_file(cfg, R"({"dockerComposeFile": "compose.yml"})");
  EXPECT_EQ(out(d.call("remote_connect_container", config_arg(cfg))),
            "err:container connect failed: docker-compose file not found: " +
                (dir / "ws/.devcontainer/compose.yml").string());
  // Checked after all four failures: each was found before the daemon was contacted.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(out(d.call("remote_active_connections")), "[]");
}

TEST(DevContainer, NoSourceWithoutADaemon) {
  TempDir dir;
  // No socket exists at this path, so the answer about the missing source key shows that an
  // unreachable daemon does not mask a config error.
  Driver d({.env = {{"DOCKER_HOST", "unix://" + (dir / "none.sock").string()}}});
  const auto cfg = dir / "ws/.devcontainer/devcontainer.json";
  write_file(cfg, "{}");
  EXPECT_EQ(out(d.call("remote_connect_container", config_arg(cfg))),
            "err:container connect failed: devcontainer.json must specify either `image`, "
            "`dockerfile`, or `dockerComposeFile`");
}

TEST(DevContainer, ImageConnectExecDisconnectReconnect) {
  TempDir dir;
  remote::testing::FakeDocker fake;
  Driver d({.env = {{"DOCKER_HOST", fake.docker_host()}}});
  const auto root = dir / "ws";
  const auto cfg = root / ".devcontainer/devcontainer.json";
  // The repeated port must collapse into one ExposedPorts entry, the value "b=c" must keep its own
  // equals sign, and the first post-create command fails on purpose.
  write_file(cfg, R"({
    "image": "debian:12",
    "forwardPorts": [3000, 3000],
    "remoteEnv": {"A": "b=c"},
    "postCreateCommand": ["false", "touch done"]
  })");

  EXPECT_EQ(out(d.call("remote_connect_container", config_arg(cfg))),
            R"({"connected_secs":0,"id":1,"kind":"container","label":"Container: )" + cfg.string() +
                R"("})");
  // h = h * 1099511628211 + byte over the root's text, in hexadecimal.
  std::uint64_t h = 0;
  // The arithmetic wraps modulo 2^64. Bytes are taken as unsigned char so that those above 0x7F
  // are added as positive values. For "/w" the steps give 47, then 47 * 1099511628211 + 119 =
  // 51677046526036.
  for (unsigned char c : root.string())
    h = h * 1099511628211ull + c;
  char name[32];
  // The hash is printed without leading zeros; "tarn-", at most 16 digits and the terminator need
  // 22 of the 32 bytes.
  std::snprintf(name, sizeof name, "tarn-%llx", static_cast<unsigned long long>(h));
  const auto creates = fake.requests_matching("POST /containers/create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].target, std::string("/v1.47/containers/create?name=") + name);
  // The bind source is the workspace root, the parent of .devcontainer, and it is mounted at the
  // container's working directory.
  EXPECT_EQ(creates[0].body,
            R"({"User":"root","ExposedPorts":{"3000/tcp":{}},"Env":["A=b=c"],)"
            R"("Cmd":["sleep","infinity"],"Image":"debian:12","WorkingDir":"/workspace",)"
            R"("HostConfig":{"Binds":[")" +
                root.string() + R"(:/workspace"]}})");
  const auto container = fake.containers().at(0);
  // The file exists although "false" ran before it, so a failing post-create command stops neither
  // the later ones nor the connect.
  EXPECT_TRUE(std::filesystem::exists(container.dir / "done"));

  // A non-zero exit is still a successful call: the code 3 is reported in the result beside the
  // two separate output streams.
  const Value exec_args(
      json::Object{{"connectionId", 1}, {"command", "printf '\xC3\xA9' ; printf x >&2; exit 3"}});
  const std::string want = "{\"exit_code\":3,\"stderr\":\"x\",\"stdout\":\"\xC3\xA9\"}";
  EXPECT_EQ(out(d.call("remote_exec_ssh", exec_args)), want);
  fake.max_frame = 1; // "é" now arrives split across two frames
  EXPECT_EQ(out(d.call("remote_exec_ssh", exec_args)), want);
  // When the daemon reports a null exit code, the result carries -1 and keeps the output.
  fake.exit_code_null = true;
  EXPECT_EQ(out(d.call("remote_exec_ssh",
                       Value(json::Object{{"connectionId", 1}, {"command", "printf ok"}}))),
            R"({"exit_code":-1,"stderr":"","stdout":"ok"})");
  fake.exit_code_null = false;

  EXPECT_EQ(out(d.call("remote_disconnect", Value(json::Object{{"connectionId", 1}}))), "null");
  const auto stops = fake.requests_matching("POST /containers/" + container.id + "/stop");
  ASSERT_EQ(stops.size(), 1u);
  // The t parameter is the number of seconds Docker waits for the container to stop before killing
  // it.
  EXPECT_EQ(stops[0].target, "/v1.47/containers/" + container.id + "/stop?t=10");

  // The second connect of the workspace reuses the stopped container.
  EXPECT_EQ(out(d.call("remote_connect_container", config_arg(cfg))),
            R"({"connected_secs":0,"id":2,"kind":"container","label":"Container: )" + cfg.string() +
                R"("})");
  // The fake's request list covers the whole test, so a count still at one means the second
  // connect created nothing, even though the connection itself got the new id 2.
  EXPECT_EQ(fake.requests_matching("POST /containers/create").size(), 1u);
  EXPECT_TRUE(fake.containers().at(0).running);
}

TEST(DevContainer, DockerfileBuildError) {
  TempDir dir;
  remote::testing::FakeDocker fake;
  // Set before the connect, so the build request meets it; the text must come back unchanged
  // behind the "docker build error: " prefix.
  fake.build_error = "failed to solve: process \"/bin/sh -c false\" did not complete";
  Driver d({.env = {{"DOCKER_HOST", fake.docker_host()}}});
  const auto cfg = dir / "ws/.devcontainer/devcontainer.json";
  write_file(cfg, R"({"dockerfile": "Dockerfile"})");
  // The Dockerfile lies in the workspace root, one level above the config that names it.
  write_file(dir / "ws/Dockerfile", "FROM debian:12\nRUN false\n");
  EXPECT_EQ(out(d.call("remote_connect_container", config_arg(cfg))),
            "err:container connect failed: docker build error: failed to solve: process "
            "\"/bin/sh -c false\" did not complete");
  EXPECT_EQ(fake.requests_matching("POST /build").size(), 1u);
  // A failed build ends the connect before a container is created.
  EXPECT_TRUE(fake.requests_matching("POST /containers/create").empty());
}

} // namespace
} // namespace tarn::test
