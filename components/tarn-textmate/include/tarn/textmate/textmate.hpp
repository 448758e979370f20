// tarn-textmate: the incremental TextMate tokenizer engine. It owns the theme model (colour map,
// rule trie, style cache), the scope-selector matcher, scope attributes and token metadata, and
// the registry that holds the current theme. The command layer (app/commands/textmate.cpp) keeps
// grammars and saved states by id around it.
#pragma once

#include "tarn/textmate/error.hpp"
#include "tarn/textmate/matcher.hpp"
#include "tarn/textmate/metadata.hpp"
#include "tarn/textmate/registry.hpp"
#include "tarn/textmate/scope_path.hpp"
#include "tarn/textmate/theme/theme.hpp"
#include "tarn/textmate/theme/trie.hpp"
