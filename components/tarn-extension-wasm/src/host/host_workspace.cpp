// File search below the workspace folders: a suffix or substring match over a depth-first walk,
// ten levels deep, never entering a link to a directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarn/extension_wasm/host/host_state.hpp"
#include "tarn/utf8.hpp"

namespace tarn::extension_wasm {
namespace {

constexpr int kMaxDepth = 10;

struct Matcher {
  enum class Rule { all, suffix, contains } rule;
  std::string text;

  explicit Matcher(std::string_view pattern) {
    if (pattern == "**/*") {
      rule = Rule::all;
    } else if (auto at = pattern.rfind("*."); at != std::string_view::npos) {
      rule = Rule::suffix;
      text = pattern.substr(at + 1);
    } else {
      rule = Rule::contains;
      text = pattern;
    }
  }

  bool operator()(std::string_view path) const {
    switch (rule) {
    case Rule::all:
      return true;
    case Rule::suffix:
      return path.ends_with(text);
    case Rule::contains:
      return path.find(text) != std::string_view::npos;
    }
    return false;
  }
};

struct Walk {
  const Matcher& match;
  std::uint32_t maximum;
  std::vector<std::string>& out;
  bool stopped = false;

  // Visits the entries of `dir` (at depth `depth`), whose path text is `path`.
  void directory(const std::string& path, int depth) {
    // The folder itself is followed when it is a link; below it, a link put in a walked folder's
    // place since it was listed is not entered.
    const int fd =
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (depth > 0 ? O_NOFOLLOW : 0));
    if (fd < 0)
      return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    const bool slash = !path.empty() && path.back() == '/';
    while (!stopped) {
      dirent* e = ::readdir(d);
      if (!e)
        break;
      std::string_view name = e->d_name;
      if (name == "." || name == "..")
        continue;
      entry(slash ? path + std::string(name) : path + "/" + std::string(name), e->d_type,
            depth + 1);
    }
    ::closedir(d);
  }

  void entry(const std::string& path, unsigned char d_type, int depth) {
    // The maximum is tested before anything of the entry is read.
    if (out.size() >= maximum) {
      stopped = true;
      return;
    }
    // Entries below a directory at the last level are not visited; a link is never entered.
    if (d_type == DT_DIR) {
      if (depth < kMaxDepth)
        directory(path, depth);
      return;
    }
    struct stat st {};
    if (d_type == DT_UNKNOWN) {
      if (::lstat(path.c_str(), &st) != 0)
        return;
      if (S_ISDIR(st.st_mode)) {
        if (depth < kMaxDepth)
          directory(path, depth);
        return;
      }
    }
    // A regular file, also when reached through a link.
    if (d_type != DT_REG) {
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    }
    if (valid_utf8(path)) {
      if (match(path))
        out.push_back(path);
    } else if (std::string text = utf8_lossy(path); match(text)) {
      out.push_back(std::move(text));
    }
  }
};

} // namespace

std::vector<std::string> WasmHostState::find_files(std::string_view pattern,
                                                   std::uint32_t maximum) const {
  std::vector<std::string> out;
  const Matcher match(pattern);
  for (const std::string& folder : workspace_folders) {
    if (out.size() >= maximum)
      break;
    Walk walk{match, maximum, out};
    walk.directory(folder, 0); // the folder itself is followed when it is a link
  }
  return out;
}

} // namespace tarn::extension_wasm
