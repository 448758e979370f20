/*
 * Runs connect_devcontainer and connect_container against a fake Docker daemon on a Unix socket,
 * and against a shell script posing as the docker program for compose. A fixture makes a temporary
 * workspace and points DOCKER_HOST at the fake; the tests then compare the recorded requests, the
 * files left by container commands and the error texts. The environment and the log sink belong to
 * the whole process, so changes to them are undone before the objects they refer to go away.
 * Several tests connect more than once to one workspace, and their later checks depend on the
 * state the earlier connects left.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "../support/fake_docker.hpp"
#include "tarn/log.hpp"
#include "tarn/process/process.hpp"
#include "tarn/remote/container/connect.hpp"
#include "tarn/remote/container/create.hpp"
#include "tarn/remote/container/transport.hpp"

namespace tarn::remote::container {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// next line can already read or run it.
void write(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison with the expected text.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied, because the pointer from getenv may no longer hold after setenv.
    if (const char* old = std::getenv(name))
      old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

private:
  // A bare pointer that the destructor uses again, so the name has to outlive the object; the
  // callers pass string literals.
  const char* name_;
  // Empty when the variable was not set, which is not the same as set to an empty value: the
  // destructor then removes the variable.
  std::optional<std::string> old_;
};

class Connect : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tarn-connect-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    root_ = dir_ / "ws";
    fs::create_directories(root_ / ".devcontainer");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_, root_;
  testing::FakeDocker fake;
  // Declared after fake because its value comes from fake. Members are destroyed in reverse, so
  // DOCKER_HOST gets its old value back before the fake daemon goes away.
  ScopedEnv host{"DOCKER_HOST", fake.docker_host()};
};

// The root is the folder two levels above the config file, whatever the middle folder is called:
// /p/other/devcontainer.json gives /p just as .devcontainer does. Where there are not two levels
// to climb, as with /devcontainer.json or a bare file name, the config path itself comes back;
// a/devcontainer.json climbs to the empty path.
TEST(WorkspaceRoot, Table) {
  struct Case {
    const char* config;
    const char* root;
  } cases[] = {
      {"/p/.devcontainer/devcontainer.json", "/p"},
      {"/p/other/devcontainer.json", "/p"},
      {"/p/devcontainer.json", "/"},
      {"/devcontainer.json", "/devcontainer.json"},
      {"devcontainer.json", "devcontainer.json"},
      {"a/devcontainer.json", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(workspace_root_of(c.config).string(), c.root) << c.config;
}

// Takes one workspace through three connects: create, start again, replace. The container name
// comes from the workspace root, which is how a later connect finds the earlier container.
TEST_F(Connect, ImageFlowAndReconnect) {
  DevContainerConfig config;
  config.image = "debian:12";
  // The repeated port must collapse into one ExposedPorts key, since a JSON object cannot usefully
  // hold 3000/tcp twice.
  config.forward_ports = {3000, 3000};
  config.remote_env = {{"A", "b=c"}};
  // The first line fails on purpose; a non-zero exit must neither fail the connect nor keep the
  // second line from running.
  config.post_create_command = LifecycleCommand{std::vector<std::string>{"false", "touch done"}};
  auto target = connect_devcontainer(config, root_);
  ASSERT_TRUE(target) << target.error().chain();
  EXPECT_EQ(target->remote_user, "root");

  // The match text leaves out the API version, while the recorded target below carries it as
  // /v1.47.
  const auto creates = fake.requests_matching("POST /containers/create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].target, "/v1.47/containers/create?name=" + container_name(root_.string()));
  // Compared as text, so key order counts as well as content. The variable A with value b=c
  // becomes A=b=c, where the first equals sign is the separator.
  EXPECT_EQ(creates[0].body,
            R"({"User":"root","ExposedPorts":{"3000/tcp":{}},"Env":["A=b=c"],)"
            R"("Cmd":["sleep","infinity"],"Image":"debian:12","WorkingDir":"/workspace",)"
            R"("HostConfig":{"Binds":[")" +
                root_.string() + R"(:/workspace"]}})");
  // A copy taken now, so its id and folder can still be compared after the container has been
  // stopped and later replaced.
  const auto c = fake.containers().at(0);
  EXPECT_EQ(c.id, target->container_id);
  EXPECT_TRUE(c.running);
  EXPECT_TRUE(fs::exists(c.dir / "done")); // the second line ran after the first failed

  // Disconnect stops the container; the next connect of the workspace starts it again and runs
  // only the post-start command.
  ASSERT_TRUE(stop_container(target->docker, target->container_id));
  config.post_start_command = LifecycleCommand{std::string("touch started")};
  // Removing the marker lets its absence after the reconnect prove that the post-create command
  // did not run a second time.
  fs::remove(c.dir / "done");
  auto again = connect_devcontainer(config, root_);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(again->container_id, c.id);
  // Still the one create request from the first connect, so the stopped container was started and
  // not rebuilt.
  EXPECT_EQ(fake.requests_matching("POST /containers/create").size(), 1u);
  EXPECT_TRUE(fs::exists(c.dir / "started"));
  EXPECT_FALSE(fs::exists(c.dir / "done"));

  // Another image under the same name replaces the container.
  fake.images.insert("debian:13");
  // The workspace and thus the name stay the same; the changed image alone makes the old container
  // unusable.
  config.image = "debian:13";
  auto replaced = connect_devcontainer(config, root_);
  ASSERT_TRUE(replaced) << replaced.error().chain();
  EXPECT_NE(replaced->container_id, c.id);
  // The old container is removed by name and with force before the new one is made, as a name
  // still in use would be refused.
  EXPECT_EQ(
      fake.requests_matching("DELETE /containers/" + container_name(root_.string()) + "?force=true")
          .size(),
      1u);
  EXPECT_EQ(fake.containers().size(), 1u);
}

// Three features with a number, a string and null as values show that the value does not decide
// whether a feature is set up. The same command runs once for each, in order and as the remote
// user.
TEST_F(Connect, FeaturesUserAndAttachCommand) {
  DevContainerConfig config;
  config.image = "debian:12";
  config.remote_user = "dev";
  config.features = {{"a", json::Value(1)}, {"b", json::Value("x")}, {"c", json::Value()}};
  config.post_attach_command = LifecycleCommand{std::string("touch attached")};
  // The set-up command finds a stand-in apt-get that only notes each call.
  const fs::path tools = dir_ / "tools";
  fs::create_directories(tools);
  write(tools / "apt-get", "#!/bin/sh\necho \"$*\" >> " + (dir_ / "apt.log").string() + "\n");
  ::chmod((tools / "apt-get").c_str(), 0755);
  fake.exec_path = tools.string() + ":/usr/bin:/bin";
  // Guards infos, since a sink may be called from more than one thread.
  std::mutex mu;
  std::vector<std::string> infos;
  log::set_sink([&](const log::Record& r) {
    std::lock_guard lock(mu);
    if (r.level == log::Level::info)
      infos.emplace_back(r.message);
  });
  auto target = connect_devcontainer(config, root_);
  // The sink holds references to mu and infos, so it is taken out before an assertion can leave
  // the test and destroy them.
  log::set_sink({});
  ASSERT_TRUE(target) << target.error().chain();
  EXPECT_EQ(target->remote_user, "dev");
  const auto execs = fake.requests_matching("POST /containers/" + target->container_id + "/exec");
  ASSERT_EQ(execs.size(), 3u);
  for (const auto& e : execs) {
    auto body = json::parse(e.body);
    // Index 2 is the command text, after sh and -c.
    EXPECT_EQ((*body)["Cmd"][2], kFeatureSetupCommand);
    EXPECT_EQ((*body)["User"], "dev");
  }
  EXPECT_EQ(infos, (std::vector<std::string>{"installing dev container feature: a",
                                             "installing dev container feature: b",
                                             "installing dev container feature: c"}));
  // Connecting leaves the attach command alone, so its marker must not exist.
  EXPECT_FALSE(fs::exists(fake.containers().at(0).dir / "attached"));
  // Two calls for each of the three features: the set-up runs again in full even though curl was
  // already asked for.
  EXPECT_EQ(read(dir_ / "apt.log"), "update\ninstall -y curl\nupdate\ninstall -y curl\nupdate\n"
                                    "install -y curl\n");
}

// Fixes the order of the checks: the DOCKER_HOST form first, then the image source, then the
// daemon itself.
TEST_F(Connect, SourceErrors) {
  DevContainerConfig none;
  auto r = connect_devcontainer(none, root_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "devcontainer.json must specify either `image`, `dockerfile`, or `dockerComposeFile`");
  {
    // No socket exists at this path, yet the config error still comes back, so nothing is sent
    // before the source is known.
    ScopedEnv nowhere("DOCKER_HOST", "unix:///tmp/tarn-no-daemon.sock");
    EXPECT_EQ(connect_devcontainer(none, root_).error().message(),
              "devcontainer.json must specify either `image`, `dockerfile`, or "
              "`dockerComposeFile`");
  }
  {
    // A tcp address is refused when the connection object is made, before the config is looked at,
    // so this error hides the missing source.
    ScopedEnv bad("DOCKER_HOST", "tcp://127.0.0.1:1");
    EXPECT_EQ(connect_devcontainer(none, root_).error().message(), "connecting to Docker daemon");
  }
  // The inner scopes have put DOCKER_HOST back by now, so the image case below reaches the fake
  // daemon again.
  EXPECT_TRUE(fake.requests().empty());

  DevContainerConfig missing_image;
  missing_image.image = "nope:1";
  r = connect_devcontainer(missing_image, root_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "creating container");
}

TEST_F(Connect, DockerfileBuild) {
  write(root_ / "Dockerfile", "FROM debian:12\n");
  write(dir_ / "outside", "secret");
  // The link leads out of the workspace; the build context must carry the link itself and not the
  // content of the file it points to.
  fs::create_symlink("../outside", root_ / "link");
  DevContainerConfig config;
  config.dockerfile = "Dockerfile";
  auto target = connect_devcontainer(config, root_);
  ASSERT_TRUE(target) << target.error().chain();

  const auto builds = fake.requests_matching("POST /build");
  ASSERT_EQ(builds.size(), 1u);
  // The first 18 characters are "tarn-devcontainer:", so substr(18) leaves the hash. The colon is
  // spelled %3A in the query, which is why the prefix is written out there.
  const std::string tag = devcontainer_image_tag(root_.string());
  EXPECT_EQ(builds[0].target,
            "/v1.47/build?dockerfile=Dockerfile&t=tarn-devcontainer%3A" + tag.substr(18) +
                "&remote=&q=false&nocache=false&cachefrom=%5B%5D&pull=false&rm=false"
                "&forcerm=false&cpusetcpus=&buildargs=%7B%7D&squash=false&labels=%7B%7D"
                "&networkmode=&platform=&target=&version=1");
  // A list of pairs and not a map, as Content-Type is sent twice and both the repeat and the order
  // are checked. Host and Content-Length are left out because they vary with the run.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : builds[0].headers)
    if (h.first != "Host" && h.first != "Content-Length")
      headers.push_back(h);
  EXPECT_EQ(headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/x-tar"},
                                                              {"Content-Type", "application/json"},
                                                              {"X-Registry-Config", ""}}));
  EXPECT_EQ(fake.containers().at(0).image, tag);

  write(dir_ / "ctx.tar", fake.last_build_context());
  // The verbose listing prints a link as name -> target, which a plain listing would not show.
  process::Command tar{.program = "tar", .args = {"-tvf", (dir_ / "ctx.tar").string()}};
  auto listed = process::collect(std::move(*process::Child::spawn(tar)));
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->stdout_bytes.find("link -> ../outside"), std::string::npos)
      << listed->stdout_bytes;

  // The workspace already has a container, but the next connect builds again before using it, so
  // the build error ends the connect.
  fake.build_error = "The command '/bin/sh -c false' returned a non-zero code: 1";
  auto failed = connect_devcontainer(config, root_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "docker build error: The command '/bin/sh -c false' returned a non-zero code: 1");
}

class Compose : public Connect {
protected:
  void SetUp() override {
    Connect::SetUp();
    bin_ = dir_ / "bin";
    fs::create_directories(bin_);
    // A stand-in for the docker program: logs its arguments and answers from files.
    write(bin_ / "docker", "#!/bin/sh\n"
                           "d=$(dirname \"$0\")\n"
                           "echo \"$*\" >> \"$d/calls\"\n"
                           "case \"$*\" in\n"
                           "  *' up -d '*) cat \"$d/up_err\" >&2 2>/dev/null; exit $(cat "
                           "\"$d/up_exit\" 2>/dev/null || echo 0);;\n"
                           "  *' ps -q '*) cat \"$d/ps_out\" 2>/dev/null; exit 0;;\n"
                           "esac\n"
                           "exit 2\n");
    ::chmod((bin_ / "docker").c_str(), 0755);
    // The script's folder goes in front so a search for docker finds it first, with the old PATH
    // kept for dirname and cat. An optional lets this wait until bin_ is known.
    path_.emplace("PATH", bin_.string() + ":" + std::getenv("PATH"));
    write(root_ / ".devcontainer" / "docker-compose.yml", "services: {}\n");
  }
  void TearDown() override {
    // PATH is put back before the base class deletes the folder it points into.
    path_.reset();
    Connect::TearDown();
  }
  fs::path bin_;
  std::optional<ScopedEnv> path_;
};

// With a compose file set, the image, the Dockerfile and the post-create command are all passed
// over.
TEST_F(Compose, UpThenPs) {
  // Blanks and newlines are trimmed at both ends only, so two ids stay joined as "abc\ndef" with
  // the inner newline.
  write(bin_ / "ps_out", "  abc\ndef\n\n");
  DevContainerConfig config;
  config.docker_compose_file = "docker-compose.yml";
  config.image = "debian:12";
  config.dockerfile = "Dockerfile";
  config.post_create_command = LifecycleCommand{std::string("touch x")};
  auto target = connect_devcontainer(config, root_);
  ASSERT_TRUE(target) << target.error().chain();
  EXPECT_EQ(target->container_id, "abc\ndef");
  EXPECT_EQ(target->remote_user, "root");
  // The compose file name is taken relative to .devcontainer, not to the workspace root.
  const std::string file = (root_ / ".devcontainer" / "docker-compose.yml").string();
  // No service is configured, so the name devcontainer is used in both calls. The order matters:
  // ps can name a container only after up has started it.
  EXPECT_EQ(read(bin_ / "calls"), "compose -f " + file + " up -d devcontainer\ncompose -f " + file +
                                      " ps -q devcontainer\n");
  EXPECT_TRUE(fake.requests().empty()); // no Docker request at all
}

TEST_F(Compose, Failures) {
  DevContainerConfig config;
  config.docker_compose_file = "missing.yml";
  auto r = connect_devcontainer(config, root_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "docker-compose file not found: " + (root_ / ".devcontainer" / "missing.yml").string());

  // Now the file exists and up succeeds, but there is no ps_out, so ps prints nothing and the
  // empty id is an error.
  config.docker_compose_file = "docker-compose.yml";
  config.service = "app";
  r = connect_devcontainer(config, root_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not determine container ID for service 'app'");

  write(bin_ / "up_exit", "1");
  // The script copies this to its standard error, and the message carries it unchanged, final
  // newline included.
  write(bin_ / "up_err", "no such service: app\n");
  r = connect_devcontainer(config, root_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "docker compose up failed: no such service: app\n");
}

} // namespace
} // namespace tarn::remote::container

namespace tarn::remote::container {
namespace {

TEST_F(Connect, TransportFromConfigFile) {
  // The leading // line is not plain JSON, so this also shows that comments in the config are
  // accepted.
  write(root_ / ".devcontainer" / "devcontainer.json",
        "// dev\n{\"image\": \"debian:12\", \"remoteUser\": \"dev\"}\n");
  auto t = connect_container((root_ / ".devcontainer" / "devcontainer.json").string());
  ASSERT_TRUE(t) << t.error().chain();
  EXPECT_EQ((*t)->remote_user(), "dev");
  // The config sits in .devcontainer, so the workspace is two levels up and the name is the one
  // for root_.
  EXPECT_EQ(fake.containers().at(0).name, container_name(root_.string()));

  // The command's own exit code is part of a successful result; an error is kept for a command
  // that could not be run.
  auto out = (*t)->exec("printf '%s' \"$PWD\" | wc -c; exit 4");
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(out->exit_code, 4);

  auto pty = (*t)->open_pty(80, 24);
  ASSERT_FALSE(pty);
  EXPECT_EQ(pty.error().message(),
            "container PTY: use docker exec -it (not yet wired to RemotePty)");

  ASSERT_TRUE((*t)->disconnect());
  // This match also takes in the create and start requests, so the loop picks out the stop by its
  // path.
  const auto stops = fake.requests_matching("POST /containers/");
  std::size_t n = 0;
  for (const auto& r : stops)
    if (r.target.find("/stop") != std::string::npos) {
      ++n;
      EXPECT_EQ(r.target, "/v1.47/containers/" + (*t)->container_id() + "/stop?t=10");
    }
  EXPECT_EQ(n, 1u);
  EXPECT_FALSE(fake.containers().at(0).running);

  auto bad = connect_container((root_ / "missing.json").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "reading " + (root_ / "missing.json").string());
}

} // namespace
} // namespace tarn::remote::container
