// The semantic index's test surroundings: the stand-in embedding model and where a workspace's
// index lives.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "driver.hpp"
#include "scratch.hpp"

namespace tarn::test {

// The stand-in model's cache folder, written once per test process.
inline const std::filesystem::path& model_cache() {
  static TempDir dir;
  static bool made = false;
  if (!made) {
    shell_output("/usr/bin/python3 '" TARN_SOURCE_DIR "/scripts/make_test_model.py' '" +
                 dir.path().string() + "'");
    made = true;
  }
  return dir.path();
}

// A driver that finds the stand-in model in HF_HOME and no model hub.
inline DriverOptions with_model() {
  DriverOptions o;
  o.env = {{"HF_HOME", model_cache().string()}, {"HF_ENDPOINT", "http://127.0.0.1:9"}};
  return o;
}

// The index folder of a workspace: 16 hex digits of the FNV-1a hash of its canonical path.
inline std::filesystem::path index_dir(const Driver& d, const std::filesystem::path& ws) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : std::filesystem::canonical(ws).string()) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return d.data_home() / "tarn" / "semantic" / hex;
}

} // namespace tarn::test
