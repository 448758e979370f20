// Member table of WorkspaceSearchOptions; the declared order is also the array form's order.
#include "tarn/workspace/search/search_options.hpp"

namespace tarn::workspace {

// Pairs each option's external name with the struct member it stands for, every one entered as
// optional. The table is built on the first call, and later calls return a reference to the same
// object.
const json::RecordSpec<WorkspaceSearchOptions>& record_spec(json::Tag<WorkspaceSearchOptions>) {
  using O = WorkspaceSearchOptions;
  // Initialised once, even when threads race to the first call. An entry added before others
  // shifts their array positions.
  static const auto spec = json::RecordSpec<O>("WorkspaceSearchOptions")
                               .optional("case_sensitive", &O::case_sensitive)
                               .optional("is_regex", &O::is_regex)
                               .optional("whole_word", &O::whole_word)
                               .optional("max_results", &O::max_results, json::kUsize)
                               .optional("max_file_size", &O::max_file_size)
                               .optional("include_patterns", &O::include_patterns)
                               .optional("exclude_patterns", &O::exclude_patterns)
                               .optional("context_lines", &O::context_lines, json::kUsize);
  return spec;
}

} // namespace tarn::workspace
