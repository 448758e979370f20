// The key-value store commands over StorageDb ("tarn_storage.db", table kv_store).
#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/db/kv_store.hpp"

namespace tarn::app::commands {
namespace {

using db::StorageDb;

Reply storage_get(Call& call) {
  auto store = TARN_TRY(call.state<StorageDb>("storage"));
  auto key = TARN_TRY(decode_arg_string(call, "key"));
  auto value = TARN_TRY(store->get(key));
  // A key that is not stored answers null, which keeps it distinct from a key whose value is an
  // empty string.
  return value ? reply_string(*value) : reply_null();
}

// Values are plain strings to this command; a caller that wants structure has to encode it before
// storing and decode it after storage_get.
Reply storage_set(Call& call) {
  auto store = TARN_TRY(call.state<StorageDb>("storage"));
  auto key = TARN_TRY(decode_arg_string(call, "key"));
  auto value = TARN_TRY(decode_arg_string(call, "value"));
  TARN_TRY(store->set(key, value));
  return reply_null();
}

Reply storage_delete(Call& call) {
  auto store = TARN_TRY(call.state<StorageDb>("storage"));
  auto key = TARN_TRY(decode_arg_string(call, "key"));
  TARN_TRY(store->remove(key));
  return reply_null();
}

Reply storage_list(Call& call) {
  auto store = TARN_TRY(call.state<StorageDb>("storage"));
  // The prefix is a required argument, and the filtering is left to the store. The reply carries
  // keys together with their values, so no storage_get is needed for each key.
  auto prefix = TARN_TRY(decode_arg_string(call, "prefix"));
  auto pairs = TARN_TRY(store->list(prefix));
  return reply_with([&](json::Writer& w) { write_string_pairs(w, pairs); });
}

} // namespace

// Adds no state of its own: the StorageDb must already be managed by the app when a command asks
// for it.
void register_storage(CommandTable& table, App&) {
  table.sync("storage_get", storage_get);
  table.sync("storage_set", storage_set);
  table.sync("storage_delete", storage_delete);
  table.sync("storage_list", storage_list);
}

} // namespace tarn::app::commands
