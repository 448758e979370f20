// The inotify watcher: one inotify instance, one thread, a table of watched folders.
#include "tarn/fswatch/watcher.hpp"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tarn/nul_text.hpp"

namespace tarn::fswatch {

std::string os_error_text(int code) {
  char buf[256];
  const char* message = strerror_r(code, buf, sizeof buf);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

namespace {

std::optional<std::uint64_t> read_limit(const char* file) {
  std::uint64_t n = 0;
  std::ifstream in(file);
  if (!(in >> n))
    return std::nullopt;
  return n;
}

// The inotify watch limit that holds for this process: the lower of the system's
// fs.inotify.max_user_watches and its user namespace's user.max_inotify_watches. Empty when
// neither can be read.
std::optional<std::uint64_t> inotify_watch_limit() {
  // A user namespace may set a lower limit of its own; both hold.
  const auto system = read_limit("/proc/sys/fs/inotify/max_user_watches");
  const auto own = read_limit("/proc/sys/user/max_inotify_watches");
  if (system && own)
    return std::min(*system, *own);
  return system ? system : own;
}

constexpr std::uint32_t kMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_EXCL_UNLINK;
// How long the first half of a rename waits for its partner once the queue has run dry.
constexpr int kPairWaitMs = 10;

std::string join(const std::string& base, const std::string& name) {
  if (base.empty())
    return name;
  if (base.back() == '/')
    return base + name;
  return base + "/" + name;
}

// `path` is `top` or lies below it.
bool at_or_below(const std::string& path, const std::string& top) {
  if (path.size() < top.size() || path.compare(0, top.size(), top) != 0)
    return false;
  return path.size() == top.size() || path[top.size()] == '/';
}

std::string limit_number() {
  const auto limit = inotify_watch_limit();
  return limit ? std::to_string(*limit) : std::string("?");
}

// Why a path given to add() cannot be watched.
std::string add_watch_error(int code) {
  if (code != ENOSPC)
    return os_error_text(code);
  return "inotify watch limit reached (fs.inotify.max_user_watches = " + limit_number() +
         "); raise it with sysctl to watch more folders (os error " + std::to_string(ENOSPC) + ")";
}

// A folder that could not be watched, and the system's reason.
struct Refusal {
  std::string folder;
  int code;
};

// A folder of a running watch that could not be watched.
Failure watch_failure(const Refusal& r) {
  if (r.code == ENOSPC)
    return Failure{
        "cannot watch " + r.folder +
            ": inotify watch limit reached (fs.inotify.max_user_watches=" + limit_number() + ")",
        true};
  return Failure{"cannot watch " + r.folder + ": " + os_error_text(r.code), false};
}

struct Entry {
  std::string name;
  bool is_dir;
};

// Entries of a folder, "." and ".." left out; nothing when it cannot be read.
std::vector<Entry> list_folder(const std::string& path) {
  std::vector<Entry> out;
  DIR* dir = opendir(path.empty() ? "." : path.c_str());
  if (!dir)
    return out;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..")
      continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = lstat(join(path, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), is_dir});
  }
  closedir(dir);
  return out;
}

} // namespace

struct Root {
  std::string path; // as the caller gave it
  bool recursive;
  std::optional<std::string> only_name; // a watched file: its name within the watched folder
};

// One watched folder as seen from one root: the text it is reported under and the names the
// watcher knows in it (compared against a fresh listing after an overflow).
struct Mount {
  std::size_t root;
  std::string path;
  std::unordered_set<std::string> names;
};

struct MoveHalf {
  std::uint32_t cookie;
  int wd;
  std::string name;
  bool is_dir;
};

struct MountRef {
  std::size_t root;
  std::string path;
};

struct Watcher::Impl {
  Handler handler;
  int inotify_fd = -1;
  int stop_fd = -1;
  // Set before the stop handle is signalled. The reader looks at it before every read, every event
  // and every folder it lists, and reports nothing once it is set, so a stop waits neither for the
  // kernel queue to run dry nor for the handler to take what was read.
  std::atomic<bool> stopping{false};
  std::mutex mutex; // guards everything below; held while events are handled
  std::vector<Root> roots;
  std::unordered_map<int, std::vector<Mount>> dirs; // by watch descriptor
  std::optional<MoveHalf> pending_from;
  std::chrono::system_clock::time_point previous_read = std::chrono::system_clock::now();
  std::thread thread;

  ~Impl() {
    if (thread.joinable()) {
      stopping.store(true);
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(stop_fd, &one, sizeof one);
      thread.join();
    }
    if (inotify_fd >= 0)
      close(inotify_fd);
    if (stop_fd >= 0)
      close(stop_fd);
  }

  void emit(ChangeKind kind, std::string path) {
    if (!stopping.load())
      handler(Report(Change{kind, std::move(path)}));
  }

  void report_failure(const Refusal& refusal) {
    if (!stopping.load())
      handler(Report(std::unexpected(watch_failure(refusal))));
  }

  bool matches(const MountRef& m, const std::string& name) const {
    const auto& only = roots[m.root].only_name;
    return !only || *only == name;
  }
  std::string report_path(const MountRef& m, const std::string& name) const {
    const Root& r = roots[m.root];
    return r.only_name ? r.path : join(m.path, name);
  }
  bool takes_subtree(std::size_t root) const {
    return roots[root].recursive && !roots[root].only_name;
  }

  Mount* find_mount(int wd, std::size_t root, const std::string& path) {
    auto it = dirs.find(wd);
    if (it == dirs.end())
      return nullptr;
    for (auto& m : it->second)
      if (m.root == root && m.path == path)
        return &m;
    return nullptr;
  }

  std::vector<MountRef> mounts_of(int wd) const {
    std::vector<MountRef> out;
    if (auto it = dirs.find(wd); it != dirs.end())
      for (const auto& m : it->second)
        out.push_back({m.root, m.path});
    return out;
  }

  // Watches one folder for `root`; `fresh` tells whether this root had not watched it yet.
  std::expected<int, int> watch_dir(std::size_t root, const std::string& path, bool follow,
                                    bool& fresh) {
    const std::uint32_t mask = kMask | IN_ONLYDIR | (follow ? 0 : IN_DONT_FOLLOW);
    const int wd = inotify_add_watch(inotify_fd, path.empty() ? "." : path.c_str(), mask);
    if (wd < 0)
      return std::unexpected(errno);
    fresh = find_mount(wd, root, path) == nullptr;
    if (fresh)
      dirs[wd].push_back({root, path, {}});
    return wd;
  }

  // Watches `top` (and, for a recursive root, every folder below it that is not watched yet),
  // learning the names inside; `found` (when given) collects the path of every entry found. Only a
  // failure on `top` itself, or running out of watches, is an error; unreadable folders below are
  // skipped.
  std::expected<void, Refusal> scan_tree(std::size_t root, const std::string& top, bool follow_top,
                                         std::vector<std::string>* found = nullptr) {
    std::vector<std::string> stack{top};
    bool first = true;
    while (!stack.empty()) {
      if (stopping.load())
        return {};
      std::string path = std::move(stack.back());
      stack.pop_back();
      bool fresh = false;
      auto wd = watch_dir(root, path, first && follow_top, fresh);
      if (!wd) {
        if (wd.error() == ENOSPC || first)
          return std::unexpected(Refusal{path, wd.error()});
        continue;
      }
      first = false;
      if (!fresh)
        continue;
      auto entries = list_folder(path);
      Mount* m = find_mount(*wd, root, path);
      for (auto& e : entries) {
        if (m)
          m->names.insert(e.name);
        if (found)
          found->push_back(join(path, e.name));
        if (e.is_dir && roots[root].recursive)
          stack.push_back(join(path, e.name));
      }
    }
    return {};
  }

  // Forgets `top` and every folder below it for `root`; watches nobody else needs are removed.
  void drop_subtree(std::size_t root, const std::string& top) {
    for (auto it = dirs.begin(); it != dirs.end();) {
      std::erase_if(it->second,
                    [&](const Mount& m) { return m.root == root && at_or_below(m.path, top); });
      if (it->second.empty()) {
        inotify_rm_watch(inotify_fd, it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  }

  void rename_subtree(std::size_t root, const std::string& from, const std::string& to) {
    for (auto& [wd, mounts] : dirs)
      for (auto& m : mounts)
        if (m.root == root && at_or_below(m.path, from))
          m.path = to + m.path.substr(from.size());
  }

  void arrived(int wd, const std::string& name, bool is_dir, bool moved_in) {
    for (const auto& m : mounts_of(wd)) {
      if (!matches(m, name))
        continue;
      if (Mount* mount = find_mount(wd, m.root, m.path))
        mount->names.insert(name);
      // Watch a new folder's subtree before reporting it, so that whoever reacts to the report
      // finds it watched. A new folder may already hold entries made before its watch existed:
      // those are reported too. A folder moved in brought its entries along; they were not
      // created.
      std::vector<std::string> found;
      std::optional<Refusal> error;
      if (is_dir && takes_subtree(m.root))
        if (auto r = scan_tree(m.root, join(m.path, name), false, moved_in ? nullptr : &found); !r)
          error = r.error();
      emit(ChangeKind::created, report_path(m, name));
      for (auto& path : found)
        emit(ChangeKind::created, std::move(path));
      if (error)
        report_failure(*error);
    }
  }

  void departed(int wd, const std::string& name, bool is_dir) {
    for (const auto& m : mounts_of(wd)) {
      if (!matches(m, name))
        continue;
      if (Mount* mount = find_mount(wd, m.root, m.path))
        mount->names.erase(name);
      emit(ChangeKind::removed, report_path(m, name));
      if (is_dir && !roots[m.root].only_name)
        drop_subtree(m.root, join(m.path, name));
    }
  }

  void modified(int wd, const std::string& name) {
    for (const auto& m : mounts_of(wd))
      if (matches(m, name))
        emit(ChangeKind::modified, report_path(m, name));
  }

  void renamed(const MoveHalf& from, int to_wd, const std::string& to_name) {
    const auto sources = mounts_of(from.wd);
    const auto targets = mounts_of(to_wd);
    std::vector<Refusal> errors;
    if (from.is_dir) {
      // Keep the watched folders below a moved folder under their new names; done before the
      // halves are reported so that whoever reacts to them finds the folder watched.
      for (const auto& s : sources) {
        if (roots[s.root].only_name)
          continue;
        auto t = std::find_if(targets.begin(), targets.end(),
                              [&](const MountRef& m) { return m.root == s.root; });
        if (t != targets.end())
          rename_subtree(s.root, join(s.path, from.name), join(t->path, to_name));
        else
          drop_subtree(s.root, join(s.path, from.name));
      }
      for (const auto& t : targets) {
        if (!takes_subtree(t.root))
          continue;
        bool known = std::any_of(sources.begin(), sources.end(),
                                 [&](const MountRef& m) { return m.root == t.root; });
        if (!known)
          if (auto r = scan_tree(t.root, join(t.path, to_name), false); !r)
            errors.push_back(r.error());
      }
    }
    for (const auto& m : sources) {
      if (!matches(m, from.name))
        continue;
      if (Mount* mount = find_mount(from.wd, m.root, m.path))
        mount->names.erase(from.name);
      emit(ChangeKind::renamed_from, report_path(m, from.name));
    }
    for (const auto& m : targets) {
      if (!matches(m, to_name))
        continue;
      if (Mount* mount = find_mount(to_wd, m.root, m.path))
        mount->names.insert(to_name);
      emit(ChangeKind::renamed_to, report_path(m, to_name));
    }
    for (const auto& e : errors)
      report_failure(e);
  }

  // A first half whose partner did not come: the entry left the watched folders.
  void flush_pending_from() {
    if (!pending_from)
      return;
    MoveHalf half = std::move(*pending_from);
    pending_from.reset();
    departed(half.wd, half.name, half.is_dir);
  }

  // After a queue overflow: list every watched folder again, report what appeared and
  // disappeared, and what changed since shortly before the last complete read as modified.
  void rescan() {
    using std::chrono::system_clock;
    const auto threshold = system_clock::to_time_t(previous_read) - 1;
    std::unordered_set<std::string> visited; // root index + '\0' + path
    for (std::size_t r = 0; r < roots.size(); ++r) {
      const Root root = roots[r];
      std::string top = root.path;
      if (root.only_name) {
        auto slash = top.rfind('/');
        top = slash == std::string::npos ? "." : slash == 0 ? "/" : top.substr(0, slash);
      }
      std::vector<std::string> stack{top};
      bool first = true;
      while (!stack.empty()) {
        if (stopping.load())
          return; // the watcher is going: what the rescan would find no longer matters
        std::string path = std::move(stack.back());
        stack.pop_back();
        bool fresh = false;
        auto wd = watch_dir(r, path, first, fresh);
        first = false;
        if (!wd) {
          if (wd.error() == ENOSPC)
            report_failure(Refusal{path, wd.error()});
          continue;
        }
        visited.insert(std::to_string(r) + '\0' + path);
        std::unordered_set<std::string> now;
        for (auto& e : list_folder(path)) {
          if (root.only_name && e.name != *root.only_name)
            continue;
          if (e.is_dir && root.recursive && !root.only_name)
            stack.push_back(join(path, e.name));
          now.insert(std::move(e.name));
        }
        Mount* m = find_mount(*wd, r, path);
        if (!m)
          continue;
        const MountRef ref{r, path};
        for (const auto& name : now) {
          if (fresh || !m->names.contains(name)) {
            emit(ChangeKind::created, report_path(ref, name));
            continue;
          }
          struct stat st;
          if (lstat(join(path, name).c_str(), &st) == 0 &&
              std::max(st.st_mtime, st.st_ctime) >= threshold)
            emit(ChangeKind::modified, report_path(ref, name));
        }
        for (const auto& name : m->names)
          if (!now.contains(name))
            emit(ChangeKind::removed, report_path(ref, name));
        m->names = std::move(now);
      }
    }
    for (auto it = dirs.begin(); it != dirs.end();) {
      std::erase_if(it->second, [&](const Mount& m) {
        return !visited.contains(std::to_string(m.root) + '\0' + m.path);
      });
      if (it->second.empty()) {
        inotify_rm_watch(inotify_fd, it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      flush_pending_from();
      rescan();
      return;
    }
    if (ev.mask & IN_IGNORED) {
      dirs.erase(ev.wd);
      return;
    }
    if (ev.len == 0)
      return; // about the watched folder itself; its parent's watch reports it by name
    const std::string name(ev.name);
    const bool is_dir = ev.mask & IN_ISDIR;
    const bool partner =
        (ev.mask & IN_MOVED_TO) && pending_from && pending_from->cookie == ev.cookie;
    if (!partner)
      flush_pending_from();
    if (ev.mask & IN_MOVED_FROM) {
      pending_from = MoveHalf{ev.cookie, ev.wd, name, is_dir};
    } else if (ev.mask & IN_MOVED_TO) {
      if (partner) {
        MoveHalf from = std::move(*pending_from);
        pending_from.reset();
        renamed(from, ev.wd, name);
      } else {
        arrived(ev.wd, name, is_dir, true);
      }
    } else if (ev.mask & IN_CREATE) {
      arrived(ev.wd, name, is_dir, false);
    } else if (ev.mask & IN_DELETE) {
      departed(ev.wd, name, is_dir);
    } else if (ev.mask & (IN_MODIFY | IN_ATTRIB)) {
      modified(ev.wd, name);
    }
  }

  void run() {
    constexpr std::size_t kBufferSize = 256 * 1024;
    // Not zeroed: an idle watcher never touches it, so it costs no memory until changes come.
    const auto buf = std::make_unique_for_overwrite<char[]>(kBufferSize);
    while (!stopping.load()) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      const int n = poll(fds, 2, pending_from ? kPairWaitMs : -1);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return;
      }
      if (fds[1].revents)
        return;
      if (n == 0) {
        std::lock_guard lock(mutex);
        flush_pending_from();
        continue;
      }
      const auto now = std::chrono::system_clock::now();
      // The queue is drained one read at a time, with the lock let go between reads: under
      // changes that never pause it may never run dry.
      while (!stopping.load()) {
        std::lock_guard lock(mutex);
        const ssize_t len = read(inotify_fd, buf.get(), kBufferSize);
        if (len <= 0) {
          previous_read = now;
          break;
        }
        for (ssize_t at = 0; at < len && !stopping.load();) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf.get() + at);
          handle(*ev);
          at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
    }
  }
};

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watcher::~Watcher() = default;

std::expected<std::unique_ptr<Watcher>, std::string> Watcher::create(Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0)
    return std::unexpected(os_error_text(errno));
  impl->stop_fd = eventfd(0, EFD_CLOEXEC);
  if (impl->stop_fd < 0)
    return std::unexpected(os_error_text(errno));
  Impl* self = impl.get();
  impl->thread = std::thread([self] { self->run(); });
  pthread_setname_np(impl->thread.native_handle(), "tarn-fswatch");
  return std::unique_ptr<Watcher>(new Watcher(std::move(impl)));
}

std::expected<void, std::string> Watcher::add(const std::string& path, bool recursive) {
  if (holds_nul(path))
    return std::unexpected(std::string(kPathNulText)); // the system would watch a shorter path
  std::lock_guard lock(impl_->mutex);
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return std::unexpected(os_error_text(errno));
  const std::size_t root = impl_->roots.size();
  if (S_ISDIR(st.st_mode)) {
    impl_->roots.push_back({path, recursive, std::nullopt});
    if (auto scanned = impl_->scan_tree(root, path, true); !scanned)
      return std::unexpected(add_watch_error(scanned.error().code));
    return {};
  }
  // A file is watched through its folder, keeping to its own name.
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  impl_->roots.push_back({path, false, name});
  bool fresh = false;
  auto wd = impl_->watch_dir(root, folder, true, fresh);
  if (!wd)
    return std::unexpected(add_watch_error(wd.error()));
  if (Mount* m = impl_->find_mount(*wd, root, folder))
    m->names.insert(std::move(name));
  return {};
}

} // namespace tarn::fswatch
