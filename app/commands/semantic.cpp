// The semantic index commands: build (on the blocking pool, with throttled progress events),
// status (never waits for a build) and clear.
#include "commands/semantic.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "commands/llm.hpp"
#include "tarn/app/app.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/dirs/known_folders.hpp"
#include "tarn/os_error.hpp"

namespace tarn::app::commands {

void emit_semantic_progress(App& app, const index::IndexProgress& progress) {
  std::string payload;
  json::Writer w(payload);
  w.begin_object();
  w.key("phase").string(progress.phase);
  w.key("done").unsigned_int(progress.done);
  w.key("total").unsigned_int(progress.total);
  w.end_object();
  app.emit_event_json("tarn://semantic-progress", payload);
}

namespace {

void write_semantic_index_stats(json::Writer& w, const index::SemanticIndexStats& s) {
  w.begin_object();
  w.key("files").unsigned_int(s.files);
  w.key("chunks").unsigned_int(s.chunks);
  w.key("elapsed_ms").unsigned_int(s.elapsed_ms);
  w.key("truncated").boolean(s.truncated);
  w.end_object();
}

Reply stats_reply(const std::optional<index::SemanticIndexStats>& stats) {
  if (!stats)
    return reply_null();
  return reply_with([&](json::Writer& w) { write_semantic_index_stats(w, *stats); });
}

// Runs on the blocking pool, like every asynchronous command.
Reply semantic_index_build(Call& call) {
  auto state = TARN_TRY(call.state<SemanticState>("state"));
  auto root = TARN_TRY(decode_arg_string(call, "root"));
  auto shared = TARN_TRY(open_workspace_index(*state, root));
  App& app = call.app();
  auto forwarder = IndexProgressForwarder::for_build(
      [&app](const std::string& phase, std::uint32_t done, std::uint32_t total) {
        emit_semantic_progress(app, index::IndexProgress{phase, done, total});
      });
  shared->builds.fetch_add(1);
  std::expected<index::SemanticIndexStats, index::IndexError> result =
      std::unexpected(index::IndexError::io("not run"));
  {
    std::lock_guard guard(shared->lock);
    result = shared->index->build([&forwarder](const index::IndexProgress& p) {
      forwarder.forward_index_progress(p.phase, p.done, p.total);
    });
    shared->set_snapshot(shared->index->status());
  }
  shared->builds.fetch_sub(1);
  emit_semantic_progress(app, index::IndexProgress{"done", 1, 1});
  if (!result)
    return std::unexpected(result.error().message());
  return stats_reply(*result);
}

Reply semantic_index_status(Call& call) {
  auto state = TARN_TRY(call.state<SemanticState>("state"));
  auto root = TARN_TRY(decode_arg_string(call, "root"));
  auto shared = TARN_TRY(open_workspace_index(*state, root));
  // A build (or a search) holds the lock: answer the snapshot rather than wait.
  std::unique_lock guard(shared->lock, std::try_to_lock);
  if (!guard.owns_lock())
    return stats_reply(shared->snapshot());
  auto stats = shared->index->status();
  shared->set_snapshot(stats);
  return stats_reply(stats);
}

Reply semantic_index_clear(Call& call) {
  auto state = TARN_TRY(call.state<SemanticState>("state"));
  auto root = TARN_TRY(decode_arg_string(call, "root"));
  auto canonical = TARN_TRY(canonical_root(root));
  {
    std::lock_guard guard(state->table_lock);
    if (auto it = state->table.find(canonical); it != state->table.end()) {
      if (it->second->builds.load() > 0)
        return std::unexpected(std::string("semantic index is being built"));
      state->table.erase(it);
    }
  }
  auto base = dirs::roaming_app_data();
  if (!base)
    return std::unexpected(std::string("unknown path"));
  const std::filesystem::path dir = index::semantic_index_dir(*base, canonical);
  std::error_code ec;
  if (std::filesystem::symlink_status(dir, ec).type() != std::filesystem::file_type::not_found &&
      !ec) {
    std::filesystem::remove_all(dir, ec);
    if (ec)
      return std::unexpected(os_error_text(ec.value()));
  }
  return reply_null();
}

} // namespace

void register_semantic(CommandTable& table, App& app) {
  app.states().manage(std::make_shared<SemanticState>());
  table.async("semantic_index_build", semantic_index_build);
  table.sync("semantic_index_status", semantic_index_status);
  table.sync("semantic_index_clear", semantic_index_clear);
}

} // namespace tarn::app::commands
