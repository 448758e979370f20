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

// The ignore files of one folder, above those of the folders that hold it. A folder's frame is
// made once and then only read, by the folders below it, so that listings can be taken in on
// other threads while the walk goes on.
struct Frame {
  std::shared_ptr<const Frame> parent;
  IgnoreRules ignore;
  IgnoreRules gitignore;
  IgnoreRules exclude; // .git/info/exclude, when the folder holds the repository
  bool has_git = false;
  int git_levels = 0; // walked folders holding a repository, this one and those above it
  // Relative paths of entries below this folder: `prefix` + full_path.substr(offset).
  std::string prefix;
  std::size_t offset = 0;
};

// What stays the same for the whole walk.
struct WalkContext {
  WalkContext(const WalkRoot& t, const WalkOptions& o, const ListAhead* s)
      : tree(t), options(o), spawn(s) {}
  const WalkRoot& tree;
  const WalkOptions& options;
  const ListAhead* spawn;  // runs the taking in of folders ahead, when given
  bool outer_rules = true; // ancestors' ignore files and the global excludes file count
  bool git_above = false;  // an ancestor of the root holds a repository
  IgnoreRules global;      // the global excludes file, where outer rules count
  std::atomic<bool> stopped{false};
  // Entries kept by the folders taken in ahead that the walk has not reached yet.
  std::atomic<std::size_t> ahead{0};
};

// Folders are handed out ahead of the walk while the entries kept ahead stay below this: each is
// held until the walk gets there.
constexpr std::size_t kMaxAhead = std::size_t{1} << 16;

bool any_git(const WalkContext& c, const Frame* top) {
  return (top && top->git_levels > 0) || c.git_above;
}

// The path relative to the frame's folder; a view into `path` for the folders below the root,
// built in `scratch` for the root's ancestors.
std::string_view rel_for(const Frame& f, const std::string& path, std::string& scratch) {
  const std::string_view below =
      path.size() < f.offset ? std::string_view() : std::string_view(path).substr(f.offset);
  if (f.prefix.empty())
    return below;
  scratch.assign(f.prefix).append(below);
  return scratch;
}

IgnoreMatch decide(const WalkContext& c, const Frame* top, const std::string& path,
                   std::string_view name, bool is_dir, std::string& scratch) {
  // .ignore files first (deepest folder first), then .gitignore files up to the repository's
  // folder, then that repository's exclude file, then the global excludes file.
  for (const Frame* f = top; f; f = f->parent.get()) {
    if (f->ignore.empty())
      continue;
    auto m = f->ignore.match(rel_for(*f, path, scratch), name, is_dir);
    if (m != IgnoreMatch::None)
      return m;
  }
  if (!any_git(c, top) && !c.options.gitignore_outside_repo)
    return IgnoreMatch::None;
  for (const Frame* f = top; f; f = f->parent.get()) {
    if (!f->gitignore.empty()) {
      auto m = f->gitignore.match(rel_for(*f, path, scratch), name, is_dir);
      if (m != IgnoreMatch::None)
        return m;
    }
    if (f->has_git)
      break;
  }
  for (const Frame* f = top; f; f = f->parent.get()) {
    if (!f->exclude.empty()) {
      auto m = f->exclude.match(rel_for(*f, path, scratch), name, is_dir);
      if (m != IgnoreMatch::None)
        return m;
    }
    if (f->has_git)
      break;
  }
  if (!any_git(c, top) || !c.outer_rules || c.global.empty())
    return IgnoreMatch::None;
  for (const Frame* f = top; f; f = f->parent.get())
    if (f->has_git)
      return c.global.match(rel_for(*f, path, scratch), name, is_dir);
  return c.global.match(name, name, is_dir);
}

bool has_rules(const WalkContext& c, const Frame* top) {
  const bool git = any_git(c, top);
  const bool gitignore = git || c.options.gitignore_outside_repo;
  for (const Frame* f = top; f; f = f->parent.get())
    if (!f->ignore.empty() || (gitignore && !f->gitignore.empty()) || (git && !f->exclude.empty()))
      return true;
  return git && c.outer_rules && !c.global.empty();
}

struct Entry {
  std::size_t name = 0; // where the name starts in the listing's `names`
  std::uint32_t size = 0;
  unsigned char type = DT_UNKNOWN;
};

constexpr std::size_t kDentsBuffer = 32768;

// A folder's entries, as one read of its listing gives them.
struct Listing {
  std::string names; // the entries' names, each after the last
  std::vector<Entry> entries;
  bool ok = false;
  bool has_git = false, has_gitignore = false, has_ignore = false;
  bool git_file = false; // ".git" is a file: a linked worktree or a submodule

  std::string_view name(const Entry& e) const { return {names.data() + e.name, e.size}; }
};

// Reads the listing of a folder the walk found, opened beneath the root: a link put in its place
// (or on the way) since is not entered.
Listing read_listing(const WalkRoot& tree, const std::string& dir) {
  Listing l;
  UniqueFd fd = tree.open_dir(dir);
  if (fd.get() < 0)
    return l;
  const std::unique_ptr<char[]> buf(new char[kDentsBuffer]);
  for (;;) {
    const ssize_t got = ::getdents64(fd.get(), buf.get(), kDentsBuffer);
    if (got <= 0)
      break;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf.get() + at);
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
      const std::size_t size = std::strlen(n);
      l.entries.push_back(Entry{l.names.size(), static_cast<std::uint32_t>(size), type});
      l.names.append(n, size);
    }
  }
  l.ok = true;
  return l;
}

class Folder;

// An entry the walk keeps, in listing order.
struct Kept {
  std::string path;
  bool is_dir = false;
  std::shared_ptr<Folder> folder; // for a folder: its own listing, taken in when needed
};

// A folder the walk keeps, and what the walk keeps of it once its listing is taken in (its
// frame and the entries that pass the rules). That is done once: ahead on another thread, or by
// the walk itself when it gets there first; the walk waits only while another thread is at it.
class Folder {
public:
  Folder(std::string path, std::size_t offset, std::shared_ptr<const Frame> parent)
      : path_(std::move(path)), offset_(offset), parent_(std::move(parent)) {}

  // Takes the listing in, unless another thread has started to.
  void take_in(const std::shared_ptr<WalkContext>& c, bool by_walk = false) {
    int queued = 0;
    if (!state_.compare_exchange_strong(queued, kReading))
      return;
    try {
      if (!c->stopped.load(std::memory_order_relaxed))
        expand(c);
    } catch (...) {
      // The walk must not wait for it forever: the folder counts as empty, and the failure
      // (memory) goes on to whoever ran this.
      kept_.clear();
      finish();
      throw;
    }
    if (!by_walk) {
      counted_ = kept_.size();
      c->ahead.fetch_add(counted_, std::memory_order_relaxed);
    }
    finish();
  }

  // The entries kept, for the walk to go through in order; empty when the folder cannot be read.
  std::vector<Kept> take(const std::shared_ptr<WalkContext>& c) {
    take_in(c, true);
    for (int s = state_.load(std::memory_order_acquire); s != kDone;
         s = state_.load(std::memory_order_acquire))
      state_.wait(s);
    c->ahead.fetch_sub(counted_, std::memory_order_relaxed);
    return std::move(kept_);
  }

  // Hands the taking in to another thread, while few enough entries are kept ahead.
  static void hand_out(const std::shared_ptr<WalkContext>& c,
                       const std::shared_ptr<Folder>& folder) {
    if (c->ahead.load(std::memory_order_relaxed) >= kMaxAhead ||
        c->stopped.load(std::memory_order_relaxed))
      return;
    (*c->spawn)([c, folder] { folder->take_in(c); });
  }

private:
  void finish() {
    state_.store(kDone, std::memory_order_release);
    state_.notify_all();
  }

  void expand(const std::shared_ptr<WalkContext>& cp) {
    const WalkContext& c = *cp;
    Listing listing = read_listing(c.tree, path_);
    if (!listing.ok)
      return;
    std::string base = path_.ends_with('/') ? path_ : path_ + "/";
    auto frame = std::make_shared<Frame>();
    frame->parent = parent_;
    frame->has_git = listing.has_git;
    frame->git_levels = (parent_ ? parent_->git_levels : 0) + (listing.has_git ? 1 : 0);
    if (listing.has_ignore)
      frame->ignore = load_rules(c.tree, base + ".ignore");
    if (listing.has_gitignore && (any_git(c, frame.get()) || c.options.gitignore_outside_repo))
      frame->gitignore = load_rules(c.tree, base + ".gitignore");
    if (listing.git_file) {
      auto git = c.tree.open_file(base + ".git");
      if (git && static_cast<std::uint64_t>(git->st.st_size) <= kMaxGitFileBytes)
        frame->exclude =
            load_rules(exclude_path(base, read_to_end(git->fd.get(), kMaxGitFileBytes)));
    } else if (listing.has_git) {
      frame->exclude = load_rules(c.tree, base + ".git/info/exclude");
    }
    frame->offset = offset_;

    // What stays is decided before the walk goes below any of it: the decisions need only this
    // folder's rules and its ancestors'.
    const bool check = has_rules(c, frame.get());
    std::string scratch;
    for (const Entry& e : listing.entries) {
      // Links and special files are never searched nor entered; links may be named.
      if (e.type != DT_DIR && e.type != DT_REG && !(e.type == DT_LNK && c.options.include_links))
        continue;
      const std::string_view name = listing.name(e);
      std::string path;
      path.reserve(base.size() + name.size());
      path.append(base).append(name);
      const bool is_dir = e.type == DT_DIR;
      if (c.options.prune && c.options.prune(path, is_dir))
        continue;
      if (check && decide(c, frame.get(), path, name, is_dir, scratch) == IgnoreMatch::Ignore)
        continue;
      kept_.push_back(Kept{std::move(path), is_dir, nullptr});
    }
    const std::shared_ptr<const Frame> shared = std::move(frame);
    for (Kept& k : kept_)
      if (k.is_dir)
        k.folder = std::make_shared<Folder>(k.path, k.path.size() + 1, shared);
    // Last first: the newest piece handed out is taken first, so the first folder below goes
    // first, as the walk will need it.
    if (c.spawn)
      for (auto it = kept_.rbegin(); it != kept_.rend(); ++it)
        if (it->is_dir)
          hand_out(cp, it->folder);
  }

  static constexpr int kReading = 1, kDone = 2;
  std::string path_;
  std::size_t offset_;
  std::shared_ptr<const Frame> parent_;
  std::vector<Kept> kept_;
  std::size_t counted_ = 0; // what it adds to the entries kept ahead
  std::atomic<int> state_{0};
};

class Walker {
public:
  Walker(const WalkRoot& root, const WalkOptions& options, const std::optional<GlobFilter>& include,
         const std::optional<GlobFilter>& exclude, const std::function<bool(std::string&&)>& visit,
         const ListAhead* spawn = nullptr)
      : context_(std::make_shared<WalkContext>(root, options, spawn && *spawn ? spawn : nullptr)),
        tree_(root), root_(root.path()), options_(options), include_(include), exclude_(exclude),
        visit_(visit) {}

  // Once the walk is over, however it ends, nothing more is taken in ahead.
  ~Walker() { context_->stopped.store(true, std::memory_order_relaxed); }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  void run() {
    if (tree_.is_file()) {
      // The root itself is never subject to ignore rules.
      offer_file(std::string(root_));
      return;
    }
    if (!tree_.is_folder())
      return;
    WalkContext& c = *context_;
    if (options_.outer_rules_need_root_git) {
      struct stat st;
      std::string git = root_.ends_with('/') ? root_ + ".git" : root_ + "/.git";
      c.outer_rules = ::lstat(git.c_str(), &st) == 0;
    }
    std::shared_ptr<const Frame> above;
    if (c.outer_rules) {
      above = load_ancestors();
      c.global = load_rules(global_excludes_path());
    }
    std::size_t offset = root_.size() + (root_.ends_with('/') ? 0 : 1);
    walk(std::make_shared<Folder>(root_, offset, std::move(above)));
  }

private:
  // The frames of the root's ancestors, outermost at the bottom.
  std::shared_ptr<const Frame> load_ancestors() {
    // The ancestors of the folder searched, links resolved: a root that is a link to a folder
    // inside a repository has that repository's ignore files.
    std::error_code ec;
    auto abs = std::filesystem::canonical(std::filesystem::path(root_), ec);
    if (ec)
      abs = std::filesystem::absolute(std::filesystem::path(root_), ec).lexically_normal();
    if (ec)
      return nullptr;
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
    // Outermost first, each above the one before.
    std::shared_ptr<const Frame> top;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      std::string dir = it->string();
      auto level = std::make_shared<Frame>();
      std::string base = dir.ends_with('/') ? dir : dir + "/";
      level->has_git =
          std::filesystem::exists(base + ".git", ec) || std::filesystem::exists(base + ".jj", ec);
      level->ignore = load_rules(base + ".ignore");
      level->gitignore = load_rules(base + ".gitignore");
      if (level->has_git) {
        struct stat st;
        if (::lstat((base + ".git").c_str(), &st) == 0 && S_ISREG(st.st_mode))
          level->exclude =
              load_rules(exclude_path(base, read_whole_file(base + ".git", kMaxGitFileBytes)));
        else
          level->exclude = load_rules(base + ".git/info/exclude");
      }
      level->prefix = abs_text.substr(std::min(abs_text.size(), base.size())) + "/";
      level->offset = root_offset;
      if (level->has_git)
        context_->git_above = true;
      level->parent = std::move(top);
      top = std::move(level);
    }
    return top;
  }

  void offer_file(std::string&& path) {
    if (include_ && !include_->is_match(path))
      return;
    if (exclude_ && exclude_->is_match(path))
      return;
    if (!visit_(std::move(path)))
      stop();
  }

  void stop() {
    stopped_ = true;
    context_->stopped.store(true, std::memory_order_relaxed);
  }

  // Walks a folder the walk keeps, in listing order, depth first.
  void walk(const std::shared_ptr<Folder>& folder) {
    std::vector<Kept> kept = folder->take(context_);
    for (Kept& k : kept) {
      if (stopped_)
        break;
      if (!k.is_dir) {
        offer_file(std::move(k.path));
        continue;
      }
      if (options_.include_dirs && !visit_(std::string(k.path))) {
        stop();
        break;
      }
      walk(k.folder);
    }
  }

  std::shared_ptr<WalkContext> context_; // shared with the folders handed out ahead
  const WalkRoot& tree_;
  const std::string& root_;
  const WalkOptions& options_;
  const std::optional<GlobFilter>& include_;
  const std::optional<GlobFilter>& exclude_;
  const std::function<bool(std::string&&)>& visit_;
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
