// The watch commands and their registry, WatchStore: each running watch owns an inotify watcher
// whose event filter feeds the watch's debounce loop, which emits "watch-batch" events to the web
// view that started the watch.
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/fswatch/watcher.hpp"
#include "tarn/json/record.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/workspace/watch/watch_options.hpp"
#include "tarn/workspace/watch/watch_pipeline.hpp"

namespace tarn::app::commands {
namespace {

namespace ws = tarn::workspace;

// One running watch.
struct WatchSession {
  std::vector<std::string> paths;
  // The filter reads the same ignore set and sends into the same debounce loop as this session, so
  // resetting the watcher also gives up the filter's share of both.
  std::unique_ptr<fswatch::Watcher> watcher; // owns the event filter and its sending end
  // Shared with the event filter. New patterns are put into this object and the pointer stays as
  // it is, which is how a running filter gets to see them.
  std::shared_ptr<ws::SharedIgnoreSet> ignore;
  ws::WatchSender sender;
  // The destructor does not trigger this; watch_stop does so before it lets the session go.
  ws::DebounceStop stop;

  WatchSession() = default;
  WatchSession(const WatchSession&) = delete;
  WatchSession& operator=(const WatchSession&) = delete;
  // Released in field order: the watcher (and with it the notifications) before the rest.
  ~WatchSession() {
    paths.clear();
    watcher.reset();
    ignore.reset();
    sender = ws::WatchSender();
  }
};

} // namespace

// The registry of running watches. The table lock and the id lock are never held together.
class WatchStore {
public:
  // Ids start at 1 and 0 is never given out, not even after a wrap: the call that returns
  // 4294967295 sets the next id to 1. An id is used up even if the start that took it fails later.
  std::uint32_t allocate_watch_id() {
    std::lock_guard lock(id_mutex_);
    const std::uint32_t id = next_id_;
    next_id_ = id == std::numeric_limits<std::uint32_t>::max() ? 1 : id + 1;
    return id;
  }

  // Guards the table and also the sessions reached through it: a handler that uses a session in
  // place must keep the lock, or watch_stop could destroy the session meanwhile.
  std::mutex table_mutex;
  std::unordered_map<std::uint32_t, std::unique_ptr<WatchSession>> table;

private:
  std::mutex id_mutex_;
  std::uint32_t next_id_ = 1;
};

namespace {

// Both halves of a rename count as a modification of the name, told apart by the mode: from for
// the old path, to for the new one. A value outside the enumerators ends up as other.
ws::WatcherEventKind event_kind(fswatch::ChangeKind kind) {
  using T = ws::WatchTopKind;
  using S = ws::WatchSubKind;
  using R = ws::WatchRenameMode;
  switch (kind) {
  case fswatch::ChangeKind::created:
    return {T::create, S::any};
  case fswatch::ChangeKind::removed:
    return {T::remove, S::any};
  case fswatch::ChangeKind::modified:
    return {T::modify, S::any};
  case fswatch::ChangeKind::renamed_from:
    return {T::modify, S::name, R::from};
  case fswatch::ChangeKind::renamed_to:
    return {T::modify, S::name, R::to};
  }
  return {T::other};
}

std::string not_found(std::uint32_t id) {
  return "Watch session " + std::to_string(id) + " not found";
}

// Builds the whole session privately and puts it in the table as the last step, so an early return
// leaves no entry behind and the partly built session is destroyed with its pointer.
Reply watch_start(Call& call) {
  App& app = call.app();
  const std::string webview = call.webview();
  auto store = TARN_TRY(call.state<WatchStore>("state"));
  auto paths = TARN_TRY(decode_arg_string_list(call, "paths"));
  auto options = TARN_TRY(decode_arg_record<ws::WatchOptions>(call, "options"));

  if (paths.empty())
    return std::unexpected(std::string("At least one path must be provided"));
  // Checked before the look-up below, which would see such a path only up to its NUL.
  for (const auto& p : paths)
    if (holds_nul(p))
      return std::unexpected("Failed to watch '" + p + "': " + std::string(kPathNulText));
  // Paths that stat cannot reach are dropped without an error, and the start fails only when none
  // is left. With one existing and one missing path, the watch runs on the existing one. The kept
  // strings are moved out, so paths must not be read after this loop.
  std::vector<std::string> kept;
  for (auto& p : paths) {
    struct stat st;
    if (stat(p.c_str(), &st) == 0)
      kept.push_back(std::move(p));
  }
  if (kept.empty())
    return std::unexpected(std::string("No valid paths to watch"));

  const std::uint32_t id = store->allocate_watch_id();
  const std::uint64_t debounce_ms = options.debounce_ms.value_or(ws::kDefaultDebounceMs);
  auto ignore_set = TARN_TRY(
      ws::compile_ignore_patterns(options.ignore_patterns.value_or(std::vector<std::string>{})));
  // Stays empty when the caller gave no list, which the filter can tell from a list that was given
  // but is empty.
  std::optional<ws::ExtensionSet> extensions;
  if (options.file_extensions)
    extensions = ws::build_extension_set(*options.file_extensions);

  auto session = std::make_unique<WatchSession>();
  session->ignore = std::make_shared<ws::SharedIgnoreSet>(std::move(ignore_set));
  // The label is captured by value because the debounce loop goes on emitting after this call has
  // ended. The application is captured by reference and must outlive the loop.
  auto emit = [&app, webview](const std::string& payload) {
    app.emit_event_to(webview, "watch-batch", payload);
  };
  auto handles = ws::spawn_debounce(app.runtime().io(), std::move(emit), id, debounce_ms,
                                    options.emit_content.value_or(false));
  session->sender = handles.sender;
  session->stop = handles.stop;
  // Drops the local copies of the handles, so that this function does not hold a sending end
  // besides the session's.
  handles = {};

  auto filter = std::make_shared<const ws::WatchEventFilter>(session->ignore, std::move(extensions),
                                                             session->sender);
  // The callback holds its own reference to the filter, which keeps the filter alive as long as
  // the watcher has the callback. Failures go through the same filter as changes, with the
  // watch-limit flag kept.
  auto watcher = fswatch::Watcher::create([filter](const fswatch::Report& report) {
    if (!report) {
      filter->on_watcher_event(ws::WatcherReport(
          std::unexpected(ws::WatcherFailure{report.error().text, report.error().watch_limit})));
      return;
    }
    filter->on_watcher_event(ws::WatcherChange{event_kind(report->kind), {report->path}});
  });
  filter.reset();
  if (!watcher)
    return std::unexpected("Failed to create watcher: " + watcher.error());
  session->watcher = std::move(*watcher);
  // All or nothing: if the second of three paths cannot be added, the return destroys the session
  // and the watcher with it, including the path already added.
  for (const auto& p : kept)
    if (auto added = session->watcher->add(p, options.recursive); !added)
      return std::unexpected("Failed to watch '" + p + "': " + added.error());
  session->paths = std::move(kept);

  // Declared outside the locked block so that a replaced session is destroyed after the table lock
  // is released; its destructor ends a watcher, which can take time.
  std::unique_ptr<WatchSession> replaced;
  {
    std::lock_guard lock(store->table_mutex);
    auto& slot = store->table[id];
    replaced = std::move(slot); // only after the counter wrapped
    slot = std::move(session);
  }
  return reply_unsigned(id);
}

Reply watch_is_active(Call& call) {
  auto store = TARN_TRY(call.state<WatchStore>("state"));
  auto id = TARN_TRY(decode_arg_u32(call, "id"));
  std::lock_guard lock(store->table_mutex);
  return reply_bool(store->table.contains(id));
}

// The ids come in the hash table's order, which is unspecified, and an empty table gives an empty
// array.
Reply watch_list(Call& call) {
  auto store = TARN_TRY(call.state<WatchStore>("state"));
  std::lock_guard lock(store->table_mutex);
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& [id, session] : store->table)
      w.unsigned_int(id);
    w.end_array();
  });
}

Reply watch_update_patterns(Call& call) {
  auto store = TARN_TRY(call.state<WatchStore>("state"));
  auto id = TARN_TRY(decode_arg_u32(call, "id"));
  auto patterns = TARN_TRY(decode_arg_string_list(call, "patterns"));
  std::lock_guard lock(store->table_mutex);
  auto it = store->table.find(id);
  if (it == store->table.end())
    return std::unexpected(not_found(id));
  // Compiled before the set is touched, so a pattern that fails to compile returns an error and
  // leaves the old patterns in force.
  auto set = TARN_TRY(ws::compile_ignore_patterns(patterns));
  it->second->ignore->replace(std::move(set));
  return reply_null();
}

Reply watch_stop(Call& call) {
  auto store = TARN_TRY(call.state<WatchStore>("state"));
  auto id = TARN_TRY(decode_arg_u32(call, "id"));
  // Takes ownership out of the table under the lock. Of two stops for the same id, the second
  // finds no entry and answers "not found".
  std::unique_ptr<WatchSession> session;
  {
    std::lock_guard lock(store->table_mutex);
    auto it = store->table.find(id);
    if (it == store->table.end())
      return std::unexpected(not_found(id));
    session = std::move(it->second);
    store->table.erase(it);
  }
  // Released after the table: ending the watcher joins its reader, which no other command
  // should wait for.
  session->stop.trigger();
  session.reset();
  return reply_null();
}

} // namespace

// The store must be registered before any of these commands runs, as each handler looks it up by
// type and fails without it.
void register_watch(CommandTable& table, App& app) {
  app.states().manage(std::make_shared<WatchStore>());
  table.async("watch_start", watch_start);
  table.sync("watch_is_active", watch_is_active);
  table.sync("watch_list", watch_list);
  table.sync("watch_update_patterns", watch_update_patterns);
  table.sync("watch_stop", watch_stop);
}

} // namespace tarn::app::commands
