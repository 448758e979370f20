// The content search's walk: readdir in listing order, ignore levels stacked per directory.
#include "tarn/workspace/search/search_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "tarn/memory_room.hpp"
#include "tarn/open_at.hpp"
#include "tarn/workspace/search/ignore_rules.hpp"

namespace tarn::workspace {
namespace {

// What is not a regular file (or, where folders are wanted, a folder) is refused on the open
// descriptor: a FIFO or device put in a walked file's place must not hold the walk or be read.
int refusal(const struct stat& st) {
  if (S_ISREG(st.st_mode))
    return 0;
  return S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
}

// An ignore file's rules are kept as long as the walk is in its folder; a parsed rule costs a few
// times its line, so a file is read only when memory can hold that (as git, the walk sets no
// size of its own), and one that cannot is passed over.
constexpr std::uint64_t kRuleCostFactor = 24;

bool rules_fit(std::uint64_t size) {
  return size <= kMaxWholeFileBytes && can_hold(size * kRuleCostFactor);
}

IgnoreRules parse_rules(std::expected<std::string, int>&& text) {
  if (!text || !rules_fit(text->size()))
    return {};
  return IgnoreRules::parse(*text);
}

// The rules of an ignore file outside the walked tree; none unless it is a regular file (a FIFO
// named ".gitignore" must not stop the walk).
IgnoreRules load_rules(const std::string& path) {
  return parse_rules(read_whole_file(path));
}

// The same for an ignore file inside the walked tree, opened beneath its root.
IgnoreRules load_rules(const WalkRoot& root, const std::string& path) {
  auto file = root.open_file(path);
  if (!file || !rules_fit(static_cast<std::uint64_t>(file->st.st_size)))
    return {};
  return parse_rules(read_to_end(file->fd.get()));
}

// The first line of a small file, without its ending; empty when it cannot be read.
std::string first_line(std::expected<std::string, int>&& text) {
  if (!text)
    return {};
  std::string line = text->substr(0, text->find('\n'));
  if (line.ends_with('\r'))
    line.pop_back();
  return line;
}

constexpr std::uint64_t kMaxGitFileBytes = 64 * 1024;

// The exclude file of the repository whose ".git" entry is in `folder` (ending in "/"): in the
// ".git" folder itself, or, where ".git" is a file (a linked worktree, a submodule), in the
// repository's common folder: its "gitdir: " line names the worktree's own folder (relative to
// `folder`), whose "commondir" file names the common one (relative to it).
std::string exclude_path(const std::string& folder, std::expected<std::string, int>&& git_file) {
  const std::string line = first_line(std::move(git_file));
  if (!line.starts_with("gitdir: "))
    return {};
  std::filesystem::path gitdir(line.substr(8));
  if (gitdir.is_relative())
    gitdir = std::filesystem::path(folder) / gitdir;
  std::filesystem::path common = gitdir;
  const std::string commondir = first_line(read_whole_file(gitdir / "commondir", kMaxGitFileBytes));
  if (!commondir.empty()) {
    common = commondir;
    if (common.is_relative())
      common = gitdir / common;
  }
  return (common / "info" / "exclude").string();
}

// The ignore files of one folder.
struct Level {
  IgnoreRules ignore;
  IgnoreRules gitignore;
  IgnoreRules exclude; // .git/info/exclude, when the folder holds the repository
  bool has_git = false;
  // Relative paths of entries below this folder: `prefix` + full_path.substr(offset).
  std::string prefix;
  std::size_t offset = 0;
};

struct Entry {
  std::string name;
  unsigned char type;
};

constexpr std::size_t kDentsBuffer = 32768;

// A folder's entries, as one read of its listing gives them.
struct Listing {
  std::vector<Entry> entries;
  bool ok = false;
  bool has_git = false, has_gitignore = false, has_ignore = false;
  bool git_file = false; // ".git" is a file: a linked worktree or a submodule
};

// Reads the listing of a folder the walk found, opened beneath the root: a link put in its place
// (or on the way) since is not entered.
Listing read_listing(const WalkRoot& tree, const std::string& dir) {
  Listing l;
  UniqueFd fd = tree.open_dir(dir);
  if (fd.get() < 0)
    return l;
  std::vector<char> buf(kDentsBuffer);
  for (;;) {
    const ssize_t got = ::getdents64(fd.get(), buf.data(), buf.size());
    if (got <= 0)
      break;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf.data() + at);
      at += e->d_reclen;
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
        continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd.get(), n, &st, AT_SYMLINK_NOFOLLOW) != 0)
          continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (n[0] == '.') {
        if (!std::strcmp(n, ".git") || !std::strcmp(n, ".jj")) {
          l.has_git = true;
          if (n[1] == 'g' && type == DT_REG)
            l.git_file = true;
        } else if (!std::strcmp(n, ".gitignore"))
          l.has_gitignore = true;
        else if (!std::strcmp(n, ".ignore"))
          l.has_ignore = true;
      }
      l.entries.push_back(Entry{n, type});
    }
  }
  l.ok = true;
  return l;
}

// A listing read ahead on another thread while the walk is elsewhere; whoever comes first reads
// it, and the walk waits for it only when the reader is still at it.
class PendingListing {
public:
  PendingListing(const WalkRoot& tree, std::string dir) : tree_(tree), dir_(std::move(dir)) {}

  void read() {
    int queued = 0;
    if (!state_.compare_exchange_strong(queued, kReading))
      return;
    listing_ = read_listing(tree_, dir_);
    state_.store(kDone, std::memory_order_release);
    state_.notify_all();
  }

  Listing take() {
    read();
    for (int s = state_.load(std::memory_order_acquire); s != kDone;
         s = state_.load(std::memory_order_acquire))
      state_.wait(s);
    return std::move(listing_);
  }

private:
  static constexpr int kReading = 1, kDone = 2;
  const WalkRoot& tree_;
  std::string dir_;
  Listing listing_;
  std::atomic<int> state_{0};
};

class Walker {
public:
  Walker(const WalkRoot& root, const WalkOptions& options, const std::optional<GlobFilter>& include,
         const std::optional<GlobFilter>& exclude, const std::function<bool(std::string&&)>& visit,
         const ListAhead* spawn = nullptr)
      : tree_(root), root_(root.path()), options_(options), include_(include), exclude_(exclude),
        visit_(visit), spawn_(spawn && *spawn ? spawn : nullptr) {}

  void run() {
    if (tree_.is_file()) {
      // The root itself is never subject to ignore rules.
      offer_file(std::string(root_));
      return;
    }
    if (!tree_.is_folder())
      return;
    if (options_.outer_rules_need_root_git) {
      struct stat st;
      std::string git = root_.ends_with('/') ? root_ + ".git" : root_ + "/.git";
      outer_rules_ = ::lstat(git.c_str(), &st) == 0;
    }
    if (outer_rules_)
      load_ancestors();
    std::size_t offset = root_.size() + (root_.ends_with('/') ? 0 : 1);
    walk_dir(root_, offset);
  }

private:
  // The path relative to the level's folder; a view into `path` for the folders below the root,
  // built in a scratch buffer for the root's ancestors.
  std::string_view rel_for(const Level& level, const std::string& path) const {
    const std::string_view below = path.size() < level.offset
                                       ? std::string_view()
                                       : std::string_view(path).substr(level.offset);
    if (level.prefix.empty())
      return below;
    rel_scratch_.assign(level.prefix).append(below);
    return rel_scratch_;
  }

  void load_ancestors() {
    // The ancestors of the folder searched, links resolved: a root that is a link to a folder
    // inside a repository has that repository's ignore files.
    std::error_code ec;
    auto abs = std::filesystem::canonical(std::filesystem::path(root_), ec);
    if (ec)
      abs = std::filesystem::absolute(std::filesystem::path(root_), ec).lexically_normal();
    if (ec)
      return;
    std::vector<std::filesystem::path> chain;
    for (auto p = abs.parent_path();; p = p.parent_path()) {
      chain.push_back(p);
      if (p == p.parent_path())
        break;
    }
    if (!abs.has_filename() && !chain.empty())
      chain.erase(chain.begin()); // "a/b/" normalises to "a/b/": its parent is "a/b" itself
    std::size_t root_offset = root_.size() + (root_.ends_with('/') ? 0 : 1);
    std::string abs_text = abs.string();
    while (abs_text.size() > 1 && abs_text.ends_with('/'))
      abs_text.pop_back();
    // Outermost first, as the walk stacks levels.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      std::string dir = it->string();
      Level level;
      std::string base = dir.ends_with('/') ? dir : dir + "/";
      level.has_git =
          std::filesystem::exists(base + ".git", ec) || std::filesystem::exists(base + ".jj", ec);
      level.ignore = load_rules(base + ".ignore");
      level.gitignore = load_rules(base + ".gitignore");
      if (level.has_git) {
        struct stat st;
        if (::lstat((base + ".git").c_str(), &st) == 0 && S_ISREG(st.st_mode))
          level.exclude =
              load_rules(exclude_path(base, read_whole_file(base + ".git", kMaxGitFileBytes)));
        else
          level.exclude = load_rules(base + ".git/info/exclude");
      }
      level.prefix = abs_text.substr(std::min(abs_text.size(), base.size())) + "/";
      level.offset = root_offset;
      if (level.has_git)
        git_depth_ = levels_.size();
      levels_.push_back(std::move(level));
    }
  }

  bool any_git() const { return git_levels_ > 0 || git_depth_.has_value(); }

  IgnoreMatch decide(const std::string& path, std::string_view name, bool is_dir) const {
    // .ignore files first (deepest folder first), then .gitignore files up to the repository's
    // folder, then that repository's exclude file, then the global excludes file.
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      if (it->ignore.empty())
        continue;
      auto m = it->ignore.match(rel_for(*it, path), name, is_dir);
      if (m != IgnoreMatch::None)
        return m;
    }
    if (!any_git() && !options_.gitignore_outside_repo)
      return IgnoreMatch::None;
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      if (!it->gitignore.empty()) {
        auto m = it->gitignore.match(rel_for(*it, path), name, is_dir);
        if (m != IgnoreMatch::None)
          return m;
      }
      if (it->has_git)
        break;
    }
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      if (!it->exclude.empty()) {
        auto m = it->exclude.match(rel_for(*it, path), name, is_dir);
        if (m != IgnoreMatch::None)
          return m;
      }
      if (it->has_git)
        break;
    }
    if (!any_git() || !outer_rules_)
      return IgnoreMatch::None;
    if (global_loaded_ == false) {
      global_ = load_rules(global_excludes_path());
      global_loaded_ = true;
    }
    if (!global_.empty()) {
      for (auto it = levels_.rbegin(); it != levels_.rend(); ++it)
        if (it->has_git)
          return global_.match(rel_for(*it, path), name, is_dir);
      return global_.match(name, name, is_dir);
    }
    return IgnoreMatch::None;
  }

  void offer_file(std::string&& path) {
    if (include_ && !include_->is_match(path))
      return;
    if (exclude_ && exclude_->is_match(path))
      return;
    if (!visit_(std::move(path)))
      stopped_ = true;
  }

  // Walks the folder `dir`, whose listing may have been asked for ahead.
  void walk_dir(const std::string& dir, std::size_t child_offset,
                const std::shared_ptr<PendingListing>& ahead = nullptr) {
    Listing listing = ahead ? ahead->take() : read_listing(tree_, dir);
    if (!listing.ok)
      return;
    std::string base = dir.ends_with('/') ? dir : dir + "/";
    Level level;
    level.has_git = listing.has_git;
    if (listing.has_git)
      ++git_levels_;
    if (listing.has_ignore)
      level.ignore = load_rules(tree_, base + ".ignore");
    if (listing.has_gitignore && (listing.has_git || any_git() || options_.gitignore_outside_repo))
      level.gitignore = load_rules(tree_, base + ".gitignore");
    if (listing.git_file) {
      auto git = tree_.open_file(base + ".git");
      if (git && static_cast<std::uint64_t>(git->st.st_size) <= kMaxGitFileBytes)
        level.exclude =
            load_rules(exclude_path(base, read_to_end(git->fd.get(), kMaxGitFileBytes)));
    } else if (listing.has_git) {
      level.exclude = load_rules(tree_, base + ".git/info/exclude");
    }
    level.offset = child_offset;
    levels_.push_back(std::move(level));

    // What stays is decided before the walk goes below any of it: the decisions need only this
    // folder's rules and its ancestors', and the folders kept can be listed ahead meanwhile.
    struct Kept {
      std::string path;
      bool is_dir;
      std::shared_ptr<PendingListing> ahead;
    };
    std::vector<Kept> kept;
    const bool check = has_rules();
    for (const Entry& e : listing.entries) {
      // Links and special files are never searched nor entered; links may be named.
      if (e.type != DT_DIR && e.type != DT_REG && !(e.type == DT_LNK && options_.include_links))
        continue;
      std::string path = base + e.name;
      const bool is_dir = e.type == DT_DIR;
      if (options_.prune && options_.prune(path, is_dir))
        continue;
      if (check && decide(path, e.name, is_dir) == IgnoreMatch::Ignore)
        continue;
      kept.push_back({std::move(path), is_dir, nullptr});
    }
    if (spawn_)
      for (Kept& k : kept)
        if (k.is_dir) {
          k.ahead = std::make_shared<PendingListing>(tree_, k.path);
          (*spawn_)([ahead = k.ahead] { ahead->read(); });
        }
    for (Kept& k : kept) {
      if (stopped_)
        break;
      if (!k.is_dir) {
        offer_file(std::move(k.path));
        continue;
      }
      if (options_.include_dirs && !visit_(std::string(k.path))) {
        stopped_ = true;
        break;
      }
      walk_dir(k.path, k.path.size() + 1, k.ahead);
    }
    if (listing.has_git)
      --git_levels_;
    levels_.pop_back();
  }

  bool has_rules() const {
    if (!global_checked_ && outer_rules_) {
      global_checked_ = true;
      global_ = load_rules(global_excludes_path());
      global_loaded_ = true;
    }
    bool git = any_git();
    bool gitignore = git || options_.gitignore_outside_repo;
    for (const Level& l : levels_)
      if (!l.ignore.empty() || (gitignore && !l.gitignore.empty()) || (git && !l.exclude.empty()))
        return true;
    return git && outer_rules_ && !global_.empty();
  }

  const WalkRoot& tree_;
  const std::string& root_;
  const WalkOptions& options_;
  bool outer_rules_ = true; // ancestors' ignore files and the global excludes file count
  const std::optional<GlobFilter>& include_;
  const std::optional<GlobFilter>& exclude_;
  const std::function<bool(std::string&&)>& visit_;
  const ListAhead* spawn_; // runs the reads of listings ahead, when given
  std::vector<Level> levels_;
  std::optional<std::size_t> git_depth_; // an ancestor holds a repository
  int git_levels_ = 0;                   // walked folders holding a repository
  mutable std::string rel_scratch_;
  mutable IgnoreRules global_;
  mutable bool global_loaded_ = false;
  mutable bool global_checked_ = false;
  bool stopped_ = false;
};

} // namespace

WalkRoot::WalkRoot(std::string_view root) : path_(root) {
  if (path_.empty() || path_.find('\0') != std::string::npos)
    return;
  // The root is taken as passed: a link to a folder (or a file) is followed, as the caller named
  // it; no link below it is.
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0)
    return;
  if (S_ISREG(st.st_mode)) {
    file_ = true;
    return;
  }
  if (S_ISDIR(st.st_mode))
    dir_ = UniqueFd(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  offset_ = path_.size() + (path_.ends_with('/') ? 0 : 1);
}

const char* WalkRoot::relative(const std::string& path) const {
  return path.size() > offset_ ? path.c_str() + offset_ : ".";
}

std::expected<ContentFile, int> WalkRoot::open_file(const std::string& path) const {
  // One open, without blocking, judged on the descriptor.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
  ContentFile file;
  if (file_)
    file.fd = UniqueFd(::open(path_.c_str(), kFlags & ~O_NOFOLLOW));
  else if (dir_.get() >= 0)
    file.fd = UniqueFd(open_at(dir_.get(), relative(path), kFlags, 0, Lookup::beneath_no_links));
  else
    return std::unexpected(ENOENT);
  if (file.fd.get() < 0)
    return std::unexpected(errno);
  if (::fstat(file.fd.get(), &file.st) != 0)
    return std::unexpected(errno);
  if (const int e = refusal(file.st))
    return std::unexpected(e);
  return file;
}

UniqueFd WalkRoot::open_dir(const std::string& path) const {
  if (dir_.get() < 0) {
    errno = ENOTDIR;
    return UniqueFd();
  }
  return UniqueFd(open_at(dir_.get(), relative(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0,
                          Lookup::beneath_no_links));
}

void walk_search_files(const WalkRoot& root, const std::optional<GlobFilter>& include,
                       const std::optional<GlobFilter>& exclude,
                       const std::function<bool(std::string&&)>& visit, const ListAhead& spawn) {
  static const WalkOptions defaults;
  Walker(root, defaults, include, exclude, visit, &spawn).run();
}

void walk_search_files(std::string_view root, const std::optional<GlobFilter>& include,
                       const std::optional<GlobFilter>& exclude,
                       const std::function<bool(std::string&&)>& visit) {
  walk_search_files(WalkRoot(root), include, exclude, visit);
}

void walk_files(std::string_view root, const WalkOptions& options,
                const std::function<bool(std::string&&)>& visit) {
  static const std::optional<GlobFilter> none;
  const WalkRoot tree(root);
  Walker(tree, options, none, none, visit).run();
}

bool looks_binary(const ContentFile& file) {
  char buf[kBinarySampleSize] = {};
  ssize_t n;
  do
    n = ::read(file.fd.get(), buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  return n > 0 && std::memchr(buf, 0, static_cast<std::size_t>(n)) != nullptr;
}

std::vector<std::string> collect_search_files(std::string_view root, std::uint64_t max_file_size,
                                              const std::optional<GlobFilter>& include,
                                              const std::optional<GlobFilter>& exclude) {
  std::vector<std::string> out;
  const WalkRoot tree(root);
  walk_search_files(tree, include, exclude, [&](std::string&& path) {
    auto file = tree.open_file(path);
    if (file && static_cast<std::uint64_t>(file->st.st_size) > max_file_size)
      return true;
    if (file && looks_binary(*file))
      return true;
    out.push_back(std::move(path));
    return true;
  });
  return out;
}

} // namespace tarn::workspace
