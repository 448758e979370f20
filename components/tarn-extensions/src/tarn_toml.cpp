#include "tarn/extensions/tarn_toml.hpp"

#include <toml++/toml.h>

namespace tarn::extensions {
namespace {

using Fail = std::unexpected<std::string>;

std::string type_name(const toml::node& n) {
  switch (n.type()) {
  case toml::node_type::string:
    return "string";
  case toml::node_type::integer:
    return "integer";
  case toml::node_type::floating_point:
    return "float";
  case toml::node_type::boolean:
    return "boolean";
  case toml::node_type::date:
  case toml::node_type::time:
  case toml::node_type::date_time:
    return "datetime";
  case toml::node_type::array:
    return "array";
  case toml::node_type::table:
    return "table";
  default:
    return "value";
  }
}

std::string at_key(const std::string& path) {
  return path.empty() ? std::string() : " for key `" + path + "`";
}

std::string invalid_type(const toml::node& n, std::string_view expected, const std::string& path) {
  return "invalid type: " + type_name(n) + ", expected " + std::string(expected) + at_key(path);
}

std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string index_path(const std::string& path, std::size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

std::expected<std::string, std::string> read_string(const toml::node& n, const std::string& path) {
  if (auto s = n.as_string())
    return s->get();
  return Fail(invalid_type(n, "a string", path));
}

std::expected<std::vector<std::string>, std::string> read_strings(const toml::node& n,
                                                                  const std::string& path) {
  const auto* a = n.as_array();
  if (!a)
    return Fail(invalid_type(n, "a sequence", path));
  std::vector<std::string> out;
  out.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    auto s = read_string(*a->get(i), index_path(path, i));
    if (!s)
      return Fail(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

// One record field: a key of a table, or a position of the array form.
class Fields {
public:
  Fields(const toml::node& n, std::string path, std::string_view record, std::size_t count)
      : table_(n.as_table()), array_(n.as_array()), path_(std::move(path)), record_(record),
        count_(count) {}

  bool is_record() const { return table_ || array_; }
  const std::string& path() const { return path_; }

  // The field's node, or null when the table lacks it or the array is too short.
  const toml::node* get(std::size_t index, std::string_view key) const {
    if (table_)
      return table_->get(key);
    return index < array_->size() ? array_->get(index) : nullptr;
  }
  std::string field_path(std::size_t index, std::string_view key) const {
    return table_ ? join(path_, key) : index_path(path_, index);
  }
  std::string missing(std::size_t index, std::string_view key) const {
    if (table_)
      return "missing field `" + std::string(key) + "`" + at_key(path_);
    return "invalid length " + std::to_string(index) + ", expected struct " + record_ + " with " +
           std::to_string(count_) + " elements" + at_key(path_);
  }

  std::expected<std::string, std::string> required_string(std::size_t index,
                                                          std::string_view key) const {
    const toml::node* n = get(index, key);
    if (!n)
      return Fail(missing(index, key));
    return read_string(*n, field_path(index, key));
  }
  std::expected<std::vector<std::string>, std::string> strings(std::size_t index,
                                                               std::string_view key) const {
    const toml::node* n = get(index, key);
    if (!n)
      return std::vector<std::string>{};
    return read_strings(*n, field_path(index, key));
  }

private:
  const toml::table* table_;
  const toml::array* array_;
  std::string path_;
  std::string record_;
  std::size_t count_;
};

#define TARN_TOML_TRY(x)                                                                           \
  ({                                                                                               \
    auto tarn_toml_r_ = (x);                                                                       \
    if (!tarn_toml_r_)                                                                             \
      return Fail(std::move(tarn_toml_r_.error()));                                                \
    std::move(*tarn_toml_r_);                                                                      \
  })

std::expected<TarnTomlExtension, std::string> read_extension(const toml::node& n) {
  const Fields f(n, "extension", "TarnTomlExtension", 5);
  if (!f.is_record())
    return Fail(invalid_type(n, "struct TarnTomlExtension", f.path()));
  TarnTomlExtension out;
  out.id = TARN_TOML_TRY(f.required_string(0, "id"));
  out.name = TARN_TOML_TRY(f.required_string(1, "name"));
  out.version = TARN_TOML_TRY(f.required_string(2, "version"));
  if (const toml::node* d = f.get(3, "description"))
    out.description = TARN_TOML_TRY(read_string(*d, f.field_path(3, "description")));
  else if (!n.is_table()) // the array form names every field
    return Fail(f.missing(3, "description"));
  out.wasm = TARN_TOML_TRY(f.required_string(4, "wasm"));
  return out;
}

std::expected<TarnTomlActivation, std::string> read_activation(const toml::node& n) {
  const Fields f(n, "activation", "TarnTomlActivation", 1);
  if (!f.is_record())
    return Fail(invalid_type(n, "struct TarnTomlActivation", f.path()));
  return TarnTomlActivation{TARN_TOML_TRY(f.strings(0, "events"))};
}

std::expected<TarnTomlCommand, std::string> read_command(const toml::node& n, std::string path) {
  const Fields f(n, std::move(path), "TarnTomlCommand", 2);
  if (!f.is_record())
    return Fail(invalid_type(n, "struct TarnTomlCommand", f.path()));
  TarnTomlCommand out;
  out.id = TARN_TOML_TRY(f.required_string(0, "id"));
  out.title = TARN_TOML_TRY(f.required_string(1, "title"));
  return out;
}

std::expected<TarnTomlContributes, std::string> read_contributes(const toml::node& n) {
  const Fields f(n, "contributes", "TarnTomlContributes", 2);
  if (!f.is_record())
    return Fail(invalid_type(n, "struct TarnTomlContributes", f.path()));
  TarnTomlContributes out;
  out.languages = TARN_TOML_TRY(f.strings(0, "languages"));
  if (const toml::node* c = f.get(1, "commands")) {
    const std::string path = f.field_path(1, "commands");
    const auto* a = c->as_array();
    if (!a)
      return Fail(invalid_type(*c, "a sequence", path));
    for (std::size_t i = 0; i < a->size(); ++i)
      out.commands.push_back(TARN_TOML_TRY(read_command(*a->get(i), index_path(path, i))));
  }
  return out;
}

} // namespace

std::expected<TarnTomlManifest, std::string> TarnTomlManifest::deserialize(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Fail(std::string(e.description()) + " at line " + std::to_string(at.line) + " column " +
                std::to_string(at.column));
  }
  const toml::node* extension = root.get("extension");
  if (!extension)
    return Fail(std::string("missing field `extension`"));
  TarnTomlManifest out;
  out.extension = TARN_TOML_TRY(read_extension(*extension));
  if (const toml::node* a = root.get("activation"))
    out.activation = TARN_TOML_TRY(read_activation(*a));
  if (const toml::node* c = root.get("contributes"))
    out.contributes = TARN_TOML_TRY(read_contributes(*c));
  return out;
}

} // namespace tarn::extensions
