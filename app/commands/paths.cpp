// Path utility commands: common_parent, relative_path, join_paths, parse_path, glob_match,
// ext_category (pure text over the path model) and is_binary_file (one read of the file). None
// applies the path guard.
#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/workspace/files/file_ops.hpp"
#include "tarn/workspace/files/path_utils.hpp"

namespace tarn::app::commands {
namespace {

namespace ws = tarn::workspace;

// The inner TARN_TRY turns a failure of the path model into the command's own error answer, so
// only a real parent reaches reply_string.
Reply common_parent(Call& call) {
  auto paths = TARN_TRY(decode_arg_string_list(call, "paths"));
  return reply_string(TARN_TRY(ws::common_parent(paths)));
}

Reply relative_path(Call& call) {
  auto base = TARN_TRY(decode_arg_string(call, "base"));
  auto target = TARN_TRY(decode_arg_string(call, "target"));
  return reply_string(TARN_TRY(ws::relative_path(base, target)));
}

// Has no failure path of its own: once both arguments decode, the joined text is the answer,
// unlike common_parent and relative_path, which can fail on their input.
Reply join_paths(Call& call) {
  auto base = TARN_TRY(decode_arg_string(call, "base"));
  auto segments = TARN_TRY(decode_arg_string_list(call, "segments"));
  return reply_string(ws::join_paths(base, segments));
}

// Parses once and then writes the parts from that one result. The key names are what the caller
// reads, so renaming a field of ParsedPath must not change them.
Reply parse_path(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  const ws::ParsedPath p = ws::parse_path(path);
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    w.key("dir").string(p.dir);
    w.key("base").string(p.base);
    w.key("ext").string(p.ext);
    w.key("name").string(p.name);
    w.key("is_absolute").boolean(p.is_absolute);
    w.key("normalized").string(p.normalized);
    w.end_object();
  });
}

Reply glob_match(Call& call) {
  auto pattern = TARN_TRY(decode_arg_string(call, "pattern"));
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  return reply_bool(ws::glob_match(pattern, path));
}

Reply ext_category(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  return reply_string(ws::ext_category(path));
}

// A file that cannot be read gives an error answer, not false, so the caller can tell "not binary"
// from "unknown".
Reply is_binary_file(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto r = ws::is_binary_file(path);
  // The failure is an error object here, not text, so its message is taken out by hand instead of
  // going through TARN_TRY.
  if (!r)
    return std::unexpected(r.error().message());
  return reply_bool(*r);
}

} // namespace

// The quoted names are the ones callers use; the C++ function names can change without affecting
// them.
void register_paths(CommandTable& table, App&) {
  table.sync("common_parent", common_parent);
  table.sync("relative_path", relative_path);
  table.sync("join_paths", join_paths);
  table.sync("parse_path", parse_path);
  table.sync("glob_match", glob_match);
  table.sync("ext_category", ext_category);
  table.sync("is_binary_file", is_binary_file);
}

} // namespace tarn::app::commands
