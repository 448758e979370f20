// Typed records found in debug adapter request arguments and response bodies: sources,
// breakpoints, stack frames, scopes, variables and threads, with their list readers and writers.
// The list writers give JSON values, whose objects list their members in key order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tarn/json/record.hpp"
#include "tarn/json/value.hpp"

namespace tarn::dap {

// Holds the values that the typed debug adapter operations pass in and hand back. A thread's id
// leads to its stack frames, a frame's id to its scopes, and a scope's variables_reference to
// variables, which can carry references of their own. Readers give a record, a list or an error
// text through ReadResult, and DapClient turns a list that does not read into an empty one. The
// record_spec overloads at the end tie the types to their member tables.
template <class T> using ReadResult = std::expected<T, std::string>;

// Equality goes member by member, so an absent optional differs from a present zero or empty
// string: a source without source_reference is not equal to one whose source_reference is 0.
struct Source {
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<std::int64_t> source_reference;
  std::optional<std::string> presentation_hint;
  std::optional<std::string> origin;
  bool operator==(const Source&) const = default;

  // A success can still hold none, so test both the result and the optional inside it before using
  // the Source.
  static ReadResult<std::optional<Source>> read(const json::Value& v);
  // Sets `object`["source"] to an object of the present members.
  static void write(const Source& s, json::Value& object);
};

struct SourceBreakpoint {
  std::int64_t line = 0;
  std::optional<std::int64_t> column;
  // Under the protocol an adapter honours condition, hit_condition and log_message when it reports
  // supportsConditionalBreakpoints, supportsHitConditionalBreakpoints and supportsLogPoints
  // respectively.
  std::optional<std::string> condition;
  std::optional<std::string> hit_condition;
  std::optional<std::string> log_message;
  bool operator==(const SourceBreakpoint&) const = default;

  // None when the member is not given at all.
  static ReadResult<std::optional<std::vector<SourceBreakpoint>>> read_list(const json::Value* v);
  static json::Value write_list(std::vector<SourceBreakpoint> list);
};

struct Breakpoint {
  std::optional<std::int64_t> id;
  bool verified = false;
  std::optional<std::string> message;
  std::optional<Source> source;
  std::optional<std::int64_t> line;
  std::optional<std::int64_t> column;
  std::optional<std::int64_t> end_line;
  std::optional<std::int64_t> end_column;
  bool operator==(const Breakpoint&) const = default;

  // The protocol answers setBreakpoints in the order of the request, so the answer at index 2
  // belongs to the SourceBreakpoint at index 2, even when the adapter moved its line.
  static ReadResult<std::vector<Breakpoint>> read_list(const json::Value& v);
  static json::Value write_list(std::vector<Breakpoint> list);
};

struct StackFrame {
  std::int64_t id = 0;
  std::string name;
  std::optional<Source> source;
  std::int64_t line = 0;
  std::int64_t column = 0;
  std::optional<std::int64_t> end_line;
  std::optional<std::int64_t> end_column;
  // The protocol allows a number or a string here, so a fixed C++ type would lose one of them.
  std::optional<json::Value> module_id; // kept as read
  std::optional<std::string> presentation_hint;
  bool operator==(const StackFrame&) const = default;

  static ReadResult<std::vector<StackFrame>> read_list(const json::Value& v);
  static json::Value write_list(std::vector<StackFrame> list);
};

struct Scope {
  std::string name;
  std::optional<std::string> presentation_hint;
  // This is the argument for DapClient::variables. The protocol ties it to the current stop, so do
  // not keep it after execution resumes.
  std::int64_t variables_reference = 0;
  std::optional<std::int64_t> named_variables;
  std::optional<std::int64_t> indexed_variables;
  bool expensive = false;
  std::optional<Source> source;
  std::optional<std::int64_t> line;
  std::optional<std::int64_t> column;
  std::optional<std::int64_t> end_line;
  std::optional<std::int64_t> end_column;
  bool operator==(const Scope&) const = default;

  static ReadResult<std::vector<Scope>> read_list(const json::Value& v);
  static json::Value write_list(std::vector<Scope> list);
};

struct VariablePresentationHint {
  std::optional<std::string> kind;
  std::optional<std::vector<std::string>> attributes;
  std::optional<std::string> visibility;
  bool lazy = false;
  bool operator==(const VariablePresentationHint&) const = default;

  static ReadResult<std::optional<VariablePresentationHint>> read(const json::Value& v);
};

struct Variable {
  std::string name;
  std::string value;
  std::optional<std::string> type;
  std::optional<VariablePresentationHint> presentation_hint;
  // An expression that can be given to DapClient::evaluate to get this variable again; the plain
  // name may not be enough for a nested one.
  std::optional<std::string> evaluate_name;
  // In the protocol 0 means that there are no children to fetch; a positive value can be passed to
  // DapClient::variables.
  std::int64_t variables_reference = 0;
  std::optional<std::int64_t> named_variables;
  std::optional<std::int64_t> indexed_variables;
  std::optional<std::string> memory_reference;
  bool operator==(const Variable&) const = default;

  static ReadResult<std::vector<Variable>> read_list(const json::Value& v);
  static json::Value write_list(std::vector<Variable> list);
};

struct Thread {
  std::int64_t id = 0;
  std::string name;
  bool operator==(const Thread&) const = default;

  static ReadResult<std::vector<Thread>> read_list(const json::Value& v);
  static json::Value write_list(std::vector<Thread> list);
};

// The tag carries just a type, so overload resolution picks the table. Argument-dependent lookup
// finds these from json templates too, because the tag's template argument belongs to this
// namespace; keep a new overload in the namespace of its record.
const json::RecordSpec<Source>& record_spec(json::Tag<Source>);
const json::RecordSpec<SourceBreakpoint>& record_spec(json::Tag<SourceBreakpoint>);
const json::RecordSpec<Breakpoint>& record_spec(json::Tag<Breakpoint>);
const json::RecordSpec<StackFrame>& record_spec(json::Tag<StackFrame>);
const json::RecordSpec<Scope>& record_spec(json::Tag<Scope>);
const json::RecordSpec<VariablePresentationHint>& record_spec(json::Tag<VariablePresentationHint>);
const json::RecordSpec<Variable>& record_spec(json::Tag<Variable>);
const json::RecordSpec<Thread>& record_spec(json::Tag<Thread>);

} // namespace tarn::dap
