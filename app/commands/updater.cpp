// The update commands: check, download, apply, cancel, cleanup, state, quit-and-install. The
// state machine and every operation live in tarn-update; these handlers only order the steps and
// write the answers.
#include "commands/updater.hpp"

#include <filesystem>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/update/install.hpp"

namespace tarn::app::commands {
namespace {

namespace upd = tarn::update;

// The text from update_state_json becomes the reply's success value unchanged, so the commands
// that answer with a state all answer in the same form.
Reply json_reply_update_state(const upd::UpdateState& state) {
  return upd::update_state_json(state);
}

// Common steps: the state object, then the manager out of its cell.
std::expected<std::shared_ptr<upd::UpdateManager>, std::string>
manager_of(const std::shared_ptr<UpdateManagerState>& state) {
  // get() copies the shared pointer under the cell's lock, so the caller's copy keeps the manager
  // alive for the rest of its command. The cell starts out empty, and until set() has filled it
  // the callers pass on the error below.
  if (auto m = state->get())
    return m;
  return std::unexpected("update manager not initialized");
}

// The flag is decoded before the manager is looked up, so a malformed argument is reported even
// when there is no manager. The state is read in a second step after check() succeeds, so the
// reply shows the manager as it stands at that moment.
Reply update_check(Call& call) {
  auto state = TARN_TRY(call.state<UpdateManagerState>("state"));
  auto explicit_flag = TARN_TRY(decode_arg_bool(call, "explicit"));
  auto manager = TARN_TRY(manager_of(state));
  if (auto r = manager->check(explicit_flag); !r)
    return std::unexpected(r.error().message());
  return json_reply_update_state(manager->current_state());
}

Reply update_download(Call& call) {
  auto state = TARN_TRY(call.state<UpdateManagerState>("state"));
  auto explicit_flag = TARN_TRY(decode_arg_bool(call, "explicit"));
  auto manager = TARN_TRY(manager_of(state));
  if (auto r = manager->download(explicit_flag); !r)
    return std::unexpected(r.error().message());
  return json_reply_update_state(manager->current_state());
}

Reply update_apply(Call& call) {
  auto state = TARN_TRY(call.state<UpdateManagerState>("state"));
  auto manager = TARN_TRY(manager_of(state));
  // Asynchronous commands already run on the blocking pool, where the installer launch belongs.
  if (auto r = manager->apply(); !r)
    return std::unexpected(r.error().message());
  return json_reply_update_state(manager->current_state());
}

// cancel() gives no result to test, so null says only that the call was made; the state after it
// has to be asked for with update_state.
Reply update_cancel(Call& call) {
  auto state = TARN_TRY(call.state<UpdateManagerState>("state"));
  auto manager = TARN_TRY(manager_of(state));
  manager->cancel();
  return reply_null();
}

Reply update_cleanup(Call& call) {
  auto state = TARN_TRY(call.state<UpdateManagerState>("state"));
  auto manager = TARN_TRY(manager_of(state));
  if (auto r = manager->cleanup(); !r)
    return std::unexpected(r.error().message());
  return reply_null();
}

Reply update_state(Call& call) {
  auto state = TARN_TRY(call.state<UpdateManagerState>("state"));
  auto manager = TARN_TRY(manager_of(state));
  return json_reply_update_state(manager->current_state());
}

// Works without a manager, as it never looks at the cell. The relaunch comes before the quit so
// that a failure can still be answered with the application running.
Reply update_quit_and_install(Call& call) {
  std::error_code ec;
  // The link names the running executable. The error_code overload reports a failed read as a
  // value instead of throwing out of the handler.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected(upd::os_error_text(ec.value()));
  if (auto r = upd::install::relaunch(exe); !r)
    return std::unexpected(r.error().message());
  call.app().desktop().quit(0);
  return reply_null();
}

} // namespace

// The cell is registered empty, so the handlers find their state object even when no manager is
// ever stored and can say so in their error.
void register_updater(CommandTable& table, App& app) {
  app.states().manage(std::make_shared<UpdateManagerState>());
  table.async("update_check", update_check);
  table.async("update_download", update_download);
  table.async("update_apply", update_apply);
  table.async("update_cancel", update_cancel);
  table.async("update_cleanup", update_cleanup);
  table.sync("update_state", update_state);
  table.sync("update_quit_and_install", update_quit_and_install);
}

} // namespace tarn::app::commands
