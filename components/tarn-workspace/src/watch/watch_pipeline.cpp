// The watch event filter, channel, debounce loop, merge and batch payload.
#include "tarn/workspace/watch/watch_pipeline.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tarn/json/write.hpp"
#include "tarn/read_file.hpp"

namespace tarn::workspace {

struct WatchChannel {
  std::mutex mutex;
  std::vector<PendingWatchEvent> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
};

WatchSender::WatchSender(std::shared_ptr<WatchChannel> channel) : channel_(std::move(channel)) {
  if (channel_) {
    std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
  }
}

WatchSender::WatchSender(const WatchSender& other) : WatchSender(other.channel_) {}

WatchSender::WatchSender(WatchSender&& other) noexcept : channel_(std::move(other.channel_)) {}

WatchSender& WatchSender::operator=(WatchSender other) noexcept {
  std::swap(channel_, other.channel_);
  return *this;
}

WatchSender::~WatchSender() {
  if (channel_) {
    std::lock_guard lock(channel_->mutex);
    --channel_->senders;
  }
}

bool WatchSender::send(PendingWatchEvent event) const {
  if (!channel_)
    return false;
  std::lock_guard lock(channel_->mutex);
  if (channel_->receiver_gone)
    return false;
  channel_->queue.push_back(std::move(event));
  return true;
}

std::string_view watch_kind_name(WatcherEventKind kind) {
  switch (kind.top) {
  case WatchTopKind::create:
    return kind.sub == WatchSubKind::any || kind.sub == WatchSubKind::file ? "created" : "unknown";
  case WatchTopKind::remove:
    return kind.sub == WatchSubKind::any || kind.sub == WatchSubKind::file ? "deleted" : "unknown";
  case WatchTopKind::modify:
    switch (kind.sub) {
    case WatchSubKind::any:
    case WatchSubKind::data:
    case WatchSubKind::metadata:
      return "modified";
    case WatchSubKind::name:
      switch (kind.rename) {
      case WatchRenameMode::from:
        return "renamed_from";
      case WatchRenameMode::to:
        return "renamed_to";
      default:
        return "renamed";
      }
    default:
      return "unknown";
    }
  default:
    return "unknown";
  }
}

std::string write_watch_batch(const WatchBatch& batch) {
  std::string out;
  out.reserve(64 + batch.events.size() * 96);
  json::Writer w(out);
  w.begin_object();
  w.key("watch_id").unsigned_int(batch.watch_id);
  w.key("events").begin_array();
  for (const auto& e : batch.events) {
    w.begin_object();
    w.key("path").string(e.path);
    w.key("kind").string(e.kind);
    w.key("is_dir").boolean(e.is_dir);
    w.key("content");
    if (e.content)
      w.string(*e.content);
    else
      w.null();
    w.end_object();
  }
  w.end_array();
  w.key("timestamp").unsigned_int(batch.timestamp);
  w.end_object();
  return out;
}

std::vector<PendingWatchEvent> merge_watch_events(std::vector<PendingWatchEvent> pending) {
  std::vector<PendingWatchEvent> merged;
  std::unordered_map<std::string, std::size_t> index;
  for (auto& e : pending) {
    auto [it, fresh] = index.try_emplace(watch_path_key(e.path), merged.size());
    if (fresh)
      merged.push_back(std::move(e));
    else
      merged[it->second] = std::move(e);
  }
  return merged;
}

namespace {

// The file's text when it is a regular file (links followed) of at most 100 KiB of valid UTF-8.
std::optional<std::string> read_small_text(const std::string& path) {
  auto text = read_whole_file(path, kMaxWatchContentBytes);
  if (!text || !watch_valid_utf8(*text))
    return std::nullopt;
  return std::move(*text);
}

std::uint64_t epoch_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

constexpr auto kTick = std::chrono::milliseconds(10);
// Quiet periods are capped (at about 31 years) so that comparing them with clock durations in
// nanoseconds cannot overflow; a longer one could never end within a run anyway.
constexpr std::uint64_t kLongestQuietMs = 1'000'000'000'000;

struct DebounceLoop : std::enable_shared_from_this<DebounceLoop> {
  using Clock = std::chrono::steady_clock;

  DebounceLoop(boost::asio::io_context& io, std::shared_ptr<WatchChannel> ch,
               std::shared_ptr<std::atomic<bool>> stop, WatchEmitter em, std::uint32_t id,
               std::uint64_t quiet_ms, bool with_content)
      : timer(io), channel(std::move(ch)), stopped(std::move(stop)), emit(std::move(em)),
        watch_id(id), quiet(std::chrono::milliseconds(std::min(quiet_ms, kLongestQuietMs))),
        content(with_content) {}

  boost::asio::steady_timer timer;
  std::shared_ptr<WatchChannel> channel;
  std::shared_ptr<std::atomic<bool>> stopped;
  WatchEmitter emit;
  std::uint32_t watch_id;
  std::chrono::milliseconds quiet;
  bool content;
  std::vector<PendingWatchEvent> pending;
  std::optional<Clock::time_point> last_event;
  Clock::time_point next_tick;
  std::vector<PendingWatchEvent> taken; // reused between ticks

  void start() {
    next_tick = Clock::now();
    schedule();
  }

  void schedule() {
    timer.expires_at(next_tick);
    timer.async_wait(
        [self = shared_from_this()](const boost::system::error_code& ec) { self->tick(ec); });
  }

  void tick(const boost::system::error_code& ec) {
    if (ec || stopped->load())
      return finish();
    const auto now = Clock::now();
    bool closed = false;
    {
      std::lock_guard lock(channel->mutex);
      taken.swap(channel->queue);
      closed = channel->senders == 0;
    }
    if (!taken.empty()) {
      if (pending.empty())
        pending.swap(taken);
      else
        std::move(taken.begin(), taken.end(), std::back_inserter(pending));
      taken.clear();
      last_event = now;
    }
    if (closed)
      return finish();
    if (last_event && now - *last_event >= quiet && !pending.empty()) {
      flush();
      last_event.reset();
    }
    // Missed ticks are not made up: a late tick puts the next one a full period after it.
    next_tick += kTick;
    if (const auto after = Clock::now(); next_tick <= after)
      next_tick = after + kTick;
    schedule();
  }

  void flush() {
    WatchBatch batch;
    batch.watch_id = watch_id;
    batch.events =
        collect_watch_events_with_content(merge_watch_events(std::move(pending)), content);
    pending.clear();
    batch.timestamp = epoch_millis();
    emit(write_watch_batch(batch));
  }

  void finish() {
    std::lock_guard lock(channel->mutex);
    channel->receiver_gone = true;
    channel->queue.clear();
  }
};

} // namespace

std::vector<WatchEvent>
collect_watch_events_with_content(const std::vector<PendingWatchEvent>& merged, bool emit_content) {
  std::vector<WatchEvent> events;
  events.reserve(merged.size());
  for (const auto& e : merged) {
    WatchEvent out;
    out.path = watch_lossy_text(e.path);
    out.kind = watch_kind_name(e.kind);
    out.is_dir = e.is_dir;
    if (emit_content && e.kind.top != WatchTopKind::remove)
      out.content = read_small_text(e.path);
    events.push_back(std::move(out));
  }
  return events;
}

DebounceHandles spawn_debounce(boost::asio::io_context& io, WatchEmitter emit,
                               std::uint32_t watch_id, std::uint64_t debounce_ms,
                               bool emit_content) {
  auto channel = std::make_shared<WatchChannel>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  WatchSender sender(channel);
  auto loop = std::make_shared<DebounceLoop>(io, std::move(channel), stop, std::move(emit),
                                             watch_id, debounce_ms, emit_content);
  loop->start();
  return {std::move(sender), DebounceStop(std::move(stop))};
}

void WatchEventFilter::on_watcher_event(const WatcherReport& report) const {
  if (!report) {
    // Failures never reach the page. A folder kept out by the watch limit would still lose its
    // changes without a word, so the first one is told on standard error, once per watch.
    if (report.error().watch_limit && !limit_told_.exchange(true)) {
      const std::string line = "watch: " + watch_lossy_text(report.error().text) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
    return;
  }
  for (const auto& path : report->paths) {
    if (ignore_ && ignore_->is_ignored(path))
      continue;
    if (!has_allowed_extension(path, extensions_ ? &*extensions_ : nullptr))
      continue;
    struct stat st;
    const bool is_dir = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    sender_.send(PendingWatchEvent{path, report->kind, is_dir});
  }
}

} // namespace tarn::workspace
