// Small fixtures shared by the search unit tests: a temporary tree and file helpers.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace tarn::workspace::testing {

// Sets an environment variable for the life of the object, then puts the old value back.
class EnvOverride {
public:
  EnvOverride(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    ::setenv(name, value.c_str(), 1);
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

// Writes a file at an absolute path, making its folders.
inline void write_file(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

class SearchTree {
public:
  SearchTree() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("tarn-search-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~SearchTree() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  SearchTree(const SearchTree&) = delete;
  SearchTree& operator=(const SearchTree&) = delete;

  std::string root() const { return path_.string(); }
  std::string at(const std::string& rel) const { return (path_ / rel).string(); }

  void write(const std::string& rel, const std::string& content) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(path_ / rel, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void mkdir(const std::string& rel) const { std::filesystem::create_directories(path_ / rel); }

private:
  std::filesystem::path path_;
};

} // namespace tarn::workspace::testing
