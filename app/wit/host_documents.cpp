// Document operations of the host state: line counts, untitled documents, saving, and the file
// operations of workspace edits.
#include <sys/stat.h>

#include "tarn/uuid.hpp"
#include "tarn/workspace/files/confined.hpp"
#include "wit/host_state.hpp"

namespace tarn::app::wit {

std::optional<std::uint32_t> WasmHostState::get_document_line_count(const std::string& uri) const {
  auto it = documents.find(uri);
  if (it == documents.end())
    return std::nullopt;
  const std::string& text = it->second.text;
  std::uint32_t lines = 0;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    ++lines;
  if (start < text.size())
    ++lines;
  return lines;
}

std::string WasmHostState::open_text_document_with_content(std::string content,
                                                           std::string language_id) {
  std::string uri = "untitled:///" + random_uuid_v4();
  documents[uri] = SyncedDocument{std::move(content), std::move(language_id)};
  return uri;
}

std::expected<bool, std::string> WasmHostState::save_text_document(const std::string& uri) const {
  auto it = documents.find(uri);
  if (it == documents.end())
    return false;
  if (auto r = write_file(uri, it->second.text); !r)
    return std::unexpected(r.error());
  return true;
}

std::expected<bool, std::string> WasmHostState::save_all_text_documents() const {
  std::vector<std::string> uris;
  uris.reserve(documents.size());
  for (auto& [uri, _] : documents)
    uris.push_back(uri);
  for (auto& uri : uris)
    if (auto r = save_text_document(uri); !r)
      return r;
  return true;
}

std::expected<bool, std::string>
WasmHostState::apply_workspace_edit_entries(const std::vector<WorkspaceEditEntry>& entries) const {
  // False when something asked for was not done: text edits are not applied, and a failed
  // delete is passed over.
  bool complete = true;
  for (const WorkspaceEditEntry& e : entries) {
    auto path = check_path(e.uri);
    if (!path)
      return std::unexpected(path.error());
    switch (e.kind) {
    case 0: // text-edit
      if (e.has_edits)
        complete = false;
      break;
    case 1: { // create-file
      // Without overwrite the file is made only where nothing stands, in one step: one that
      // appears meanwhile is left untouched.
      const bool overwrite = e.overwrite != false;
      if (auto r = workspace::write_confined(path->at, "", /*create_parents=*/false, overwrite);
          !r && !(r.error().code == EEXIST && !overwrite))
        return std::unexpected(r.error().text());
      break;
    }
    case 2: { // delete-file
      bool removed;
      if (e.recursive == true) {
        // Only a directory is removed this way; a link is never followed.
        auto own = workspace::stat_entry(path->at);
        removed = own && S_ISDIR(own->st_mode) &&
                  workspace::remove_entry(path->at, workspace::RemoveKind::tree);
      } else {
        removed = workspace::remove_entry(path->at, workspace::RemoveKind::file).has_value();
      }
      if (!removed)
        complete = false;
      break;
    }
    case 3: { // rename-file
      if (!e.new_uri)
        break;
      auto to = check_path(*e.new_uri);
      if (!to)
        return std::unexpected(to.error());
      if (auto r = workspace::rename_entry(path->at, to->at, false, false); !r)
        return std::unexpected(r.error().text());
      break;
    }
    default:
      break;
    }
  }
  return complete;
}

} // namespace tarn::app::wit
