// The watch event pipeline: from a watcher's change reports to "watch-batch" payloads.
//  - the event filter drops error reports (telling only the first folder the inotify watch limit
//    kept out, once per watch, on standard error), ignored paths and paths without an allowed
//    extension, and queues the rest on the watch's event channel (several senders, one receiver);
//  - the channel merges changes per path as they arrive (the newest change of a path wins), so
//    what it holds grows with the paths changed, never with the number of changes;
//  - the debounce loop, a task on an asio io_context, ticks every 10 ms while changes come or wait;
//    once `debounce_ms` have passed without a new one, it takes the merged changes, optionally
//    attaches the text of changed files, and hands the batch's JSON to the emitter. After a tick
//    that found nothing its timer stops, and the next change starts it again with a tick 10 ms
//    later, so an idle watch costs no CPU.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Changes merged per path (paths equal by components) as they arrive: a later change of a path
// replaces the earlier one whole (kind, is_dir and path text) and keeps its place.
class MergedWatchEvents {
public:
  void add(PendingWatchEvent event);
  // `key` is watch_path_key(event.path), computed by the caller (outside any lock).
  void add(std::string key, PendingWatchEvent event);
  bool empty() const { return events_.empty(); }
  std::size_t size() const { return events_.size(); }
  // The merged changes in the order their paths first came.
  std::vector<PendingWatchEvent> take() &&;

private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<PendingWatchEvent> events_;
};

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

// Ends a debounce loop at its next tick (at once when its timer is stopped); queued changes are
// dropped. Dropping the handle without triggering it leaves the loop running until its channel
// closes.
class DebounceStop {
public:
  DebounceStop() = default;
  explicit DebounceStop(std::shared_ptr<WatchChannel> channel) : channel_(std::move(channel)) {}
  void trigger() const;

private:
  std::shared_ptr<WatchChannel> channel_;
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
