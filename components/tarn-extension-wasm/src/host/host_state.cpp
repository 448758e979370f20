/*
 * Decides which paths an extension may touch, names its storage folders and keeps its log lines. A
 * path is first reduced to components and compared with the allowed folders as plain text; only
 * then is the file system asked to follow links beneath the folder that matched. Both steps are
 * needed, since the text check cannot see links. The result carries the normalised text together
 * with the confined location that file operations act on.
 */
#include "tarn/extension_wasm/host/host_state.hpp"

#include "tarn/dirs/known_folders.hpp"
#include "tarn/log.hpp"
#include "tarn/utf8.hpp"

namespace tarn::extension_wasm {
namespace {

constexpr std::string_view kTarget = "tarn_lib::commands::extension_wasm";

struct LexicalPath {
  bool absolute = false;
  std::vector<std::string> parts;
  bool escaped = false; // a ".." climbed above the root

  // A path with no components left gives "/" when absolute and an empty string when relative.
  std::string text() const {
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i)
        out += '/';
      out += parts[i];
    }
    return out;
  }
};

// Works on text alone, taking both slashes as separators: "/a/./b//../c" becomes the parts a and
// c. Once a ".." finds nothing to remove, escaped stays set even if later parts follow.
LexicalPath normalise(std::string_view text) {
  LexicalPath out;
  out.absolute = !text.empty() && (text.front() == '/' || text.front() == '\\');
  std::size_t i = 0;
  // The bound includes the size so that empty text still makes one pass; after the last part, i is
  // size + 1 and the loop ends.
  while (i <= text.size()) {
    std::size_t j = text.find_first_of("/\\", i);
    if (j == std::string_view::npos)
      j = text.size();
    std::string_view part = text.substr(i, j - i);
    if (part == "..") {
      if (out.parts.empty())
        out.escaped = true;
      else
        out.parts.pop_back();
    } else if (!part.empty() && part != ".") {
      out.parts.emplace_back(part);
    }
    i = j + 1;
  }
  return out;
}

bool is_drive(const std::string& s) {
  return s.size() == 2 && s[1] == ':' &&
         ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

// Drive letters differ only in case, which setting bit 0x20 removes: "C:" equals "c:". Later parts
// must match exactly.
bool same_part(const std::string& a, const std::string& b, bool first) {
  if (first && is_drive(a) && is_drive(b))
    return (a[0] | 0x20) == (b[0] | 0x20);
  return a == b;
}

// Compares whole components, so "/work/app2" is not inside "/work/app". The folder itself counts
// as inside.
bool inside(const LexicalPath& path, const LexicalPath& folder) {
  if (folder.escaped || path.absolute != folder.absolute || folder.parts.size() > path.parts.size())
    return false;
  for (std::size_t i = 0; i < folder.parts.size(); ++i)
    if (!same_part(path.parts[i], folder.parts[i], i == 0))
      return false;
  return true;
}

// The components of `path` below those of `folder`, joined by "/".
std::string below(const LexicalPath& path, const LexicalPath& folder) {
  std::string out;
  for (std::size_t i = folder.parts.size(); i < path.parts.size(); ++i) {
    if (!out.empty())
      out += '/';
    out += path.parts[i];
  }
  return out;
}

} // namespace

std::expected<CheckedPath, std::string>
confine_workspace_path(std::string_view text, const std::vector<std::string>& folders,
                       const std::vector<std::string>& fallback_roots) {
  const std::string denied(kOutsideWorkspace);
  // System calls end a path at a zero byte, so the path checked and the path used would differ.
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(denied);
  if (text.size() >= 7 && text.starts_with("file://"))
    text.remove_prefix(7);
  std::vector<const std::string*> roots;
  for (auto& f : folders)
    if (!f.empty())
      roots.push_back(&f);
  // The fallback roots count only when no workspace folder is set; they are not added to existing
  // ones.
  if (roots.empty())
    for (auto& f : fallback_roots)
      if (!f.empty())
        roots.push_back(&f);
  const LexicalPath path = normalise(text);
  if (path.escaped)
    return std::unexpected(denied);
  for (const std::string* root : roots) {
    const LexicalPath folder = normalise(*root);
    if (!inside(path, folder))
      continue;
    // The lexical check passed; links may still lead elsewhere. They are followed one by one,
    // a final one too, whether or not its target exists.
    auto confined = workspace::confine(folder.text(), below(path, folder));
    // The first folder that matches lexically decides; a refusal here does not try the next one.
    if (!confined)
      return std::unexpected(denied);
    return CheckedPath{path.text(), std::move(*confined)};
  }
  return std::unexpected(denied);
}

std::expected<std::string, std::string>
resolve_workspace_path(std::string_view text, const std::vector<std::string>& folders,
                       const std::vector<std::string>& fallback_roots) {
  auto checked = confine_workspace_path(text, folders, fallback_roots);
  if (!checked)
    return std::unexpected(std::move(checked.error()));
  return std::move(checked->text);
}

// Makes an id a single folder name, so it cannot climb or add levels: "a/b" becomes "a_b", and
// ".." becomes "_".
std::string storage_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..")
    return "_";
  std::string out(id);
  for (char& c : out)
    if (c == '/' || c == '\\' || c == '\0')
      c = '_';
  return out;
}

std::string WasmHostState::storage_dir(std::string_view word) const {
  auto base = dirs::local_app_data();
  if (!base)
    return {};
  auto p = *base / "tarn" / std::string(word) / storage_component(extension_id);
  return utf8_lossy(p.native());
}

std::expected<CheckedPath, std::string> WasmHostState::check_path(std::string_view path) const {
  return confine_workspace_path(
      path, workspace_folders,
      {extension_path, global_storage_dir(), workspace_storage_dir(), log_dir()});
}

void WasmHostState::log_info(std::string_view message) {
  log::info(kTarget, "[wasm-ext] {}", message);
  // The line is also kept in the host state, with its level in front.
  log_lines.push_back("[info] " + std::string(message));
}
void WasmHostState::log_warn(std::string_view message) {
  log::warn(kTarget, "[wasm-ext] {}", message);
  log_lines.push_back("[warn] " + std::string(message));
}
void WasmHostState::log_error(std::string_view message) {
  log::error(kTarget, "[wasm-ext] {}", message);
  log_lines.push_back("[error] " + std::string(message));
}

} // namespace tarn::extension_wasm
