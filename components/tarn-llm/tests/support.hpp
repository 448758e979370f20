// Test helpers: the shared scratch folder, file and environment helpers under this suite's names.
#pragma once

#include <filesystem>
#include <string>

#include "scratch.hpp"

namespace tarn::llm::testing {

using tarn::test::EnvGuard;
using tarn::test::TempDir;
using tarn::test::write_file;

inline std::string read_file_text(const std::filesystem::path& p) {
  return tarn::test::read_file(p);
}

} // namespace tarn::llm::testing
