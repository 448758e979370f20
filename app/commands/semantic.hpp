// The semantic index module's state: one open index per canonical workspace root, shared by the
// index commands and the agent's search tool.
#pragma once

#include "tarn/index/semantic_index.hpp"
#include "tarn/index/semantic_state.hpp"

namespace tarn::app {
class App;
}

namespace tarn::app::commands {

using index::canonical_root;
using index::open_workspace_index;
using index::SemanticState;
using index::SharedIndex;

// Sends "tarn://semantic-progress" with the report to every web view.
void emit_semantic_progress(App& app, const index::IndexProgress& progress);

} // namespace tarn::app::commands
