// Local model paths and the "meta.json" reader.
#include "tarn/llm/paths.hpp"

#include <cstdlib>
#include <system_error>

#include "tarn/dirs/known_folders.hpp"
#include "tarn/read_file.hpp"
#include "tarn/utf8.hpp"

namespace tarn::llm {

namespace fs = std::filesystem;

// Finds the local model file and its alias, and words the errors of the local-model code.
// read_local_meta() first has resolve_local_model_path() pick a file, then looks for the metadata
// beside it. Lookup failures are not reported as errors: they lead to the next candidate, an empty
// result or the default alias.
std::string LlmError::message() const {
  switch (kind) {
  case Kind::download_failed:
    return "local runtime artifact download failed";
  case Kind::checksum_mismatch:
    return "local runtime artifact checksum mismatch";
  case Kind::io:
    break;
  }
  return "local runtime io error: " + detail;
}

const json::RecordSpec<LocalMeta>& record_spec(json::Tag<LocalMeta>) {
  static const auto spec = json::RecordSpec<LocalMeta>("LocalMeta").required("alias", &LocalMeta::alias);
  return spec;
}

std::optional<fs::path> local_runtime_dir() {
  auto base = dirs::roaming_app_data();
  if (!base)
    return std::nullopt;
  return *base / "tarn" / "runtime";
}

namespace {

// The error_code form makes a missing or unreadable path count as "no file" instead of throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

} // namespace

std::optional<fs::path> resolve_local_model_path(const std::optional<fs::path>& base) {
  // An override that is set but names no regular file does not end the search; the next places are
  // still tried.
  if (const char* env = std::getenv("TARN_LOCAL_MODEL_PATH"); env && valid_utf8(env)) {
    fs::path p(env);
    if (is_file(p))
      return p;
  }
  if (base) {
    fs::path p = *base / "runtime" / kModelFile;
    if (is_file(p))
      return p;
  }
  auto dir = local_runtime_dir();
  if (!dir)
    return std::nullopt;
  std::error_code ec;
  // A runtime directory that is missing or cannot be opened sets ec, which means no model rather
  // than an exception.
  fs::directory_iterator it(*dir, ec);
  if (ec)
    return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      break;
    fs::path p = it->path() / kModelFile;
    if (is_file(p))
      return p;
  }
  return std::nullopt;
}

std::optional<LocalModelInfo> read_local_meta(const std::optional<fs::path>& app_data_dir) {
  std::optional<fs::path> base;
  if (app_data_dir)
    base = *app_data_dir / "runtime";
  auto model = resolve_local_model_path(base);
  if (!model)
    return std::nullopt;
  LocalModelInfo info{*model, std::string(kDefaultAlias)};
  fs::path meta = *model;
  // Swaps only the last path component, so an override file of any name is also paired with the
  // "meta.json" in its own directory.
  meta.replace_filename(kMetaFile);
  // The default alias is replaced only if the file reads, is valid UTF-8 and parses.
  if (auto text = read_whole_file(meta); text && valid_utf8(*text))
    if (auto rec = json::from_text<LocalMeta>(*text))
      info.alias = std::move(rec->alias);
  return info;
}

} // namespace tarn::llm
