// The adapter registry and the start's request arguments.
#include "tarn/dap/registry.hpp"

#include "tarn/json/write.hpp"

namespace tarn::dap {
namespace {

// Takes a decoded code point, so the blanks beyond ASCII count too, such as U+00A0 and U+3000. The
// zero-width space U+200B lies just outside the range that ends at U+200A.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space character at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80)
    return white_space(b) ? 1 : 0;
  // The lead byte gives the length. A stray continuation byte gets length 1 and is masked to at
  // most 7, which is not white space, so the result is 0.
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text counts as no white space, which also keeps the loop
  // below within s.
  if (i + len > s.size())
    return 0;
  char32_t c = len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
  // Each further byte adds six bits: E2 80 83 starts as 2, becomes 0x80 and then 0x2003, a
  // white-space character of length 3.
  for (std::size_t k = 1; k < len; ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return white_space(c) ? len : 0;
}

} // namespace

std::string AdapterSpec::command_line() const {
  std::string out;
  if (runtime)
    out = *runtime + " ";
  out += command;
  for (const auto& a : args)
    out += " " + a;
  return out;
}

// Each key is repeated as the type name. Without a runtime, command_line starts with the command
// itself: "go" gives "dlv dap", "python" gives "python3 debugpy-adapter".
AdapterRegistry default_adapter_registry() {
  return {
      {"node", {"node", "js-debug-adapter", {}, "node"}},
      {"python", {"python", "debugpy-adapter", {}, "python3"}},
      {"cppdbg", {"cppdbg", "OpenDebugAD7", {}, std::nullopt}},
      {"lldb", {"lldb", "lldb-dap", {}, std::nullopt}},
      {"go", {"go", "dlv", {"dap"}, std::nullopt}},
  };
}

// The pointer refers into the registry, so it is valid only while that entry exists; an unknown
// key gives nullptr.
const AdapterSpec* adapter_registry_get(const AdapterRegistry& registry, std::string_view key) {
  auto it = registry.find(std::string(key));
  return it == registry.end() ? nullptr : &it->second;
}

std::string write_adapter_registry(const AdapterRegistry& registry) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& [key, spec] : registry) {
    w.begin_object();
    w.key("typeName").string(spec.type_name);
    w.key("command").string(spec.command);
    w.key("args").begin_array();
    for (const auto& a : spec.args)
      w.string(a);
    w.end_array();
    w.key("runtime");
    if (spec.runtime)
      w.string(*spec.runtime);
    else
      w.null();
    w.key("commandLine").string(spec.command_line());
    w.end_object();
  }
  w.end_array();
  return out;
}

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  for (std::size_t i = 0; i < line.size();) {
    if (const auto n = space_at(line, i)) {
      // Skips empty words, so leading, trailing and repeated blanks add nothing.
      if (!cur.empty())
        words.push_back(std::move(cur));
      cur.clear();
      i += n;
    } else {
      // Copies one byte at a time; the remaining bytes of a longer character get 0 from space_at
      // and follow it into the same word.
      cur.push_back(line[i++]);
    }
  }
  if (!cur.empty())
    words.push_back(std::move(cur));
  return words;
}

json::Value initialize_arguments() {
  return json::Value::object({
      {"adapterID", "tarn-dap"},
      {"clientID", "tarn"},
      {"clientName", "TARN"},
      {"columnsStartAt1", true},
      {"linesStartAt1", true},
      {"locale", "en-us"},
      {"pathFormat", "path"},
      {"supportsRunInTerminalRequest", false},
      {"supportsVariablePaging", true},
      {"supportsVariableType", true},
  });
}

json::Value launch_arguments(const LaunchConfig& config) {
  json::Value out = json::Value::object();
  out["args"] = config.args;
  // Created as an object so that an empty environment is sent as {} and not null.
  json::Value env = json::Value::object();
  for (const auto& [k, v] : config.env)
    env[k] = v;
  out["env"] = std::move(env);
  out["noDebug"] = false;
  if (config.program)
    out["program"] = *config.program;
  if (config.cwd)
    out["cwd"] = *config.cwd;
  return out;
}

} // namespace tarn::dap
