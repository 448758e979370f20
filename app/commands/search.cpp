// The workspace search commands: flat, grouped and text searches, replace preview and apply, and
// the file-name search. All are synchronous; the content scan fans out on the oneTBB pool.
#include "codecs/decode.hpp"
#include "codecs/records.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/json/record.hpp"
#include "tarn/workspace/files/path_guard.hpp"
#include "tarn/workspace/search/content_search.hpp"
#include "tarn/workspace/search/file_search.hpp"
#include "tarn/workspace/search/search_grouping.hpp"
#include "tarn/workspace/search/search_options.hpp"
#include "tarn/workspace/search/search_replace.hpp"
#include "tarn/workspace/search/search_text.hpp"
#include "tarn/workspace/search/search_text_options.hpp"

namespace tarn::app::commands {
namespace {

namespace ws = tarn::workspace;

// Keeps an unset option unset instead of turning it into 0, so the search code can still tell "no
// limit given" from a limit of zero.
std::optional<std::uint64_t> opt_u64(const auto& v) {
  if (!v)
    return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// Builds the query half of a search, with search_options_from_payload building the other half from
// the same payload. Without options the flags stay as SearchQuery initialises them. With options,
// each flag the caller left out becomes false, so a payload that sets only whole_word gives a
// literal, case-insensitive, whole-word query.
ws::SearchQuery query_from(const std::string& pattern,
                           const std::optional<ws::WorkspaceSearchOptions>& o) {
  ws::SearchQuery q;
  q.pattern = pattern;
  if (o) {
    // The limit goes into the query as well as into SearchOptions, because replace_preview and
    // replace_apply are given only the query and would otherwise never see it.
    q.max_results = opt_u64(o->max_results);
    q.is_regex = o->is_regex.value_or(false);
    q.case_sensitive = o->case_sensitive.value_or(false);
    q.whole_word = o->whole_word.value_or(false);
  }
  return q;
}

// Carries over the limits and the path filters. The matching flags are left to query_from, so a
// new option has to be added to the function whose struct holds it, or to both, as max_results is.
ws::SearchOptions search_options_from_payload(const std::optional<ws::WorkspaceSearchOptions>& o) {
  ws::SearchOptions s;
  if (!o)
    return s;
  s.max_results = opt_u64(o->max_results);
  s.max_file_size = opt_u64(o->max_file_size);
  s.context_lines = opt_u64(o->context_lines);
  // A list that was left out keeps whatever patterns SearchOptions starts with, while an empty
  // list that was sent replaces them with no patterns. The exclude list below follows the same
  // rule.
  if (o->include_patterns)
    s.include_patterns = *o->include_patterns;
  if (o->exclude_patterns)
    s.exclude_patterns = *o->exclude_patterns;
  return s;
}

// Paths go out as text, any part that is not valid UTF-8 replaced by U+FFFD.
std::string path_text(const std::string& path) {
  // JSON strings hold Unicode text, but a Linux file name can be any bytes. Once a byte has been
  // replaced, the text no longer names the file on disk, so it is fit for showing but not for
  // opening that file.
  return ws::utf8_lossy(path);
}

// The flat form: one object per match, with the file path repeated in each. A context_lines option
// still reaches the search, but this reply has no field for context; search_workspace_grouped
// does.
Reply search_workspace(Call& call) {
  auto root = TARN_TRY(decode_arg_string(call, "root"));
  auto query = TARN_TRY(decode_arg_string(call, "query"));
  auto options = TARN_TRY(decode_arg_opt_workspace_search_options(call, "options"));
  auto matches = TARN_TRY_TEXT(
      ws::run_search(root, query_from(query, options), search_options_from_payload(options)));
  // The callback holds references to locals such as matches, so it must run before the command
  // returns and must not be kept for later.
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& m : matches) {
      w.begin_object();
      w.key("path").string(path_text(m.file_path));
      w.key("line_number").unsigned_int(m.line_number);
      w.key("line_text").string(m.line_text);
      w.key("match_start").unsigned_int(m.match_start);
      w.key("match_end").unsigned_int(m.match_end);
      w.end_object();
    }
    w.end_array();
  });
}

// Writes one complete array value, so the caller must have just written the key it belongs to.
// With no lines it writes [], which keeps the field present for a match at the edge of a file.
void write_context(json::Writer& w, const std::vector<ws::ContextLine>& lines) {
  w.begin_array();
  for (const auto& c : lines) {
    w.begin_object();
    w.key("line_number").unsigned_int(c.line_number);
    w.key("text").string(c.text);
    w.end_object();
  }
  w.end_array();
}

// Takes the same arguments as search_workspace and turns them into a query and options in the same
// way, but nests the matches under their file, so each group states its path once.
Reply search_workspace_grouped(Call& call) {
  auto root = TARN_TRY(decode_arg_string(call, "root"));
  auto query = TARN_TRY(decode_arg_string(call, "query"));
  auto options = TARN_TRY(decode_arg_opt_workspace_search_options(call, "options"));
  auto groups = TARN_TRY_TEXT(
      ws::search_grouped(root, query_from(query, options), search_options_from_payload(options)));
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& g : groups) {
      w.begin_object();
      w.key("file_path").string(path_text(g.file_path));
      w.key("matches").begin_array();
      for (const auto& m : g.matches) {
        w.begin_object();
        w.key("line_number").unsigned_int(m.line_number);
        w.key("line_text").string(m.line_text);
        w.key("match_start").unsigned_int(m.match_start);
        w.key("match_end").unsigned_int(m.match_end);
        // The key is written alone here and write_context supplies its value. Nothing may be
        // written between the two calls, or the value would no longer follow its key.
        w.key("before_context");
        write_context(w, m.before_context);
        w.key("after_context");
        write_context(w, m.after_context);
        w.end_object();
      }
      w.end_array();
      w.key("line_count").unsigned_int(g.line_count);
      w.end_object();
    }
    w.end_array();
  });
}

Reply search_workspace_replace_preview(Call& call) {
  auto root = TARN_TRY(decode_arg_string(call, "root"));
  auto query = TARN_TRY(decode_arg_string(call, "query"));
  auto replacement = TARN_TRY(decode_arg_string(call, "replacement"));
  // Of the options only the query's flags and limit take effect: the preview searches with
  // default search options.
  auto options = TARN_TRY(decode_arg_opt_workspace_search_options(call, "options"));
  // Without options the flags are SearchQuery's own defaults, whereas apply without options sets
  // case_sensitive itself. A caller that wants both to match the same text should send the same
  // options to both.
  auto previews = TARN_TRY_TEXT(ws::replace_preview(root, query_from(query, options), replacement));
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& p : previews) {
      w.begin_object();
      w.key("path").string(path_text(p.path));
      w.key("edits").begin_array();
      for (const auto& e : p.edits) {
        w.begin_object();
        w.key("line_number").unsigned_int(e.line_number);
        w.key("match_start").unsigned_int(e.match_start);
        w.key("match_end").unsigned_int(e.match_end);
        w.key("original").string(e.original);
        w.key("replacement").string(e.replacement);
        w.end_object();
      }
      w.end_array();
      w.end_object();
    }
    w.end_array();
  });
}

Reply search_workspace_replace_apply(Call& call) {
  auto root = TARN_TRY(decode_arg_string(call, "root"));
  auto query = TARN_TRY(decode_arg_string(call, "query"));
  auto replacement = TARN_TRY(decode_arg_string(call, "replacement"));
  // Optional: the options the preview was shown with, so that apply replaces exactly what was
  // previewed. Without them the query is literal, case-sensitive text.
  auto options = TARN_TRY(decode_arg_opt_workspace_search_options(call, "options"));
  ws::SearchQuery q;
  q.pattern = query;
  q.case_sensitive = true;
  // The whole query is replaced, not merged, so the case_sensitive set above does not survive.
  // Options that leave that flag out make the replacement case-insensitive, just as they do in the
  // preview.
  if (options)
    q = query_from(query, options);
  auto result = TARN_TRY_TEXT(ws::replace_apply(root, q, replacement));
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    w.key("files_modified").unsigned_int(result.files_modified);
    w.key("replacements_made").unsigned_int(result.replacements_made);
    // Errors tied to a path travel inside a successful reply next to the counts, so a caller has
    // to look at this list even when the command itself did not fail.
    w.key("errors").begin_array();
    for (const auto& [path, message] : result.errors)
      write_string_pair(w, path_text(path), message);
    w.end_array();
    w.end_object();
  });
}

// Uses the same run_search as search_workspace, but with its own option record and reply names:
// line_content for the line and column for the match start. It fills the query and options by hand
// because query_from takes a different record, so a change there has to be repeated here if it
// should apply to both.
Reply search_text(Call& call) {
  auto root = TARN_TRY(decode_arg_string(call, "root"));
  auto query = TARN_TRY(decode_arg_string(call, "query"));
  auto options = TARN_TRY(decode_arg_opt_record<ws::SearchTextOptions>(call, "options"));
  ws::SearchQuery q;
  q.pattern = query;
  ws::SearchOptions s;
  if (options) {
    q.max_results = options->max_results;
    q.is_regex = options->is_regex.value_or(false);
    q.case_sensitive = options->case_sensitive.value_or(false);
    // The limit is set on both structs, as the two helper functions do between them for the other
    // searches.
    s.max_results = options->max_results;
    s.max_file_size = options->max_file_size;
    if (options->include)
      s.include_patterns = *options->include;
    if (options->exclude)
      s.exclude_patterns = *options->exclude;
  }
  auto matches = TARN_TRY_TEXT(ws::run_search(root, q, s));
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& m : matches) {
      w.begin_object();
      w.key("path").string(path_text(m.file_path));
      w.key("line_number").unsigned_int(m.line_number);
      w.key("line_content").string(m.line_text);
      w.key("column").unsigned_int(m.match_start);
      w.key("match_length")
          .unsigned_int(std::max<std::uint64_t>(m.match_end - m.match_start, query.size()));
      w.end_object();
    }
    w.end_array();
  });
}

// Matches file names rather than contents, so there is no SearchQuery; the optional record is
// handed to the search as it came.
Reply search_files(Call& call) {
  auto root = TARN_TRY(decode_arg_string(call, "root"));
  auto pattern = TARN_TRY(decode_arg_string(call, "pattern"));
  auto options = TARN_TRY(decode_arg_opt_record<ws::SearchFileOptions>(call, "options"));
  // The walk passes over what it cannot read in silence; a root it could only read cut short at
  // a NUL is refused instead.
  if (auto e = ws::nul_path_error(root))
    return std::unexpected(e->message());
  // The result is used directly as the list of hits and has no error branch, so a root that must
  // be refused has to be caught before this call.
  auto hits = ws::search_file_names(root, pattern, options);
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& h : hits) {
      w.begin_object();
      w.key("path").string(h.path);
      w.key("name").string(h.name);
      // The score is written as signed, so a negative one keeps its sign. Hits go out in the order
      // the search returned them.
      w.key("score").signed_int(h.score);
      w.end_object();
    }
    w.end_array();
  });
}

} // namespace

// The names are what callers use to reach these commands, so renaming one breaks its callers. App
// is not needed because the handlers ask for no managed state.
void register_search(CommandTable& table, App&) {
  table.sync("search_workspace", search_workspace);
  table.sync("search_workspace_grouped", search_workspace_grouped);
  table.sync("search_workspace_replace_preview", search_workspace_replace_preview);
  table.sync("search_workspace_replace_apply", search_workspace_replace_apply);
  table.sync("search_text", search_text);
  table.sync("search_files", search_files);
}

} // namespace tarn::app::commands
