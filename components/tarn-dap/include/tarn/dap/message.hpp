// Debug Adapter Protocol messages: the three message records, the closed sets of request commands
// and event names, and their JSON text reader and writer. Arguments and bodies stay untyped JSON.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tarn/json/value.hpp"
#include "tarn/json/write.hpp"

namespace tarn::dap {

enum class DapCommand : std::uint8_t {
  initialize,
  launch,
  attach,
  disconnect,
  terminate,
  restart,
  set_breakpoints,
  set_function_breakpoints,
  set_exception_breakpoints,
  data_breakpoint_info,
  set_data_breakpoints,
  set_instruction_breakpoints,
  configuration_done,
  continue_,
  next,
  step_in,
  step_out,
  step_back,
  reverse_continue,
  restart_frame,
  goto_,
  pause,
  stack_trace,
  scopes,
  variables,
  source,
  threads,
  terminate_threads,
  modules,
  loaded_sources,
  evaluate,
  set_expression,
  set_variable,
  disassemble,
  cancel,
  completions,
  exception_info,
  read_memory,
  write_memory,
};
inline constexpr std::size_t kDapCommandCount = 39;

enum class DapEventKind : std::uint8_t {
  initialized,
  stopped,
  continued,
  exited,
  terminated,
  thread,
  output,
  breakpoint,
  module,
  loaded_source,
  process,
  capabilities,
  progress_start,
  progress_update,
  progress_end,
  invalidated,
  memory,
};
inline constexpr std::size_t kDapEventKindCount = 17;

// The wire names, in set order.
const std::array<std::string_view, kDapCommandCount>& dap_command_names();
const std::array<std::string_view, kDapEventKindCount>& dap_event_names();
std::string_view name_of(DapCommand c);
std::string_view name_of(DapEventKind k);
std::optional<DapCommand> dap_command_from_name(std::string_view name);
std::optional<DapEventKind> dap_event_from_name(std::string_view name);

struct DapRequest {
  std::int64_t seq = 0;
  DapCommand command = DapCommand::initialize;
  json::Value arguments; // null: not given
  bool operator==(const DapRequest&) const = default;
};

struct DapResponse {
  std::int64_t seq = 0;
  std::int64_t request_seq = 0;
  bool success = false;
  std::string command; // any text
  std::optional<std::string> message;
  json::Value body; // null: not given
  bool operator==(const DapResponse&) const = default;
};

struct DapEvent {
  std::int64_t seq = 0;
  DapEventKind event = DapEventKind::initialized;
  json::Value body; // null: not given
  bool operator==(const DapEvent&) const = default;

  // "seq", "event" and "body" (when not null), without "type".
  void write(std::string& out) const;
};

struct DapMessage {
  std::variant<DapRequest, DapResponse, DapEvent> v;
  bool operator==(const DapMessage&) const = default;

  // One message body. Errors found while scanning the text end with " at line L column C"; errors
  // of matching the members to the tagged record carry no position.
  static std::expected<DapMessage, std::string> read(std::string_view text);
  // Compact text: "type" first, then the record's members in declared order.
  void write(std::string& out) const;
};

// Members for objects being written by hand (the "dap-event" payload).
void write_dap_event_name_field(json::Writer& w, DapEventKind kind);
void write_dap_body_field(json::Writer& w, const json::Value& body);

} // namespace tarn::dap
