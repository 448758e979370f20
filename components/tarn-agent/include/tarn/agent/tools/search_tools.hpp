// The agent's content searches over the workspace: the one searcher `search_text_tool` and the
// three tools built on it ("search_text", "find_symbol", "find_references").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "tarn/agent/tool_context.hpp"
#include "tarn/agent/tools/dispatch.hpp"
#include "tarn/json/value.hpp"

namespace tarn::workspace {
struct SearchQuery;
}

namespace tarn::agent {

inline constexpr std::uint32_t kMaxSearchLines = 200;

// Decides, from a file's full path, whether the file is searched.
using FileFilter = std::function<bool(const std::filesystem::path&)>;

// Walks the context's root (one thread, listing order, ignore files honoured, skipped folders
// pruned, links never followed) and answers "path:line: text\n" per matching line, at most 200
// lines and 24,000 bytes (then cut with the usual suffix). Files over 2,000,000 bytes or with a
// zero byte in their first 512 are not searched. `pattern` is a regular expression; the failure
// is the engine's message for one that does not compile.
ToolAnswer search_text_tool(const ToolContext& context, std::string_view pattern,
                            bool case_sensitive, const FileFilter& filter);
// The same search for a query whose pattern may be a literal (`is_regex` false) or wrapped as a
// whole word; the matcher then takes the literal's fast paths.
ToolAnswer search_text_tool(const ToolContext& context, const workspace::SearchQuery& query,
                            const FileFilter& filter);

// "search_text": the pattern literally unless `is_regex`; case-insensitive unless
// `case_sensitive`.
ToolAnswer search_text_body(const ToolContext& context, std::string_view pattern, bool is_regex,
                            bool case_sensitive);
// "find_symbol": a declaration of `name` (else `symbol`) in files of the language `lang`.
ToolAnswer find_symbol_body(const ToolContext& context, std::string_view name,
                            std::string_view symbol, std::string_view lang);
// "find_references": whole-word uses of `name` (else `symbol`), below `path` when given.
ToolAnswer find_references_body(const ToolContext& context, std::string_view name,
                                std::string_view symbol, std::string_view path);

// The dispatcher's entries.
ToolAnswer search_text_call(ToolContext& context, const json::Value& args);
ToolAnswer find_symbol_call(ToolContext& context, const json::Value& args);
ToolAnswer find_references_call(ToolContext& context, const json::Value& args);

} // namespace tarn::agent
