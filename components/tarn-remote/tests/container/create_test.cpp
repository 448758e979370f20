/*
 * Checks how a create request is built and how its replies are read. The name and body tests call
 * pure functions with fixed inputs; the last test sends create_container through a fake daemon,
 * first with its ordinary answers and then with canned ones set in create_reply. Bodies are
 * compared as text, so a change of key order fails as well.
 */
#include <gtest/gtest.h>

#include "../support/fake_docker.hpp"
#include "tarn/remote/container/create.hpp"

namespace tarn::remote::container {
namespace {

// The names are exact because a workspace finds its container again by name; another hash would
// lose it. The digits are hex without leading zeros: "a" gives 61, its byte value, and an empty
// path gives 0. The image tag uses the same digits after a colon.
TEST(ContainerName, Table) {
  struct Case {
    std::string_view workspace, name;
  } cases[] = {
      {"abc", "tarn-14a08000118b972"},
      {"", "tarn-0"},
      {"a", "tarn-61"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(container_name(c.workspace), c.name) << c.workspace;
  EXPECT_EQ(devcontainer_image_tag("abc"), "tarn-devcontainer:14a08000118b972");
  EXPECT_EQ(devcontainer_image_tag(""), "tarn-devcontainer:0");
  // A root that is not UTF-8 is hashed over U+FFFD in place of the bad byte.
  EXPECT_EQ(workspace_text(std::filesystem::path("/w/\xff")), "/w/\xEF\xBF\xBD");
  EXPECT_EQ(container_name(workspace_text("/w/\xff")), container_name("/w/\xEF\xBF\xBD"));
}

TEST(CreateBody, Table) {
  DevContainerConfig plain;
  // The cases below hold references to these configs, so they have to stay alive until the loop
  // has run.
  DevContainerConfig ports;
  ports.forward_ports = {3000, 3000};
  ports.remote_env = {{"A", "b=c"}};
  ports.run_args = {"--privileged"}; // never read
  DevContainerConfig full;
  // Both maps set A. Container entries come first, and neither is dropped, so the body lists A=1
  // and then A=2.
  full.container_env = {{"A", "1"}};
  full.remote_env = {{"A", "2"}};
  full.gpu_support = true;
  // Mounts follow the workspace in Binds as source:target, and the type is not written. With no
  // variables at all the Env key is left out, while an empty ExposedPorts stays as {}.
  full.mounts = {{"/src", "/dst", "bind"}, {"vol", "/data", "volume"}};
  struct Case {
    const DevContainerConfig& config;
    std::string_view body;
  } cases[] = {
      {plain, R"({"User":"root","ExposedPorts":{},"Cmd":["sleep","infinity"],"Image":"debian:12",)"
              R"("WorkingDir":"/workspace","HostConfig":{"Binds":["/w:/workspace"]}})"},
      {ports, R"({"User":"root","ExposedPorts":{"3000/tcp":{}},"Env":["A=b=c"],)"
              R"("Cmd":["sleep","infinity"],"Image":"debian:12","WorkingDir":"/workspace",)"
              R"("HostConfig":{"Binds":["/w:/workspace"]}})"},
      {full, R"({"User":"root","ExposedPorts":{},"Env":["A=1","A=2"],"Cmd":["sleep","infinity"],)"
             R"("Image":"debian:12","WorkingDir":"/workspace","HostConfig":{"DeviceRequests":)"
             R"([{"Driver":"","Count":-1,"Capabilities":[["gpu"]]}],)"
             R"("Binds":["/w:/workspace","/src:/dst","vol:/data"]}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(create_body(c.config, "debian:12", "/w", "root"), c.body);
}

// Errors come in two layers: the outer message names the step, and its cause holds the daemon's
// own answer.
TEST(CreateContainer, RequestAndReplies) {
  testing::FakeDocker fake;
  DockerConnection docker(fake.socket_path().string());
  DevContainerConfig config;
  auto id = create_container(docker, config, "debian:12", "abc", "root");
  ASSERT_TRUE(id) << id.error().chain();
  const auto sent = fake.requests_matching("POST /containers/create");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1.47/containers/create?name=tarn-14a08000118b972");
  EXPECT_EQ(fake.containers().at(0).id, *id);

  // The same name again: the daemon's refusal under "creating container".
  auto again = create_container(docker, config, "debian:12", "abc", "root");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "creating container");
  EXPECT_EQ(again.error().cause()->message(),
            "Docker responded with status code 409: Conflict. The container name "
            "\"/tarn-14a08000118b972\" is already in use");

  // Another workspace gives another name, so the name conflict from above cannot be what refuses
  // this request.
  auto no_image = create_container(docker, config, "missing:1", "other", "root");
  ASSERT_FALSE(no_image);
  EXPECT_EQ(no_image.error().cause()->message(),
            "Docker responded with status code 404: No such image: missing:1");

  // Warnings from the daemon do not fail the create; the id is still returned.
  fake.create_reply = R"({"Id":"x","Warnings":["low memory"]})";
  auto warned = create_container(docker, config, "debian:12", "w2", "root");
  ASSERT_TRUE(warned);
  EXPECT_EQ(*warned, "x");

  // A reply without Warnings does fail. Column 10 is the closing brace of this ten-character text,
  // where the missing field is noticed.
  fake.create_reply = R"({"Id":"x"})";
  auto bad = create_container(docker, config, "debian:12", "w3", "root");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "creating container");
  EXPECT_EQ(bad.error().cause()->message(),
            "Failed to deserialize JSON: missing field `Warnings` at line 1 column 10");
}

} // namespace
} // namespace tarn::remote::container
