// Saved workflows: the graph records, their JSON form (strict reader with positions, exact file
// writer), validation, and the store that keeps one "<id>.json" file per workflow.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarn/json/read.hpp"
#include "tarn/json/record.hpp"
#include "tarn/json/value.hpp"

namespace tarn::agent {

enum class WorkflowNodeKind { prompt, tool, skill, sub_agent };

std::string_view node_kind_name(WorkflowNodeKind kind);

struct WorkflowNode {
  std::string id;
  WorkflowNodeKind kind = WorkflowNodeKind::prompt;
  std::string label;
  json::Value config; // null when not given
};

struct WorkflowEdge {
  std::string from;
  std::string to;
  std::optional<std::string> condition;
};

struct Workflow {
  std::string id;
  std::string name;
  std::string description;
  std::vector<WorkflowNode> nodes;
  std::vector<WorkflowEdge> edges;
};

struct WorkflowSummary {
  std::string id;
  std::string name;
  std::string description;
  std::uint64_t node_count = 0;
};

const json::RecordSpec<WorkflowNode>& record_spec(json::Tag<WorkflowNode>);
const json::RecordSpec<WorkflowEdge>& record_spec(json::Tag<WorkflowEdge>);
const json::RecordSpec<Workflow>& record_spec(json::Tag<Workflow>);
const json::RecordSpec<WorkflowSummary>& record_spec(json::Tag<WorkflowSummary>);

// Validation failures.
struct WorkflowError {
  enum class Kind { empty_id, empty_name, no_nodes, duplicate_node_id, unknown_edge_node };
  Kind kind = Kind::empty_id;
  std::string node_id; // for the last two
  std::string message() const;
};

// Store failures.
struct WorkflowStoreError {
  enum class Kind { invalid_id, invalid_workflow, io, json };
  Kind kind = Kind::io;
  std::string detail; // the id, the OS text or the reader's message
  WorkflowError invalid;
  std::string message() const;
};

template <class T> using StoreResult = std::expected<T, WorkflowStoreError>;

// The id in debug notation (text::debug_quote), as the invalid-id message shows it.
std::string quote_id(std::string_view id);

// From workflow file text: the reader's message with " at line L column C" on failure.
std::expected<Workflow, json::TextError> parse_workflow(std::string_view text);
// From a parsed value (the "workflow" argument of a save); messages carry no position.
std::expected<Workflow, std::string> workflow_from_value(const json::Value& value);
// The node and edge lists from parsed values.
std::expected<std::vector<WorkflowNode>, std::string> read_workflow_nodes(const json::Value& v);
std::expected<std::vector<WorkflowEdge>, std::string> read_workflow_edges(const json::Value& v);

// The file form: two-space indented, keys in field order, no final line feed.
std::string write_workflow_file(const Workflow& workflow);
// The same keys without whitespace (the reply of a get).
std::string write_workflow_compact(const Workflow& workflow);
std::string write_workflow_summaries(const std::vector<WorkflowSummary>& list);

std::expected<void, WorkflowError> validate_workflow(const Workflow& workflow);

StoreResult<std::filesystem::path> workflow_path(const std::filesystem::path& dir,
                                                 std::string_view id);
StoreResult<std::vector<WorkflowSummary>> list_workflows(const std::filesystem::path& dir);
StoreResult<Workflow> load_workflow(const std::filesystem::path& dir, std::string_view id);
// Written to a temporary file in the folder and renamed over the target: a failed save leaves
// the old file whole.
StoreResult<void> save_workflow(const std::filesystem::path& dir, const Workflow& workflow);
StoreResult<void> delete_workflow(const std::filesystem::path& dir, std::string_view id);

} // namespace tarn::agent
