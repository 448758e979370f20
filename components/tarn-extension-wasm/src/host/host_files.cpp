// File operations of the host state and the host code of the file, document and file-search
// imports. Every path goes through the workspace check first, and the operation then acts beneath
// the folder that admitted it; failures answer the system's text ("<message> (os error N)").
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

#include "tarn/extension_wasm/host/host_api.hpp"
#include "tarn/extension_wasm/host/host_state.hpp"
#include "tarn/log.hpp"
#include "tarn/os_error.hpp"
#include "tarn/unique_fd.hpp"
#include "tarn/utf8.hpp"
#include "tarn/workspace/files/confined.hpp"

namespace tarn::extension_wasm {
namespace {

constexpr std::string_view kTarget = "tarn_lib::commands::extension_wasm";

// Callers pass errno at once, before another call can overwrite it.
std::unexpected<std::string> os_failure(int code) {
  return std::unexpected(os_error_text(code));
}

// Joins seconds and nanoseconds into whole milliseconds, dropping the rest: 1 s and 500999999 ns
// give 1500. The result is unsigned, so times before 1970 answer 0 and do not wrap to a huge
// number.
std::uint64_t millis(std::int64_t sec, std::uint32_t nsec) {
  if (sec < 0)
    return 0;
  return static_cast<std::uint64_t>(sec) * 1000 + nsec / 1000000;
}

std::unexpected<std::string> io_failure(const workspace::IoError& e) {
  return std::unexpected(e.text());
}

} // namespace

// Answers text only: the whole content is read first and then checked, so one invalid sequence
// refuses the entire file. Use read_file_bytes for other content.
std::expected<std::string, std::string> WasmHostState::read_file(std::string_view path) const {
  auto checked = check_path(path);
  if (!checked)
    return std::unexpected(std::move(checked.error()));
  // Opened beneath the folder without blocking; a FIFO or device is refused before any read.
  auto bytes = workspace::read_confined(checked->at);
  std::string error;
  if (!bytes)
    error = bytes.error().text();
  else if (!valid_utf8(*bytes))
    error = "stream did not contain valid UTF-8";
  else
    return std::move(*bytes);
  // Reached by both the read failure and the UTF-8 failure. A path refused by check_path has
  // already returned above and is not logged here.
  log::warn(kTarget, "[wasm-host] read_file failed for {}: {}", checked->text, error);
  return std::unexpected(std::move(error));
}

// Same path check and confined read as read_file, but without the UTF-8 test and without a log
// record.
std::expected<std::string, std::string>
WasmHostState::read_file_bytes(std::string_view path) const {
  auto checked = check_path(path);
  if (!checked)
    return std::unexpected(std::move(checked.error()));
  auto bytes = workspace::read_confined(checked->at);
  if (!bytes)
    return io_failure(bytes.error());
  return std::move(*bytes);
}

// Also serves write-file-bytes, so the content may be any bytes. Parent folders are not created
// here; a caller that needs them calls create_directory first.
WasmHostState::Status WasmHostState::write_file(std::string_view path,
                                                std::string_view content) const {
  auto checked = check_path(path);
  if (!checked)
    return std::unexpected(checked.error());
  // A temporary file beside the target, created beneath the folder and renamed over the target:
  // a failed write leaves the old content.
  if (auto r = workspace::write_confined(checked->at, content, /*create_parents=*/false); !r)
    return io_failure(r.error());
  return {};
}

WasmHostState::Status WasmHostState::delete_file(std::string_view path, bool recursive) const {
  auto checked = check_path(path);
  if (!checked)
    return std::unexpected(checked.error());
  // The entry itself is examined: a link is removed as a link, never what it points to.
  auto own = workspace::stat_entry(checked->at);
  // A failed stat counts as "not a folder". The removal below is then still tried as a file, and
  // its own failure is what the caller gets.
  const bool is_dir = own && S_ISDIR(own->st_mode);
  // The recursive flag matters for folders only. Without it a folder is removed with
  // RemoveKind::folder; a file or link takes RemoveKind::file whatever the flag says.
  const auto kind = !is_dir     ? workspace::RemoveKind::file
                    : recursive ? workspace::RemoveKind::tree
                                : workspace::RemoveKind::folder;
  if (auto r = workspace::remove_entry(checked->at, kind); !r)
    return io_failure(r.error());
  return {};
}

// Both paths must pass the check before anything is moved, since either end could lie outside the
// workspace. When both are refused, the error of the source is answered.
WasmHostState::Status WasmHostState::rename_file(std::string_view from, std::string_view to) const {
  auto a = check_path(from);
  if (!a)
    return std::unexpected(a.error());
  auto b = check_path(to);
  if (!b)
    return std::unexpected(b.error());
  if (auto r = workspace::rename_entry(a->at, b->at, false, false); !r)
    return io_failure(r.error());
  return {};
}

// Source and target are checked separately, as in rename_file, and may have been admitted by
// different folders.
WasmHostState::Status WasmHostState::copy_file(std::string_view from, std::string_view to) const {
  auto a = check_path(from);
  if (!a)
    return std::unexpected(a.error());
  auto b = check_path(to);
  if (!b)
    return std::unexpected(b.error());
  if (auto r = workspace::copy_confined(a->at, b->at); !r)
    return io_failure(r.error());
  return {};
}

// A folder that already exists counts as success, so the call can be repeated. Anything else found
// at the path answers EEXIST.
WasmHostState::Status WasmHostState::create_directory(std::string_view path) const {
  auto checked = check_path(path);
  if (!checked)
    return std::unexpected(checked.error());
  // Every failed stat, not only a missing entry, goes on to make_dirs_confined, whose error then
  // describes the problem.
  if (auto st = workspace::stat_confined(checked->at, STATX_TYPE))
    return S_ISDIR(st->stx_mode) ? Status{} : os_failure(EEXIST);
  if (auto r = workspace::make_dirs_confined(checked->at); !r)
    return io_failure(r.error());
  return {};
}

std::expected<WasmHostState::FileStat, std::string>
WasmHostState::stat_file(std::string_view path) const {
  auto checked = check_path(path);
  if (!checked)
    return std::unexpected(checked.error());
  // The birth time must be asked for by its own flag, as it is not among the basic fields. The
  // returned mask tells whether the file system supplied it.
  auto sx = workspace::stat_confined(checked->at, STATX_BASIC_STATS | STATX_BTIME);
  if (!sx)
    return io_failure(sx.error());
  FileStat out;
  // Links are followed, so the metadata reached never describes a link itself.
  out.file_type = S_ISDIR(sx->stx_mode) ? 2 : 1;
  out.size = sx->stx_size;
  // The birth time where the file system keeps one, else the status-change time.
  const auto& born = (sx->stx_mask & STATX_BTIME) ? sx->stx_btime : sx->stx_ctime;
  out.ctime = millis(born.tv_sec, born.tv_nsec);
  out.mtime = millis(sx->stx_mtime.tv_sec, sx->stx_mtime.tv_nsec);
  return out;
}

namespace {

// A folder opened beneath its workspace folder, and the names of its entries in the platform's
// order, "." and ".." left out.
struct Listing {
  // Kept open after the names are read, so that list_dir_with_types can examine each entry
  // relative to this very folder, even if its path is renamed meanwhile.
  UniqueFd dir;
  std::vector<std::string> names;
};

// Shared by list_dir and list_dir_with_types. Names are kept as the raw bytes from the system,
// because a repaired name could no longer be used to reach its entry; the callers repair them for
// the answer.
std::expected<Listing, std::string> list_entries(const workspace::ConfinedPath& path) {
  auto opened = workspace::open_dir_confined(path);
  if (!opened)
    return io_failure(opened.error());
  Listing out{std::move(*opened), {}};
  // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate is
  // handed over so that out.dir stays open for the caller.
  DIR* dir = ::fdopendir(::dup(out.dir.get()));
  if (!dir)
    return os_failure(errno);
  while (true) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e)
      break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..")
      continue;
    out.names.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

} // namespace

std::expected<std::vector<std::string>, std::string>
WasmHostState::list_dir(std::string_view path) const {
  auto checked = check_path(path);
  if (!checked)
    return std::unexpected(checked.error());
  auto listing = list_entries(checked->at);
  if (!listing)
    return std::unexpected(std::move(listing.error()));
  // Names cross to the extension as strings and so must be valid UTF-8. A repaired name no longer
  // equals the bytes on disk and may not lead back to its entry.
  for (auto& n : listing->names)
    if (!valid_utf8(n))
      n = utf8_lossy(n);
  return std::move(listing->names);
}

// Answers 2 for a folder, 64 for a link that does not lead to a folder and 1 for the rest. An
// entry that cannot be examined stays in the list as 1; one bad entry does not fail the listing.
std::expected<std::vector<std::pair<std::string, std::uint32_t>>, std::string>
WasmHostState::list_dir_with_types(std::string_view path) const {
  auto checked = check_path(path);
  if (!checked)
    return std::unexpected(checked.error());
  auto listing = list_entries(checked->at);
  if (!listing)
    return std::unexpected(std::move(listing.error()));
  std::vector<std::pair<std::string, std::uint32_t>> out;
  out.reserve(listing->names.size());
  for (auto& n : listing->names) {
    std::uint32_t type = 1;
    struct stat st {};
    // The first call follows links, so a link to a folder answers 2. Only when that finds no
    // folder is the entry itself examined: a link to a file and a dangling link both answer 64.
    // Swapping the two tests would turn links to folders into 64.
    if (::fstatat(listing->dir.get(), n.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode))
      type = 2;
    else if (::fstatat(listing->dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISLNK(st.st_mode))
      type = 64;
    // The raw name was needed for the two lookups above, so repair comes last.
    out.emplace_back(valid_utf8(n) ? n : utf8_lossy(n), type);
  }
  return out;
}

// Host code of these groups: arguments lifted by the entry frame, answers lowered by it.
namespace {

using wasm::Value;
using Args = std::vector<Value>;

// A success leaves u at its default and puts the payload, if there is one, in items. Without a
// payload items stays empty, which is how a call with nothing to return answers.
Value ok_value(std::optional<Value> v = std::nullopt) {
  Value r;
  if (v)
    r.items.push_back(std::move(*v));
  return r;
}
// The failure case is marked by u = 1, with the message as its single item.
Value err_value(std::string text) {
  Value r;
  r.u = 1;
  r.items.push_back(wasm::make_string(std::move(text)));
  return r;
}
// Sets u directly, for the 64-bit size and times in the stat-file record.
Value u64_value(std::uint64_t x) {
  Value v;
  v.u = x;
  return v;
}
// Turns the outcome of the operations without a payload into an answer: success carries no item,
// failure carries the error text.
Value status(const WasmHostState::Status& s) {
  return s ? ok_value() : err_value(s.error());
}
Value text_result(std::expected<std::string, std::string> r) {
  return r ? ok_value(wasm::make_string(std::move(*r))) : err_value(std::move(r.error()));
}
Value bool_result(const std::expected<bool, std::string>& r) {
  return r ? ok_value(wasm::make_bool(*r)) : err_value(r.error());
}
Value strings(const std::vector<std::string>& items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (auto& s : items)
    out.push_back(wasm::make_string(s));
  return wasm::make_list(std::move(out));
}

// Reads each edit by field position: kind, uri, optional new uri, list of edits, then two optional
// option records. The order must match the record the extension passes. The use of at() makes a
// record that is too short throw and not read past its end.
std::vector<WasmHostState::WorkspaceEditEntry> edit_entries(const Value& list) {
  std::vector<WasmHostState::WorkspaceEditEntry> out;
  for (const Value& e : list.items) {
    WasmHostState::WorkspaceEditEntry entry;
    entry.kind = static_cast<std::uint32_t>(e.items.at(0).u);
    entry.uri = e.items.at(1).s;
    // An optional value is present when u is 1, and its content is then the first item. When
    // absent, the entry keeps its default.
    if (e.items.at(2).u == 1)
      entry.new_uri = e.items.at(2).items.at(0).s;
    // Only whether there are edits is passed on, not the edits themselves.
    entry.has_edits = !e.items.at(3).items.empty();
    // Three levels are opened here: the optional, the record inside it, and that record's first
    // field, whose u is the flag. The recursive flag below is read the same way.
    if (e.items.at(4).u == 1)
      entry.overwrite = e.items.at(4).items.at(0).items.at(0).u != 0;
    if (e.items.at(5).u == 1)
      entry.recursive = e.items.at(5).items.at(0).items.at(0).u != 0;
    out.push_back(std::move(entry));
  }
  return out;
}

// Maps import names to their code. The entries index their arguments without a bounds check, so
// each relies on the entry frame having lifted as many arguments as it uses. The keys are views of
// string literals and stay valid for the whole run.
const std::map<std::string_view, HostCode>& table() {
  static const std::map<std::string_view, HostCode> t = {
      {"read-file", [](WasmHostState& h, Args& a) { return text_result(h.read_file(a[0].s)); }},
      {"open-text-document",
       [](WasmHostState& h, Args& a) { return text_result(h.read_file(a[0].s)); }},
      {"read-file-bytes",
       [](WasmHostState& h, Args& a) {
         // The answer is built with make_bytes, not make_string, as the content need not be UTF-8.
         auto r = h.read_file_bytes(a[0].s);
         if (!r)
           return err_value(r.error());
         return ok_value(wasm::make_bytes(std::move(*r)));
       }},
      {"write-file",
       [](WasmHostState& h, Args& a) { return status(h.write_file(a[0].s, a[1].s)); }},
      {"write-file-bytes",
       [](WasmHostState& h, Args& a) { return status(h.write_file(a[0].s, a[1].s)); }},
      {"delete-file",
       [](WasmHostState& h, Args& a) { return status(h.delete_file(a[0].s, a[1].u != 0)); }},
      {"rename-file",
       [](WasmHostState& h, Args& a) { return status(h.rename_file(a[0].s, a[1].s)); }},
      {"copy-file", [](WasmHostState& h, Args& a) { return status(h.copy_file(a[0].s, a[1].s)); }},
      {"create-directory",
       [](WasmHostState& h, Args& a) { return status(h.create_directory(a[0].s)); }},
      {"stat-file",
       [](WasmHostState& h, Args& a) {
         auto r = h.stat_file(a[0].s);
         if (!r)
           return err_value(r.error());
         // The field order is type, size, creation time, modification time; the extension sees
         // them by position.
         return ok_value(wasm::make_record({wasm::make_u32(r->file_type), u64_value(r->size),
                                            u64_value(r->ctime), u64_value(r->mtime)}));
       }},
      {"list-dir",
       [](WasmHostState& h, Args& a) {
         auto r = h.list_dir(a[0].s);
         return r ? ok_value(strings(*r)) : err_value(r.error());
       }},
      {"list-dir-with-types",
       [](WasmHostState& h, Args& a) {
         auto r = h.list_dir_with_types(a[0].s);
         if (!r)
           return err_value(r.error());
         std::vector<Value> items;
         for (auto& [name, type] : *r)
           items.push_back(wasm::make_record({wasm::make_string(name), wasm::make_u32(type)}));
         return ok_value(wasm::make_list(std::move(items)));
       }},
      {"get-document-version",
       [](WasmHostState& h, Args& a) {
         // The value found is only tested; a document that has a version is answered as version 1.
         return h.get_document_version(a[0].s) ? wasm::make_some(wasm::make_u32(1))
                                               : wasm::make_none();
       }},
      {"get-document-line-count",
       [](WasmHostState& h, Args& a) {
         auto n = h.get_document_line_count(a[0].s);
         return n ? wasm::make_some(wasm::make_u32(*n)) : wasm::make_none();
       }},
      {"get-document-is-untitled",
       [](WasmHostState&, Args& a) {
         // Decided by the uri's text alone, so the document need not be known to the host state.
         return wasm::make_bool(std::string_view(a[0].s).starts_with("untitled://"));
       }},
      {"open-text-document-with-content",
       [](WasmHostState& h, Args& a) {
         return ok_value(wasm::make_string(
             h.open_text_document_with_content(std::move(a[0].s), std::move(a[1].s))));
       }},
      {"save-text-document",
       [](WasmHostState& h, Args& a) { return bool_result(h.save_text_document(a[0].s)); }},
      {"save-all-text-documents",
       [](WasmHostState& h, Args&) { return bool_result(h.save_all_text_documents()); }},
      {"apply-workspace-edit-entries",
       [](WasmHostState& h, Args& a) {
         // The list is first turned into plain entries, so the host state method does not handle
         // lifted values.
         return bool_result(h.apply_workspace_edit_entries(edit_entries(a[0])));
       }},
      {"find-files",
       [](WasmHostState& h, Args& a) {
         return strings(h.find_files(a[0].s, static_cast<std::uint32_t>(a[1].u)));
       }},
      {"find-files-with-exclude",
       [](WasmHostState& h, Args& a) {
         return strings(h.find_files(a[0].s, static_cast<std::uint32_t>(a[2].u)));
       }},
  };
  return t;
}

} // namespace

// An unknown name answers null. The pointer leads into the static map, which is not changed after
// it is built, so a caller may keep it.
const HostCode* file_host_code(std::string_view name) {
  auto& t = table();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

} // namespace tarn::extension_wasm
