/*
 * Turns the extension host's state structs into JSON reply text. Most replies are written key by
 * key through a json::Writer inside reply_with, while the runtime stats and the bisection view are
 * handed whole to json::to_json_string. In the hand-written replies the order of the calls is the
 * order of the keys, so moving a line changes the output. A missing optional is written as null
 * rather than left out, which keeps the set of keys fixed for the client.
 */
#include "codecs/extension_host.hpp"

#include <algorithm>
#include <cstdint>

#include "codecs/reply.hpp"
#include "tarn/json/record.hpp"
#include "tarn/json/write.hpp"

namespace tarn::app {
namespace {

namespace eh = extension_host;

// Writes a value only, so the caller must have written the key just before. An empty string stays
// an empty string; null is kept for an absent one.
void write_optional(json::Writer& w, const std::optional<std::string>& s) {
  s ? w.string(*s) : w.null();
}

void write_strings(json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list)
    w.string(s);
  w.end_array();
}

// Keys are in byte order, so a new key belongs at its sorted place. Some names differ from the
// fields they come from: "location" is the path, "name" is the display name, and "contributes" is
// a list of the contributed keys, not their contents.
void write_extension(json::Writer& w, const extensions::DiscoveredExtension& e) {
  w.begin_object();
  w.key("activationEvents");
  write_strings(w, e.activation_events);
  w.key("browser");
  write_optional(w, e.browser);
  w.key("contributes");
  write_strings(w, e.contributes_keys);
  w.key("id").string(e.id);
  // Any kind other than wasm is reported as "node", so a new ExtensionKind needs its own case
  // here.
  w.key("kind").string(e.kind == extensions::ExtensionKind::wasm ? "wasm" : "node");
  w.key("location").string(e.path);
  w.key("main");
  write_optional(w, e.main);
  w.key("name").string(e.display_name);
  w.key("version").string(e.version);
  w.key("wasmBinary");
  write_optional(w, e.wasm_binary);
  w.end_object();
}

} // namespace

Reply json_reply_platform_status(const eh::PlatformStatus& status) {
  const auto& s = status.host;
  return reply_with([&](json::Writer& w) {
    w.begin_object(); // keys in byte order
    // The count is a std::size_t and is capped, not wrapped, at the 32-bit maximum: 4294967296 is
    // sent as 4294967295.
    w.key("extensionCount").unsigned_int(std::min<std::size_t>(status.extension_count, UINT32_MAX));
    w.key("port");
    // Null means that no port is set, which keeps that case distinct from a number. Uptime below
    // works the same way.
    s.port ? w.unsigned_int(*s.port) : w.null();
    w.key("restartCount").unsigned_int(s.restart_count);
    w.key("running").boolean(s.running);
    w.key("sessionId");
    write_optional(w, s.session_id);
    w.key("totalCrashes").unsigned_int(s.total_crashes);
    w.key("uptimeSecs");
    s.uptime_secs ? w.unsigned_int(*s.uptime_secs) : w.null();
    w.end_object();
  });
}

Reply json_reply_bootstrap(const eh::Bootstrapped& b) {
  return reply_with([&](json::Writer& w) {
    w.begin_object(); // keys in byte order
    w.key("builtinExtensionsDir").string(b.builtin_extensions_dir);
    w.key("extensions").begin_array();
    for (const auto& e : b.extensions)
      write_extension(w, e);
    w.end_array();
    w.key("globalStorageDir").string(b.global_storage_dir);
    // Written as a string value, so JSON held in this text arrives escaped and the client has to
    // parse it a second time.
    w.key("initDataJson").string(b.init_data_json);
    w.key("runtime").begin_object();
    w.key("bundled").boolean(b.runtime.bundled);
    w.key("path").string(b.runtime.path);
    w.key("source").string(b.runtime.source);
    w.key("version");
    write_optional(w, b.runtime.version);
    w.end_object();
    w.key("serverScript").string(b.server_script);
    w.key("sessionKind").string("local");
    w.key("transport").begin_object();
    // Only the port varies; the host is fixed to loopback, so the endpoint is reachable just from
    // the same machine.
    w.key("endpoint").string("ws://127.0.0.1:" + std::to_string(b.port) + "/");
    w.key("kind").string("websocket");
    w.end_object();
    w.key("userExtensionsDir").string(b.user_extensions_dir);
    w.end_object();
  });
}

// Unlike the two replies above, these keys are not in byte order; they keep the order of the
// calls.
Reply json_reply_startup_summary(const eh::StartupSummary& s) {
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    w.key("startupComplete").boolean(s.startup_complete);
    w.key("startupTimeMs");
    s.startup_time_ms ? w.unsigned_int(*s.startup_time_ms) : w.null();
    w.key("totalExtensions").unsigned_int(s.total_extensions);
    w.key("activatedCount").unsigned_int(s.activated_count);
    w.key("failedCount").unsigned_int(s.failed_count);
    w.key("slowCount").unsigned_int(s.slow_count);
    w.key("totalActivationTimeMs").unsigned_int(s.total_activation_time_ms);
    w.key("slowestExtension");
    write_optional(w, s.slowest_extension);
    w.key("slowestActivationMs").unsigned_int(s.slowest_activation_ms);
    w.end_object();
  });
}

// Key names and their order come from the JSON description of ExtensionRuntimeStats, so a change
// to this reply is made there and not here.
Reply json_reply_extension_runtime_stats(const std::vector<eh::ExtensionRuntimeStats>& stats) {
  return json::to_json_string(stats);
}

// Gives one object per record in the order of the vector, and an empty array when there are none.
Reply json_reply_runtime_status(const std::vector<eh::ExtensionRuntimeRecord>& records) {
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& r : records) {
      w.begin_object();
      w.key("id").string(r.id);
      w.key("status").string(eh::state_text(r.state));
      w.key("activationTimeMs");
      r.activation_time_ms ? w.unsigned_int(*r.activation_time_ms) : w.null();
      w.key("activatedAt");
      write_optional(w, r.activated_at);
      w.key("deactivatedAt");
      write_optional(w, r.deactivated_at);
      w.key("error");
      write_optional(w, r.error);
      w.key("errorCount").unsigned_int(r.error_count);
      // Obtained by calling is_slow() on the record, so the threshold is not decided in this
      // codec.
      w.key("isSlow").boolean(r.is_slow());
      w.key("disabledByBisect").boolean(r.disabled_by_bisect);
      w.key("providerCount").unsigned_int(r.provider_count);
      w.key("commandCount").unsigned_int(r.command_count);
      w.end_object();
    }
    w.end_array();
  });
}

Reply json_reply_bisect_state(const eh::BisectView& view) {
  return json::to_json_string(view);
}

} // namespace tarn::app
