// The seven file tools of the agent: every path goes through ToolContext::resolve_path first,
// and every message names the resolved path.
#pragma once

#include "tarn/agent/tools/dispatch.hpp"

namespace tarn::agent {

inline constexpr std::uint64_t kSampledReadBytes = 65'536;
inline constexpr std::size_t kListDirEntries = 500;
inline constexpr std::size_t kFindFilesMatches = 600;

// {path}: the file's text, cut at 24,000 bytes; files above 2,000,000 bytes only sampled.
ToolAnswer read_file_tool(ToolContext& context, const json::Value& args);
// {path}: one line per entry ("/" after folders), at most 500.
ToolAnswer list_dir_tool(ToolContext& context, const json::Value& args);
// {glob}: workspace paths (files and folders) matching the glob, at most 600.
ToolAnswer find_files_tool(ToolContext& context, const json::Value& args);
// {path, content, edit_type}: writes the whole file (read-before-overwrite rule).
ToolAnswer apply_edit_tool(ToolContext& context, const json::Value& args);
// {path, patch | diff}: applies a unified diff to the file.
ToolAnswer apply_patch_tool(ToolContext& context, const json::Value& args);
// {path}: deletes one regular file.
ToolAnswer delete_file_tool(ToolContext& context, const json::Value& args);
// {path, new_path}: renames a regular file; never replaces anything.
ToolAnswer rename_file_tool(ToolContext& context, const json::Value& args);

} // namespace tarn::agent
