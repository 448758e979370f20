/*
 * Turns workflow graphs into JSON and back, checks their structure, and keeps each one as a single
 * file named after its id in a directory. The record specs and the node kind codec drive parsing
 * and the compact output, while the indented file form is assembled by hand and has to keep the
 * same keys. Saving validates, derives the path, creates the directory and then replaces the file.
 * Loading derives the path, reads, checks the encoding and parses, but does not validate. Loading,
 * saving and deleting share one id check, which keeps the path inside the given directory.
 */
#include "tarn/agent/workflow.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "tarn/json/convert.hpp"
#include "tarn/json/write.hpp"
#include "tarn/os_error.hpp"
#include "tarn/read_file.hpp"
#include "tarn/text/debug_quote.hpp"
#include "tarn/text/unicode.hpp"
#include "tarn/utf8.hpp"
#include "tarn/whole_file.hpp"

namespace tarn::agent {

namespace {

// Indexed by the numeric value of WorkflowNodeKind: kind_of casts an index to the enum and
// node_kind_name goes the other way. Reordering either side alone would silently change the
// meaning of stored workflows.
constexpr std::string_view kKindNames[] = {"prompt", "tool", "skill", "sub_agent"};

// For "foo" this gives: unknown variant `foo`, expected one of `prompt`, `tool`, `skill`,
// `sub_agent`.
std::string unknown_kind(std::string_view name) {
  std::string out = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (std::size_t i = 0; i < std::size(kKindNames); ++i) {
    if (i)
      out += ", ";
    out += "`" + std::string(kKindNames[i]) + "`";
  }
  return out;
}

// The match is exact and case-sensitive: "skill" yields the kind with value 2, while "Skill"
// yields nullopt and leaves the error text to the caller.
std::optional<WorkflowNodeKind> kind_of(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kKindNames); ++i)
    if (name == kKindNames[i])
      return static_cast<WorkflowNodeKind>(i);
  return std::nullopt;
}

} // namespace

// The kind is used directly as an array index, so it must be one of the values that has a name in
// the table.
std::string_view node_kind_name(WorkflowNodeKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

} // namespace tarn::agent

namespace tarn::json {

// A node kind: its name as a string, or an object {"<name>": null}.
template <> struct Codec<agent::WorkflowNodeKind> {
  using Kind = agent::WorkflowNodeKind;
  // Reads an already parsed value. `out` is assigned only once every check has passed, so a failed
  // read leaves the caller's kind as it was.
  static ValueResult read_value(const Value& v, Kind& out, std::string_view) {
    if (v.is_string()) {
      auto k = agent::kind_of(v.get_ref<const std::string&>());
      if (!k)
        return std::unexpected(agent::unknown_kind(v.get_ref<const std::string&>()));
      out = *k;
      return {};
    }
    if (v.is_object()) {
      const auto& o = v.get_ref<const Object&>();
      // The single key is the kind itself, so {} and an object with two keys are both refused
      // before any name is looked up.
      if (o.size() != 1)
        return std::unexpected(invalid_value(v, "map with a single key"));
      const auto& [key, value] = *o.begin();
      auto k = agent::kind_of(key);
      if (!k)
        return std::unexpected(agent::unknown_kind(key));
      // The kinds carry no payload: {"tool": null} is accepted and {"tool": 1} is an error.
      if (!value.is_null())
        return std::unexpected(invalid_type(value, "unit"));
      out = *k;
      return {};
    }
    return std::unexpected(invalid_type(v, "string or map"));
  }
  // Accepts the same two forms as read_value, but straight from the character stream, so it must
  // consume each token itself and report errors through the reader.
  static TextResult read_text(TextReader& r, Kind& out, std::string_view) {
    const int c = r.peek_ws();
    if (c == '"') {
      r.eat();
      auto s = r.parse_string();
      if (!s)
        return std::unexpected(std::move(s.error()));
      auto k = agent::kind_of(*s);
      if (!k)
        return std::unexpected(r.error(agent::unknown_kind(*s)));
      out = *k;
      return {};
    }
    if (c != '{') {
      // A peek of -1 means the input has ended, which gets a different message from a wrong
      // character.
      if (c == -1)
        return std::unexpected(r.peek_error("EOF while parsing a value"));
      return std::unexpected(r.peek_error("expected value"));
    }
    // Pairs with the leave() after the closing brace; its own failure is passed on before the
    // brace is consumed.
    if (auto ok = r.enter(); !ok)
      return ok;
    r.eat();
    const int q = r.peek_ws();
    if (q != '"')
      return std::unexpected(
          r.peek_error(q == -1 ? "EOF while parsing a value" : "expected value"));
    r.eat();
    auto s = r.parse_string();
    if (!s)
      return std::unexpected(std::move(s.error()));
    // The name is checked before the colon and value are read, so an unknown kind is reported even
    // if the rest of the object is malformed too.
    auto k = agent::kind_of(*s);
    if (!k)
      return std::unexpected(r.error(agent::unknown_kind(*s)));
    if (auto ok = r.colon(); !ok)
      return ok;
    // The first letter decides: after 'n' the remaining "ull" must follow, and any other start is
    // reported as a type error against unit.
    if (r.peek_ws() == 'n') {
      r.eat();
      if (auto ok = r.parse_ident("ull"); !ok)
        return ok;
    } else {
      return std::unexpected(r.invalid_type("unit"));
    }
    // Only a closing brace may follow the null. In {"tool":null,"skill":null} the comma therefore
    // fails with "expected value", which enforces the single key.
    const int e = r.peek_ws();
    if (e == -1)
      return std::unexpected(r.peek_error("EOF while parsing an object"));
    if (e != '}')
      return std::unexpected(r.peek_error("expected value"));
    r.eat();
    r.leave();
    out = *k;
    return {};
  }
  // Output uses the plain string form, also for a kind that was read from the object form.
  static void write(Writer& w, Kind k) { w.string(agent::node_kind_name(k)); }
};

} // namespace tarn::json

namespace tarn::agent {

// The spec is a function-local static: it is built on the first call, with thread-safe
// initialisation, and the returned reference stays valid afterwards.
const json::RecordSpec<WorkflowNode>& record_spec(json::Tag<WorkflowNode>) {
  static const auto spec = json::RecordSpec<WorkflowNode>("WorkflowNode")
                               .required("id", &WorkflowNode::id)
                               .required("kind", &WorkflowNode::kind)
                               .with_default("label", &WorkflowNode::label)
                               .with_default("config", &WorkflowNode::config);
  return spec;
}

// An edge without a condition is written without that key, the same choice write_workflow_file
// makes by hand.
const json::RecordSpec<WorkflowEdge>& record_spec(json::Tag<WorkflowEdge>) {
  static const auto spec = json::RecordSpec<WorkflowEdge>("WorkflowEdge")
                               .required("from", &WorkflowEdge::from)
                               .required("to", &WorkflowEdge::to)
                               .optional("condition", &WorkflowEdge::condition)
                               .omit_when_absent();
  return spec;
}

// Only id and name must be present. A document without nodes still parses, and validate_workflow
// is the step that refuses it.
const json::RecordSpec<Workflow>& record_spec(json::Tag<Workflow>) {
  static const auto spec = json::RecordSpec<Workflow>("Workflow")
                               .required("id", &Workflow::id)
                               .required("name", &Workflow::name)
                               .with_default("description", &Workflow::description)
                               .with_default("nodes", &Workflow::nodes)
                               .with_default("edges", &Workflow::edges);
  return spec;
}

// The JSON key is nodeCount although the member is node_count.
const json::RecordSpec<WorkflowSummary>& record_spec(json::Tag<WorkflowSummary>) {
  static const auto spec = json::RecordSpec<WorkflowSummary>("WorkflowSummary")
                               .required("id", &WorkflowSummary::id)
                               .required("name", &WorkflowSummary::name)
                               .required("description", &WorkflowSummary::description)
                               .required("nodeCount", &WorkflowSummary::node_count);
  return spec;
}

// node_id is used only by the two kinds that name a node; validate_workflow leaves it empty for
// the others.
std::string WorkflowError::message() const {
  switch (kind) {
  case Kind::empty_id:
    return "workflow id is empty";
  case Kind::empty_name:
    return "workflow name is empty";
  case Kind::no_nodes:
    return "workflow has no nodes";
  case Kind::duplicate_node_id:
    return "duplicate node id: " + node_id;
  case Kind::unknown_edge_node:
    return "edge references unknown node: " + node_id;
  }
  return {};
}

// What `detail` holds depends on the kind: the raw id for invalid_id, finished message text for io
// and json. For invalid_workflow it is unused and the text comes from the nested validation error.
std::string WorkflowStoreError::message() const {
  switch (kind) {
  case Kind::invalid_id:
    return "invalid workflow id: " + quote_id(detail);
  case Kind::invalid_workflow:
    return invalid.message();
  case Kind::io:
    return "io: " + detail;
  case Kind::json:
    return "json: " + detail;
  }
  return {};
}

std::string quote_id(std::string_view id) {
  return text::debug_quote(id);
}

std::expected<Workflow, json::TextError> parse_workflow(std::string_view text) {
  return json::from_text<Workflow>(text);
}

std::expected<Workflow, std::string> workflow_from_value(const json::Value& value) {
  return json::from_value<Workflow>(value);
}

std::expected<std::vector<WorkflowNode>, std::string> read_workflow_nodes(const json::Value& v) {
  return json::from_value<std::vector<WorkflowNode>>(v);
}

std::expected<std::vector<WorkflowEdge>, std::string> read_workflow_edges(const json::Value& v) {
  return json::from_value<std::vector<WorkflowEdge>>(v);
}

namespace {

// Starts a new line with two spaces per level, so level 3 gives a newline and six spaces.
void indent(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Writes everything up to the value, which the caller must append next. The comma is put before
// each member except the first, so no trailing comma can appear.
void member(std::string& out, int level, std::string_view key, bool first) {
  if (!first)
    out.push_back(',');
  indent(out, level);
  json::write_string(out, key);
  out += ": ";
}

} // namespace

// Level 1 holds the workflow's members, level 2 the braces of each array element, and level 3 the
// element's members. Keys are listed here by hand, so a field added to a record spec reaches saved
// files only if it is added here as well.
std::string write_workflow_file(const Workflow& wf) {
  std::string out;
  // A size guess to limit reallocation: two nodes and one edge reserve 256 + 256 + 96 = 608 bytes.
  // Longer content just grows the string.
  out.reserve(256 + wf.nodes.size() * 128 + wf.edges.size() * 96);
  out.push_back('{');
  member(out, 1, "id", true);
  json::write_string(out, wf.id);
  member(out, 1, "name", false);
  json::write_string(out, wf.name);
  member(out, 1, "description", false);
  json::write_string(out, wf.description);
  member(out, 1, "nodes", false);
  // An empty list is written as [] on one line; the other branch would put a line break between
  // the brackets.
  if (wf.nodes.empty()) {
    out += "[]";
  } else {
    out.push_back('[');
    for (std::size_t i = 0; i < wf.nodes.size(); ++i) {
      const auto& n = wf.nodes[i];
      if (i)
        out.push_back(',');
      indent(out, 2);
      out.push_back('{');
      member(out, 3, "id", true);
      json::write_string(out, n.id);
      member(out, 3, "kind", false);
      json::write_string(out, node_kind_name(n.kind));
      member(out, 3, "label", false);
      json::write_string(out, n.label);
      member(out, 3, "config", false);
      // The config can be any JSON value; the 3 is the level of the member it belongs to.
      json::write_pretty(out, n.config, 3);
      indent(out, 2);
      out.push_back('}');
    }
    indent(out, 1);
    out.push_back(']');
  }
  member(out, 1, "edges", false);
  if (wf.edges.empty()) {
    out += "[]";
  } else {
    out.push_back('[');
    for (std::size_t i = 0; i < wf.edges.size(); ++i) {
      const auto& e = wf.edges[i];
      if (i)
        out.push_back(',');
      indent(out, 2);
      out.push_back('{');
      member(out, 3, "from", true);
      json::write_string(out, e.from);
      member(out, 3, "to", false);
      json::write_string(out, e.to);
      // The test is for presence, not content: an empty condition string is still written, an
      // absent one leaves no key.
      if (e.condition) {
        member(out, 3, "condition", false);
        json::write_string(out, *e.condition);
      }
      indent(out, 2);
      out.push_back('}');
    }
    indent(out, 1);
    out.push_back(']');
  }
  out += "\n}";
  return out;
}

std::string write_workflow_compact(const Workflow& wf) {
  return json::to_json_string(wf);
}

std::string write_workflow_summaries(const std::vector<WorkflowSummary>& list) {
  return json::to_json_string(list);
}

// Stops at the first problem, in the order id, name, nodes, edges. Trimming serves only the
// emptiness test and changes nothing in the workflow. Cycles and repeated edges are accepted.
std::expected<void, WorkflowError> validate_workflow(const Workflow& wf) {
  using K = WorkflowError::Kind;
  if (text::trim_white_space(wf.id).empty())
    return std::unexpected(WorkflowError{K::empty_id, {}});
  if (text::trim_white_space(wf.name).empty())
    return std::unexpected(WorkflowError{K::empty_name, {}});
  if (wf.nodes.empty())
    return std::unexpected(WorkflowError{K::no_nodes, {}});
  // The views point into the ids of wf, which outlives the set, so no string is copied.
  std::unordered_set<std::string_view> ids;
  // insert reports false for an id already present: with nodes a, b, a the third one fails and "a"
  // is named. All ids must be collected before the edges are checked, since an edge may refer to
  // any node.
  for (const auto& n : wf.nodes)
    if (!ids.insert(n.id).second)
      return std::unexpected(WorkflowError{K::duplicate_node_id, n.id});
  for (const auto& e : wf.edges) {
    if (!ids.contains(e.from))
      return std::unexpected(WorkflowError{K::unknown_edge_node, e.from});
    if (!ids.contains(e.to))
      return std::unexpected(WorkflowError{K::unknown_edge_node, e.to});
  }
  return {};
}

namespace {

// Takes a system error number, either errno or the value of a filesystem error_code.
WorkflowStoreError io_error(int code) {
  return {WorkflowStoreError::Kind::io, os_error_text(code), {}};
}

// Text that is not valid UTF-8 is refused before it reaches the parser, so it is reported as an io
// error and not as a json error.
StoreResult<std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes)
    return std::unexpected(
        WorkflowStoreError{WorkflowStoreError::Kind::io, read_error_text(bytes.error()), {}});
  if (!valid_utf8(*bytes))
    return std::unexpected(
        WorkflowStoreError{WorkflowStoreError::Kind::io, "stream did not contain valid UTF-8", {}});
  return std::move(*bytes);
}

} // namespace

// The id becomes a file name, so only ASCII letters, digits, '-' and '_' are allowed. "flow_1"
// maps to flow_1.json in dir, while "../x" fails because it contains '.' and '/'. The explicit
// ranges keep the result independent of the locale.
StoreResult<std::filesystem::path> workflow_path(const std::filesystem::path& dir,
                                                 std::string_view id) {
  const bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
  if (!ok)
    return std::unexpected(
        WorkflowStoreError{WorkflowStoreError::Kind::invalid_id, std::string(id), {}});
  return dir / (std::string(id) + ".json");
}

// A directory that does not exist, or whose status cannot be read, counts as holding no workflows.
StoreResult<std::vector<WorkflowSummary>> list_workflows(const std::filesystem::path& dir) {
  std::error_code ec;
  if (auto st = std::filesystem::status(dir, ec);
      ec || st.type() == std::filesystem::file_type::not_found)
    return std::vector<WorkflowSummary>{};
  std::filesystem::directory_iterator it(dir, ec);
  if (ec)
    return std::unexpected(io_error(ec.value()));
  std::vector<WorkflowSummary> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec)
      return std::unexpected(io_error(ec.value()));
    const std::string name = it->path().filename().string();
    // The last dot decides: "a.b.json" is taken, while ".json" (dot at 0), "a.JSON" and a name
    // without a dot are passed over.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "json"))
      continue;
    // A file that cannot be read or parsed is left out, so one bad file does not hide the others.
    auto text = read_text_file(it->path());
    if (!text)
      continue;
    auto wf = parse_workflow(*text);
    if (!wf)
      continue;
    // The id comes from the file's content, not from its name. The node list is not moved from, so
    // its size is still valid here.
    out.push_back(
        {std::move(wf->id), std::move(wf->name), std::move(wf->description), wf->nodes.size()});
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends as if finished.
  // Without this check a partial list would be returned as complete.
  if (ec)
    return std::unexpected(io_error(ec.value()));
  // Order is by bytes, so "Zeta" sorts before "alpha". Equal names keep the order in which the
  // directory gave them, which is unspecified.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::string_view(a.name) < std::string_view(b.name);
  });
  return out;
}

// The id is checked before the disk is touched. The result is parsed but not validated, so it may
// lack nodes or have edges to unknown ones.
StoreResult<Workflow> load_workflow(const std::filesystem::path& dir, std::string_view id) {
  auto path = workflow_path(dir, id);
  if (!path)
    return std::unexpected(std::move(path.error()));
  auto text = read_text_file(*path);
  if (!text)
    return std::unexpected(std::move(text.error()));
  auto wf = parse_workflow(*text);
  if (!wf)
    return std::unexpected(
        WorkflowStoreError{WorkflowStoreError::Kind::json, wf.error().message(), {}});
  return std::move(*wf);
}

// Both checks come before the directory is created, so a refused workflow leaves the disk
// unchanged.
StoreResult<void> save_workflow(const std::filesystem::path& dir, const Workflow& workflow) {
  if (auto ok = validate_workflow(workflow); !ok)
    return std::unexpected(
        WorkflowStoreError{WorkflowStoreError::Kind::invalid_workflow, {}, ok.error()});
  // This is stricter than validation: the id "a b" is not blank and passes there, but is refused
  // here as invalid_id.
  auto path = workflow_path(dir, workflow.id);
  if (!path)
    return std::unexpected(std::move(path.error()));
  std::error_code ec;
  // An existing directory is not an error.
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(io_error(ec.value()));
  if (auto ok = replace_file(*path, write_workflow_file(workflow), {.mode = 0644}); !ok)
    return std::unexpected(
        WorkflowStoreError{WorkflowStoreError::Kind::io, read_error_text(ok.error()), {}});
  return {};
}

// Deleting a workflow that has no file is reported as an io error, because unlink then fails.
StoreResult<void> delete_workflow(const std::filesystem::path& dir, std::string_view id) {
  auto path = workflow_path(dir, id);
  if (!path)
    return std::unexpected(std::move(path.error()));
  // errno is read directly after the failed call, before another library call can overwrite it.
  if (::unlink(path->c_str()) != 0)
    return std::unexpected(io_error(errno));
  return {};
}

} // namespace tarn::agent
