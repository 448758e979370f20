// Configuration values, the key guard of the configuration write, and submodules.
#include "tarn/git/config.hpp"

#include <algorithm>

#include "tarn/git/text.hpp"

namespace tarn::git {
namespace {

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Keys through which git runs a program, reads more configuration or lifts protocol limits.
// "*" stands for any subsection; a row without a subsection matches keys without one.
struct KeyRule {
  std::string_view section;
  bool any_subsection;
  std::string_view variable; // empty: every variable
};
constexpr KeyRule kRefusedKeys[] = {
    {"alias", false, ""},
    {"alias", true, ""}, // aliases run "!cmd"
    {"pager", false, ""},
    {"pager", true, ""}, // pager.<cmd>
    {"core", false, "fsmonitor"},
    {"core", false, "sshCommand"},
    {"core", false, "pager"},
    {"core", false, "editor"},
    {"core", false, "askPass"},
    {"core", false, "hooksPath"},
    {"core", false, "gitProxy"},
    {"core", false, "worktree"},
    {"sequence", false, "editor"},
    {"credential", false, "helper"},
    {"credential", true, "helper"},
    {"diff", false, "external"},
    {"diff", true, "textconv"},
    {"diff", true, "command"},
    {"difftool", true, "cmd"},
    {"merge", true, "driver"},
    {"mergetool", true, "cmd"},
    {"filter", true, "clean"},
    {"filter", true, "smudge"},
    {"filter", true, "process"},
    {"gpg", false, "program"},
    {"gpg", true, "program"},
    {"include", false, "path"},
    {"includeIf", true, "path"},
    {"init", false, "templateDir"},
    {"protocol", false, "allow"},
    {"protocol", true, "allow"},
    {"remote", true, "uploadpack"},
    {"remote", true, "receivepack"},
    {"submodule", true, "update"},
    {"uploadpack", false, "packObjectsHook"},
};

// The list above names the known keys; git keeps adding keys that run programs
// (gpg.ssh.defaultKeyCommand, trailer.<t>.cmd, interactive.diffFilter, ...), so whole sections
// and the variable names such keys are made of are refused as well.
constexpr std::string_view kRefusedSections[] = {"alias", "pager", "include", "includeIf",
                                                 "filter"};
constexpr std::string_view kRefusedVariableSuffixes[] = {"cmd",    "command",  "program", "helper",
                                                         "hook",   "editor",   "pager",   "tunnel",
                                                         "driver", "textconv", "filter",  "path"};
constexpr std::string_view kRefusedVariables[] = {
    "askpass",    "fsmonitor",   "gitproxy", "worktree", "templatedir", "smtpserver", "external",
    "uploadpack", "receivepack", "update",   "allow",    "browser",     "viewer"};

bool matches(const KeyRule& rule, std::string_view section, bool has_sub, std::string_view var) {
  return iequal(rule.section, section) && rule.any_subsection == has_sub &&
         (rule.variable.empty() || iequal(rule.variable, var));
}

bool iends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && iequal(text.substr(text.size() - suffix.size()), suffix);
}

} // namespace

bool config_key_allowed(std::string_view key) {
  // A NUL would cut the key on its way to git; a line feed is how git's own files separate keys.
  if (key.starts_with("-") || key.find_first_of(std::string_view("\0\n", 2)) != key.npos)
    return false;
  // section[.subsection].variable: the section ends at the first dot, the variable starts after
  // the last one.
  const std::size_t first = key.find('.'), last = key.rfind('.');
  if (first == std::string_view::npos)
    return true; // git refuses a key without a section itself
  const std::string_view section = key.substr(0, first), variable = key.substr(last + 1);
  const bool has_sub = first != last;
  for (const auto& r : kRefusedKeys)
    if (matches(r, section, has_sub, variable))
      return false;
  for (std::string_view s : kRefusedSections)
    if (iequal(s, section))
      return false;
  for (std::string_view suffix : kRefusedVariableSuffixes)
    if (iends_with(variable, suffix))
      return false;
  for (std::string_view v : kRefusedVariables)
    if (iequal(v, variable))
      return false;
  return true;
}

std::optional<std::string> get_config(std::string_view repo, const std::string& key) {
  // The user's own value: a pinned run would answer the pin for a presentation key.
  auto out = run_git(repo, {"config", "--get", key}, Config::user);
  if (!out)
    return std::nullopt;
  std::string_view v = trim(*out);
  if (v.empty())
    return std::nullopt;
  return std::string(v);
}

Result<void> set_config(std::string_view repo, const std::string& key, const std::string& value) {
  if (!config_key_allowed(key))
    return std::unexpected(GitError::command_failed("git config key '" + key + "' is not allowed"));
  if (auto r = run_git(repo, {"config", key, value}, Config::user); !r)
    return std::unexpected(std::move(r.error()));
  return {};
}

std::vector<GitSubmodule> parse_submodule_status(std::string_view text) {
  std::vector<GitSubmodule> out;
  for_each_line(text, [&](std::string_view line) {
    line = trim(line);
    while (!line.empty() && (line[0] == '+' || line[0] == '-' || line[0] == 'U'))
      line.remove_prefix(1);
    auto parts = split_n(line, ' ', 3);
    if (parts.size() < 2)
      return;
    GitSubmodule s;
    s.commit = std::string(parts[0]);
    s.path = std::string(parts[1]);
    std::size_t slash = parts[1].rfind('/');
    s.name = std::string(slash == std::string_view::npos ? parts[1] : parts[1].substr(slash + 1));
    out.push_back(std::move(s));
  });
  return out;
}

Result<std::vector<GitSubmodule>> list_submodules(std::string_view repo) {
  auto out = run_git(repo, {"submodule", "status"});
  if (!out)
    return std::unexpected(std::move(out.error()));
  auto subs = parse_submodule_status(*out);
  for (auto& s : subs) {
    if (auto url = run_git(repo, {"config", "submodule." + s.name + ".url"}, Config::user))
      s.url = std::string(trim(*url));
  }
  return subs;
}

} // namespace tarn::git
