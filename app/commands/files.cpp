// File and folder commands: exists, rename, remove, mkdir, stat, read_dir, read_file(_bytes) and
// write_file(_bytes). Every path argument passes the path guard before the disk is touched; an
// operation failure answers "<path>: <error text>" ("<old> -> <new>: ..." for rename).
#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/workspace/files/file_ops.hpp"
#include "tarn/workspace/files/path_guard.hpp"

namespace tarn::app::commands {
namespace {

namespace ws = tarn::workspace;

// Answers the path guard's text unchanged, so a refused path gets no "<path>: " prefix, unlike a
// failed disk operation.
std::expected<void, std::string> guard(const std::string& path) {
  return ws::validate_user_path(path);
}

std::string prefixed(const std::string& path, const ws::WorkspaceError& e) {
  return path + ": " + e.message();
}

// A template so that results of different value types share one error form. Call it only after the
// result has tested false, because it reads the error directly.
template <class T> Reply fail(const std::string& path, const ws::WsResult<T>& r) {
  return std::unexpected(prefixed(path, r.error()));
}

// A path that does not exist is a normal false answer. Errors come only from decoding or from the
// guard.
Reply exists(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  TARN_TRY(guard(path));
  return reply_bool(ws::path_exists(path));
}

Reply rename(Call& call) {
  auto old_path = TARN_TRY(decode_arg_string(call, "oldPath"));
  auto new_path = TARN_TRY(decode_arg_string(call, "newPath"));
  // Both paths are guarded before the rename starts, so a refused new path leaves the old one
  // untouched.
  TARN_TRY(guard(old_path));
  TARN_TRY(guard(new_path));
  if (auto r = ws::rename_path(old_path, new_path); !r)
    return std::unexpected(old_path + " -> " + new_path + ": " + r.error().message());
  return reply_null();
}

// The recursive flag goes to the workspace layer as given; this command does not look at what the
// path is.
Reply remove(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto recursive = TARN_TRY(decode_arg_bool(call, "recursive"));
  TARN_TRY(guard(path));
  if (auto r = ws::remove_path(path, recursive); !r)
    return fail(path, r);
  return reply_null();
}

Reply mkdir(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto recursive = TARN_TRY(decode_arg_bool(call, "recursive"));
  TARN_TRY(guard(path));
  if (auto r = ws::make_dir(path, recursive); !r)
    return fail(path, r);
  return reply_null();
}

Reply stat(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  TARN_TRY(guard(path));
  auto r = ws::stat_path(path);
  if (!r)
    return fail(path, r);
  const ws::FileStat& s = *r;
  // The callback captures by reference, so it depends on running inside reply_with while the
  // result is still alive.
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    w.key("size").unsigned_int(s.size);
    w.key("is_dir").boolean(s.is_dir);
    w.key("is_file").boolean(s.is_file);
    w.key("is_symlink").boolean(s.is_symlink);
    w.key("modified").unsigned_int(s.modified);
    w.key("created").unsigned_int(s.created);
    w.key("readonly").boolean(s.readonly);
    w.end_object();
  });
}

// Answers one object per entry in the order the workspace layer returns them. The created and
// readonly fields of stat are not part of it.
Reply read_dir(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  TARN_TRY(guard(path));
  auto r = ws::read_dir(path);
  if (!r)
    return fail(path, r);
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& e : *r) {
      w.begin_object();
      w.key("name").string(e.name);
      w.key("path").string(e.path);
      w.key("is_dir").boolean(e.is_dir);
      w.key("is_file").boolean(e.is_file);
      w.key("is_symlink").boolean(e.is_symlink);
      w.key("size").unsigned_int(e.size);
      w.key("modified").unsigned_int(e.modified);
      w.end_object();
    }
    w.end_array();
  });
}

// Answers the content as a JSON string through read_text; read_file_bytes is the road for content
// that has to travel as bytes.
Reply read_file(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  TARN_TRY(guard(path));
  auto r = ws::read_text(path);
  if (!r)
    return fail(path, r);
  return reply_string(*r);
}

Reply read_file_bytes(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  TARN_TRY(guard(path));
  auto r = ws::read_bytes(path);
  if (!r)
    return fail(path, r);
  return reply_bytes(*r);
}

// Text and byte writes end in the same write_bytes call, so the text is handed over as its raw
// bytes. They differ only in how the content argument is decoded.
Reply write_file(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto content = TARN_TRY(decode_arg_string(call, "content"));
  TARN_TRY(guard(path));
  if (auto r = ws::write_bytes(path, content); !r)
    return fail(path, r);
  return reply_null();
}

Reply write_file_bytes(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto content = TARN_TRY(decode_arg_bytes(call, "content"));
  TARN_TRY(guard(path));
  // A view over the decoded buffer without a copy, so the buffer has to outlive the write. Viewing
  // the bytes as char is allowed by the language and changes none of them.
  std::string_view bytes(reinterpret_cast<const char*>(content.data()), content.size());
  if (auto r = ws::write_bytes(path, bytes); !r)
    return fail(path, r);
  return reply_null();
}

} // namespace

// These commands are registered with sync, whereas the git and extension commands use async. The
// handlers keep no state between calls, and the app argument is not needed.
void register_files(CommandTable& table, App&) {
  table.sync("exists", exists);
  table.sync("rename", rename);
  table.sync("remove", remove);
  table.sync("mkdir", mkdir);
  table.sync("stat", stat);
  table.sync("read_dir", read_dir);
  table.sync("read_file", read_file);
  table.sync("read_file_bytes", read_file_bytes);
  table.sync("write_file", write_file);
  table.sync("write_file_bytes", write_file_bytes);
}

} // namespace tarn::app::commands
