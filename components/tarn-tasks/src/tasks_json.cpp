// The tasks.json reader: every record in object or array form, read straight from the text so a
// repeated key is caught, then resolved into ResolvedTask records.
#include <array>
#include <bitset>
#include <functional>

#include "tarn/json/record.hpp"
#include "tarn/json/text_reader.hpp"
#include "tarn/read_file.hpp"
#include "tarn/tasks/tasks.hpp"
#include "tarn/utf8.hpp"

namespace tarn::tasks {
namespace {

using json::TextError;
using json::TextReader;
using R = std::expected<void, TextError>;

// Reads tasks.json in two stages. The read_* functions move one shared TextReader through the text
// and fill RawTask values, then resolve turns each of those into a ResolvedTask with defaults
// applied. read_record drives the records with known keys and hands its callback the index of a
// key, so the order of a keys array must match the callback's cases. Each function must consume
// exactly its own value, since the next one starts where the reader stands. The first error is
// passed up through std::expected and ends the parse, so a partly read list is not returned.
struct RawPresentation {
  std::optional<std::string> reveal, panel;
  std::optional<bool> echo, focus, show_reuse_message, clear, close;
};

// The "options" record has no struct of its own: its cwd and env land here directly. An empty
// optional stands for both an absent key and JSON null.
struct RawTask {
  std::optional<std::string> label, type, command, depends_order;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::optional<json::Value> group;
  std::optional<RawPresentation> presentation;
  std::vector<std::string> problem_matchers, depends_on;
  bool is_background = false, prompt_on_close = false;
};

// One letter is enough to choose the branch, because no other JSON value starts with n. A misspelt
// word such as "nope" also gets here and is left to eat_null to reject.
bool at_null(TextReader& r) {
  return r.peek_ws() == 'n';
}
// Call only right after at_null said yes: the first eat drops the n unchecked, so just "ull"
// remains to be matched.
R eat_null(TextReader& r) {
  r.eat();
  return r.parse_ident("ull");
}

// JSON null is a type error here; fields that allow it go through read_opt_text instead.
R read_text(TextReader& r, std::string& out) {
  auto s = r.string_for("a string");
  if (!s)
    return std::unexpected(s.error());
  out.assign(*s);
  return {};
}
// A text where JSON null means none.
R read_opt_text(TextReader& r, std::optional<std::string>& out) {
  if (at_null(r)) {
    out.reset();
    return eat_null(r);
  }
  std::string s;
  if (auto e = read_text(r, s); !e)
    return e;
  out = std::move(s);
  return {};
}
R read_bool(TextReader& r, bool& out) {
  auto b = r.bool_for("a boolean");
  if (!b)
    return std::unexpected(b.error());
  out = *b;
  return {};
}
R read_opt_bool(TextReader& r, std::optional<bool>& out) {
  if (at_null(r)) {
    out.reset();
    return eat_null(r);
  }
  // Left unset on purpose of order: read_bool writes it on success, and a failure returns before
  // it is read.
  bool b;
  if (auto e = read_bool(r, b); !e)
    return e;
  out = b;
  return {};
}
// A sequence, each element read by `item`.
R read_seq(TextReader& r, const std::function<R()>& item) {
  if (r.peek_ws() != '[')
    return std::unexpected(r.invalid_type("a sequence"));
  // Balanced by leave after the loop. The error returns skip leave, which is harmless because an
  // error ends the whole parse.
  if (auto e = r.enter(); !e)
    return e;
  r.eat();
  bool first = true;
  for (;;) {
    auto more = r.seq_has_next(first);
    if (!more)
      return std::unexpected(more.error());
    if (!*more)
      break;
    if (auto e = item(); !e)
      return e;
  }
  r.leave();
  return r.end_seq();
}

// There is no null branch, so "args": null is an error while a missing "args" leaves the list
// empty.
R read_text_list(TextReader& r, std::vector<std::string>& out) {
  return read_seq(r, [&]() -> R {
    std::string s;
    if (auto e = read_text(r, s); !e)
      return e;
    out.push_back(std::move(s));
    return {};
  });
}

// A map of names to texts; a name given twice keeps its later value.
R read_env(TextReader& r, std::map<std::string, std::string>& env) {
  if (r.peek_ws() != '{')
    return std::unexpected(r.invalid_type("a map"));
  if (auto e = r.enter(); !e)
    return e;
  r.eat();
  bool first = true;
  for (;;) {
    auto more = r.map_has_next_key(first);
    if (!more)
      return std::unexpected(more.error());
    if (!*more)
      break;
    r.eat();
    auto name = r.parse_string();
    if (!name)
      return std::unexpected(name.error());
    std::string key(*name); // the reader's text lasts only until the next string
    if (auto e = r.colon(); !e)
      return e;
    // env[key] creates the entry or finds the earlier one, and the new text overwrites it:
    // {"A":"1","A":"2"} ends as A = "2".
    if (auto e = read_text(r, env[key]); !e)
      return e;
  }
  r.leave();
  return r.end_map();
}

// One record: object form (keys in any order, unknown keys skipped, a repeated known key
// rejected) or array form (values by position, at least `min_len` of them).
template <std::size_t N>
R read_record(TextReader& r, const std::array<std::string_view, N>& keys, std::string_view name,
              std::size_t min_len, const std::function<R(std::size_t)>& field) {
  // Only peeked, so a wrong type is reported with the value still unread. The character is kept
  // because it selects the object or array branch after it has been eaten.
  const int c = r.peek_ws();
  const std::string expecting = "struct " + std::string(name);
  if (c != '{' && c != '[')
    return std::unexpected(r.invalid_type(expecting));
  if (auto e = r.enter(); !e)
    return e;
  r.eat();
  bool first = true;
  if (c == '{') {
    // One bit per known key. Unknown keys have no bit, so they may repeat freely.
    std::bitset<N> seen;
    for (;;) {
      auto more = r.map_has_next_key(first);
      if (!more)
        return std::unexpected(more.error());
      if (!*more)
        break;
      r.eat();
      auto key = r.parse_string();
      if (!key)
        return std::unexpected(key.error());
      // Stops at the matching index, or at N for an unknown key; the duplicate test and the skip
      // below both rely on that.
      std::size_t i = 0;
      while (i < N && keys[i] != *key)
        ++i;
      // A repeated key fails where it stands, before its value is looked at.
      if (i < N && seen[i])
        return std::unexpected(r.error(json::duplicate_field(keys[i])));
      if (auto e = r.colon(); !e)
        return e;
      if (i == N) {
        // An ignored value must still be consumed, or the reader would not stand at the next comma
        // or closing brace.
        if (auto e = r.skip_value(); !e)
          return e;
        continue;
      }
      seen[i] = true;
      if (auto e = field(i); !e)
        return e;
    }
    r.leave();
    // The object form returns without consulting min_len, so fields left out simply keep their
    // initial values.
    return r.end_map();
  }
  std::size_t count = 0;
  const std::string length_text = expecting + " with " + std::to_string(N) + " elements";
  for (;;) {
    auto more = r.seq_has_next(first);
    if (!more)
      return std::unexpected(more.error());
    if (!*more)
      break;
    // Tested before the element is read, so count + 1 is the length reached so far: in
    // ["2.0.0",[],1] with N = 2 the third element reports length 3, and later ones are not
    // counted.
    if (count == N)
      return std::unexpected(r.error(json::invalid_length(count + 1, length_text)));
    if (auto e = field(count++); !e)
      return e;
  }
  // Positions from min_len up to N may be left off the end. ["l",null,"c",[],{}] as a task has 5
  // values where 6 are needed and fails with "invalid length 5".
  if (count < min_len)
    return std::unexpected(r.seq_error(json::invalid_length(count, length_text)));
  r.leave();
  return r.end_seq();
}

R read_options(TextReader& r, RawTask& t) {
  static constexpr std::array<std::string_view, 2> keys = {"cwd", "env"};
  // With a minimum of 1, the array form may give cwd alone, but [] is refused. Null for the whole
  // record is refused too, as read_record takes only an object or an array.
  return read_record(r, keys, "TaskOptions", 1, [&](std::size_t i) -> R {
    if (i == 0)
      return read_opt_text(r, t.cwd);
    return read_env(r, t.env);
  });
}

R read_presentation(TextReader& r, RawPresentation& p) {
  static constexpr std::array<std::string_view, 7> keys = {
      "reveal", "echo", "focus", "panel", "showReuseMessage", "clear", "close"};
  // The array form must give all seven values, while the object form may give any subset.
  return read_record(r, keys, "RawPresentation", 7, [&](std::size_t i) -> R {
    switch (i) {
    case 0:
      return read_opt_text(r, p.reveal);
    case 1:
      return read_opt_bool(r, p.echo);
    case 2:
      return read_opt_bool(r, p.focus);
    case 3:
      return read_opt_text(r, p.panel);
    case 4:
      return read_opt_bool(r, p.show_reuse_message);
    case 5:
      return read_opt_bool(r, p.clear);
    default:
      return read_opt_bool(r, p.close);
    }
  });
}

// None (null), one name, or a list of names.
R read_names(TextReader& r, std::vector<std::string>& out, std::string_view spec) {
  // The value is read whole before its shape is judged, so a mismatch is reported at a position
  // behind it.
  json::Value v;
  if (auto e = r.parse_value(v); !e)
    return e;
  out.clear();
  if (v.is_null())
    return {};
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
    return {};
  }
  if (v.is_array()) {
    // Checked in full before anything is added, so ["a",{}] is rejected as a whole. An empty array
    // passes and gives no names.
    bool all = true;
    for (const auto& x : v)
      all = all && x.is_string();
    if (all) {
      for (const auto& x : v)
        out.push_back(x.get<std::string>());
      return {};
    }
  }
  return std::unexpected(
      r.error("data did not match any variant of untagged enum " + std::string(spec)));
}

// Checks only the shape and keeps the JSON value for resolve. An unknown name such as "BUILD"
// passes here and later leaves the group at its default.
R read_group(TextReader& r, std::optional<json::Value>& out) {
  json::Value v;
  if (auto e = r.parse_value(v); !e)
    return e;
  if (v.is_null()) {
    out.reset();
    return {};
  }
  const bool simple = v.is_string();
  // The tests run from left to right, so kind is looked up only in an object known to hold it.
  // Keys other than kind and isDefault are ignored.
  const bool complex =
      v.is_object() && v.contains("kind") && v["kind"].is_string() &&
      (!v.contains("isDefault") || v["isDefault"].is_boolean() || v["isDefault"].is_null());
  if (!simple && !complex)
    return std::unexpected(r.error("data did not match any variant of untagged enum GroupSpec"));
  out = std::move(v);
  return {};
}

R read_task(TextReader& r, RawTask& t) {
  static constexpr std::array<std::string_view, 12> keys = {
      "label",     "type",         "command",      "args",
      "options",   "group",        "presentation", "problemMatcher",
      "dependsOn", "dependsOrder", "isBackground", "promptOnClose"};
  // In array form the first six values, label to group, are required; presentation and what
  // follows may be left off.
  return read_record(r, keys, "RawTask", 6, [&](std::size_t i) -> R {
    switch (i) {
    case 0:
      return read_opt_text(r, t.label);
    case 1:
      return read_opt_text(r, t.type);
    case 2:
      return read_opt_text(r, t.command);
    case 3:
      return read_text_list(r, t.args);
    case 4:
      return read_options(r, t);
    case 5:
      return read_group(r, t.group);
    case 6:
      if (at_null(r)) {
        t.presentation.reset();
        return eat_null(r);
      }
      // Created before reading, so even {} counts as present and resolve applies the presentation
      // fallbacks.
      t.presentation.emplace();
      return read_presentation(r, *t.presentation);
    case 7:
      return read_names(r, t.problem_matchers, "ProblemMatcherSpec");
    case 8:
      return read_names(r, t.depends_on, "DependsOnSpec");
    case 9:
      return read_opt_text(r, t.depends_order);
    case 10:
      return read_bool(r, t.is_background);
    default:
      return read_bool(r, t.prompt_on_close);
    }
  });
}

R read_file_record(TextReader& r, std::vector<RawTask>& tasks) {
  static constexpr std::array<std::string_view, 2> keys = {"version", "tasks"};
  // A minimum of 0 lets both {} and [] through as a file without tasks. The version must be a
  // text, but its value is dropped.
  return read_record(r, keys, "TasksJsonFile", 0, [&](std::size_t i) -> R {
    if (i == 0) {
      std::string version;
      return read_text(r, version);
    }
    return read_seq(r, [&]() -> R {
      // The record is filled in place. The reference from back() is used only during this one
      // read_task call, so later growth of the vector cannot leave it dangling.
      tasks.emplace_back();
      return read_task(r, tasks.back());
    });
  });
}

// Names match exactly, case included: "shell" gives Shell, but "Shell" becomes Custom and carries
// the original text. No type at all means Shell.
TaskType type_of(const std::optional<std::string>& text) {
  if (!text)
    return {TaskTypeKind::Shell, {}};
  static const std::pair<std::string_view, TaskTypeKind> names[] = {
      {"shell", TaskTypeKind::Shell}, {"process", TaskTypeKind::Process},
      {"npm", TaskTypeKind::Npm},     {"gulp", TaskTypeKind::Gulp},
      {"grunt", TaskTypeKind::Grunt}, {"jake", TaskTypeKind::Jake},
      {"cargo", TaskTypeKind::Cargo}, {"make", TaskTypeKind::Make},
      {"cmake", TaskTypeKind::Cmake}, {"msbuild", TaskTypeKind::Msbuild}};
  for (const auto& [n, k] : names)
    if (*text == n)
      return {k, {}};
  return {TaskTypeKind::Custom, *text};
}

// Taken by value so that the lists and the map can be moved out; the caller's record is spent
// afterwards.
ResolvedTask resolve(RawTask t) {
  ResolvedTask out;
  out.label = t.label.value_or("");
  out.command = t.command.value_or("");
  out.args = std::move(t.args);
  out.problem_matchers = std::move(t.problem_matchers);
  out.depends_on = std::move(t.depends_on);
  if (t.cwd)
    out.cwd = std::filesystem::path(*t.cwd);
  out.env = std::move(t.env);
  out.source = {TaskSourceKind::TasksJson, {}};
  out.task_type = type_of(t.type);
  // Without a presentation record the defaults of ResolvedTask itself stand; the fallbacks below
  // apply only when the record exists but leaves a field out.
  if (t.presentation) {
    const auto& p = *t.presentation;
    out.echo = p.echo.value_or(true);
    out.focus = p.focus.value_or(false);
    out.show_reuse_message = p.show_reuse_message.value_or(true);
    out.clear = p.clear.value_or(false);
    out.close = p.close.value_or(false);
    // An empty optional equals no text, so a missing, null or unknown reveal, "NEVER" included,
    // ends as Always. The panel below falls back to Shared in the same way.
    out.reveal = p.reveal == "silent"  ? RevealKind::Silent
                 : p.reveal == "never" ? RevealKind::Never
                                       : RevealKind::Always;
    out.panel = p.panel == "dedicated" ? PanelKind::Dedicated
                : p.panel == "new"     ? PanelKind::New
                                       : PanelKind::Shared;
  }
  out.depends_in_sequence = t.depends_order == "sequence";
  out.is_background = t.is_background;
  out.prompt_on_close = t.prompt_on_close;
  if (t.group) {
    const json::Value& g = *t.group;
    if (g.is_string()) {
      if (g == "build")
        out.group = TaskGroup::Build;
      else if (g == "test")
        out.group = TaskGroup::Test;
    } else {
      // read_group also lets a null isDefault through, so the type is tested before get<bool>. The
      // string form of a group cannot set a default flag at all.
      const bool is_default =
          g.contains("isDefault") && g["isDefault"].is_boolean() && g["isDefault"].get<bool>();
      if (g["kind"] == "build") {
        out.group = TaskGroup::Build;
        out.is_default_build = is_default;
      } else if (g["kind"] == "test") {
        out.group = TaskGroup::Test;
        out.is_default_test = is_default;
      }
    }
  }
  return out;
}

} // namespace

std::expected<std::vector<ResolvedTask>, TasksError> parse_tasks_text(std::string_view text) {
  TextReader r(text);
  std::vector<RawTask> raw;
  // The lambda gives every step an early return, so all parse failures are wrapped in one place,
  // with the reader's message as the cause.
  auto parsed = [&]() -> R {
    const int c = r.peek_ws();
    if (c == -1)
      return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (auto e = read_file_record(r, raw); !e)
      return e;
    // Only white space may follow the record: "{} // c" fails with trailing characters.
    return r.end();
  }();
  if (!parsed)
    return std::unexpected(TasksError{"failed to parse tasks.json", parsed.error().message()});
  std::vector<ResolvedTask> out;
  for (auto& t : raw)
    out.push_back(resolve(std::move(t)));
  return out;
}

std::expected<std::vector<ResolvedTask>, TasksError>
parse_tasks_json(const std::filesystem::path& path) {
  // Shared by the read and UTF-8 failures below. Parse failures come from parse_tasks_text and do
  // not name the path.
  const std::string context = "failed to read tasks.json at " + utf8_lossy(path.string());
  auto text = read_whole_file(path);
  if (!text)
    return std::unexpected(
        TasksError{context, std::error_code(text.error(), std::generic_category()).message()});
  // Tested before parsing, so malformed bytes count as a failure to read the file, not as a JSON
  // error.
  if (!valid_utf8(*text))
    return std::unexpected(TasksError{context, "stream did not contain valid UTF-8"});
  return parse_tasks_text(*text);
}

} // namespace tarn::tasks
