// The watch event pipeline: from a watcher's change reports to "watch-batch" payloads.
//  - the event filter drops error reports (telling only the first folder the inotify watch limit
//    kept out, once per watch, on standard error), ignored paths and paths without an allowed
//    extension, and queues the rest on the watch's event channel (unbounded, several senders, one
//    receiver);
//  - the debounce loop, a task on an asio io_context ticking every 10 ms, collects the queued
//    changes and, once `debounce_ms` have passed without a new one, merges them per path (the
//    newest change of a path wins), optionally attaches the text of changed files, and hands the
//    batch's JSON to the emitter.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/workspace/watch/watch_filter.hpp"

namespace boost::asio {
class io_context;
}

namespace tarn::workspace {

// The watcher's classification of a change, in three levels.
enum class WatchTopKind { any, access, create, modify, remove, other };
enum class WatchSubKind { any, file, folder, data, metadata, name, other }; // per top kind
enum class WatchRenameMode { any, to, from, both, other };                  // modify/name only

struct WatcherEventKind {
  WatchTopKind top = WatchTopKind::any;
  WatchSubKind sub = WatchSubKind::any;
  WatchRenameMode rename = WatchRenameMode::any;
};

// The name a kind has in a batch: "created", "modified", "deleted", "renamed_from",
// "renamed_to", "renamed" or "unknown".
std::string_view watch_kind_name(WatcherEventKind kind);

// One report of a watcher: a change of one or more paths, or a failure. `watch_limit` marks a
// folder that the inotify watch limit kept out of the watch.
struct WatcherChange {
  WatcherEventKind kind;
  std::vector<std::string> paths;
};
struct WatcherFailure {
  std::string text;
  bool watch_limit = false;
};
using WatcherReport = std::expected<WatcherChange, WatcherFailure>;

// One message on a watch's event channel.
struct PendingWatchEvent {
  std::string path;
  WatcherEventKind kind;
  bool is_dir = false;
};

// One entry of a batch, and the batch.
struct WatchEvent {
  std::string path;
  std::string_view kind;
  bool is_dir = false;
  std::optional<std::string> content;
};
struct WatchBatch {
  std::uint32_t watch_id = 0;
  std::vector<WatchEvent> events;
  std::uint64_t timestamp = 0; // milliseconds since the Unix epoch
};

// {"watch_id":..,"events":[{"path":..,"kind":..,"is_dir":..,"content":..},..],"timestamp":..}
std::string write_watch_batch(const WatchBatch& batch);

// Largest file whose text a batch carries.
inline constexpr std::uint64_t kMaxWatchContentBytes = 102400;

// Merges changes per path (paths equal by components), in arrival order; a later change of a path
// replaces the earlier one whole.
std::vector<PendingWatchEvent> merge_watch_events(std::vector<PendingWatchEvent> pending);
// Turns merged changes into batch entries; with `emit_content`, a changed (not removed) regular
// file of at most 100 KiB of valid UTF-8 comes with its text.
std::vector<WatchEvent>
collect_watch_events_with_content(const std::vector<PendingWatchEvent>& merged, bool emit_content);

struct WatchChannel;

// A sending end of a watch's event channel. The channel closes when every sending end is gone;
// the loop still takes what was queued before.
class WatchSender {
public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<WatchChannel> channel);
  WatchSender(const WatchSender& other);
  WatchSender(WatchSender&& other) noexcept;
  WatchSender& operator=(WatchSender other) noexcept;
  ~WatchSender();

  // False (and the event dropped) when the loop has ended.
  bool send(PendingWatchEvent event) const;

private:
  std::shared_ptr<WatchChannel> channel_;
};

// Ends a debounce loop at its next tick; queued changes are dropped. Dropping the handle without
// triggering it leaves the loop running until its channel closes.
class DebounceStop {
public:
  DebounceStop() = default;
  explicit DebounceStop(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  void trigger() const {
    if (flag_)
      flag_->store(true);
  }

private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Receives the JSON text of each batch; its failures are the emitter's own business.
using WatchEmitter = std::function<void(const std::string& payload_json)>;

struct DebounceHandles {
  WatchSender sender;
  DebounceStop stop;
};

// Creates a watch's event channel and starts its debounce loop on `io`.
DebounceHandles spawn_debounce(boost::asio::io_context& io, WatchEmitter emit,
                               std::uint32_t watch_id, std::uint64_t debounce_ms,
                               bool emit_content);

// The event filter of one watch, called on the watcher's thread.
class WatchEventFilter {
public:
  WatchEventFilter(std::shared_ptr<const SharedIgnoreSet> ignore,
                   std::optional<ExtensionSet> extensions, WatchSender sender)
      : ignore_(std::move(ignore)), extensions_(std::move(extensions)), sender_(std::move(sender)) {
  }

  void on_watcher_event(const WatcherReport& report) const;

private:
  std::shared_ptr<const SharedIgnoreSet> ignore_;
  std::optional<ExtensionSet> extensions_;
  WatchSender sender_;
  mutable std::atomic<bool> limit_told_{false};
};

} // namespace tarn::workspace
