// Builds test guests from C with Debian's clang-14 and lld-14 (wasm32, no libc).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn::wasm::testing {

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Compiles C source text to a core wasm module.
inline std::vector<std::uint8_t> build_core_module(const std::string& c_source,
                                                   const std::string& extra_flags = "") {
  auto dir = std::filesystem::temp_directory_path() /
             ("tarn-wasm-guest-" + std::to_string(::getpid()) + "-" +
              std::to_string(std::hash<std::string>{}(c_source + extra_flags)));
  std::filesystem::create_directories(dir);
  auto src = dir / "guest.c", out = dir / "guest.wasm";
  std::ofstream(src) << c_source;
  std::string cmd = "clang-14 --target=wasm32 -O1 -nostdlib -fuse-ld=lld -Wl,--no-entry "
                    "-Wl,--allow-undefined " +
                    extra_flags + " -o " + out.string() + " " + src.string() + " 2>&1";
  std::string log;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p))
      log += buf;
    if (::pclose(p) != 0)
      throw std::runtime_error("guest build failed: " + log);
  }
  auto bytes = read_bytes(out);
  std::filesystem::remove_all(dir);
  return bytes;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace tarn::wasm::testing
