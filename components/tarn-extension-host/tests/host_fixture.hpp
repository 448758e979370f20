// A scratch home, temporary folder and resources folder for the component's tests, like a
// headless run's: HOME and TMPDIR point into the scratch folder for the test's length.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "scratch.hpp"
#include "tarn/extension_host/config.hpp"

namespace tarn::extension_host::test {

class HostFixture : public ::testing::Test {
protected:
  HostFixture() {
    std::filesystem::create_directories(root / "home");
    env.set("HOME", (root / "home").string());
    env.set("TMPDIR", root.path().string());
    config.resources = root / "resources";
  }

  std::filesystem::path user_extensions() const { return root / "home/.tarn/extensions"; }

  tarn::test::TempDir root;
  tarn::test::EnvGuard env;
  PlatformConfig config;
};

} // namespace tarn::extension_host::test
