// Fixtures of the index tests: temporary folders, environment overrides, stand-in models written
// by scripts/make_test_model.py (once per variant and test process), and helpers that run Node
// and the sqlite3 shell as outside checks.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tarn::index::testing {

namespace fs = std::filesystem;

class EnvOverride {
public:
  EnvOverride(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvOverride() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("tarn-index-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
    path_ = fs::canonical(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }
  void write(const std::string& rel, const std::string& content) const {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

private:
  fs::path path_;
};

// Runs a shell command and returns its standard output; throws when it fails.
inline std::string run_capture(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p)
    throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("command failed: " + command + "\n" + out);
  return out;
}

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline fs::path source_dir() {
  return TARN_SOURCE_DIR;
}
inline fs::path node_modules() {
  return source_dir() / "third_party" / "node_modules";
}

// The model cache folder holding "bge-small-en-v1.5/" of the variant, made once per process.
inline fs::path test_model(const std::string& variant = "tiny") {
  static std::mutex mutex;
  static std::map<std::string, fs::path> made;
  static TempDir root;
  std::lock_guard lock(mutex);
  if (auto it = made.find(variant); it != made.end())
    return it->second;
  fs::path out = root / variant;
  run_capture("/usr/bin/python3 " +
              quote((source_dir() / "scripts" / "make_test_model.py").string()) + " " +
              quote(out.string()) + " --variant " + variant + " >/dev/null");
  made[variant] = out;
  return out;
}

// Runs a CommonJS Node script with the npm packages of third_party reachable by name.
inline std::string run_node(const std::string& source, const std::string& args = "") {
  TempDir dir;
  fs::path script = dir / "check.js";
  std::ofstream(script) << source;
  return run_capture("NODE_PATH=" + quote(node_modules().string()) + " node " +
                     quote(script.string()) + " " + args);
}

} // namespace tarn::index::testing
