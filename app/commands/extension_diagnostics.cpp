// The extension activation diagnostics and bisection commands, over tarn-extension-host's
// diagnostics store: the web interface's reports, the summary, lists and status, and the
// bisection's steps.
#include "codecs/decode.hpp"
#include "codecs/extension_host.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/extension_host/diagnostics.hpp"

namespace tarn::app::commands {
namespace {

using Store = extension_host::DiagnosticsStore;
using extension_host::ExtensionActivationReport;

// --- Reports -----------------------------------------------------------------------------------

Reply extension_register_session(Call& call) {
  // The report handlers decode their arguments before they fetch the store, so a bad argument is
  // what gets reported and the store stays untouched.
  auto ids = TARN_TRY(decode_arg_string_list(call, "extensionIds"));
  auto store = TARN_TRY(call.state<Store>("state"));
  store->register_session(ids);
  return reply_null();
}

// The store's return value for this step is passed straight on as an unsigned number, so the
// caller gets it without a second query.
Reply extension_mark_startup_complete(Call& call) {
  auto store = TARN_TRY(call.state<Store>("state"));
  return reply_unsigned(store->mark_startup_complete());
}

Reply extension_report_activated(Call& call) {
  // Read from the payload's text where there is one, so a key repeated inside the report is
  // refused.
  auto report = TARN_TRY(decode_arg_record<ExtensionActivationReport>(call, "report"));
  auto store = TARN_TRY(call.state<Store>("state"));
  // The report is handed over by move and must not be read after this line.
  store->report_activated(std::move(report));
  return reply_null();
}

// The id is only lent to the store, while the error text is moved into it because nothing here
// needs it again.
Reply extension_report_error(Call& call) {
  auto id = TARN_TRY(decode_arg_string(call, "extensionId"));
  auto error = TARN_TRY(decode_arg_string(call, "error"));
  auto store = TARN_TRY(call.state<Store>("state"));
  store->report_error(id, std::move(error));
  return reply_null();
}

Reply extension_report_deactivated(Call& call) {
  auto id = TARN_TRY(decode_arg_string(call, "extensionId"));
  auto store = TARN_TRY(call.state<Store>("state"));
  store->report_deactivated(id);
  return reply_null();
}

// Passes on the duration of a single call; any totals are the store's work. The value is decoded
// as an unsigned 64-bit number.
Reply extension_report_provider_call(Call& call) {
  auto id = TARN_TRY(decode_arg_string(call, "extensionId"));
  const auto duration = TARN_TRY(decode_arg_u64(call, "durationMs"));
  auto store = TARN_TRY(call.state<Store>("state"));
  store->report_provider_call(id, duration);
  return reply_null();
}

// --- Queries -----------------------------------------------------------------------------------

Reply extension_startup_summary(Call& call) {
  auto store = TARN_TRY(call.state<Store>("state"));
  return json_reply_startup_summary(store->startup_summary());
}

// Shares its encoder with extension_runtime_profile, so the two replies have the same shape and
// differ only in which entries the store returns. A change to that encoder reaches both commands.
Reply extension_slow_extensions(Call& call) {
  auto store = TARN_TRY(call.state<Store>("state"));
  return json_reply_extension_runtime_stats(store->slow_extensions());
}

Reply extension_runtime_profile(Call& call) {
  auto store = TARN_TRY(call.state<Store>("state"));
  return json_reply_extension_runtime_stats(store->runtime_profile());
}

// Uses an encoder of its own, so this reply has a different shape from the two statistics lists
// above.
Reply extension_runtime_status(Call& call) {
  auto store = TARN_TRY(call.state<Store>("state"));
  return json_reply_runtime_status(store->runtime_status());
}

// --- Bisection ---------------------------------------------------------------------------------

Reply extension_bisect_start(Call& call) {
  // Starting is the one bisection step handled as something that can fail. Its error text goes to
  // the caller in place of a state, while the later steps always answer with a state.
  auto store = TARN_TRY(call.state<Store>("state"));
  auto view = store->bisect_start();
  if (!view)
    return std::unexpected(view.error().message());
  return json_reply_bisect_state(*view);
}

// Marks the current step and answers with the state that results from it, so the caller needs no
// extension_bisect_state call afterwards. extension_bisect_good works the same way with the
// opposite verdict.
Reply extension_bisect_bad(Call& call) {
  auto store = TARN_TRY(call.state<Store>("state"));
  return json_reply_bisect_state(store->bisect_bad());
}

Reply extension_bisect_good(Call& call) {
  auto store = TARN_TRY(call.state<Store>("state"));
  return json_reply_bisect_state(store->bisect_good());
}

// Answers null rather than a state; a caller that wants to show the state after a reset has to ask
// for it.
Reply extension_bisect_reset(Call& call) {
  auto store = TARN_TRY(call.state<Store>("state"));
  store->bisect_reset();
  return reply_null();
}

// Gives the same reply shape as the steps, for a caller that wants to read the state without
// giving a verdict.
Reply extension_bisect_state(Call& call) {
  auto store = TARN_TRY(call.state<Store>("state"));
  return json_reply_bisect_state(store->bisect_state());
}

} // namespace

// Creates the single store before the commands are added, since their handlers look it up by its
// type. It stays in the App's state registry, which is why a report made in one call shows up in
// the queries of later ones.
void register_extension_diagnostics(CommandTable& table, App& app) {
  app.states().manage(std::make_shared<Store>());
  table.async("extension_register_session", extension_register_session);
  table.async("extension_mark_startup_complete", extension_mark_startup_complete);
  table.async("extension_report_activated", extension_report_activated);
  table.async("extension_report_error", extension_report_error);
  table.async("extension_report_deactivated", extension_report_deactivated);
  table.async("extension_report_provider_call", extension_report_provider_call);
  table.async("extension_startup_summary", extension_startup_summary);
  table.async("extension_slow_extensions", extension_slow_extensions);
  table.async("extension_runtime_profile", extension_runtime_profile);
  table.async("extension_runtime_status", extension_runtime_status);
  table.async("extension_bisect_start", extension_bisect_start);
  table.async("extension_bisect_bad", extension_bisect_bad);
  table.async("extension_bisect_good", extension_bisect_good);
  table.async("extension_bisect_reset", extension_bisect_reset);
  table.async("extension_bisect_state", extension_bisect_state);
}

} // namespace tarn::app::commands
