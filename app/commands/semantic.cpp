// The semantic index commands: build (on the blocking pool, with throttled progress events),
// status (never waits for a build) and clear (refused while a build of the root runs).
#include "commands/semantic.hpp"

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "commands/llm.hpp"
#include "tarn/app/app.hpp"
#include "tarn/app/command_table.hpp"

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

// Runs on the blocking pool, like every asynchronous command. The root is claimed before the
// index is opened or its lock waited for, so a clear from then on answers that it is being built.
Reply semantic_index_build(Call& call) {
  auto state = TARN_TRY(call.state<SemanticState>("state"));
  auto root = TARN_TRY(decode_arg_string(call, "root"));
  auto claim = TARN_TRY(index::claim_build(*state, root));
  auto shared = TARN_TRY(index::open_canonical_index(*state, claim.root()));
  App& app = call.app();
  auto forwarder = IndexProgressForwarder::for_build(
      [&app](const std::string& phase, std::uint32_t done, std::uint32_t total) {
        emit_semantic_progress(app, index::IndexProgress{phase, done, total});
      });
  std::expected<index::SemanticIndexStats, index::IndexError> result =
      std::unexpected(index::IndexError::io("not run"));
  {
    std::lock_guard guard(shared->lock);
    result = shared->index->build([&forwarder](const index::IndexProgress& p) {
      forwarder.forward_index_progress(p.phase, p.done, p.total);
    });
    shared->set_snapshot(shared->index->status());
  }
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
  TARN_TRY(index::clear_workspace_index(*state, root));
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
