// The state-database commands: per-workspace state values and the two recent lists of
// "tarn_state.db". A failure answers the failing step's context phrase.
#include "tarn/db/state_db.hpp"
#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/json/write.hpp"

namespace tarn::app::commands {
namespace {

using db::LockedStateDb;

// The stored value as compact JSON text, answered as a JSON string.
Reply db_get_workspace_state(Call& call) {
  auto state = TARN_TRY(call.state<LockedStateDb>("state"));
  auto workspace = TARN_TRY(decode_arg_string(call, "workspace"));
  auto key = TARN_TRY(decode_arg_string(call, "key"));
  auto value = TARN_TRY_TEXT(
      state->with([&](db::StateDb& db) { return db.get_workspace_state(workspace, key); }));
  if (!value)
    return reply_null();
  return reply_string(json::to_string(*value));
}

// The text is stored as a JSON string value.
Reply db_save_workspace_state(Call& call) {
  auto state = TARN_TRY(call.state<LockedStateDb>("state"));
  auto workspace = TARN_TRY(decode_arg_string(call, "workspace"));
  auto key = TARN_TRY(decode_arg_string(call, "key"));
  auto value = TARN_TRY(decode_arg_string(call, "value"));
  TARN_TRY_TEXT(state->with([&](db::StateDb& db) {
    return db.set_workspace_state(workspace, key, json::Value(std::move(value)));
  }));
  return reply_null();
}

Reply recent(Call& call, db::RecentTable table) {
  auto state = TARN_TRY(call.state<LockedStateDb>("state"));
  auto limit = TARN_TRY(decode_arg_u32(call, "limit"));
  auto rows = TARN_TRY_TEXT(state->with([&](db::StateDb& db) { return db.recent(table, limit); }));
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& row : rows) {
      w.begin_object();
      w.key("path").string(row.path);
      w.key("last_opened").string(row.last_opened);
      w.end_object();
    }
    w.end_array();
  });
}

Reply db_get_recent_workspaces(Call& call) {
  return recent(call, db::RecentTable::workspaces);
}
Reply db_get_recent_files(Call& call) {
  return recent(call, db::RecentTable::files);
}

} // namespace

void register_state_db(CommandTable& table, App&) {
  table.sync("db_get_workspace_state", db_get_workspace_state);
  table.sync("db_save_workspace_state", db_save_workspace_state);
  table.sync("db_get_recent_workspaces", db_get_recent_workspaces);
  table.sync("db_get_recent_files", db_get_recent_files);
}

} // namespace tarn::app::commands
