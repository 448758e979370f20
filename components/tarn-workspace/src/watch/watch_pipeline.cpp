// The watch event filter, channel, debounce loop, merge and batch payload.
#include "tarn/workspace/watch/watch_pipeline.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tarn/json/write.hpp"
#include "tarn/read_file.hpp"

namespace tarn::workspace {

namespace {
struct DebounceLoop;
} // namespace

// What the senders, the stop handle and the loop share, under one lock.
struct WatchChannel {
  std::mutex mutex;
  MergedWatchEvents queue; // merged per path as they arrive: the loop's pending changes
  bool arrived = false;    // a change came since the loop's last tick
  std::size_t senders = 0;
  bool stopped = false;       // the stop handle was triggered
  bool receiver_gone = false; // the loop has ended: changes are refused
  // The loop while it lives (cleared by its destructor), and whether its timer is parked (waiting
  // without expiry for the next change, the stop or the last sender's release).
  DebounceLoop* loop = nullptr;
  bool parked = false;
};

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

void MergedWatchEvents::add(PendingWatchEvent event) {
  std::string key = watch_path_key(event.path);
  add(std::move(key), std::move(event));
}

void MergedWatchEvents::add(std::string key, PendingWatchEvent event) {
  auto [it, fresh] = index_.try_emplace(std::move(key), events_.size());
  if (fresh)
    events_.push_back(std::move(event));
  else
    events_[it->second] = std::move(event);
}

std::vector<PendingWatchEvent> MergedWatchEvents::take() && {
  index_ = {};
  return std::exchange(events_, {});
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

// The loop is a chain of waits on its timer, and the pending wait holds the loop, so the loop
// never outlives its io_context. While changes come, or wait for their quiet period, it ticks
// every 10 ms. A tick that finds nothing parks the timer (a wait without expiry, which costs
// nothing); whoever ends that (a sender, the stop handle, the last sender's release) posts a wake
// to the loop's executor. Parking and waking touch the timer under the channel's lock, and ticks
// touch it only while it is not parked, so it is never used from two threads at once.
struct DebounceLoop : std::enable_shared_from_this<DebounceLoop> {
  using Clock = std::chrono::steady_clock;

  DebounceLoop(boost::asio::io_context& io, std::shared_ptr<WatchChannel> ch, WatchEmitter em,
               std::uint32_t id, std::uint64_t quiet_ms, bool with_content)
      : timer(io), channel(std::move(ch)), emit(std::move(em)), watch_id(id),
        quiet(std::chrono::milliseconds(std::min(quiet_ms, kLongestQuietMs))),
        content(with_content) {}

  ~DebounceLoop() {
    std::lock_guard lock(channel->mutex);
    channel->loop = nullptr;
    channel->parked = false;
    channel->receiver_gone = true;
    channel->queue = {};
  }

  boost::asio::steady_timer timer;
  std::shared_ptr<WatchChannel> channel;
  WatchEmitter emit;
  std::uint32_t watch_id;
  std::chrono::milliseconds quiet;
  bool content;
  std::optional<Clock::time_point> last_event;
  Clock::time_point next_tick;

  void start() {
    {
      std::lock_guard lock(channel->mutex);
      channel->loop = this;
    }
    next_tick = Clock::now(); // the first tick is immediate
    wait();
  }

  void wait() {
    timer.expires_at(next_tick);
    timer.async_wait(
        [self = shared_from_this()](const boost::system::error_code& ec) { self->tick(ec); });
  }

  void tick(const boost::system::error_code& ec) {
    if (ec)
      return; // a parked wait that a wake replaced
    const auto now = Clock::now();
    MergedWatchEvents due;
    {
      std::lock_guard lock(channel->mutex);
      // Stopped, or every sending end gone: the loop ends, and what it held is dropped.
      if (channel->stopped || channel->senders == 0) {
        channel->receiver_gone = true;
        channel->queue = {};
        return;
      }
      const bool found = std::exchange(channel->arrived, false);
      if (found)
        last_event = now;
      if (last_event && now - *last_event >= quiet && !channel->queue.empty()) {
        due = std::exchange(channel->queue, {});
        last_event.reset();
      } else if (!found && channel->queue.empty()) {
        channel->parked = true;
        next_tick = Clock::time_point::max();
        wait();
        return;
      }
    }
    if (!due.empty())
      flush(std::move(due));
    // Missed ticks are not made up: a late tick puts the next one a full period after it.
    next_tick += kTick;
    if (const auto after = Clock::now(); next_tick <= after)
      next_tick = after + kTick;
    wait();
  }

  void flush(MergedWatchEvents merged) {
    WatchBatch batch;
    batch.watch_id = watch_id;
    batch.events = collect_watch_events_with_content(std::move(merged).take(), content);
    batch.timestamp = epoch_millis();
    emit(write_watch_batch(batch));
  }
};

// Under the channel's lock: gives a parked loop a tick at `at`.
void wake(WatchChannel& channel, DebounceLoop::Clock::time_point at) {
  if (!channel.parked || !channel.loop)
    return;
  channel.parked = false;
  boost::asio::post(channel.loop->timer.get_executor(),
                    [weak = channel.loop->weak_from_this(), at] {
                      const auto self = weak.lock();
                      if (!self)
                        return;
                      std::lock_guard lock(self->channel->mutex);
                      self->next_tick = at;
                      self->wait(); // cancels the parked wait
                    });
}

} // namespace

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
  if (!channel_)
    return;
  std::lock_guard lock(channel_->mutex);
  if (--channel_->senders == 0)
    wake(*channel_, DebounceLoop::Clock::now()); // the channel is closed: the loop ends
}

bool WatchSender::send(PendingWatchEvent event) const {
  if (!channel_)
    return false;
  std::string key = watch_path_key(event.path);
  std::lock_guard lock(channel_->mutex);
  if (channel_->receiver_gone)
    return false;
  channel_->queue.add(std::move(key), std::move(event));
  channel_->arrived = true;
  // A parked loop takes the change 10 ms from now, never at once, so that changes made together
  // still meet in one tick.
  wake(*channel_, DebounceLoop::Clock::now() + kTick);
  return true;
}

void DebounceStop::trigger() const {
  if (!channel_)
    return;
  std::lock_guard lock(channel_->mutex);
  channel_->stopped = true;
  wake(*channel_, DebounceLoop::Clock::now());
}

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
  WatchSender sender(channel);
  auto loop = std::make_shared<DebounceLoop>(io, channel, std::move(emit), watch_id, debounce_ms,
                                             emit_content);
  loop->start();
  return {std::move(sender), DebounceStop(std::move(channel))};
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
