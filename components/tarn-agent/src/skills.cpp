// Skills: the built-in bodies and the workspace overrides.
#include "tarn/agent/skills.hpp"

#include <sys/stat.h>

#include <cstdint>

#include "tarn/json/take_chars.hpp"
#include "tarn/read_file.hpp"
#include "tarn/text/unicode.hpp"
#include "tarn/utf8.hpp"

namespace tarn::agent {

namespace fs = std::filesystem;

const std::vector<Skill>& builtin_skills() {
  static const std::vector<Skill> skills = {
      {"ponytail", "Laziest senior dev: do the LEAST that fully works. YAGNI; delete > add; no "
                   "speculative abstraction; prefer boring, proven solutions; question whether "
                   "the task is even needed before doing it."},
      {"tolvenar-guidelines", "Read before write; test before refactor; take small reversible "
                              "steps; verify each step empirically; keep the change minimal and "
                              "observable."},
  };
  return skills;
}

namespace {

bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r)
      return false;
  return true;
}

// The override text of one skill, when the file may be read.
std::optional<std::string> read_skill_file(const fs::path& file, const fs::path& real_root) {
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  if (ec || !inside(real, real_root))
    return std::nullopt;
  struct stat st;
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > kMaxSkillFileBytes)
    return std::nullopt;
  auto bytes = read_whole_file(real);
  if (!bytes || bytes->size() > kMaxSkillFileBytes || !valid_utf8(*bytes))
    return std::nullopt;
  return std::move(*bytes);
}

std::string skill_body(std::string_view text) {
  std::string_view body = text;
  if (text.starts_with("---")) {
    const auto close = text.find("\n---", 3);
    if (close != std::string_view::npos)
      body = text.substr(close + 4);
  }
  return json::take_chars(text::trim_white_space(body), kSkillBodyChars);
}

} // namespace

std::vector<Skill> load_skills(const fs::path& root) {
  std::vector<Skill> skills = builtin_skills();
  std::error_code ec;
  // An empty root looks the files up from the current folder.
  const fs::path real_root = fs::canonical(root.empty() ? fs::path(".") : root, ec);
  if (ec)
    return skills;
  for (auto& skill : skills) {
    const fs::path file = root / "agents" / "skills" / skill.name / "SKILL.md";
    if (auto text = read_skill_file(file, real_root))
      skill.body = skill_body(*text);
  }
  return skills;
}

} // namespace tarn::agent
