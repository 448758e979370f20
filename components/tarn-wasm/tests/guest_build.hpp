// Builds test guests from C with Debian's clang-14 and lld-14 (wasm32, no libc).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace tarn::wasm::testing {

// A file that can't be opened gives an empty vector rather than an error, so a caller has to check
// for success beforehand.
inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Compiles C source text to a core wasm module.
inline std::vector<std::uint8_t> build_core_module(const std::string& c_source,
                                                   const std::string& extra_flags = "") {
  // Process id and source hash in the name keep test processes that run side by side, and
  // different guests, out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() /
             ("tarn-wasm-guest-" + std::to_string(::getpid()) + "-" +
              std::to_string(std::hash<std::string>{}(c_source + extra_flags)));
  std::filesystem::create_directories(dir);
  auto src = dir / "guest.c", out = dir / "guest.wasm";
  // The temporary stream closes at the end of this statement, so the source is written out before
  // clang opens it.
  std::ofstream(src) << c_source;
  // The guests have no main, hence --no-entry. With --allow-undefined, functions that are declared
  // but not defined become imports instead of link errors.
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

// The macro names the component's tests/data directory, so two steps up is the component itself.
// It must have no trailing slash, which would use up one step.
inline std::filesystem::path source_dir() {
  return std::filesystem::path(TARN_TEST_DATA_DIR).parent_path().parent_path();
}

inline std::string world_wit() {
  return read_text(source_dir() / "wit" / "tarn-extension.wit");
}

// Builds an extension component from `wit` (our world, possibly altered by the test) with the C
// functions of `overrides` in place of the zero-answer stubs. Results are cached per process.
inline std::vector<std::uint8_t> build_component(const std::string& overrides,
                                                 const std::string& wit = world_wit(),
                                                 const std::string& string_encoding = "utf8") {
  static std::mutex mu;
  static std::map<std::string, std::vector<std::uint8_t>> cache;
  // The NUL separators keep different splits of the same text apart: without them, overrides `ab`
  // with wit `c` would share a key with `a` and `bc`.
  auto key = overrides + '\0' + wit + '\0' + string_encoding;
  {
    // The lock covers the lookup and the later insert, not the build between them, which is what
    // lets prebuild_components run builds in parallel.
    std::lock_guard lock(mu);
    if (auto it = cache.find(key); it != cache.end())
      return it->second;
  }
  // The directory is named after the key, so builds of different keys running at once don't touch
  // each other's files. A failed build throws before remove_all and leaves its directory behind.
  auto dir = std::filesystem::temp_directory_path() /
             ("tarn-wasm-component-" + std::to_string(::getpid()) + "-" +
              std::to_string(std::hash<std::string>{}(key)));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "world.wit") << wit;
  std::ofstream(dir / "overrides.c") << overrides;
  auto root = source_dir().parent_path().parent_path();
  std::ofstream(dir / "request.json")
      << "{\"jco\":\""
      << (root / "third_party/node_modules/@bytecodealliance/jco/dist/api.js").string()
      << "\",\"witPath\":\"" << (dir / "world.wit").string() << "\",\"world\":\"extension\""
      << ",\"overridesPath\":\"" << (dir / "overrides.c").string() << "\",\"out\":\""
      << (dir / "out.wasm").string() << "\",\"stringEncoding\":\"" << string_encoding << "\"}";
  std::string cmd = "node " + (source_dir() / "tests/tools/make_component.mjs").string() + " " +
                    (dir / "request.json").string() + " 2>&1";
  std::string log;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p)
    throw std::runtime_error("cannot run node");
  char buf[512];
  while (std::fgets(buf, sizeof buf, p))
    log += buf;
  if (::pclose(p) != 0)
    throw std::runtime_error("component build failed: " + log);
  auto bytes = read_bytes(dir / "out.wasm");
  std::filesystem::remove_all(dir);
  std::lock_guard lock(mu);
  // If another thread stored this key meanwhile, emplace keeps the earlier entry; `bytes` is
  // returned either way.
  cache.emplace(key, bytes);
  return bytes;
}

// Builds an extension component from JavaScript with componentize-js (see
// tools/make_js_component.mjs); slow (about a minute), so the build of the tests makes it once
// (TARN_JS_COMPONENT), else it is built once per process.
inline std::vector<std::uint8_t> build_js_component() {
  static std::mutex mu;
  static std::vector<std::uint8_t> cached;
  // Here the lock is held through the whole build, so a second caller waits and then gets the
  // cached bytes. An empty vector stands for not built yet.
  std::lock_guard lock(mu);
  if (!cached.empty())
    return cached;
#ifdef TARN_JS_COMPONENT
  // The macro only names a path; if that file isn't there, the component is built below.
  if (std::filesystem::exists(TARN_JS_COMPONENT))
    return cached = read_bytes(TARN_JS_COMPONENT);
#endif
  auto dir = std::filesystem::temp_directory_path() /
             ("tarn-wasm-js-component-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto root = source_dir().parent_path().parent_path();
  std::string cmd =
      "node " + (source_dir() / "tests/tools/make_js_component.mjs").string() + " " +
      (root / "third_party/node_modules/@bytecodealliance/componentize-js/src/componentize.js")
          .string() +
      " " + (source_dir() / "wit/tarn-extension.wit").string() + " " + (dir / "out.wasm").string() +
      " 2>&1";
  std::string log;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p)
    throw std::runtime_error("cannot run node");
  char buf[512];
  while (std::fgets(buf, sizeof buf, p))
    log += buf;
  if (::pclose(p) != 0)
    throw std::runtime_error("componentize-js build failed: " + log);
  cached = read_bytes(dir / "out.wasm");
  std::filesystem::remove_all(dir);
  return cached;
}

// Builds several components at once (each build is mostly waiting on node and clang).
inline void prebuild_components(const std::vector<std::pair<std::string, std::string>>& jobs) {
  std::vector<std::future<std::vector<std::uint8_t>>> running;
  // Capturing by reference works because the names refer to elements of `jobs`, which outlive the
  // tasks: this function doesn't return before they end.
  for (auto& [overrides, wit] : jobs)
    running.push_back(
        std::async(std::launch::async, [&] { return build_component(overrides, wit); }));
  // The bytes are dropped, since the cache holds them. get() rethrows a build's exception; the
  // destructors of the remaining futures still wait for their tasks.
  for (auto& r : running)
    r.get();
}

} // namespace tarn::wasm::testing
