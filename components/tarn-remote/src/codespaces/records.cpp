// The codespace listing records on the shared record reader, with the service's object forms.
#include <array>

#include "tarn/json/record.hpp"
#include "tarn/remote/codespaces.hpp"

namespace tarn::remote::codespaces {

// "repository": a text, or the service's object whose "full_name" gives it.
struct RepositoryText {
  std::string text;
};

} // namespace tarn::remote::codespaces

namespace tarn::json {

template <> struct Codec<remote::codespaces::RepositoryText> {
  // Needs an object, which both readers check before calling. A missing or non-text "full_name"
  // gives an empty text rather than failing the whole listing.
  static std::string full_name(const Value& v) {
    const auto& members = v.get_ref<const Object&>();
    auto it = members.find("full_name");
    return it != members.end() && it->second.is_string() ? it->second.get<std::string>() : "";
  }
  static ValueResult read_value(const Value& v, remote::codespaces::RepositoryText& out,
                                std::string_view name) {
    // The object form is picked by type; any other value goes to the text codec, which decides
    // whether it is acceptable and reports errors under this field's name.
    if (v.is_object()) {
      out.text = full_name(v);
      return {};
    }
    return Codec<std::string>::read_value(v, out.text, name);
  }
  static TextResult read_text(TextReader& r, remote::codespaces::RepositoryText& out,
                              std::string_view name) {
    // The next character after white space decides the form before anything is read. An object is
    // parsed into a whole value first, which also moves the reader past its other members.
    if (r.peek_ws() == '{') {
      Value v;
      if (auto ok = r.parse_value(v); !ok)
        return ok;
      out.text = full_name(v);
      return {};
    }
    return Codec<std::string>::read_text(r, out.text, name);
  }
  // Writes the text form only: {"full_name":"a/b"} comes back as "a/b".
  static void write(Writer& w, const remote::codespaces::RepositoryText& x) { w.string(x.text); }
};

} // namespace tarn::json

namespace tarn::remote::codespaces {

namespace {

// The record as read; the repository is flattened afterwards. Only "name" and "state" are
// required, also in the array form.
struct CodespaceFields {
  std::string name;
  std::string state;
  std::optional<std::string> machine_type;
  RepositoryText repository;
  std::string branch;
  std::string created_at;
};
struct ListFields {
  std::vector<CodespaceFields> codespaces;
};

const json::RecordSpec<CodespaceFields>& record_spec(json::Tag<CodespaceFields>) {
  // Built on the first call and shared afterwards; a local static is initialised once even with
  // several threads, and the returned reference stays valid.
  static const auto spec = json::RecordSpec<CodespaceFields>("Codespace")
                               .required("name", &CodespaceFields::name)
                               .required("state", &CodespaceFields::state)
                               .with_default("machine_type", &CodespaceFields::machine_type)
                               .with_default("repository", &CodespaceFields::repository)
                               .with_default("branch", &CodespaceFields::branch)
                               .with_default("created_at", &CodespaceFields::created_at);
  return spec;
}
const json::RecordSpec<ListFields>& record_spec(json::Tag<ListFields>) {
  static const auto spec =
      json::RecordSpec<ListFields>("ListResponse").required("codespaces", &ListFields::codespaces);
  return spec;
}

// The text of `outer`.`inner` when `outer` is an object and `inner` a string.
std::optional<std::string> nested_text(const json::Object& o, const char* outer,
                                       const char* inner) {
  // Each miss, whether an absent key or a wrong type, gives nullopt, so the caller keeps the value
  // it already has.
  auto it = o.find(outer);
  if (it == o.end() || !it->second.is_object())
    return std::nullopt;
  const auto& members = it->second.get_ref<const json::Object&>();
  auto in = members.find(inner);
  if (in == members.end() || !in->second.is_string())
    return std::nullopt;
  return in->second.get<std::string>();
}

} // namespace

// Works in two passes. The typed read fills the records and is the sole source of errors; the
// second pass looks at the raw document to fill gaps and can only add to them.
std::expected<ListResponse, json::TextError> read_list_response(std::string_view body) {
  auto fields = json::from_text<ListFields>(body);
  if (!fields)
    return std::unexpected(std::move(fields.error()));
  ListResponse out;
  out.codespaces.reserve(fields->codespaces.size());
  // Keeps the order and number of the elements read, because the second pass matches records to
  // raw elements by index. The values are positional and must follow the member order of the
  // record.
  for (auto& f : fields->codespaces)
    out.codespaces.push_back({std::move(f.name), std::move(f.state), std::move(f.machine_type),
                              std::move(f.repository.text), std::move(f.branch),
                              std::move(f.created_at)});

  // The service's "machine" and "git_status" objects stand in for absent texts. The body has
  // been read once already, so it parses.
  if (body.find("\"machine\"") == std::string_view::npos &&
      body.find("\"git_status\"") == std::string_view::npos)
    return out;
  // The search above only avoids a needless second parse. A false hit, such as a branch called
  // "machine", costs time but changes nothing, since the keys are looked up properly below.
  auto doc = json::parse(body);
  if (!doc)
    return out;
  // Points into the parsed document, which must outlive the loop.
  const json::Value* list = nullptr;
  if (doc->is_object()) {
    const auto& top = doc->get_ref<const json::Object&>();
    if (auto it = top.find("codespaces"); it != top.end())
      list = &it->second;
  } else if (doc->is_array() && !doc->get_ref<const json::Array&>().empty()) {
    // In the array form the list is the first element, so [[...]] is treated like
    // {"codespaces":[...]}.
    list = &doc->get_ref<const json::Array&>()[0];
  }
  if (!list || !list->is_array())
    return out;
  const auto& elements = list->get_ref<const json::Array&>();
  for (std::size_t i = 0; i < elements.size() && i < out.codespaces.size(); ++i) {
    // An element in array form has no keys to look up and stays as first read.
    if (!elements[i].is_object())
      continue;
    const auto& o = elements[i].get_ref<const json::Object&>();
    auto& c = out.codespaces[i];
    // Tests for the key, not for a value: an explicit null or empty text is kept. With no
    // "machine_type", {"machine":{"name":"m"}} gives "m"; "branch" is filled from "git_status" in
    // the same way.
    if (!o.contains("machine_type"))
      if (auto name = nested_text(o, "machine", "name"))
        c.machine_type = std::move(*name);
    if (!o.contains("branch"))
      if (auto ref = nested_text(o, "git_status", "ref"))
        c.branch = std::move(*ref);
  }
  return out;
}

// Matches exactly, including case. Anything not listed, such as "available" or an empty text,
// becomes stopped, as does "Stopped" itself.
CodespaceState map_state(std::string_view state) {
  if (state == "Available")
    return CodespaceState::available;
  if (state == "Starting")
    return CodespaceState::starting;
  if (state == "Running")
    return CodespaceState::running;
  if (state == "Stopping")
    return CodespaceState::stopping;
  if (state == "Rebuilding")
    return CodespaceState::rebuilding;
  if (state == "Deleted")
    return CodespaceState::deleted;
  return CodespaceState::stopped;
}

std::string_view state_name(CodespaceState state) {
  // Indexed by the enumerator's number, so the names must stay in the enum's order and a new state
  // needs its name here.
  static constexpr std::array<std::string_view, 7> kNames = {
      "Available", "Starting", "Running", "Stopping", "Stopped", "Rebuilding", "Deleted"};
  return kNames[static_cast<std::size_t>(state)];
}

// The state goes through map_state and back to text, so an unknown state is shown as "Stopped"
// while the record itself keeps the service's wording. An absent machine type becomes an empty
// text.
CodespaceSummary summarize(const Codespace& c) {
  return {c.name,
          c.name,
          c.repository,
          c.branch,
          c.machine_type.value_or(""),
          std::string(state_name(map_state(c.state))),
          c.created_at,
          ""};
}

} // namespace tarn::remote::codespaces
