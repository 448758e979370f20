// What a debug adapter says it supports, from the body of its "initialize" answer.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tarn/json/record.hpp"
#include "tarn/json/value.hpp"

namespace tarn::dap {

// Models an adapter's optional features as plain value types, with JSON conversion declared beside
// them. Capabilities holds one flag per feature plus an optional list of
// ExceptionBreakpointsFilter entries. Failures to read either type come back as text in
// std::expected, so callers must check the result before using the value. The record_spec
// overloads tie each struct to the JSON record layer.
struct ExceptionBreakpointsFilter {
  std::string filter;
  std::string label;
  std::optional<std::string> description;
  // The trailing underscore is needed because default is a C++ keyword.
  bool default_ = false;
  bool supports_condition = false;
  std::optional<std::string> condition_description;
  bool operator==(const ExceptionBreakpointsFilter&) const = default;

  // Null gives none.
  static std::expected<std::optional<std::vector<ExceptionBreakpointsFilter>>, std::string>
  read_list(const json::Value& v);
};

// Every flag starts false, so a default-constructed value claims no support for anything.
struct Capabilities {
  bool supports_configuration_done_request = false;
  bool supports_function_breakpoints = false;
  bool supports_conditional_breakpoints = false;
  bool supports_hit_conditional_breakpoints = false;
  bool supports_evaluate_for_hovers = false;
  // No list and an empty list are different states: they compare unequal, and only a missing list
  // is left out when written.
  std::optional<std::vector<ExceptionBreakpointsFilter>> exception_breakpoint_filters;
  bool supports_step_back = false;
  bool supports_set_variable = false;
  bool supports_restart_frame = false;
  bool supports_goto_targets_request = false;
  bool supports_step_in_targets_request = false;
  bool supports_completions_request = false;
  bool supports_modules_request = false;
  bool supports_restart_request = false;
  bool supports_exception_options = false;
  bool supports_value_formatting_options = false;
  bool supports_exception_info_request = false;
  // This flag and the next are spelled "support", without the "s", as the protocol itself spells
  // them.
  bool support_terminate_debuggee = false;
  bool support_suspend_debuggee = false;
  bool supports_delayed_stack_trace_loading = false;
  bool supports_loaded_sources_request = false;
  bool supports_log_points = false;
  bool supports_terminate_threads_request = false;
  bool supports_terminate_request = false;
  bool supports_data_breakpoints = false;
  bool supports_read_memory_request = false;
  bool supports_write_memory_request = false;
  bool supports_disassemble_request = false;
  bool supports_cancel_request = false;
  bool supports_breakpoint_locations_request = false;
  bool supports_clipboard_context = false;
  bool supports_stepping_granularity = false;
  bool supports_instruction_breakpoints = false;
  bool supports_exception_filter_options = false;
  bool supports_single_thread_execution_requests = false;
  bool operator==(const Capabilities&) const = default;

  static std::expected<Capabilities, std::string> read(const json::Value& v);
  // Compact object text: all 34 flags, the filter list only when present.
  void write(std::string& out) const;
};

// The tag argument selects the overload by type. Argument-dependent lookup finds it through the
// struct's namespace, so it must stay in tarn::dap.
const json::RecordSpec<ExceptionBreakpointsFilter>&
    record_spec(json::Tag<ExceptionBreakpointsFilter>);
const json::RecordSpec<Capabilities>& record_spec(json::Tag<Capabilities>);

// Appends the "exceptionBreakpointFilters" member to an object being written.
void write_exception_filters_field(json::Writer& w,
                                   const std::vector<ExceptionBreakpointsFilter>& filters);

} // namespace tarn::dap
