// The secret commands over SecretStore: values live in the credential store, names in the index.
#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/secrets/secret_store.hpp"

namespace tarn::app::commands {
namespace {

using secrets::SecretStore;

Reply secret_set(Call& call) {
  auto store = TARN_TRY(call.state<SecretStore>("store"));
  // The store is fetched before the arguments are decoded, so a call with both a missing store and
  // a bad argument reports the store.
  auto key = TARN_TRY(decode_arg_string(call, "key"));
  auto value = TARN_TRY(decode_arg_string(call, "value"));
  TARN_TRY_TEXT(store->set(key, value));
  return reply_null();
}

Reply secret_get(Call& call) {
  auto store = TARN_TRY(call.state<SecretStore>("store"));
  auto key = TARN_TRY(decode_arg_string(call, "key"));
  auto value = TARN_TRY_TEXT(store->get(key));
  // A key without a value answers null rather than an error, so a caller can tell a missing secret
  // from one stored as an empty string.
  return value ? reply_string(*value) : reply_null();
}

Reply secret_delete(Call& call) {
  auto store = TARN_TRY(call.state<SecretStore>("store"));
  auto key = TARN_TRY(decode_arg_string(call, "key"));
  TARN_TRY_TEXT(store->remove(key));
  return reply_null();
}

// Answers key names only and reads no secret value.
Reply secret_keys(Call& call) {
  auto store = TARN_TRY(call.state<SecretStore>("store"));
  auto keys = TARN_TRY_TEXT(store->list_keys());
  return json_reply_string_list(keys);
}

} // namespace

// Unlike register_settings, this adds no state: the SecretStore must already be managed by the app
// when a command runs.
void register_secrets(CommandTable& table, App&) {
  table.sync("secret_set", secret_set);
  table.sync("secret_get", secret_get);
  table.sync("secret_delete", secret_delete);
  table.sync("secret_keys", secret_keys);
}

} // namespace tarn::app::commands
