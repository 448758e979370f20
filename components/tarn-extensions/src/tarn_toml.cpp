#include "tarn/extensions/tarn_toml.hpp"

#include <optional>
#include <string_view>
#include <vector>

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

// The TOML reader limits nested arrays and inline tables, but not the tables that dotted keys and
// headers open: "[a.a.a...]" with 100,000 parts makes it recurse once per level and overflow the
// stack. This scan finds how deep the text nests tables and values before the reader runs. It
// follows the syntax only as far as depth needs; whatever it does not understand is left to the
// reader to refuse.
class NestingScan {
public:
  static constexpr std::size_t kMaxDepth = 256;

  explicit NestingScan(std::string_view t) : t_(t) {}

  // The offset at which the text first nests deeper than kMaxDepth, if it does.
  std::optional<std::size_t> too_deep() {
    std::size_t base = 0; // depth of the current table header
    while (true) {
      skip_blank(true);
      if (i_ >= t_.size())
        return std::nullopt;
      if (t_[i_] == '[') {
        ++i_;
        std::size_t extra = 0;
        if (i_ < t_.size() && t_[i_] == '[') {
          ++i_;
          extra = 1; // an element of an array of tables
        }
        const std::size_t at = i_;
        const auto parts = key();
        if (!parts)
          return std::nullopt;
        base = *parts + extra;
        if (base > kMaxDepth)
          return at;
        skip_line();
        continue;
      }
      const std::size_t at = i_;
      const auto parts = key();
      if (!parts || !equals())
        return std::nullopt;
      if (base + *parts > kMaxDepth)
        return at;
      if (auto deep = value(base + *parts); deep || failed_)
        return deep;
    }
  }

private:
  // Space and tabs, and with `lines` also line ends and comments.
  void skip_blank(bool lines) {
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == ' ' || c == '\t' || (lines && (c == '\n' || c == '\r'))) {
        ++i_;
      } else if (lines && c == '#') {
        skip_line();
      } else {
        return;
      }
    }
  }
  void skip_line() {
    const auto nl = t_.find('\n', i_);
    i_ = nl == std::string_view::npos ? t_.size() : nl + 1;
  }
  // A string of either quote, one line or several; false when it does not end.
  bool string() {
    const char q = t_[i_];
    const std::string_view triple = q == '"' ? "\"\"\"" : "'''";
    if (t_.substr(i_, 3) == triple) {
      const auto end = find_close(i_ + 3, triple, q == '"');
      if (end == std::string_view::npos)
        return false;
      i_ = end + 3;
      while (i_ < t_.size() && t_[i_] == q) // up to two quotes may end the content
        ++i_;
      return true;
    }
    const auto end = find_close(i_ + 1, std::string_view(&t_[i_], 1), q == '"');
    if (end == std::string_view::npos)
      return false;
    i_ = end + 1;
    return true;
  }
  std::size_t find_close(std::size_t from, std::string_view close, bool escapes) const {
    for (std::size_t k = from; k < t_.size(); ++k) {
      if (escapes && t_[k] == '\\') {
        ++k;
        continue;
      }
      if (t_.substr(k, close.size()) == close)
        return k;
    }
    return std::string_view::npos;
  }
  static bool bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  }
  // A dotted key: the number of its parts.
  std::optional<std::size_t> key() {
    std::size_t parts = 0;
    while (true) {
      skip_blank(false);
      if (i_ >= t_.size())
        return std::nullopt;
      if (t_[i_] == '"' || t_[i_] == '\'') {
        if (!string())
          return std::nullopt;
      } else if (bare(t_[i_])) {
        while (i_ < t_.size() && bare(t_[i_]))
          ++i_;
      } else {
        return std::nullopt;
      }
      ++parts;
      skip_blank(false);
      if (i_ >= t_.size() || t_[i_] != '.')
        return parts;
      ++i_;
    }
  }
  bool equals() {
    skip_blank(false);
    if (i_ >= t_.size() || t_[i_] != '=')
      return false;
    ++i_;
    return true;
  }
  // One value at node depth `depth`, arrays and inline tables included, walked with a stack of
  // the containers open around the current element.
  std::optional<std::size_t> value(std::size_t depth) {
    struct Open {
      bool table;
      std::size_t depth; // of the tables its elements open
    };
    std::vector<Open> open;
    while (true) {
      // One element at `depth`: a scalar, or the start of a container.
      skip_blank(!open.empty());
      if (i_ >= t_.size())
        return fail();
      bool done = true;
      const char c = t_[i_];
      if (c == '"' || c == '\'') {
        if (!string())
          return fail();
      } else if (c == '[' || c == '{') {
        ++i_;
        // An inline table is the node its key names; an array's elements sit one level below.
        open.push_back({c == '{', c == '{' ? depth : depth + 1});
        if (open.back().depth > kMaxDepth)
          return i_ - 1;
        skip_blank(true);
        if (i_ < t_.size() && t_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
          open.pop_back();
        } else if (auto next = element(open.back().table, open.back().depth)) {
          depth = *next;
          done = false;
        } else {
          return stop();
        }
      } else {
        while (i_ < t_.size() && !std::string_view(",]}\n#").contains(t_[i_]))
          ++i_;
      }
      // After a whole element: separators and closing brackets up to the next element.
      while (done && !open.empty()) {
        skip_blank(true);
        if (i_ >= t_.size())
          return fail();
        const Open& o = open.back();
        if (t_[i_] == (o.table ? '}' : ']')) {
          ++i_;
          open.pop_back();
          continue;
        }
        if (t_[i_] != ',')
          return fail();
        ++i_;
        skip_blank(true);
        if (!o.table && i_ < t_.size() && t_[i_] == ']')
          continue; // a trailing comma
        if (auto next = element(o.table, o.depth)) {
          depth = *next;
          done = false;
        } else {
          return stop();
        }
      }
      if (done)
        return std::nullopt;
    }
  }
  // The node depth of a container's next element: an array holds its elements at one depth; an
  // inline table's member adds the parts of its key. Nothing when the key is malformed or too deep.
  std::optional<std::size_t> element(bool table, std::size_t depth) {
    if (!table)
      return depth;
    const std::size_t at = i_;
    const auto parts = key();
    if (!parts || !equals())
      return std::nullopt;
    if (depth + *parts > kMaxDepth) {
      too_deep_ = at;
      return std::nullopt;
    }
    return depth + *parts;
  }
  // The end of a walk that could go no further: too deep, or malformed (left to the reader).
  std::optional<std::size_t> stop() {
    if (too_deep_)
      return too_deep_;
    return fail();
  }
  std::optional<std::size_t> fail() {
    failed_ = true;
    return std::nullopt;
  }

  std::string_view t_;
  std::size_t i_ = 0;
  bool failed_ = false;
  std::optional<std::size_t> too_deep_;
};

} // namespace

std::expected<TarnTomlManifest, std::string> TarnTomlManifest::deserialize(std::string_view text) {
  if (const auto at = NestingScan(text).too_deep()) {
    std::size_t line = 1, column = 1;
    for (std::size_t k = 0; k < *at; ++k) {
      if (text[k] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return Fail("nested deeper than " + std::to_string(NestingScan::kMaxDepth) +
                " levels at line " + std::to_string(line) + " column " + std::to_string(column));
  }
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
