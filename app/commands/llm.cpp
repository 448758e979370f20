// The local model commands: provisioning, the download status, and the index progress
// forwarder. The model files, their lookup and the download live in tarn-llm.
#include "commands/llm.hpp"

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "commands/data_dirs.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/llm/paths.hpp"
#include "tarn/llm/provision.hpp"

namespace tarn::app::commands {

// Reports whether the local model is present and downloads it on demand. The two commands share
// one atomic flag in LlmState: llm_provision holds it raised for the length of a download, and
// llm_status reads it before it looks for the model. Download progress leaves as events while the
// provisioning call is still running. Separately, the forwarder compares clock readings through
// elapsed_ms and drops reports that follow the last forwarded one too closely.
std::uint64_t elapsed_ms(IndexProgressForwarder::Instant last,
                         IndexProgressForwarder::Instant now) {
  // The check comes before the cast because a negative count would turn into a huge unsigned
  // number: 5 ms backwards would read as 2^64 - 5 and pass any interval test.
  if (now <= last)
    return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
}

void IndexProgressForwarder::forward_index_progress(const std::string& phase, std::uint32_t done,
                                                    std::uint32_t total) {
  std::lock_guard lock(mutex_);
  const Instant now = clock_();
  // With the last forward at 1000 ms, a report at 1199 ms is dropped and one at 1200 ms goes out.
  // A dropped report leaves last_ alone, so a dense stream cannot keep pushing the next forward
  // back.
  if (elapsed_ms(last_, now) < static_cast<std::uint64_t>(kInterval.count()))
    return;
  last_ = now;
  // An emit that reports to this same forwarder would deadlock, as mutex_ is held here and is not
  // recursive.
  if (emit_)
    emit_(phase, done, total);
}

namespace {

std::optional<llm::LocalModelInfo> local_model() {
  std::optional<std::filesystem::path> app_data;
  if (auto dir = resolve_app_data_dir())
    app_data = std::move(*dir);
  return llm::read_local_meta(app_data);
}

Reply llm_status(Call& call) {
  auto state = TARN_TRY(call.state<LlmState>("state"));
  // The flag is tested first, so a running download answers "downloading" whatever the lookup
  // would find.
  if (state->provisioning.load())
    return reply_string("downloading");
  return reply_string(local_model() ? "ready" : "absent");
}

// Sends one "tarn://llm-provision" event; delivery failures are not reported.
void emit_llm_provision(App& app, std::uint64_t done, std::uint64_t total) {
  app.emit_event_json("tarn://llm-provision", "{\"done\":" + std::to_string(done) +
                                                  ",\"total\":" + std::to_string(total) + "}");
}

Reply llm_provision(Call& call) {
  auto core_url = TARN_TRY(decode_arg_string(call, "coreUrl"));
  auto token = TARN_TRY(decode_arg_string(call, "token"));
  auto state = TARN_TRY(call.state<LlmState>("state"));
  if (local_model())
    return reply_bool(true);
  // The exchange sets the flag and returns its old value, so of two simultaneous calls just one
  // goes on; the other answers false without waiting. Clear is built after this line, so the
  // refused call cannot lower the flag of the running download.
  if (state->provisioning.exchange(true))
    return reply_bool(false);
  // Cleared on every way out, failures included.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{state->provisioning};
  App& app = call.app();
  auto result = llm::provision_local_model(
      core_url, token, [&app](std::uint64_t done, std::uint64_t total) {
        emit_llm_provision(app, done, total);
      });
  if (!result)
    return std::unexpected(result.error());
  return reply_bool(*result);
}

} // namespace

void register_llm(CommandTable& table, App& app) {
  app.states().manage(std::make_shared<LlmState>());
  table.async("llm_provision", llm_provision);
  table.sync("llm_status", llm_status);
}

} // namespace tarn::app::commands
