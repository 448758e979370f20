// The profile commands: load and save the profile list and the profile associations in the user
// data directory. A successful profile save is announced with "tarn://profiles/changed".
#include <mutex>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/profiles/profile_files.hpp"
#include "tarn/profiles/profile_store.hpp"

namespace tarn::app::commands {
namespace {

using profiles::ProfileStore;
using profiles::StoredProfileAssociations;
using profiles::StoredUserDataProfile;

Reply profiles_load(Call& call) {
  auto store = TARN_TRY(call.state<ProfileStore>("store"));
  std::scoped_lock lock(store->mutex());
  auto list = TARN_TRY(profiles::load_profiles(store->dir()));
  return json::to_json_string(list);
}

Reply profiles_save(Call& call) {
  auto store = TARN_TRY(call.state<ProfileStore>("store"));
  auto list = TARN_TRY(decode_arg_with<std::vector<StoredUserDataProfile>>(
      call, "profiles", json::from_value<std::vector<StoredUserDataProfile>>));
  std::scoped_lock lock(store->mutex());
  TARN_TRY(profiles::save_profiles(store->dir(), list));
  // Sent while the lock is held, so no other profile command runs between the rename and it.
  call.app().emit_event("tarn://profiles/changed", json::Value());
  return reply_null();
}

Reply profiles_load_associations(Call& call) {
  auto store = TARN_TRY(call.state<ProfileStore>("store"));
  std::scoped_lock lock(store->mutex());
  auto value = TARN_TRY(profiles::load_associations(store->dir()));
  return json::to_json_string(value);
}

Reply profiles_save_associations(Call& call) {
  auto store = TARN_TRY(call.state<ProfileStore>("store"));
  auto value = TARN_TRY(decode_arg_with<StoredProfileAssociations>(
      call, "value", json::from_value<StoredProfileAssociations>));
  std::scoped_lock lock(store->mutex());
  TARN_TRY(profiles::save_associations(store->dir(), value));
  return reply_null();
}

} // namespace

// ProfileStore is registered by the setup hook once the user data directory exists.
void register_profiles(CommandTable& table, App&) {
  table.async("profiles_load", profiles_load);
  table.async("profiles_save", profiles_save);
  table.async("profiles_load_associations", profiles_load_associations);
  table.async("profiles_save_associations", profiles_save_associations);
}

} // namespace tarn::app::commands
