// Directory change notifications on Linux (inotify). A Watcher owns one inotify instance and one
// thread that reports changes below the paths added to it:
//  - folders are watched alone or with their whole subtree; folders that appear inside a
//    recursive watch are picked up and scanned, so files made before the new watch took hold are
//    still reported;
//  - the two halves of a rename are paired by their cookie; a half without its partner (an entry
//    moved in from or out to an unwatched place) counts as a creation or a removal;
//  - when the kernel queue overflows, every watched folder is listed again and compared with what
//    the watcher knew, so creations and removals are not lost;
//  - a watched file is watched through its folder and reports the changes of that name alone.
// Changes come in five kinds. A changed path is the watched path as given, joined with the entry's
// path relative to it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tarn::fswatch {

enum class ChangeKind { created, removed, modified, renamed_from, renamed_to };

struct Change {
  ChangeKind kind;
  std::string path;
};

// A failure met while watching: a folder that appeared inside a recursive watch and could not be
// watched. `watch_limit` tells that the inotify watch limit refused it; the text then reads
// "cannot watch <folder>: inotify watch limit reached (fs.inotify.max_user_watches=<n>)".
struct Failure {
  std::string text;
  bool watch_limit = false;
};

// One report: a change, or a failure met while watching.
using Report = std::expected<Change, Failure>;
// Called on the watcher's own thread, one report at a time.
using Handler = std::function<void(const Report&)>;

class Watcher {
public:
  // Creates the inotify instance and starts the thread. Error: the system's text.
  static std::expected<std::unique_ptr<Watcher>, std::string> create(Handler handler);
  ~Watcher(); // stops the thread and every watch, however fast changes come
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts watching `path` (a folder, or a file); `recursive` takes in a folder's whole subtree.
  // Error: the system's text; running out of inotify watches names the limit to raise.
  std::expected<void, std::string> add(const std::string& path, bool recursive);

  struct Impl;

private:
  explicit Watcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "<system message> (os error <code>)".
std::string os_error_text(int code);

} // namespace tarn::fswatch
