// The staging folder of one install: every file and folder of the new install is created below it
// relative to open folder descriptors, without following any link, and the finished folder is put
// in place by one rename. Dropped without commit, it is removed.
#pragma once

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarn/extensions/error.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn::extensions::install_detail {

// A random version-4 UUID, lower-case and hyphenated.
std::string random_uuid();

// The operating system's text for `err`, as an error chain without cause.
Error os_error(int err);

// Holds the lock of one sanitised id for its lifetime.
class IdLock {
public:
  explicit IdLock(const std::string& id);
  ~IdLock();
  IdLock(const IdLock&) = delete;
  IdLock& operator=(const IdLock&) = delete;

private:
  std::string id_;
  std::shared_ptr<std::mutex> held_;
  std::unique_lock<std::mutex> lock_;
};

// Removes staging and retired folders that no running install or uninstall owns.
void remove_leftovers(const std::filesystem::path& extensions);

// Splits a safe relative path at "/" and "\", dropping empty and "." parts.
std::vector<std::string_view> path_parts(std::string_view rel);

class Staging {
public:
  static std::expected<Staging, Error> create(const std::filesystem::path& extensions);
  Staging(Staging&&) noexcept;
  Staging& operator=(Staging&&) = delete;
  ~Staging();

  // Creates the folder (and its parents) of a relative path.
  std::expected<void, Error> make_folder(std::string_view rel);
  // Creates a new file for writing, its parents included; a file written before under the same
  // path is replaced.
  std::expected<UniqueFd, Error> make_file(std::string_view rel);
  // Links (or copies) every regular file of the current install `target_name` that the staging
  // folder lacks, but those at its top whose names match one of `not_kept` ignoring ASCII case.
  std::expected<void, Error> keep_files_of(std::string_view target_name,
                                           std::initializer_list<std::string_view> not_kept);
  // Flushes the staging folder and puts it in place of `target_name`; a former install is
  // removed afterwards.
  std::expected<void, Error> commit(std::string_view target_name);

private:
  Staging() = default;
  std::expected<int, Error> folder_fd(const std::vector<std::string_view>& parts, std::size_t n);
  void discard();

  std::filesystem::path extensions_;
  UniqueFd extensions_fd_;
  std::string name_;
  std::unordered_map<std::string, UniqueFd> folders_; // "" is the staging folder itself
  bool live_ = false;
};

} // namespace tarn::extensions::install_detail
