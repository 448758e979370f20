// Paths confined to a root folder (see confined.hpp).
#include "tarn/workspace/files/confined.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <vector>

#include "fd_ops.hpp"
#include "tarn/open_at.hpp"
#include "tarn/read_file.hpp"
#include "tarn/whole_file.hpp"

namespace tarn::workspace {
namespace {

// Checks that a path stays inside a root folder, then works on it through directory descriptors.
// confine follows the links itself and fills a ConfinedPath: `parent` and `name` lead to the entry
// as named, `target` to where its links end, both relative to the root. Reading, writing, copying
// and folder creation go by `target`; stat_entry, remove_entry and rename_entry go by `parent` and
// `name`, so they act on a link and not on what it points to. All three being empty stands for the
// root. The found-file functions take a path reported by a folder walk instead and cut the root
// off as text.
constexpr int kMaxLinks = 40; // the kernel's own limit on links in one lookup

using Parts = std::vector<std::string>;

// Puts the components before those already queued, keeping their order, hence the reverse loop:
// "a/b" onto [x] gives [a, b, x]. Empty components vanish, so "/a//b/" yields just a and b.
void push_parts(std::deque<std::string>& into_front, std::string_view text) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string_view::npos)
      j = text.size();
    if (j > i)
      parts.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    into_front.push_front(std::move(*it));
}

std::string absolute_text(const Parts& parts) {
  if (parts.empty())
    return "/";
  std::string out;
  for (const auto& p : parts)
    out += "/" + p;
  return out;
}

// Walks `pending` from the real folder `at` as the kernel would, following every link met (an
// absolute target starts again at "/"). From the first component that cannot be examined on,
// the rest is taken as written. False when the links do not end.
bool walk(Parts& at, std::deque<std::string> pending) {
  int links = 0;
  bool missing = false;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".")
      continue;
    // `at` holds no unresolved link here, so dropping its last component gives the real parent. At
    // "/" it stays there, as in the kernel.
    if (part == "..") {
      if (!at.empty())
        at.pop_back();
      continue;
    }
    if (missing) {
      at.push_back(std::move(part));
      continue;
    }
    at.push_back(part);
    const std::string here = absolute_text(at);
    struct stat st;
    // Any failure counts, not just a missing entry: without lstat it can't be known whether the
    // rest holds links. This lets confine accept paths that are yet to be created.
    if (::lstat(here.c_str(), &st) != 0) {
      missing = true;
      continue;
    }
    if (!S_ISLNK(st.st_mode))
      continue;
    // Forty links are followed and the 41st fails, which also ends a loop such as a -> b -> a.
    if (++links > kMaxLinks)
      return false;
    // A relative target starts from the folder holding the link, so the link's own name must go
    // first. With at = /srv/data and a link l -> ../x, "l/f" queues [.., x, f] and ends at
    // /srv/x/f.
    at.pop_back();
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(here.c_str(), buf, sizeof buf);
    // A full buffer may mean a target cut short, which would lead to some other place.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf)
      return false;
    const std::string_view target(buf, static_cast<std::size_t>(n));
    if (target.starts_with('/'))
      at.clear();
    push_parts(pending, target);
  }
  return true;
}

// The part of `path` below `root`, or nothing when it is not below it.
std::optional<std::string> below_root(const Parts& path, const Parts& root) {
  if (path.size() < root.size())
    return std::nullopt;
  // Whole components are compared, so /srv/ab is not below /srv/a. A path equal to the root gives
  // an empty string, which differs from nullopt.
  for (std::size_t i = 0; i < root.size(); ++i)
    if (path[i] != root[i])
      return std::nullopt;
  std::string out;
  for (std::size_t i = root.size(); i < path.size(); ++i) {
    if (!out.empty())
      out += '/';
    out += path[i];
  }
  return out;
}

Parts split(std::string_view text) {
  std::deque<std::string> q;
  push_parts(q, text);
  return Parts(q.begin(), q.end());
}

std::unexpected<IoError> os_error(int code) {
  return std::unexpected(IoError::from_errno(code));
}

// "a/b/c" → ("a/b", "c"); "c" → ("", "c").
std::pair<std::string, std::string> split_last(const std::string& relative) {
  const auto slash = relative.rfind('/');
  if (slash == std::string::npos)
    return {"", relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

// Opens the folder `relative` beneath the root, creating the missing folders first when asked.
std::expected<UniqueFd, int> open_folder(const std::string& root, const std::string& relative,
                                         bool create) {
  auto dir = open_beneath(root, "", O_PATH | O_DIRECTORY);
  if (!dir || relative.empty())
    return dir;
  if (!create)
    return open_beneath(root, relative, O_PATH | O_DIRECTORY);
  UniqueFd at = std::move(*dir);
  for (const auto& part : split(relative)) {
    // An existing entry is fine at this point; if it isn't a folder, O_DIRECTORY makes the next
    // open fail. Folders already made stay when a later step fails.
    if (::mkdirat(at.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(errno);
    // Each step starts from the descriptor of the folder before it, so renaming a folder higher up
    // meanwhile doesn't redirect the rest.
    UniqueFd next(open_at(at.get(), part.c_str(), O_PATH | O_DIRECTORY));
    if (next.get() < 0)
      return std::unexpected(errno);
    at = std::move(next);
  }
  return at;
}

// The folder holding the entry and the entry's name. The root itself is an entry of the folder
// above it, which lies outside the root but is only used to name the root.
std::expected<std::pair<UniqueFd, std::string>, int> open_entry(const ConfinedPath& path,
                                                                bool create_parents) {
  if (path.name.empty()) {
    const auto [above, name] = split_last(path.root);
    // "/" splits into two empty strings: it has no folder above it and can't be handled as an
    // entry.
    if (name.empty() || name == "..")
      return std::unexpected(EBUSY);
    // split_last drops the slash of a top-level root, "/srv" giving ("", "srv"), so an empty
    // `above` means "/".
    UniqueFd dir(::open(above.empty() ? "/" : above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
      return std::unexpected(errno);
    return std::pair{std::move(dir), name};
  }
  auto dir = open_folder(path.root, path.parent, create_parents);
  if (!dir)
    return std::unexpected(dir.error());
  return std::pair{std::move(*dir), path.name};
}

// Returns 0 or an errno. sendfile without an offset advances the source's own position, so if it
// gives up part way the read loop carries on from the same byte.
int copy_all(int from, int to) {
  for (;;) {
    const ssize_t n = ::sendfile(to, from, nullptr, 1 << 20);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno != EINVAL && errno != ENOSYS)
        return errno;
      break; // not a file the kernel can copy itself: copy by reading
    }
    if (n == 0)
      return 0;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    if (n == 0)
      return 0;
    if (auto ok = write_all(to, std::string_view(buf, static_cast<std::size_t>(n))); !ok)
      return ok.error();
  }
}

} // namespace

// Gives nullopt when the path climbs above the root, its links don't end, or they lead outside.
// The answer holds for the moment of the call; the later operations open the path anew.
std::optional<ConfinedPath> confine(std::string_view root_text, std::string_view below) {
  // A NUL byte would cut the text short where it reaches the system.
  if (root_text.find('\0') != std::string_view::npos || below.find('\0') != std::string_view::npos)
    return std::nullopt;
  ConfinedPath out;
  char real[PATH_MAX];
  // The root's own links are resolved here, so the comparisons below are between real paths. A
  // root that realpath can't resolve is kept as written.
  out.root = ::realpath(root_text.empty() ? "." : std::string(root_text).c_str(), real)
                 ? std::string(real)
                 : std::string(root_text);
  const Parts root = split(out.root);
  // The path as written, with "." and ".." taken lexically; it may not climb above the root.
  Parts written;
  // "a/../b" becomes b and "a/../../b" is refused, whatever the disk holds. A leading slash is
  // dropped by split, so "/etc" means etc below the root.
  for (auto& part : split(below)) {
    if (part == ".")
      continue;
    if (part == "..") {
      if (written.empty())
        return std::nullopt;
      written.pop_back();
      continue;
    }
    written.push_back(std::move(part));
  }
  if (written.empty())
    return out;
  // The last component is kept apart because it may itself be a link. With root /srv, l -> d and
  // d/f -> /srv/g, the path "l/f" gives parent "d", name "f" and target "g".
  out.name = written.back();
  written.pop_back();
  Parts parent = root;
  if (!walk(parent, std::deque<std::string>(written.begin(), written.end())))
    return std::nullopt;
  Parts target = parent;
  if (!walk(target, {out.name}))
    return std::nullopt;
  auto parent_below = below_root(parent, root);
  auto target_below = below_root(target, root);
  // Both must lie inside. A link within the root that points outside is therefore refused even for
  // a caller that wants to remove or rename the link itself.
  if (!parent_below || !target_below)
    return std::nullopt;
  out.parent = std::move(*parent_below);
  out.target = std::move(*target_below);
  return out;
}

// Opens the root first and looks up `relative` from it; errors are errno values. The root must be
// a folder.
std::expected<UniqueFd, int> open_beneath(std::string_view root, std::string_view relative,
                                          int flags, mode_t mode) {
  UniqueFd dir(
      ::open(root.empty() ? "." : std::string(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0)
    return std::unexpected(errno);
  // The root's descriptor already serves an O_PATH request. Other flags need a real open, done
  // below through ".".
  if (relative.empty() && (flags & O_PATH))
    return dir;
  UniqueFd fd(
      open_at(dir.get(), relative.empty() ? "." : std::string(relative).c_str(), flags, mode));
  if (fd.get() < 0)
    return std::unexpected(errno);
  return fd;
}

std::expected<ReadableFile, IoError> open_for_reading(const ConfinedPath& path) {
  return open_for_reading(path.root, path.target);
}

std::expected<ReadableFile, IoError> open_for_reading(std::string_view root,
                                                      std::string_view relative) {
  auto dir = open_beneath(root, "", O_PATH | O_DIRECTORY);
  if (!dir)
    return os_error(dir.error());
  // `target` has had its links followed, so O_NOFOLLOW makes a link found in last place now an
  // error. Folders are accepted; callers that can't use one check `st`, as copy_confined does.
  auto file = open_content_at(dir->get(), relative.empty() ? "." : std::string(relative).c_str(),
                              O_RDONLY | O_NOFOLLOW, Lookup::beneath, AcceptFolders::yes);
  if (!file)
    return std::unexpected(IoError::from_open_errno(file.error()));
  return ReadableFile{std::move(file->fd), file->st};
}

namespace {

// The whole content of an open file, at most `max_bytes` of it (EFBIG past that, also when it
// grows past it while it is read).
std::expected<std::string, IoError>
read_all(const ContentFile& file,
         std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max()) {
  // Refuses by the reported size before reading anything. The limit goes to read_to_end as well,
  // since that size may be out of date or zero for special files.
  if (static_cast<std::uint64_t>(file.st.st_size) > max_bytes)
    return os_error(EFBIG);
  const std::size_t hint = S_ISREG(file.st.st_mode) ? static_cast<std::size_t>(file.st.st_size) : 0;
  auto text = read_to_end(file.fd.get(), max_bytes, hint);
  if (!text)
    return os_error(text.error());
  return std::move(*text);
}

} // namespace

std::expected<std::string, IoError> read_confined(const ConfinedPath& path) {
  return read_confined(path.root, path.target);
}

std::expected<std::string, IoError> read_confined(std::string_view root,
                                                  std::string_view relative) {
  auto file = open_for_reading(root, relative);
  if (!file)
    return std::unexpected(file.error());
  return read_all(ContentFile{std::move(file->fd), file->st});
}

// Splits a path reported by a walk into an open folder and a name. `path` must begin with `root`
// exactly as spelled; EXDEV says that it doesn't.
std::expected<FoundFile, int> open_found_file(std::string_view root, std::string_view path) {
  if (path == root) {
    // The walk of a root that is a file reports the root itself.
    const auto [above, name] = split_last(std::string(root));
    // An empty `above` has two meanings: "/f" lies in "/", while plain "f" lies in the current
    // folder.
    UniqueFd dir(::open(above.empty() ? (root.starts_with('/') ? "/" : ".") : above.c_str(),
                        O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
      return std::unexpected(errno);
    return FoundFile{std::move(dir), name};
  }
  std::string_view below = path;
  if (!below.starts_with(root))
    return std::unexpected(EXDEV);
  below.remove_prefix(root.size());
  if (!root.ends_with('/')) {
    // The rest must begin at a separator: with root /srv/a, the path /srv/ab/f leaves "b/f" and is
    // refused. A root ending in "/" has already taken the separator with it.
    if (!below.starts_with('/'))
      return std::unexpected(EXDEV);
    below.remove_prefix(1);
  }
  const auto [folder, name] = split_last(std::string(below));
  if (name.empty())
    return std::unexpected(EISDIR);
  auto dir = open_folder(std::string(root), folder, false);
  if (!dir)
    return std::unexpected(dir.error());
  return FoundFile{std::move(*dir), name};
}

std::expected<std::string, IoError> read_found_file(const FoundFile& file,
                                                    std::uint64_t max_bytes) {
  auto open =
      open_content_at(file.dir.get(), file.name.c_str(), O_RDONLY | O_NOFOLLOW, Lookup::beneath);
  if (!open)
    return std::unexpected(IoError::from_open_errno(open.error()));
  return read_all(*open, max_bytes);
}

std::expected<std::string, IoError> read_found_file(std::string_view root, std::string_view path,
                                                    std::uint64_t max_bytes) {
  auto file = open_found_file(root, path);
  if (!file)
    return os_error(file.error());
  return read_found_file(*file, max_bytes);
}

// Works on the resolved target, so writing to a link inside the root replaces the file it leads to
// and keeps the link. Parents are made before the replacement is tried and remain if that fails.
std::expected<void, IoError> write_confined(const ConfinedPath& path, std::string_view content,
                                            bool create_parents, bool overwrite) {
  if (path.target.empty())
    return os_error(EISDIR);
  const auto [folder, name] = split_last(path.target);
  auto dir = open_folder(path.root, folder, create_parents);
  if (!dir)
    return os_error(dir.error());
  // The checked path's links are already followed: one found at the target now was put there
  // since, and is not written through.
  if (auto ok = replace_file_at(dir->get(), name, content,
                                {.link = TargetLink::refuse, .overwrite = overwrite});
      !ok)
    return std::unexpected(IoError::from_open_errno(ok.error()));
  return {};
}

// Same checks as write_confined, but hands back the open replacement so the caller can supply the
// content in pieces.
std::expected<FileReplacement, IoError> begin_write_confined(const ConfinedPath& path,
                                                             bool create_parents) {
  if (path.target.empty())
    return os_error(EISDIR);
  const auto [folder, name] = split_last(path.target);
  auto dir = open_folder(path.root, folder, create_parents);
  if (!dir)
    return os_error(dir.error());
  auto r = FileReplacement::begin_at(dir->get(), name, {.link = TargetLink::refuse});
  if (!r)
    return std::unexpected(IoError::from_open_errno(r.error()));
  return std::move(*r);
}

std::expected<void, IoError> copy_confined(const ConfinedPath& from, const ConfinedPath& to) {
  auto source = open_for_reading(from);
  if (!source)
    return std::unexpected(source.error());
  // The source was opened with folders accepted, so they are turned away here, before the
  // destination is touched.
  if (S_ISDIR(source->st.st_mode))
    return os_error(EISDIR);
  if (to.target.empty())
    return os_error(EISDIR);
  const auto [folder, name] = split_last(to.target);
  // Missing destination folders are not created; the copy fails instead.
  auto dir = open_folder(to.root, folder, false);
  if (!dir)
    return os_error(dir.error());
  // The copy takes the source's permission bits, including set-id and sticky, and leaves out the
  // file type.
  auto copy = FileReplacement::begin_at(
      dir->get(), name, {.mode = source->st.st_mode & 07777, .link = TargetLink::refuse});
  if (!copy)
    return std::unexpected(IoError::from_open_errno(copy.error()));
  // An error returns before commit, so a partly copied file isn't put in place of the target.
  if (int e = copy_all(source->fd.get(), copy->fd()))
    return os_error(e);
  if (auto ok = copy->commit(); !ok)
    return os_error(ok.error());
  return {};
}

// Succeeds when the folders already exist, and for an empty target when the root can be opened.
std::expected<void, IoError> make_dirs_confined(const ConfinedPath& path) {
  auto dir = open_folder(path.root, path.target, true);
  if (!dir)
    return os_error(dir.error());
  return {};
}

std::expected<struct statx, IoError> stat_confined(const ConfinedPath& path, unsigned mask) {
  // O_PATH needs no read permission on the file, and statx with an empty name then describes
  // exactly what was opened. A link reports its target here; stat_entry reports the link.
  auto fd = open_beneath(path.root, path.target, O_PATH);
  if (!fd)
    return os_error(fd.error());
  struct statx sx {};
  if (::statx(fd->get(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, mask, &sx) != 0)
    return os_error(errno);
  return sx;
}

std::expected<UniqueFd, IoError> open_dir_confined(const ConfinedPath& path) {
  // O_RDONLY and not O_PATH, because an O_PATH descriptor can't list entries.
  auto fd = open_beneath(path.root, path.target, O_RDONLY | O_DIRECTORY);
  if (!fd)
    return os_error(fd.error());
  return std::move(*fd);
}

std::expected<struct stat, IoError> stat_entry(const ConfinedPath& path) {
  auto entry = open_entry(path, false);
  if (!entry)
    return os_error(entry.error());
  struct stat st {};
  if (::fstatat(entry->first.get(), entry->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return os_error(errno);
  return st;
}

std::expected<void, IoError> remove_entry(const ConfinedPath& path, RemoveKind kind) {
  auto entry = open_entry(path, false);
  if (!entry)
    return os_error(entry.error());
  const int dir = entry->first.get();
  const char* name = entry->second.c_str();
  if (kind == RemoveKind::tree) {
    // O_NOFOLLOW makes a tree removal fail on a link, so the contents of the folder it points to
    // are left alone.
    UniqueFd sub(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0)
      return os_error(errno);
    if (int e = detail::remove_contents(sub.get()))
      return os_error(e);
  }
  // For a tree this removes the folder just emptied; if something was added meanwhile it fails
  // with ENOTEMPTY. Kind `file` fails on a folder, and the other kinds fail on anything but an
  // empty one.
  if (::unlinkat(dir, name, kind == RemoveKind::file ? 0 : AT_REMOVEDIR) != 0)
    return os_error(errno);
  return {};
}

std::expected<void, IoError> rename_entry(const ConfinedPath& from, const ConfinedPath& to,
                                          bool no_replace, bool create_parents) {
  // The source's folder is opened first, so a missing one fails before any destination parents are
  // created. A missing source entry shows up only at the rename.
  auto source = open_entry(from, false);
  if (!source)
    return os_error(source.error());
  auto dest = open_entry(to, create_parents);
  if (!dest)
    return os_error(dest.error());
  // With RENAME_NOREPLACE the kernel tests for an existing destination and renames in one step,
  // failing with EEXIST; a separate check would leave a gap between the two.
  if (::renameat2(source->first.get(), source->second.c_str(), dest->first.get(),
                  dest->second.c_str(), no_replace ? RENAME_NOREPLACE : 0) != 0)
    return os_error(errno);
  return {};
}

// Compares the text by component, without touching the disk or resolving "..". An empty root
// matches every path.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto a = path.begin();
  for (auto b = root.begin(); b != root.end(); ++b, ++a) {
    if (b->empty())
      continue; // a trailing separator of the root
    if (a == path.end() || *a != *b)
      return false;
  }
  return true;
}

std::optional<ConfinedPath> confine_path(const std::filesystem::path& root,
                                         const std::filesystem::path& path) {
  if (!path_starts_with(path, root))
    return std::nullopt;
  // The components after the root's, joined by "/".
  std::size_t skip = 0;
  // "/" counts as a component: /srv/data skips three, so /srv/data/a/b leaves "a/b". A ".." after
  // the root passes through to confine, which refuses /srv/data/../x.
  for (const auto& c : root)
    if (!c.empty())
      ++skip;
  std::string below;
  for (const auto& c : path) {
    if (skip > 0) {
      --skip;
      continue;
    }
    if (!below.empty())
      below += '/';
    below += c.native();
  }
  return confine(root.native(), below);
}

} // namespace tarn::workspace
