// The built-in default key bindings, in table order. Keys are in the key-string notation; an
// empty clause means the row holds in every context. Order matters: resolution scans from the
// last row back, so a later row wins over an earlier one for the same keys.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tarn/keymap/keymap.hpp"

namespace tarn::keymap {

namespace {

// Holds the built-in key bindings as plain text rows and turns them into Keybinding objects on
// request. The table is constexpr and made of string views, so it needs no set-up at program
// start. default_keybindings walks it from top to bottom, sends the key text of each row through
// parse_key_sequence, copies the other two columns into owned strings and keeps the row order.
// Only the key column is checked on the way; a row whose keys do not parse ends the process
// instead of being dropped.
struct DefaultRow {
  // One or more chords separated by spaces, in the notation of parse_key_sequence. "Ctrl+K Ctrl+W"
  // becomes two chords, key code 10 and then 22, each with the CTRL flag, while "Ctrl+K W" has the
  // flag on the first chord only. The same keys may occur in several rows, as "F5" does in rows
  // 143 and 144. A backslash key is written as "\\" in the source, which is a single character for
  // the parser. There must be no spaces around "+", because a space ends the chord.
  std::string_view keys;
  // Copied as it stands and not compared with any list of commands here, so a misspelt name gets
  // through default_keybindings without a message. One command may sit on several keys:
  // editor.action.triggerSuggest is in row 99 for Ctrl+Space and in row 286 for Ctrl+I.
  std::string_view command;
  // Not parsed while the table is converted, so a mistake in a clause does not stop the program
  // the way a mistake in the keys does. By the rules of evaluate_when, "editorTextFocus &&
  // !editorReadonly" holds when editorTextFocus is true and editorReadonly is unset, because an
  // unset key counts as false. Text to compare with is best put in single quotes, as in row 217,
  // since these need no escaping inside a C++ string literal.
  std::string_view when; // empty: no clause
};

// Row numbers in the comments are the 1-based positions in the table.
constexpr DefaultRow kDefaultRows[] = {
    {"Ctrl+C", "editor.action.clipboardCopyAction", {}},                                   // 1
    {"Ctrl+X", "editor.action.clipboardCutAction", {}},                                    // 2
    {"Ctrl+V", "editor.action.clipboardPasteAction", {}},                                  // 3
    {"Ctrl+Z", "undo", {}},                                                                // 4
    {"Ctrl+Shift+Z", "redo", {}},                                                          // 5
    {"Ctrl+Z", "undo", "editorTextFocus && !editorReadonly"},                              // 6
    {"Ctrl+Shift+Z", "redo", "editorTextFocus && !editorReadonly"},                        // 7
    {"Ctrl+N", "workbench.action.files.newUntitledFile", {}},                              // 8
    {"Ctrl+O", "workbench.action.files.openFile", {}},                                     // 9
    {"Ctrl+S", "workbench.action.files.save", {}},                                         // 10
    {"Ctrl+Shift+S", "workbench.action.files.saveAs", {}},                                 // 11
    {"Ctrl+W", "workbench.action.closeActiveEditor", {}},                                  // 12
    {"Ctrl+K Ctrl+W", "workbench.action.closeAllEditors", {}},                             // 13
    {"Ctrl+K Ctrl+O", "workbench.action.files.openFolder", {}},                            // 14
    {"Ctrl+K S", "workbench.action.files.saveAll", {}},                                    // 15
    {"Ctrl+K P", "workbench.action.files.copyPathOfActiveFile", {}},                       // 16
    {"Ctrl+K R", "workbench.action.files.revealActiveFileInWindows", {}},                  // 17
    {"Ctrl+Shift+T", "workbench.action.reopenClosedEditor", {}},                           // 18
    {"Ctrl+P", "workbench.action.quickOpen", {}},                                          // 19
    {"Ctrl+Shift+P", "workbench.action.showCommands", {}},                                 // 20
    {"Escape", "workbench.action.closeQuickOpen", "inQuickOpen"},                          // 21
    {"Enter", "workbench.action.acceptSelectedQuickOpenItem", "inQuickOpen"},              // 22
    {"Ctrl+F", "actions.find", {}},                                                        // 23
    {"Ctrl+H", "editor.action.startFindReplaceAction", {}},                                // 24
    {"Ctrl+Shift+F", "workbench.action.findInFiles", {}},                                  // 25
    {"Ctrl+Shift+H", "workbench.action.replaceInFiles", {}},                               // 26
    {"F3", "editor.action.nextMatchFindAction", "editorTextFocus"},                        // 27
    {"Shift+F3", "editor.action.previousMatchFindAction", "editorTextFocus"},              // 28
    {"Enter", "editor.action.nextMatchFindAction", "findInputFocussed"},                   // 29
    {"Shift+Enter", "editor.action.previousMatchFindAction", "findInputFocussed"},         // 30
    {"Alt+Enter", "editor.action.selectAllMatches", "findWidgetVisible"},                  // 31
    {"Escape", "closeFindWidget", "findWidgetVisible"},                                    // 32
    {"Ctrl+G", "toggleSearchPreserveCase", "findWidgetVisible"},                           // 33
    {"Ctrl+Shift+K", "editor.action.deleteLines", "editorTextFocus && !editorReadonly"},   // 34
    {"Ctrl+Enter", "editor.action.insertLineAfter", "editorTextFocus && !editorReadonly"}, // 35
    {"Ctrl+Shift+Enter", "editor.action.insertLineBefore",
     "editorTextFocus && !editorReadonly"},                                                  // 36
    {"Alt+Down", "editor.action.moveLinesDownAction", "editorTextFocus && !editorReadonly"}, // 37
    {"Alt+Up", "editor.action.moveLinesUpAction", "editorTextFocus && !editorReadonly"},     // 38
    {"Shift+Alt+Down", "editor.action.copyLinesDownAction",
     "editorTextFocus && !editorReadonly"},                                                    // 39
    {"Shift+Alt+Up", "editor.action.copyLinesUpAction", "editorTextFocus && !editorReadonly"}, // 40
    {"Ctrl+Shift+\\", "editor.action.jumpToBracket", "editorTextFocus"},                       // 41
    {"Ctrl+]", "editor.action.indentLines", "editorTextFocus && !editorReadonly"},             // 42
    {"Ctrl+[", "editor.action.outdentLines", "editorTextFocus && !editorReadonly"},            // 43
    {"Home", "cursorHome", "editorTextFocus"},                                                 // 44
    {"End", "cursorEnd", "editorTextFocus"},                                                   // 45
    {"Ctrl+Home", "cursorTop", "editorTextFocus"},                                             // 46
    {"Ctrl+End", "cursorBottom", "editorTextFocus"},                                           // 47
    {"Ctrl+Up", "scrollLineUp", "editorTextFocus"},                                            // 48
    {"Ctrl+Down", "scrollLineDown", "editorTextFocus"},                                        // 49
    {"Alt+PageUp", "scrollPageUp", "editorTextFocus"},                                         // 50
    {"Alt+PageDown", "scrollPageDown", "editorTextFocus"},                                     // 51
    {"Ctrl+Shift+[", "editor.fold", "editorTextFocus"},                                        // 52
    {"Ctrl+Shift+]", "editor.unfold", "editorTextFocus"},                                      // 53
    {"Ctrl+K Ctrl+[", "editor.foldRecursively", "editorTextFocus"},                            // 54
    {"Ctrl+K Ctrl+]", "editor.unfoldRecursively", "editorTextFocus"},                          // 55
    {"Ctrl+K Ctrl+0", "editor.foldAll", {}},                                                   // 56
    {"Ctrl+K Ctrl+J", "editor.unfoldAll", {}},                                                 // 57
    {"Ctrl+K Ctrl+1", "editor.foldLevel1", "editorTextFocus"},                                 // 58
    {"Ctrl+K Ctrl+2", "editor.foldLevel2", "editorTextFocus"},                                 // 59
    {"Ctrl+K Ctrl+3", "editor.foldLevel3", "editorTextFocus"},                                 // 60
    {"Ctrl+K Ctrl+4", "editor.foldLevel4", "editorTextFocus"},                                 // 61
    {"Ctrl+K Ctrl+5", "editor.foldLevel5", "editorTextFocus"},                                 // 62
    {"Ctrl+K Ctrl+6", "editor.foldLevel6", "editorTextFocus"},                                 // 63
    {"Ctrl+K Ctrl+7", "editor.foldLevel7", "editorTextFocus"},                                 // 64
    {"Ctrl+/", "editor.action.commentLine", "editorTextFocus && !editorReadonly"},             // 65
    {"Ctrl+Shift+A", "editor.action.blockComment", "editorTextFocus && !editorReadonly"},      // 66
    {"Ctrl+K Ctrl+C", "editor.action.addCommentLine", {}},                                     // 67
    {"Ctrl+K Ctrl+U", "editor.action.removeCommentLine", {}},                                  // 68
    {"Alt+Z", "editor.action.toggleWordWrap", {}},                                             // 69
    {"Ctrl+A", "editor.action.selectAll", {}},                                                 // 70
    {"Ctrl+L", "expandLineSelection", "editorTextFocus"},                                      // 71
    {"Ctrl+Shift+L", "editor.action.selectHighlights", "editorTextFocus"},                     // 72
    {"Ctrl+D", "editor.action.addSelectionToNextFindMatch", "editorTextFocus"},                // 73
    {"Ctrl+U", "cursorUndo", "editorTextFocus"},                                               // 74
    {"Shift+Home", "cursorHomeSelect", "editorTextFocus"},                                     // 75
    {"Shift+End", "cursorEndSelect", "editorTextFocus"},                                       // 76
    {"Ctrl+Shift+Home", "cursorTopSelect", "editorTextFocus"},                                 // 77
    {"Ctrl+Shift+End", "cursorBottomSelect", "editorTextFocus"},                               // 78
    {"Escape", "cancelSelection", "editorHasSelection"},                                       // 79
    {"Ctrl+Alt+Up", "editor.action.insertCursorAbove", "editorTextFocus"},                     // 80
    {"Ctrl+Alt+Down", "editor.action.insertCursorBelow", "editorTextFocus"},                   // 81
    {"Ctrl+Shift+Alt+Up", "editor.action.insertCursorAbove", "editorTextFocus"},               // 82
    {"Ctrl+Shift+Alt+Down", "editor.action.insertCursorBelow", "editorTextFocus"},             // 83
    {"Ctrl+G", "workbench.action.gotoLine", {}},                                               // 84
    {"F12", "editor.action.revealDefinition", "editorTextFocus"},                              // 85
    {"Alt+F12", "editor.action.peekDefinition", "editorTextFocus"},                            // 86
    {"Ctrl+F12", "editor.action.revealDefinitionAside", "editorTextFocus"},                    // 87
    {"Shift+F12", "editor.action.goToReferences", "editorTextFocus"},                          // 88
    {"Ctrl+Shift+O", "workbench.action.gotoSymbol", {}},                                       // 89
    {"Ctrl+T", "workbench.action.showAllSymbols", {}},                                         // 90
    {"Ctrl+Shift+M", "workbench.actions.view.problems", {}},                                   // 91
    {"F8", "editor.action.marker.nextInFiles", "editorTextFocus"},                             // 92
    {"Shift+F8", "editor.action.marker.prevInFiles", "editorTextFocus"},                       // 93
    {"Alt+Left", "workbench.action.navigateBack", {}},                                         // 94
    {"Alt+Right", "workbench.action.navigateForward", {}},                                     // 95
    {"Ctrl+Tab", "workbench.action.quickOpenPreviousRecentlyUsedEditor", {}},                  // 96
    {"Ctrl+Shift+Tab", "workbench.action.quickOpenLeastRecentlyUsedEditor", {}},               // 97
    {"Ctrl+M", "editor.action.toggleMinimap", "editorTextFocus"},                              // 98
    {"Ctrl+Space", "editor.action.triggerSuggest", "editorTextFocus"},                         // 99
    {"Ctrl+Shift+Space", "editor.action.triggerParameterHints", "editorTextFocus"},         // 100
    {"Tab", "acceptSelectedSuggestion", "suggestWidgetVisible"},                            // 101
    {"Enter", "acceptSelectedSuggestion", "suggestWidgetVisible"},                          // 102
    {"Escape", "hideSuggestWidget", "suggestWidgetVisible"},                                // 103
    {"Ctrl+.", "editor.action.quickFix", "editorTextFocus"},                                // 104
    {"F2", "editor.action.rename", "editorTextFocus"},                                      // 105
    {"Ctrl+Shift+I", "editor.action.formatDocument", "editorTextFocus && !editorReadonly"}, // 106
    {"Ctrl+K Ctrl+F", "editor.action.formatSelection",
     "editorTextFocus && editorHasSelection"},                       // 107
    {"Ctrl+Shift+R", "editor.action.refactor", "editorTextFocus"},   // 108
    {"Ctrl+K Ctrl+I", "editor.action.showHover", "editorTextFocus"}, // 109
    {"Ctrl+K Ctrl+X", "editor.action.trimTrailingWhitespace",
     "editorTextFocus && !editorReadonly"},                                             // 110
    {"Ctrl+K Ctrl+M", "workbench.action.editor.changeLanguageMode", "editorTextFocus"}, // 111
    {"Ctrl+K Ctrl+V", "markdown.showPreviewToSide", "editorTextFocus"},                 // 112
    {"Ctrl+=", "workbench.action.zoomIn", {}},                                          // 113
    {"Ctrl+-", "workbench.action.zoomOut", {}},                                         // 114
    {"Ctrl+0", "workbench.action.zoomReset", {}},                                       // 115
    {"Ctrl+B", "workbench.action.toggleSidebarVisibility", {}},                         // 116
    {"Ctrl+J", "workbench.action.togglePanel", {}},                                     // 117
    {"Ctrl+`", "workbench.action.terminal.toggleTerminal", {}},                         // 118
    {"Ctrl+Shift+E", "workbench.view.explorer", {}},                                    // 119
    {"Ctrl+Shift+F", "workbench.view.search", {}},                                      // 120
    {"Ctrl+Shift+G", "workbench.view.scm", {}},                                         // 121
    {"Ctrl+Shift+D", "workbench.view.debug", {}},                                       // 122
    {"Ctrl+Shift+X", "workbench.view.extensions", {}},                                  // 123
    {"F11", "workbench.action.toggleFullScreen", {}},                                   // 124
    {"Ctrl+Shift+9", "workbench.action.toggleDevTools", {}},                            // 125
    {"Ctrl+K Z", "workbench.action.toggleZenMode", {}},                                 // 126
    {"Ctrl+\\", "workbench.action.splitEditor", {}},                                    // 127
    {"Ctrl+1", "workbench.action.focusFirstEditorGroup", {}},                           // 128
    {"Ctrl+2", "workbench.action.focusSecondEditorGroup", {}},                          // 129
    {"Ctrl+3", "workbench.action.focusThirdEditorGroup", {}},                           // 130
    {"Ctrl+Alt+Left", "workbench.action.moveEditorToPreviousGroup", {}},                // 131
    {"Ctrl+Alt+Right", "workbench.action.moveEditorToNextGroup", {}},                   // 132
    {"Ctrl+K Ctrl+Left", "workbench.action.focusPreviousGroup", {}},                    // 133
    {"Ctrl+K Ctrl+Right", "workbench.action.focusNextGroup", {}},                       // 134
    {"Ctrl+4", "workbench.action.openEditorAtIndex4", {}},                              // 135
    {"Ctrl+5", "workbench.action.openEditorAtIndex5", {}},                              // 136
    {"Ctrl+6", "workbench.action.openEditorAtIndex6", {}},                              // 137
    {"Ctrl+7", "workbench.action.openEditorAtIndex7", {}},                              // 138
    {"Ctrl+8", "workbench.action.openEditorAtIndex8", {}},                              // 139
    {"Ctrl+9", "workbench.action.lastEditorInGroup", {}},                               // 140
    {"Ctrl+Shift+Tab", "workbench.action.previousEditor", {}},                          // 141
    {"Ctrl+Tab", "workbench.action.nextEditor", {}},                                    // 142
    {"F5", "workbench.action.debug.start", {}},                                         // 143
    {"F5", "workbench.action.debug.continue", "inDebugMode"},                           // 144
    {"Shift+F5", "workbench.action.debug.stop", {}},                                    // 145
    {"Ctrl+Shift+F5", "workbench.action.debug.restart", {}},                            // 146
    {"F9", "editor.debug.action.toggleBreakpoint", {}},                                 // 147
    {"F10", "workbench.action.debug.stepOver", {}},                                     // 148
    {"F11", "workbench.action.debug.stepInto", {}},                                     // 149
    {"Shift+F11", "workbench.action.debug.stepOut", {}},                                // 150
    {"Ctrl+K Ctrl+I", "editor.debug.action.showDebugHover", {}},                        // 151
    {"Escape", "workbench.action.debug.stop", "inDebugMode"},                           // 152
    {"Ctrl+Shift+`", "workbench.action.terminal.new", {}},                              // 153
    {"Ctrl+Shift+5", "workbench.action.terminal.split", {}},                            // 154
    {"Ctrl+C", "workbench.action.terminal.copySelection", "terminalFocus"},             // 155
    {"Ctrl+V", "workbench.action.terminal.paste", "terminalFocus"},                     // 156
    {"Ctrl+Up", "workbench.action.terminal.scrollUp", "terminalFocus"},                 // 157
    {"Ctrl+Down", "workbench.action.terminal.scrollDown", "terminalFocus"},             // 158
    {"Ctrl+Shift+Home", "workbench.action.terminal.scrollToTop", "terminalFocus"},      // 159
    {"Ctrl+Shift+End", "workbench.action.terminal.scrollToBottom", "terminalFocus"},    // 160
    {"Escape", "workbench.action.terminal.focusExit", "terminalFocus"},                 // 161
    {"Ctrl+K", "workbench.action.terminal.clear", "terminalFocus"},                     // 162
    {"Ctrl+Shift+V", "markdown.showPreview", {}},                                       // 163
    {"Ctrl+K V", "markdown.showPreviewToSide", {}},                                     // 164
    {"Alt+F5", "workbench.action.editor.nextChange", "isInDiffEditor"},                 // 165
    {"Shift+Alt+F5", "workbench.action.editor.previousChange", "isInDiffEditor"},       // 166
    {"Enter", "list.openItem", "listFocus"},                                            // 167
    {"Space", "list.toggleExpand", "listFocus"},                                        // 168
    {"Ctrl+K Ctrl+B", "breadcrumbs.toggleVisibility", {}},                              // 169
    {"Alt+Left", "breadcrumbs.focusPrevious", "breadcrumbsFocused"},                    // 170
    {"Alt+Right", "breadcrumbs.focusNext", "breadcrumbsFocused"},                       // 171
    {"Tab", "jumpToNextSnippetPlaceholder", "inSnippetMode"},                           // 172
    {"Shift+Tab", "jumpToPrevSnippetPlaceholder", "inSnippetMode"},                     // 173
    {"Escape", "leaveSnippet", "inSnippetMode"},                                        // 174
    {"Ctrl+Shift+Space", "editor.action.triggerParameterHints", "editorTextFocus"},     // 175
    {"Ctrl+Shift+O", "editor.action.organizeImports", "editorTextFocus"},               // 176
    {"Ctrl+,", "workbench.action.openSettings", {}},                                    // 177
    {"Ctrl+K Ctrl+Shift+S", "workbench.action.openGlobalKeybindings", {}},              // 178
    {"Ctrl+Shift+V", "editor.action.toggleRenderWhitespace", {}},                       // 179
    {"Ctrl+K T", "workbench.action.selectTheme", {}},                                   // 180
    {"Ctrl+K E", "workbench.action.openSnippets", {}},                                  // 181
    {"Ctrl+Shift+U", "workbench.action.output.toggleOutput", {}},                       // 182
    {"Ctrl+Shift+F10", "editor.action.peekImplementation", "editorTextFocus"},          // 183
    {"Ctrl+Shift+Alt+Up", "cursorColumnSelectUp", "editorTextFocus"},                   // 184
    {"Ctrl+Shift+Alt+Down", "cursorColumnSelectDown", "editorTextFocus"},               // 185
    {"Ctrl+Shift+Alt+PageUp", "cursorColumnSelectPageUp", "editorTextFocus"},           // 186
    {"Ctrl+Shift+Alt+PageDown", "cursorColumnSelectPageDown", "editorTextFocus"},       // 187
    {"Ctrl+K Shift+Left", "workbench.action.moveActiveEditorGroupLeft", {}},            // 188
    {"Ctrl+K Shift+Right", "workbench.action.moveActiveEditorGroupRight", {}},          // 189
    {"Ctrl+K Shift+Up", "workbench.action.moveActiveEditorGroupUp", {}},                // 190
    {"Ctrl+K Shift+Down", "workbench.action.moveActiveEditorGroupDown", {}},            // 191
    {"Ctrl+Shift+L", "editor.action.selectHighlights", "editorTextFocus"},              // 192
    {"Ctrl+F2", "editor.action.changeAll", "editorTextFocus"},                          // 193
    {"Ctrl+Shift+Alt+Up", "editor.action.insertCursorAbove", "editorTextFocus"},        // 194
    {"Ctrl+Shift+Alt+Down", "editor.action.insertCursorBelow", "editorTextFocus"},      // 195
    {"Ctrl+Shift+Right", "editor.action.smartSelect.expand", "editorTextFocus"},        // 196
    {"Ctrl+Shift+Left", "editor.action.smartSelect.shrink", "editorTextFocus"},         // 197
    {"Ctrl+K Ctrl+U", "editor.action.transformToUppercase",
     "editorTextFocus && editorHasSelection"}, // 198
    {"Ctrl+K Ctrl+L", "editor.action.transformToLowercase",
     "editorTextFocus && editorHasSelection"},                                              // 199
    {"Ctrl+K Ctrl+N", "editor.action.toggleLineNumbers", {}},                               // 200
    {"Ctrl+K Ctrl+R", "editor.action.toggleRenderWhitespace", {}},                          // 201
    {"Ctrl+F12", "editor.action.goToImplementation", "editorTextFocus"},                    // 202
    {"Shift+F12", "editor.action.referenceSearch.trigger", "editorTextFocus"},              // 203
    {"Ctrl+End", "cursorBottom", "editorTextFocus"},                                        // 204
    {"Ctrl+Home", "cursorTop", "editorTextFocus"},                                          // 205
    {"Ctrl+Left", "cursorWordLeft", "editorTextFocus"},                                     // 206
    {"Ctrl+Right", "cursorWordRight", "editorTextFocus"},                                   // 207
    {"Ctrl+Shift+Left", "cursorWordLeftSelect", "editorTextFocus"},                         // 208
    {"Ctrl+Shift+Right", "cursorWordRightSelect", "editorTextFocus"},                       // 209
    {"Ctrl+Backspace", "deleteWordLeft", "editorTextFocus && !editorReadonly"},             // 210
    {"Ctrl+Delete", "deleteWordRight", "editorTextFocus && !editorReadonly"},               // 211
    {"Ctrl+J", "editor.action.joinLines", "editorTextFocus && !editorReadonly"},            // 212
    {"Ctrl+M", "editor.action.toggleTabFocusMode", "editorTextFocus"},                      // 213
    {"Tab", "editor.emmet.action.expandAbbreviation", "emmetSuggestActive"},                // 214
    {"Ctrl+Enter", "notebook.cell.execute", "notebookCellFocused"},                         // 215
    {"Ctrl+Shift+Enter", "notebook.cell.executeAndSelectBelow", "notebookCellFocused"},     // 216
    {"Ctrl+L", "workbench.action.output.clear", "focusedView == 'workbench.panel.output'"}, // 217
    {"F1", "workbench.action.showAccessibilityHelp", {}},                                   // 218
    {"Ctrl+K Ctrl+H", "workbench.action.toggleHighContrast", {}},                           // 219
    {"Ctrl+Enter", "git.commit", "scmInputIsFocused"},                                      // 220
    {"Ctrl+K Ctrl+G", "workbench.action.openGlobalKeybindingsFile", {}},                    // 221
    {"Ctrl+K Ctrl+W", "workbench.action.closeAllEditors", {}},                              // 222
    {"Ctrl+K Ctrl+U", "workbench.action.closeUnmodifiedEditors", {}},                       // 223
    {"Ctrl+K W", "workbench.action.closeEditorsInGroup", {}},                               // 224
    {"Ctrl+Shift+W", "workbench.action.closeWindow", {}},                                   // 225
    {"Ctrl+K Shift+Enter", "workbench.action.pinEditor", {}},                               // 226
    {"Ctrl+Alt+Left", "workbench.action.navigateBack", {}},                                 // 227
    {"Ctrl+Alt+Right", "workbench.action.navigateForward", {}},                             // 228
    {"Ctrl+-", "workbench.action.navigateBack", {}},                                        // 229
    {"Ctrl+Shift+-", "workbench.action.navigateForward", {}},                               // 230
    {"Escape", "workbench.action.focusActiveEditorGroup", "terminalFocus"},                 // 231
    {"Ctrl+Shift+[", "workbench.action.terminal.focusPrevious", "terminalFocus"},           // 232
    {"Ctrl+Shift+]", "workbench.action.terminal.focusNext", "terminalFocus"},               // 233
    {"Ctrl+F", "workbench.action.terminal.focusFindWidget", "terminalFocus"},               // 234
    {"F2", "workbench.action.terminal.rename", "terminalTabsFocus"},                        // 235
    {"Ctrl+Shift+]", "workbench.action.toggleMaximizedPanel", {}},                          // 236
    {"Ctrl+Shift+Y", "workbench.debug.action.toggleRepl", {}},                              // 237
    {"Ctrl+Shift+F5", "workbench.action.debug.restart", "inDebugMode"},                     // 238
    {"Ctrl+Shift+F11", "workbench.action.debug.stepOut", "inDebugMode"},                    // 239
    {"F10", "workbench.action.debug.stepOver", "inDebugMode"},                              // 240
    {"F11", "workbench.action.debug.stepInto", "inDebugMode"},                              // 241
    {"Ctrl+K Ctrl+I", "editor.debug.action.showDebugHover", "inDebugMode"},                 // 242
    {"Shift+F9", "editor.debug.action.toggleInlineBreakpoint", {}},                         // 243
    {"Ctrl+Shift+F9", "editor.debug.action.toggleConditionalBreakpoint", {}},               // 244
    {"Up", "repl.action.historyPrevious", "inDebugRepl"},                                   // 245
    {"Down", "repl.action.historyNext", "inDebugRepl"},                                     // 246
    {"Ctrl+Shift+1", "search.action.focusFirstSearchResult", {}},                           // 247
    {"Ctrl+Shift+B", "workbench.action.tasks.build", {}},                                   // 248
    {"Ctrl+K Ctrl+T", "workbench.action.tasks.runTask", {}},                                // 249
    {"Escape", "workbench.scm.action.discardAllChanges", "scmInputIsFocused"},              // 250
    {"Ctrl+K Ctrl+Shift+S", "workbench.action.openGlobalKeybindings", {}},                  // 251
    {"Ctrl+K Ctrl+E", "workbench.extensions.action.showRecommendedExtensions", {}},         // 252
    {"Ctrl+R", "workbench.action.openRecent", {}},                                          // 253
    {"Ctrl+K Ctrl+B", "breadcrumbs.toggleVisibility", {}},                                  // 254
    {"Ctrl+K Ctrl+S", "workbench.action.toggleSidebarPosition", {}},                        // 255
    {"Ctrl+Shift+PageUp", "workbench.action.terminal.scrollUpPage", "terminalFocus"},       // 256
    {"Ctrl+Shift+PageDown", "workbench.action.terminal.scrollDownPage", "terminalFocus"},   // 257
    {"Ctrl+K Ctrl+8", "editor.foldAllBlockComments", "editorTextFocus"},                    // 258
    {"Ctrl+K Ctrl+L", "editor.toggleFold", "editorTextFocus"},                              // 259
    {"Ctrl+K F12", "editor.action.revealDefinitionAside", "editorTextFocus"},               // 260
    {"Ctrl+Alt+F12", "editor.action.openDeclarationToTheSide", "editorTextFocus"},          // 261
    {"Ctrl+Shift+Y", "workbench.debug.action.toggleRepl", "inDebugMode"},                   // 262
    {"Ctrl+Space", "toggleSuggestionDetails", "suggestWidgetVisible"},                      // 263
    {"Ctrl+Shift+Space", "editor.action.triggerParameterHints",
     "editorTextFocus && parameterHintsVisible"},                                       // 264
    {"Tab", "editor.action.inlineSuggest.commit", "inlineSuggestionVisible"},           // 265
    {"Alt+]", "editor.action.inlineSuggest.showNext", "inlineSuggestionVisible"},       // 266
    {"Alt+[", "editor.action.inlineSuggest.showPrevious", "inlineSuggestionVisible"},   // 267
    {"Ctrl+K Ctrl+F2", "editor.action.linkedEditing", {}},                              // 268
    {"Ctrl+U", "cursorUndo", "editorTextFocus"},                                        // 269
    {"Ctrl+Shift+U", "cursorRedo", "editorTextFocus"},                                  // 270
    {"Tab", "jumpToNextSnippetPlaceholder", "inSnippetMode && hasNextTabstop"},         // 271
    {"Shift+Tab", "jumpToPrevSnippetPlaceholder", "inSnippetMode && hasPrevTabstop"},   // 272
    {"Escape", "leaveSnippet", "inSnippetMode"},                                        // 273
    {"Ctrl+Shift+M", "editor.action.toggleMinimap", {}},                                // 274
    {"Ctrl+K Ctrl+A", "workbench.action.toggleActivityBarVisibility", {}},              // 275
    {"Ctrl+K Ctrl+S", "workbench.action.toggleStatusbarVisibility", {}},                // 276
    {"Ctrl+Shift+N", "workbench.action.newWindow", {}},                                 // 277
    {"Ctrl+Shift+Alt+N", "workbench.action.duplicateWorkspaceInNewWindow", {}},         // 278
    {"Ctrl+K U", "workbench.action.files.revert", {}},                                  // 279
    {"Ctrl+K Ctrl+\\", "workbench.action.toggleEditorGroupLayout", {}},                 // 280
    {"Ctrl+0", "workbench.action.focusSideBar", {}},                                    // 281
    {"Ctrl+Alt+Tab", "workbench.action.showAllEditors", {}},                            // 282
    {"Ctrl+K F", "workbench.action.closeFolder", {}},                                   // 283
    {"Ctrl+K Ctrl+Z", "workbench.action.toggleCenteredLayout", {}},                     // 284
    {"Ctrl+K Ctrl+Shift+P", "workbench.action.files.copyRelativePathOfActiveFile", {}}, // 285
    {"Ctrl+I", "editor.action.triggerSuggest", "editorTextFocus"},                      // 286
    {"Ctrl+Shift+L", "editor.action.selectAllOccurrencesOfFindMatch",
     "editorTextFocus && editorHasSelection"},                                             // 287
    {"Ctrl+Shift+.", "breadcrumbs.focusAndSelect", "breadcrumbsVisible"},                  // 288
    {"Ctrl+Alt+1", "workbench.action.editorLayoutSingle", {}},                             // 289
    {"Ctrl+Alt+2", "workbench.action.editorLayoutTwoColumns", {}},                         // 290
    {"Ctrl+Alt+3", "workbench.action.editorLayoutThreeColumns", {}},                       // 291
    {"Ctrl+K Ctrl+P", "workbench.action.togglePanelPosition", {}},                         // 292
    {"Ctrl+Tab", "workbench.action.openNextRecentlyUsedEditorInGroup", "editorTextFocus"}, // 293
    {"Ctrl+K Ctrl+Q", "workbench.action.openLastEditorInGroup", {}},                       // 294
    {"Ctrl+K Ctrl+9", "editor.action.toggleRenderControlCharacter", {}},                   // 295
    {"Ctrl+T", "editor.action.transposeLetters", "editorTextFocus && !editorReadonly"},    // 296
    {"Ctrl+Alt+S", "workbench.action.toggleAutoSave", {}},                                 // 297
    {"Ctrl+K Ctrl+,", "workbench.action.openWorkspaceSettings", {}},                       // 298
    {"Ctrl+K Ctrl+Shift+,", "workbench.action.openSettingsJson", {}},                      // 299
    {"Ctrl+K Ctrl+Shift+K", "workbench.action.openDefaultKeybindingsFile", {}},            // 300
};

} // namespace

// Builds a new vector at each call, parsing all rows again, and the caller owns the result.
// Element i comes from table row i + 1, so row 1 is element 0 and row 300 is element 299. The
// elements own their strings and chords and can be changed or moved without touching the table.
// Running out of memory throws as usual, but a bad row does not: it ends the process, so callers
// have no parse error to handle.
std::vector<Keybinding> default_keybindings() {
  std::vector<Keybinding> rows;
  // The final size is known, since each row gives exactly one element. Reserving it means that the
  // vector allocates its storage once and the loop never moves elements to a larger block.
  rows.reserve(std::size(kDefaultRows));
  // Has to run from first to last and append, because position decides between rows with the same
  // keys. Rows 143 and 144 show this: F5 starts debugging without a clause, and the row after it
  // continues debugging under inDebugMode. A scan from the back meets the narrower row first and
  // falls through to the general one when its clause fails. Sorting the rows or merging equal keys
  // here would lose that.
  for (const DefaultRow& r : kDefaultRows) {
    // For row 178, "Ctrl+K Ctrl+Shift+S", this gives two chords: key 10 with CTRL, then key 18
    // with CTRL and SHIFT. The modifiers are joined into one set of bits, so the order in which a
    // row writes them makes no difference to the result.
    auto chords = parse_key_sequence(r.keys);
    // Catches unknown key names and chords without a key. An empty key text is no error for
    // parse_key_sequence, which returns zero chords for it, so each row has to bring at least one
    // chord of its own. The message prints the key text with an explicit length, because a
    // string_view does not promise a terminating zero, and printf expects that length as an int.
    if (!chords) {
      // The table is fixed at build time; a row that does not parse is a defect of the build.
      std::fprintf(stderr, "default key binding %.*s: %s\n", static_cast<int>(r.keys.size()),
                   r.keys.data(), chords.error().message().c_str());
      // Stops at the first bad row, so several broken rows come to light one run at a time.
      // Skipping the row instead would shift the later elements against the row numbers in the
      // table and could let an earlier row with the same keys take effect unnoticed. abort runs no
      // destructors, so the message has to be written before it.
      std::abort();
    }
    // The chords can be moved out because the check above has passed and they are not used again.
    // An empty clause turns into nullopt, so a binding without a condition can be told apart by
    // testing the optional, with no need to look at the text. The string has to be built
    // explicitly, since a string_view does not convert to std::string by itself.
    rows.push_back({std::move(*chords), std::string(r.command),
                    r.when.empty() ? std::nullopt : std::optional<std::string>(r.when)});
  }
  return rows;
}

} // namespace tarn::keymap
