// The Node.js lookup with stand-in runtimes: a bundled candidate is taken whatever its exit code,
// its version read when usable; then "node" on the search path; else the not-found text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "host_fixture.hpp"
#include "tarn/extension_host/node_runtime.hpp"

namespace tarn::extension_host {
namespace {

namespace fs = std::filesystem;
using test::HostFixture;

fs::path stand_in(const fs::path& path, const std::string& body) {
  tarn::test::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST_F(HostFixture, BundledCandidateIsTakenWithItsTrimmedVersion) {
  const struct {
    std::string body;
    std::optional<std::string> version;
  } cases[] = {
      {"printf '  v99.1.0\\n'", "v99.1.0"},
      {"printf 'v1\\n'; exit 3", "v1"}, // the exit code does not matter
      {"exit 0", std::nullopt},         // no output: no version
      {"printf 'v\\377\\n'", std::nullopt},
  };
  env.set("PATH", root.path().string()); // no system runtime to fall back to
  for (const auto& c : cases) {
    const auto path = stand_in(root / "resources/node/node", c.body);
    const auto runtime = find_node_runtime(config);
    ASSERT_TRUE(runtime) << c.body;
    EXPECT_EQ(runtime->path, path.string());
    EXPECT_EQ(runtime->version, c.version) << c.body;
    EXPECT_EQ(runtime->source, "bundled");
    EXPECT_TRUE(runtime->bundled);
    EXPECT_EQ(likely_node_runtime_path(config), path.string());
  }
}

TEST_F(HostFixture, SearchPathRuntimeComesAfterTheBundledOnes) {
  const fs::path bin = root / "bin";
  stand_in(bin / "node", "echo v20.0.0");
  env.set("PATH", bin.string());
  const auto runtime = find_node_runtime(config);
  ASSERT_TRUE(runtime) << runtime.error().message();
  EXPECT_EQ(runtime->path, "node");
  EXPECT_EQ(runtime->version, "v20.0.0");
  EXPECT_EQ(runtime->source, "system");
  EXPECT_FALSE(runtime->bundled);
  EXPECT_EQ(likely_node_runtime_path(config), "node");

  env.set("PATH", root.path().string());
  const auto none = find_node_runtime(config);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kNodeNotFound);
}

} // namespace
} // namespace tarn::extension_host
