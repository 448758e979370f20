// JSON with comments: comment and trailing-comma removal, reading, indented writing and the
// structural in-place editor.
#include "tarn/settings/jsonc.hpp"

#include <optional>

#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::settings {

// Reads JSON with comments by cleaning a copy of the text for the plain JSON reader, and edits
// such text in place so that comments and layout around the change stay. parse_jsonc blanks
// comments, then drops trailing commas; both passes hand quoted strings to copy_string_literal, so
// their content is left alone. modify_jsonc applies the change to the parsed document, then lets
// edit_text make the same change in the original text at offsets found by TextScan. The edited
// text is returned only if it parses to that same document; otherwise the document is printed
// afresh, without comments.
std::size_t copy_string_literal(std::string_view text, std::size_t pos, std::string& out) {
  const std::size_t n = text.size();
  while (pos < n) {
    const char c = text[pos];
    // A backslash and the character after it are copied as a pair, so an escaped quote does not
    // end the string. A backslash at the very end moves pos past n, which ends the loop with the
    // answer n.
    if (c == '\\') {
      out.push_back(c);
      if (pos + 1 < n)
        out.push_back(text[pos + 1]);
      pos += 2;
      continue;
    }
    out.push_back(c);
    ++pos;
    if (c == '"')
      return pos;
  }
  return n;
}

// Comments turn into spaces and their newlines are kept, so the tokens on both sides stay apart
// and on their old lines. The two opening characters leave nothing behind, so offsets in the
// result do not fit the original text.
std::string strip_jsonc_comments(std::string_view text) {
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      out.push_back(c);
      i = copy_string_literal(text, i + 1, out);
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      // Block comments do not nest: the first "*/" closes the comment.
      i += 2;
      while (i < n) {
        if (text[i] == '*' && i + 1 < n && text[i + 1] == '/') {
          out += "  ";
          i += 2;
          break;
        }
        out.push_back(text[i] == '\n' ? '\n' : ' ');
        ++i;
      }
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      i += 2;
      while (i < n && text[i] != '\n') {
        out.push_back(' ');
        ++i;
      }
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

namespace {

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

// Drops a comma when the next character other than white space closes an array or object: [1, 2, ]
// becomes [1, 2 ]. In [1,,] the first comma is followed by another comma and stays, so the reader
// still rejects the text.
std::string strip_trailing_commas(std::string_view text) {
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      out.push_back(c);
      i = copy_string_literal(text, i + 1, out);
      continue;
    }
    if (c == ',') {
      std::size_t j = i + 1;
      while (j < n && is_json_space(text[j]))
        ++j;
      if (!(j < n && (text[j] == ']' || text[j] == '}')))
        out.push_back(c);
      ++i;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::expected<json::Value, SettingsError> parse_jsonc(std::string_view text) {
  const std::string cleaned = strip_trailing_commas(strip_jsonc_comments(text));
  auto v = json::parse(cleaned);
  if (!v)
    return std::unexpected(SettingsError::with_cause("failed to parse JSONC", v.error().message()));
  return std::move(*v);
}

namespace {

// Recursive writer. The first line gets no indent, because the caller has already placed it; each
// later line starts with base and then indent once per level. With two spaces and an empty base,
// {"a":[1]} at level 0 puts "a" after two spaces, 1 after four, the bracket after two and the last
// brace at the margin.
void pretty(std::string& out, const json::Value& v, std::string_view indent, std::string_view base,
            std::size_t level) {
  const auto line = [&](std::size_t l) {
    out.push_back('\n');
    out += base;
    for (std::size_t k = 0; k < l; ++k)
      out += indent;
  };
  if (v.is_array() && !v.empty()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v.get_ref<const json::Array&>()) {
      if (!first)
        out.push_back(',');
      first = false;
      line(level + 1);
      pretty(out, e, indent, base, level + 1);
    }
    line(level);
    out.push_back(']');
    return;
  }
  if (v.is_object() && !v.empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v.get_ref<const json::Object&>()) {
      if (!first)
        out.push_back(',');
      first = false;
      line(level + 1);
      json::write_string(out, k);
      out += ": ";
      pretty(out, e, indent, base, level + 1);
    }
    line(level);
    out.push_back('}');
    return;
  }
  // Scalars and empty containers end up here, so {} and [] stay on one line.
  json::write_compact(out, v);
}

// The value written at its place on a line that starts with `base`: nested lines continue from
// `base` plus two spaces a level.
std::string pretty_at(const json::Value& v, std::string_view base) {
  std::string out;
  pretty(out, v, "  ", base, 0);
  return out;
}

// Finds members and values in the original text, passing over comments the way the reader does.
// Every scan moves forward; anything unexpected answers nothing and the caller writes afresh.
class TextScan {
public:
  // Only a view is kept: the text must outlive the scan.
  explicit TextScan(std::string_view t) : t_(t) {}

  struct Member {
    std::string name; // decoded
    // Offsets into the original text, each end one past the last character. In {"a": 10} the name
    // spans 1 to 4 and the value 6 to 8.
    std::size_t name_begin, name_end, value_begin, value_end;
  };
  struct ObjectSpan {
    std::vector<Member> members;
    std::size_t close; // position of the closing brace
  };

  // Answers the position of the next token, or the text's length. An unclosed block comment takes
  // the rest of the text, as in strip_jsonc_comments; the two must agree on what a comment is, or
  // the offsets found here would not match what was parsed.
  std::size_t skip_trivia(std::size_t p) const {
    const std::size_t n = t_.size();
    while (p < n) {
      const char c = t_[p];
      if (is_json_space(c)) {
        ++p;
      } else if (c == '/' && p + 1 < n && t_[p + 1] == '/') {
        const auto nl = t_.find('\n', p + 2);
        p = nl == std::string_view::npos ? n : nl + 1;
      } else if (c == '/' && p + 1 < n && t_[p + 1] == '*') {
        const auto end = t_.find("*/", p + 2);
        p = end == std::string_view::npos ? n : end + 2;
      } else {
        break;
      }
    }
    return p;
  }

  // `p` at the opening quote; answers the position after the closing quote.
  std::size_t skip_string(std::size_t p) const {
    const std::size_t n = t_.size();
    ++p;
    while (p < n) {
      if (t_[p] == '\\') {
        p += 2;
        continue;
      }
      if (t_[p++] == '"')
        return p;
    }
    return n;
  }

  // Answers the position after the value at `p` without checking its grammar. One depth count
  // serves braces and brackets alike, which is enough because modify_jsonc has parsed the text
  // before. In [1,{"a":2}] the depth goes 1, 2, 1, 0 and the answer is 11.
  std::optional<std::size_t> skip_value(std::size_t p) const {
    const std::size_t n = t_.size();
    if (p >= n)
      return std::nullopt;
    const char c = t_[p];
    if (c == '"')
      return skip_string(p);
    if (c == '{' || c == '[') {
      std::size_t depth = 0;
      while (p < n) {
        const char d = t_[p];
        // Strings, and comments below, are passed over whole: a bracket inside them must not
        // change the depth.
        if (d == '"') {
          p = skip_string(p);
          continue;
        }
        if (d == '/' && p + 1 < n && (t_[p + 1] == '/' || t_[p + 1] == '*')) {
          p = skip_trivia(p);
          continue;
        }
        ++p;
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0)
            return p;
        }
      }
      return std::nullopt;
    }
    // Numbers, true, false and null are one run of scalar characters, ended by a comma, space,
    // bracket or slash. An empty run means there is no value here.
    const std::size_t start = p;
    while (p < n && is_scalar_char(t_[p]))
      ++p;
    if (p == start)
      return std::nullopt;
    return p;
  }

  // Lists the members of the object whose brace is at `open`, in text order and with repeated
  // names kept. Nested objects are passed over as values; edit_text calls again to go down into
  // one.
  std::optional<ObjectSpan> object_at(std::size_t open) const {
    const std::size_t n = t_.size();
    if (open >= n || t_[open] != '{')
      return std::nullopt;
    ObjectSpan span;
    std::size_t p = open + 1;
    while (true) {
      p = skip_trivia(p);
      if (p >= n)
        return std::nullopt;
      if (t_[p] == '}') {
        span.close = p;
        return span;
      }
      // Commas are skipped wherever they stand, which also covers a trailing one.
      if (t_[p] == ',') {
        ++p;
        continue;
      }
      if (t_[p] != '"')
        return std::nullopt;
      Member m;
      m.name_begin = p;
      m.name_end = skip_string(p);
      auto name = json::parse(t_.substr(m.name_begin, m.name_end - m.name_begin));
      if (!name || !name->is_string())
        return std::nullopt;
      m.name = name->get<std::string>();
      p = skip_trivia(m.name_end);
      if (p >= n || t_[p] != ':')
        return std::nullopt;
      m.value_begin = skip_trivia(p + 1);
      auto end = skip_value(m.value_begin);
      if (!end)
        return std::nullopt;
      m.value_end = *end;
      p = m.value_end;
      span.members.push_back(std::move(m));
    }
  }

  // The white space that starts the line holding `p`.
  std::string_view line_indent(std::size_t p) const {
    std::size_t s = p;
    while (s > 0 && t_[s - 1] != '\n')
      --s;
    std::size_t e = s;
    while (e < p && (t_[e] == ' ' || t_[e] == '\t'))
      ++e;
    return t_.substr(s, e - s);
  }

  bool only_blanks(std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i < to; ++i)
      if (t_[i] != ' ' && t_[i] != '\t')
        return false;
    return true;
  }

private:
  static bool is_scalar_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '+' || c == '.';
  }
  std::string_view t_;
};

// Replaces the range from begin up to but not including end; with begin equal to end it only
// inserts.
std::string splice(std::string_view text, std::size_t begin, std::size_t end,
                   std::string_view insert) {
  std::string out;
  out.reserve(text.size() - (end - begin) + insert.size());
  out.append(text.substr(0, begin));
  out.append(insert);
  out.append(text.substr(end));
  return out;
}

// Inserts member `name` with `value` into the object `obj` that lacks it.
std::string insert_member(std::string_view text, const TextScan& scan, std::size_t open,
                          const TextScan::ObjectSpan& obj, const std::string& name,
                          const json::Value& value) {
  std::string key;
  json::write_string(key, name);
  if (!obj.members.empty()) {
    const auto& last = obj.members.back();
    const auto nl = text.rfind('\n', last.name_begin);
    // The last member's indent is reused only if nothing but blanks stands before its name on its
    // line.
    const bool own_line =
        nl != std::string_view::npos && nl > open && scan.only_blanks(nl + 1, last.name_begin);
    // The new member goes right after the last value, ahead of any trailing comma, which therefore
    // stays trailing: {"a":1,} becomes {"a":1,"b":2,}.
    std::string ins = ",";
    if (own_line) {
      const auto indent = text.substr(nl + 1, last.name_begin - nl - 1);
      ins += "\n";
      ins += indent;
      ins += key;
      ins += ": ";
      ins += pretty_at(value, indent);
    } else {
      // On a shared line the spacing of the last member is copied: {"a":1} becomes {"a":1,"b":2},
      // and {"a": 1} becomes {"a": 1, "b": 2}.
      const bool spaced = text.substr(last.name_end, last.value_begin - last.name_end).find(' ') !=
                          std::string_view::npos;
      if (spaced)
        ins += " ";
      ins += key;
      ins += spaced ? ": " : ":";
      json::write_compact(ins, value);
    }
    return splice(text, last.value_end, last.value_end, ins);
  }
  // An object without members gives no layout to copy, so the member is indented two spaces deeper
  // than the line holding the opening brace.
  const std::string base(scan.line_indent(open));
  const std::string inner = base + "  ";
  std::string ins = "\n" + inner + key + ": " + pretty_at(value, inner);
  // Without a newline between the braces, one is added to put the closing brace on its own line:
  // {} becomes three lines.
  if (text.substr(open + 1, obj.close - open - 1).find('\n') == std::string_view::npos)
    ins += "\n" + base;
  return splice(text, open + 1, open + 1, ins);
}

// The text edit along the path; nothing when the text does not have the expected shape.
std::optional<std::string> edit_text(std::string_view text, const std::vector<std::string>& path,
                                     const json::Value& value) {
  const TextScan scan(text);
  std::size_t open = scan.skip_trivia(0);
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto obj = scan.object_at(open);
    if (!obj)
      return std::nullopt;
    // A name given twice: the reader keeps the last one, so that is the one to change.
    const TextScan::Member* found = nullptr;
    for (const auto& m : obj->members)
      if (m.name == path[i])
        found = &m;
    if (!found) {
      // The rest of the path does not exist yet, so it is built from the inside out. For path a,
      // b, c with a missing and value 1, this gives {"c":1}, then {"b":{"c":1}}, which is inserted
      // as a.
      json::Value nested = value;
      for (std::size_t k = path.size() - 1; k > i; --k)
        nested = json::Value(json::Object{{path[k], std::move(nested)}});
      return insert_member(text, scan, open, *obj, path[i], nested);
    }
    // Only the value's own span is replaced, so its name and the comments around it stay.
    if (i + 1 == path.size())
      return splice(text, found->value_begin, found->value_end, json::to_string(value));
    open = found->value_begin;
  }
  // Only an empty path gets here; any other returns from its last round at the latest.
  return std::nullopt;
}

} // namespace

// `level` shifts the lines after the first, for a value placed in text already that deep.
std::string format_json_pretty(const json::Value& value, std::string_view indent,
                               std::size_t level) {
  std::string out;
  pretty(out, value, indent, "", level);
  return out;
}

std::expected<std::string, SettingsError> modify_jsonc(std::string_view text,
                                                       const std::vector<std::string>& path,
                                                       const json::Value& value) {
  // An empty path replaces the whole document; the old text is not parsed, so it may be malformed.
  if (path.empty())
    return format_json_pretty(value, "  ", 0);
  // Each element nests one object: past the JSON reader's depth the text could not be read back
  // (and building and comparing such a document recurses once per level).
  if (path.size() > kMaxPathElements)
    return std::unexpected(SettingsError::make("path has more than " +
                                               std::to_string(kMaxPathElements) + " elements"));
  auto doc = parse_jsonc(text);
  if (!doc)
    return std::unexpected(std::move(doc).error());
  // Walks down the parsed document and applies the change there, which makes doc the yardstick for
  // the edited text.
  json::Value* cur = &*doc;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!cur->is_object())
      return std::unexpected(
          SettingsError::make("path element '" + path[i] + "' is not an object"));
    auto& obj = cur->get_ref<json::Object&>();
    if (i + 1 == path.size()) {
      obj[path[i]] = value;
      break;
    }
    // A missing step becomes an empty object. One that exists with another type is refused in the
    // next round, before any text is edited.
    auto it = obj.find(path[i]);
    if (it == obj.end())
      it = obj.emplace(path[i], json::Object{}).first;
    cur = &it->second;
  }
  // The edited text must read back as the edited document; otherwise write the document afresh.
  if (auto edited = edit_text(text, path, value)) {
    // A failed or differing check is no error to the caller; it only selects the fresh print
    // below.
    auto check = parse_jsonc(*edited);
    if (check && *check == *doc)
      return std::move(*edited);
  }
  return format_json_pretty(*doc, "  ", 0);
}

} // namespace tarn::settings
