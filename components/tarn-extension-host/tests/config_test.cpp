// The places the platform derives from what the application tells it: the host script, the
// built-in folder, the search folders and the bundled Node.js candidates, with and without a
// resources folder and a development source folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "host_fixture.hpp"
#include "tarn/extension_host/config.hpp"

namespace tarn::extension_host {
namespace {

namespace fs = std::filesystem;
using test::HostFixture;

void write_executable(const fs::path& path) {
  tarn::test::write_file(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
}

TEST_F(HostFixture, PlacesLieInTheResourcesFolder) {
  tarn::test::write_file(root / "resources/extension-host/server.cjs", "");
  fs::create_directories(root / "resources/extensions");
  EXPECT_EQ(extension_host_script_path(config), root / "resources/extension-host/server.cjs");
  EXPECT_EQ(builtin_extensions_dir(config), root / "resources/extensions");
  const auto paths = extension_search_paths(config); // creates the user folder
  EXPECT_EQ(paths, (std::vector<fs::path>{fs::canonical(user_extensions()),
                                          fs::canonical(root / "resources/extensions")}));
}

TEST_F(HostFixture, PlacesWithoutAResourcesFolderAreRelative) {
  config.resources.reset();
  EXPECT_EQ(extension_host_script_path(config), fs::path("extension-host/server.cjs"));
  EXPECT_EQ(builtin_extensions_dir(config), fs::path("extensions"));
  EXPECT_TRUE(bundled_node_candidates(config).empty());
}

TEST_F(HostFixture, ADevelopmentBuildFallsBackToTheSourceTree) {
  const fs::path source = root / "src/app";
  config.dev_source = source;
  // Nothing in the resources folder: the source tree's script and built-in folder stand in.
  EXPECT_EQ(extension_host_script_path(config), source / "extension-host/server.cjs");
  EXPECT_EQ(builtin_extensions_dir(config), source / ".." / "extensions");
  const auto paths = extension_search_paths(config);
  EXPECT_NE(std::find(paths.begin(), paths.end(), source / ".." / "extensions-rust"), paths.end());
  // A resources folder with the files wins over the source tree.
  tarn::test::write_file(root / "resources/extension-host/server.cjs", "");
  fs::create_directories(root / "resources/extensions");
  EXPECT_EQ(extension_host_script_path(config), root / "resources/extension-host/server.cjs");
  EXPECT_EQ(builtin_extensions_dir(config), root / "resources/extensions");
  // Without the development folder the search folders are the user's and the built-in ones.
  config.dev_source.reset();
  EXPECT_EQ(extension_search_paths(config).size(), 2u);
}

TEST_F(HostFixture, BundledCandidatesKeepTheirOrderAndDropMissingOnes) {
  write_executable(root / "resources/node");
  write_executable(root / "resources/bin/node");
  write_executable(root / "override");
  config.node_binary = (root / "override").string();
  EXPECT_EQ(bundled_node_candidates(config),
            (std::vector<std::string>{(root / "override").string(),
                                      (root / "resources/bin/node").string(),
                                      (root / "resources/node").string()}));
  config.node_binary = (root / "missing").string();
  EXPECT_EQ(bundled_node_candidates(config).front(), (root / "resources/bin/node").string());
  config.node_binary = "";
  EXPECT_EQ(bundled_node_candidates(config).size(), 2u);
}

} // namespace
} // namespace tarn::extension_host
