// Member tables of Capabilities and ExceptionBreakpointsFilter. Every flag and optional member
// takes its default also when a positional form ends early.
#include "tarn/dap/capabilities.hpp"

namespace tarn::dap {

// Converts an adapter's capabilities and exception filters between JSON and C++ through two tables
// that bind a JSON key to a struct member. Reading goes through json::from_value and writing
// through json::write_record, so one row serves both directions and a new flag needs a member and
// a row, with no other code here. Rows are also matched by place when a record comes in positional
// form, so inserting or reordering them changes what such input means.
const json::RecordSpec<ExceptionBreakpointsFilter>&
record_spec(json::Tag<ExceptionBreakpointsFilter>) {
  using F = ExceptionBreakpointsFilter;
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid; the language makes this first initialisation safe across threads. omit_when_absent()
  // qualifies the row just before it, here "description" and later "conditionDescription", so keep
  // the pair together when moving rows.
  static const auto spec = json::RecordSpec<F>("ExceptionBreakpointsFilter")
                               .required("filter", &F::filter)
                               .required("label", &F::label)
                               .with_default("description", &F::description)
                               .omit_when_absent()
                               .with_default("default", &F::default_)
                               .with_default("supportsCondition", &F::supports_condition)
                               .with_default("conditionDescription", &F::condition_description)
                               .omit_when_absent();
  return spec;
}

const json::RecordSpec<Capabilities>& record_spec(json::Tag<Capabilities>) {
  using C = Capabilities;
  // No row is required, so {} reads as a Capabilities made of defaults, whereas a filter must
  // bring "filter" and "label". The keys are the protocol's exact spelling:
  // "supportTerminateDebuggee" and "supportSuspendDebuggee" have no "s" after "support", and
  // making them look like their neighbours would stop them from matching what adapters send.
  static const auto spec =
      json::RecordSpec<C>("Capabilities")
          .with_default("supportsConfigurationDoneRequest", &C::supports_configuration_done_request)
          .with_default("supportsFunctionBreakpoints", &C::supports_function_breakpoints)
          .with_default("supportsConditionalBreakpoints", &C::supports_conditional_breakpoints)
          .with_default("supportsHitConditionalBreakpoints",
                        &C::supports_hit_conditional_breakpoints)
          .with_default("supportsEvaluateForHovers", &C::supports_evaluate_for_hovers)
          .with_default("exceptionBreakpointFilters", &C::exception_breakpoint_filters)
          .omit_when_absent()
          .with_default("supportsStepBack", &C::supports_step_back)
          .with_default("supportsSetVariable", &C::supports_set_variable)
          .with_default("supportsRestartFrame", &C::supports_restart_frame)
          .with_default("supportsGotoTargetsRequest", &C::supports_goto_targets_request)
          .with_default("supportsStepInTargetsRequest", &C::supports_step_in_targets_request)
          .with_default("supportsCompletionsRequest", &C::supports_completions_request)
          .with_default("supportsModulesRequest", &C::supports_modules_request)
          .with_default("supportsRestartRequest", &C::supports_restart_request)
          .with_default("supportsExceptionOptions", &C::supports_exception_options)
          .with_default("supportsValueFormattingOptions", &C::supports_value_formatting_options)
          .with_default("supportsExceptionInfoRequest", &C::supports_exception_info_request)
          .with_default("supportTerminateDebuggee", &C::support_terminate_debuggee)
          .with_default("supportSuspendDebuggee", &C::support_suspend_debuggee)
          .with_default("supportsDelayedStackTraceLoading",
                        &C::supports_delayed_stack_trace_loading)
          .with_default("supportsLoadedSourcesRequest", &C::supports_loaded_sources_request)
          .with_default("supportsLogPoints", &C::supports_log_points)
          .with_default("supportsTerminateThreadsRequest", &C::supports_terminate_threads_request)
          .with_default("supportsTerminateRequest", &C::supports_terminate_request)
          .with_default("supportsDataBreakpoints", &C::supports_data_breakpoints)
          .with_default("supportsReadMemoryRequest", &C::supports_read_memory_request)
          .with_default("supportsWriteMemoryRequest", &C::supports_write_memory_request)
          .with_default("supportsDisassembleRequest", &C::supports_disassemble_request)
          .with_default("supportsCancelRequest", &C::supports_cancel_request)
          .with_default("supportsBreakpointLocationsRequest",
                        &C::supports_breakpoint_locations_request)
          .with_default("supportsClipboardContext", &C::supports_clipboard_context)
          .with_default("supportsSteppingGranularity", &C::supports_stepping_granularity)
          .with_default("supportsInstructionBreakpoints", &C::supports_instruction_breakpoints)
          .with_default("supportsExceptionFilterOptions", &C::supports_exception_filter_options)
          .with_default("supportsSingleThreadExecutionRequests",
                        &C::supports_single_thread_execution_requests);
  return spec;
}

std::expected<std::optional<std::vector<ExceptionBreakpointsFilter>>, std::string>
ExceptionBreakpointsFilter::read_list(const json::Value& v) {
  // The requested type does the work: the optional layer lets a caller tell no list from an empty
  // one, and the vector layer reads its elements through the filter table above.
  return json::from_value<std::optional<std::vector<ExceptionBreakpointsFilter>>>(v);
}

// An error text comes back in place of a partly filled record, so callers need not check single
// members after a success.
std::expected<Capabilities, std::string> Capabilities::read(const json::Value& v) {
  return json::from_value<Capabilities>(v);
}

// Output goes into the caller's string through a writer that lives for this call alone. The
// filters nested in the record are written from their own table.
void Capabilities::write(std::string& out) const {
  json::Writer w(out);
  json::write_record(w, *this);
}

// Adds one member to an object that the caller has already begun and must end itself; called
// outside an open object, the key would have no place. The list is not optional here, so the key
// is written even for an empty list, giving "exceptionBreakpointFilters":[], while the table row
// can leave the member out. The key must stay the same as in that row.
void write_exception_filters_field(json::Writer& w,
                                   const std::vector<ExceptionBreakpointsFilter>& filters) {
  w.key("exceptionBreakpointFilters");
  json::write_record(w, filters);
}

} // namespace tarn::dap
