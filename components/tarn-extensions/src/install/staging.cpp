// Staging folders of the installer, the per-id lock and the clean-up of folders a crash left.
#include "staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/ascii.hpp"
#include "tarn/extensions/install/vsix.hpp"
#include "tarn/os_error.hpp"
#include "tarn/read_file.hpp"
#include "tarn/uuid.hpp"

namespace tarn::extensions::install_detail {
namespace fs = std::filesystem;

namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
// Staging and retired folder names owned by running operations.
std::set<std::string>& live_names() {
  // Read and changed only with registry_mutex() held. It covers this process; flock() on the
  // staging folder covers others.
  static std::set<std::string> names;
  return names;
}
void own_name(const std::string& name) {
  std::lock_guard lock(registry_mutex());
  live_names().insert(name);
}
void release_name(const std::string& name) {
  std::lock_guard lock(registry_mutex());
  live_names().erase(name);
}

// O_NOFOLLOW makes a link at `name` an error instead of a way out of the tree. It guards the last
// component only, so callers pass single names and walk down one folder at a time.
int open_folder_at(int dirfd, const char* name) {
  return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Copies a regular file between two folders, creating the target exclusively. The source is
// opened without following a link or blocking: a FIFO put in an install's place is not copied.
bool copy_file_at(int from_dir, const char* name, int to_dir) {
  auto source = open_content_at(from_dir, name, O_RDONLY | O_NOFOLLOW, Lookup::plain);
  if (!source) {
    // The caller reports failures through errno, so the error carried in the result is put back
    // there.
    errno = source.error();
    return false;
  }
  const UniqueFd in = std::move(source->fd);
  UniqueFd out(::openat(to_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0)
    return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      break;
    // A write may be short; `off` marks how much of the buffer has gone out.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR)
        continue;
      if (w < 0)
        return false;
      off += w;
    }
  }
  return out.close_checked() == 0;
}

// The names in the open folder `dir` but "." and "..".
std::expected<std::vector<std::string>, Error> folder_names(int dir) {
  // closedir() closes the descriptor it was given, so the listing works on a duplicate and the
  // caller's stays open. Duplicates share one read position, hence the rewind before reading.
  UniqueFd listing(::dup(dir));
  if (listing.get() < 0)
    return std::unexpected(os_error(errno));
  DIR* d = ::fdopendir(listing.release());
  if (!d)
    return std::unexpected(os_error(errno));
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  ::rewinddir(d);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
  return names;
}

// Links the regular files below `from` that `to` lacks, folder by folder; other kinds are skipped.
// The folder pairs being merged sit on a stack rather than in nested calls: the depth is the old
// install's, and a deep tree must not exhaust the stack.
std::expected<void, Error> merge_missing(int top_from, int top_to,
                                         std::initializer_list<std::string_view> not_kept) {
  struct Level {
    UniqueFd own_from, own_to; // none for the top pair, which the caller owns
    int from, to;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  // Depth-first walk: the last pair is the one being read, and a subfolder is finished before its
  // parent resumes at `next`.
  std::vector<Level> open;
  {
    auto names = folder_names(top_from);
    if (!names)
      return std::unexpected(std::move(names.error()));
    open.push_back({UniqueFd(), UniqueFd(), top_from, top_to, std::move(*names)});
  }
  while (!open.empty()) {
    Level& level = open.back();
    if (level.next == level.names.size()) {
      // Popping also closes the descriptors the level owns; those of the top pair stay open for
      // the caller.
      open.pop_back();
      continue;
    }
    // Copied out because push_back below may move the levels in memory and leave `level` dangling.
    const int from = level.from;
    const int to = level.to;
    const char* name = level.names[level.next++].c_str();
    // A stack of size one means the top folder, so a file of the same name deeper down is still
    // kept.
    if (open.size() == 1 && std::any_of(not_kept.begin(), not_kept.end(),
                                        [&](std::string_view n) { return ascii_iequal(n, name); }))
      continue;
    struct stat st {};
    if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    if (S_ISDIR(st.st_mode)) {
      // An existing folder is merged into. If the name is a file or a link instead, the open that
      // follows fails and the entry is skipped.
      if (::mkdirat(to, name, 0777) != 0 && errno != EEXIST)
        return std::unexpected(os_error(errno));
      UniqueFd sub_to(open_folder_at(to, name));
      if (sub_to.get() < 0)
        continue; // the package has a file there: the package wins
      UniqueFd sub_from(open_folder_at(from, name));
      if (sub_from.get() < 0)
        continue;
      auto names = folder_names(sub_from.get());
      if (!names)
        return std::unexpected(std::move(names.error()));
      // Read before the moves, which empty the two owners; the descriptor numbers themselves stay
      // valid.
      const int f = sub_from.get(), t = sub_to.get();
      open.push_back({std::move(sub_from), std::move(sub_to), f, t, std::move(*names)});
    } else if (S_ISREG(st.st_mode)) {
      struct stat there {};
      // Whatever already has this name in the target wins, a dangling link included, since links
      // are not followed.
      if (::fstatat(to, name, &there, AT_SYMLINK_NOFOLLOW) == 0)
        continue;
      if (errno != ENOENT)
        return std::unexpected(os_error(errno));
      // A hard link costs no data copy but shares the contents with the old install. Where linking
      // fails, for instance on a file system without hard links, the file is copied.
      if (::linkat(from, name, to, name, 0) == 0)
        continue;
      if (!copy_file_at(from, name, to))
        return std::unexpected(os_error(errno));
    }
  }
  return {};
}

} // namespace

std::string random_uuid() {
  return random_uuid_v4();
}

Error os_error(int err) {
  return Error(os_error_text(err));
}

// Finds or makes the mutex of this id, then waits for it. The map holds weak references, so a
// mutex lives as long as some IdLock holds or awaits it.
IdLock::IdLock(const std::string& id) : id_(id) {
  static std::mutex map_mutex;
  static std::unordered_map<std::string, std::weak_ptr<std::mutex>> locks;
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lock(map_mutex);
    auto& slot = locks[id];
    m = slot.lock();
    if (!m) {
      m = std::make_shared<std::mutex>();
      slot = m;
    }
    // Forget ids whose operations have all ended.
    for (auto it = locks.begin(); it != locks.end();)
      it = it->second.expired() && it->first != id ? locks.erase(it) : std::next(it);
  }
  // Taken after map_mutex is released, so waiting for one id does not hold up operations on
  // others.
  lock_ = std::unique_lock(*m);
  held_ = std::move(m);
}

IdLock::~IdLock() {
  // Unlocks while held_ still keeps the mutex alive; destroying a locked mutex is undefined.
  lock_ = {};
}

void remove_leftovers(const fs::path& extensions) {
  std::error_code ec;
  std::vector<fs::path> stale;
  {
    // Held for the scan alone, so that slow deletions do not block operations that register or
    // release names.
    std::lock_guard lock(registry_mutex());
    for (fs::directory_iterator it(extensions, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if ((name.starts_with(kStagingPrefix) || name.starts_with(kRetiredPrefix)) &&
          !live_names().contains(name))
        stale.push_back(it->path());
    }
  }
  for (const auto& p : stale) {
    // A staging folder that another process is filling is locked by it: left alone.
    UniqueFd held(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (held.get() >= 0 && ::flock(held.get(), LOCK_EX | LOCK_NB) != 0)
      continue;
    // `held` keeps the lock during the removal. A path that could not be opened as a folder is
    // removed too, and errors are ignored.
    fs::remove_all(p, ec);
  }
}

// The parts are views into `rel`, which must outlive them. "a//./b\c" gives "a", "b", "c"; a ".."
// would be kept, so the caller must have ruled it out.
std::vector<std::string_view> path_parts(std::string_view rel) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rel.size(); ++i) {
    // The end of the text counts as a separator, so the last part needs no handling of its own.
    if (i == rel.size() || rel[i] == '/' || rel[i] == '\\') {
      std::string_view part = rel.substr(start, i - start);
      if (!part.empty() && part != ".")
        parts.push_back(part);
      start = i + 1;
    }
  }
  return parts;
}

std::expected<Staging, Error> Staging::create(const fs::path& extensions) {
  remove_leftovers(extensions);
  Staging s;
  s.extensions_ = extensions;
  s.extensions_fd_ = UniqueFd(::open(extensions.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (s.extensions_fd_.get() < 0)
    return std::unexpected(os_error(errno));
  s.name_ = std::string(kStagingPrefix) + random_uuid();
  // Registered before the folder exists; otherwise a clean-up in another thread could find it
  // unowned and delete it.
  own_name(s.name_);
  if (::mkdirat(s.extensions_fd_.get(), s.name_.c_str(), 0777) != 0) {
    // Saved because release_name() may change errno.
    const int err = errno;
    release_name(s.name_);
    return std::unexpected(os_error(err));
  }
  // From here on an early return lets the destructor remove the folder and release its name.
  s.live_ = true;
  UniqueFd root(open_folder_at(s.extensions_fd_.get(), s.name_.c_str()));
  if (root.get() < 0)
    return std::unexpected(os_error(errno));
  // Held until the folder is put in place or dropped, so that another core's clean-up of
  // leftovers on the same extensions folder passes it by.
  (void)::flock(root.get(), LOCK_EX | LOCK_NB);
  s.folders_.emplace("", std::move(root));
  return s;
}

// Takes over the duty to clean up: the source is left not live, so its destructor does not delete
// the folder.
Staging::Staging(Staging&& o) noexcept
    : extensions_(std::move(o.extensions_)), extensions_fd_(std::move(o.extensions_fd_)),
      name_(std::move(o.name_)), folders_(std::move(o.folders_)),
      live_(std::exchange(o.live_, false)) {}

Staging::~Staging() {
  discard();
}

// Removes the folder at most once. The name is released last, so this process's clean-up does not
// touch the folder while it is being deleted.
void Staging::discard() {
  if (!live_)
    return;
  live_ = false;
  folders_.clear();
  std::error_code ec;
  fs::remove_all(extensions_ / name_, ec);
  release_name(name_);
}

// Opens or creates the folder made of the first `n` parts and returns a descriptor that folders_
// keeps owning; callers must not close it. For "a/b/c" with n = 2, the keys "a" and "a/b" are
// looked up or added. With n = 0 the result is the staging folder.
std::expected<int, Error> Staging::folder_fd(const std::vector<std::string_view>& parts,
                                             std::size_t n) {
  std::string key;
  int fd = folders_.at("").get();
  for (std::size_t i = 0; i < n; ++i) {
    if (!key.empty())
      key.push_back('/');
    key.append(parts[i]);
    if (auto it = folders_.find(key); it != folders_.end()) {
      fd = it->second.get();
      continue;
    }
    const std::string part(parts[i]);
    // An existing folder is fine, but a file or link of that name makes the open below fail.
    if (::mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(os_error(errno));
    UniqueFd sub(open_folder_at(fd, part.c_str()));
    if (sub.get() < 0)
      return std::unexpected(os_error(errno));
    fd = sub.get();
    folders_.emplace(key, std::move(sub));
  }
  return fd;
}

std::expected<void, Error> Staging::make_folder(std::string_view rel) {
  const auto parts = path_parts(rel);
  if (auto fd = folder_fd(parts, parts.size()); !fd)
    return std::unexpected(fd.error());
  return {};
}

std::expected<UniqueFd, Error> Staging::make_file(std::string_view rel) {
  const auto parts = path_parts(rel);
  // A path such as "." or "/" has no parts and names the staging folder itself, which cannot be a
  // file.
  if (parts.empty())
    return std::unexpected(os_error(EISDIR));
  auto dir = folder_fd(parts, parts.size() - 1);
  if (!dir)
    return std::unexpected(dir.error());
  const std::string name(parts.back());
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(*dir, name.c_str(), kFlags, 0666);
  // Unlinked rather than truncated: the file may be a hard link from keep_files_of, and truncating
  // it would change the current install as well. A folder of that name makes the unlink fail.
  if (fd < 0 && errno == EEXIST) {
    // A later entry of the same path replaces the earlier one.
    if (::unlinkat(*dir, name.c_str(), 0) != 0)
      return std::unexpected(os_error(errno));
    fd = ::openat(*dir, name.c_str(), kFlags, 0666);
  }
  if (fd < 0)
    return std::unexpected(os_error(errno));
  return UniqueFd(fd);
}

// Meant to run after the package's files are made, since names already in the staging folder win.
std::expected<void, Error>
Staging::keep_files_of(std::string_view target_name,
                       std::initializer_list<std::string_view> not_kept) {
  const std::string target(target_name);
  UniqueFd old(open_folder_at(extensions_fd_.get(), target.c_str()));
  if (old.get() < 0)
    return {}; // nothing installed (or not a folder): nothing to keep
  return merge_missing(old.get(), folders_.at("").get(), not_kept);
}

// An error up to and including the rename leaves live_ set, so the staging folder is still removed
// on destruction and the former install stays in place.
std::expected<void, Error> Staging::commit(std::string_view target_name) {
  const int root = folders_.at("").get();
  // Flushes the file system before the rename, so that after a crash the target name does not lead
  // to files whose data was not yet written.
  if (::syncfs(root) != 0)
    return std::unexpected(os_error(errno));
  const std::string target(target_name);
  const int dir = extensions_fd_.get();
  struct stat st {};
  const bool exists = ::fstatat(dir, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // The exchange swaps both names in one step, so the target is at no moment missing. Without a
  // former install, RENAME_NOREPLACE fails if something took the name since the check.
  const unsigned flags = exists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(dir, name_.c_str(), dir, target.c_str(), flags) != 0)
    return std::unexpected(os_error(errno));
  ::fsync(dir);
  // The staging name now holds the former install (or nothing).
  folders_.clear();
  // The staging name no longer stands for the new install, so the destructor has nothing to undo.
  live_ = false;
  std::error_code ec;
  // A failure does not undo the install; what remains keeps its staging prefix, so a later
  // remove_leftovers() can pick it up once the name is released.
  fs::remove_all(extensions_ / name_, ec);
  release_name(name_);
  return {};
}

} // namespace tarn::extensions::install_detail
