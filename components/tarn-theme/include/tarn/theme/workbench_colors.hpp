// Workbench colours: the 289 optional colours of a theme's interface elements, each named by a
// fixed camelCase key, with the decoding of a theme file's "colors" (object by key, or array by
// position) and the writer of the object form.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/json/value.hpp"
#include "tarn/theme/color.hpp"

namespace tarn::theme {

// Ties 289 fixed key texts to positions and keeps one optional colour at each, so a theme's
// colours sit in a flat array rather than a map. The key table and the entry array share this
// constant as their length, and a position found by key indexes both. Colours come in by decoding
// parsed JSON or by setting positions directly, and go out by position or as a JSON object. When a
// key is added, this count must grow with it: surplus table initialisers do not compile, while
// missing ones silently leave empty texts at the table's end.
inline constexpr std::size_t kWorkbenchColorCount = 289;

// The keys by position.
inline constexpr std::array<std::string_view, kWorkbenchColorCount> kWorkbenchColorKeys = {
    "editorBackground",                         // 0
    "editorForeground",                         // 1
    "editorLineHighlightBackground",            // 2
    "editorSelectionBackground",                // 3
    "editorSelectionForeground",                // 4
    "editorInactiveSelectionBackground",        // 5
    "editorSelectionHighlightBackground",       // 6
    "editorFindMatchBackground",                // 7
    "editorFindMatchHighlightBackground",       // 8
    "editorFindRangeHighlightBackground",       // 9
    "editorWordHighlightBackground",            // 10
    "editorWordHighlightStrongBackground",      // 11
    "editorLineNumberForeground",               // 12
    "editorLineNumberActiveForeground",         // 13
    "editorCursorForeground",                   // 14
    "editorCursorBackground",                   // 15
    "editorWhitespaceForeground",               // 16
    "editorIndentGuideBackground",              // 17
    "editorIndentGuideActiveBackground",        // 18
    "editorRulerForeground",                    // 19
    "editorBracketMatchBackground",             // 20
    "editorBracketMatchBorder",                 // 21
    "editorOverviewRulerBorder",                // 22
    "editorGutterAddedBackground",              // 23
    "editorGutterModifiedBackground",           // 24
    "editorGutterDeletedBackground",            // 25
    "editorErrorForeground",                    // 26
    "editorErrorBorder",                        // 27
    "editorWarningForeground",                  // 28
    "editorWarningBorder",                      // 29
    "editorInfoForeground",                     // 30
    "editorInfoBorder",                         // 31
    "editorHintForeground",                     // 32
    "editorHoverHighlightBackground",           // 33
    "editorLinkActiveForeground",               // 34
    "editorStickyScrollBackground",             // 35
    "editorStickyScrollHoverBackground",        // 36
    "editorStickyScrollBorder",                 // 37
    "editorWidgetBackground",                   // 38
    "editorWidgetForeground",                   // 39
    "editorWidgetBorder",                       // 40
    "editorSuggestWidgetBackground",            // 41
    "editorSuggestWidgetBorder",                // 42
    "editorSuggestWidgetForeground",            // 43
    "editorSuggestWidgetSelectedBackground",    // 44
    "editorSuggestWidgetHighlightForeground",   // 45
    "editorHoverWidgetBackground",              // 46
    "editorHoverWidgetForeground",              // 47
    "editorHoverWidgetBorder",                  // 48
    "editorHoverWidgetStatusBarBackground",     // 49
    "editorInlayHintForeground",                // 50
    "editorInlayHintBackground",                // 51
    "editorLightBulbForeground",                // 52
    "editorLightBulbAutoFixForeground",         // 53
    "editorGroupBorder",                        // 54
    "editorGroupHeaderTabsBackground",          // 55
    "editorGroupHeaderTabsBorder",              // 56
    "editorGroupHeaderNoTabsBackground",        // 57
    "editorPaneBackground",                     // 58
    "sideBarBackground",                        // 59
    "sideBarForeground",                        // 60
    "sideBarBorder",                            // 61
    "sideBarTitleForeground",                   // 62
    "sideBarSectionHeaderBackground",           // 63
    "sideBarSectionHeaderForeground",           // 64
    "sideBarSectionHeaderBorder",               // 65
    "activityBarBackground",                    // 66
    "activityBarForeground",                    // 67
    "activityBarInactiveForeground",            // 68
    "activityBarBorder",                        // 69
    "activityBarActiveBorder",                  // 70
    "activityBarActiveBackground",              // 71
    "activityBarBadgeBackground",               // 72
    "activityBarBadgeForeground",               // 73
    "statusBarBackground",                      // 74
    "statusBarForeground",                      // 75
    "statusBarBorder",                          // 76
    "statusBarDebuggingBackground",             // 77
    "statusBarDebuggingForeground",             // 78
    "statusBarDebuggingBorder",                 // 79
    "statusBarNoFolderBackground",              // 80
    "statusBarNoFolderForeground",              // 81
    "statusBarNoFolderBorder",                  // 82
    "statusBarItemHoverBackground",             // 83
    "statusBarItemActiveBackground",            // 84
    "statusBarItemProminentBackground",         // 85
    "statusBarItemProminentHoverBackground",    // 86
    "statusBarItemRemoteBackground",            // 87
    "statusBarItemRemoteForeground",            // 88
    "statusBarItemErrorBackground",             // 89
    "statusBarItemErrorForeground",             // 90
    "statusBarItemWarningBackground",           // 91
    "statusBarItemWarningForeground",           // 92
    "tabActiveBackground",                      // 93
    "tabActiveForeground",                      // 94
    "tabInactiveBackground",                    // 95
    "tabInactiveForeground",                    // 96
    "tabBorder",                                // 97
    "tabActiveBorder",                          // 98
    "tabActiveBorderTop",                       // 99
    "tabUnfocusedActiveBackground",             // 100
    "tabUnfocusedActiveForeground",             // 101
    "tabUnfocusedInactiveBackground",           // 102
    "tabUnfocusedInactiveForeground",           // 103
    "tabHoverBackground",                       // 104
    "tabHoverForeground",                       // 105
    "tabHoverBorder",                           // 106
    "tabLastPinnedBorder",                      // 107
    "panelBackground",                          // 108
    "panelForeground",                          // 109
    "panelBorder",                              // 110
    "panelTitleActiveForeground",               // 111
    "panelTitleActiveBorder",                   // 112
    "panelTitleInactiveForeground",             // 113
    "panelInputBorder",                         // 114
    "panelSectionBorder",                       // 115
    "panelSectionHeaderBackground",             // 116
    "panelSectionHeaderForeground",             // 117
    "listHoverBackground",                      // 118
    "listHoverForeground",                      // 119
    "listActiveSelectionBackground",            // 120
    "listActiveSelectionForeground",            // 121
    "listActiveSelectionIconForeground",        // 122
    "listInactiveSelectionBackground",          // 123
    "listInactiveSelectionForeground",          // 124
    "listFocusBackground",                      // 125
    "listFocusForeground",                      // 126
    "listFocusOutline",                         // 127
    "listHighlightForeground",                  // 128
    "listDropBackground",                       // 129
    "listInvalidItemForeground",                // 130
    "listErrorForeground",                      // 131
    "listWarningForeground",                    // 132
    "listDeemphasizedForeground",               // 133
    "treeIndentGuidesStroke",                   // 134
    "treeTableColumnsBorder",                   // 135
    "inputBackground",                          // 136
    "inputForeground",                          // 137
    "inputBorder",                              // 138
    "inputPlaceholderForeground",               // 139
    "inputOptionActiveBackground",              // 140
    "inputOptionActiveBorder",                  // 141
    "inputOptionActiveForeground",              // 142
    "inputOptionHoverBackground",               // 143
    "inputValidationInfoBackground",            // 144
    "inputValidationInfoForeground",            // 145
    "inputValidationInfoBorder",                // 146
    "inputValidationWarningBackground",         // 147
    "inputValidationWarningForeground",         // 148
    "inputValidationWarningBorder",             // 149
    "inputValidationErrorBackground",           // 150
    "inputValidationErrorForeground",           // 151
    "inputValidationErrorBorder",               // 152
    "dropdownBackground",                       // 153
    "dropdownForeground",                       // 154
    "dropdownBorder",                           // 155
    "dropdownListBackground",                   // 156
    "buttonBackground",                         // 157
    "buttonForeground",                         // 158
    "buttonHoverBackground",                    // 159
    "buttonBorder",                             // 160
    "buttonSecondaryBackground",                // 161
    "buttonSecondaryForeground",                // 162
    "buttonSecondaryHoverBackground",           // 163
    "badgeBackground",                          // 164
    "badgeForeground",                          // 165
    "scrollBarShadow",                          // 166
    "scrollbarSliderBackground",                // 167
    "scrollbarSliderHoverBackground",           // 168
    "scrollbarSliderActiveBackground",          // 169
    "progressBarBackground",                    // 170
    "notificationBackground",                   // 171
    "notificationForeground",                   // 172
    "notificationBorder",                       // 173
    "notificationCenterHeaderBackground",       // 174
    "notificationCenterHeaderForeground",       // 175
    "notificationLinkForeground",               // 176
    "titleBarActiveBackground",                 // 177
    "titleBarActiveForeground",                 // 178
    "titleBarInactiveBackground",               // 179
    "titleBarInactiveForeground",               // 180
    "titleBarBorder",                           // 181
    "menuBackground",                           // 182
    "menuForeground",                           // 183
    "menuBorder",                               // 184
    "menuSelectionBackground",                  // 185
    "menuSelectionForeground",                  // 186
    "menuSelectionBorder",                      // 187
    "menuSeparatorBackground",                  // 188
    "peekViewBorder",                           // 189
    "peekViewEditorBackground",                 // 190
    "peekViewEditorMatchHighlightBackground",   // 191
    "peekViewResultBackground",                 // 192
    "peekViewResultMatchHighlightBackground",   // 193
    "peekViewResultForeground",                 // 194
    "peekViewTitleBackground",                  // 195
    "peekViewTitleLabelForeground",             // 196
    "peekViewTitleDescriptionForeground",       // 197
    "diffEditorInsertedTextBackground",         // 198
    "diffEditorRemovedTextBackground",          // 199
    "diffEditorInsertedLineBackground",         // 200
    "diffEditorRemovedLineBackground",          // 201
    "diffEditorInsertedTextBorder",             // 202
    "diffEditorRemovedTextBorder",              // 203
    "diffEditorBorder",                         // 204
    "diffEditorDiagonalFill",                   // 205
    "mergeCurrentHeaderBackground",             // 206
    "mergeCurrentContentBackground",            // 207
    "mergeIncomingHeaderBackground",            // 208
    "mergeIncomingContentBackground",           // 209
    "mergeCommonHeaderBackground",              // 210
    "mergeCommonContentBackground",             // 211
    "mergeBorder",                              // 212
    "minimapBackground",                        // 213
    "minimapSelectionHighlight",                // 214
    "minimapFindMatchHighlight",                // 215
    "minimapErrorHighlight",                    // 216
    "minimapWarningHighlight",                  // 217
    "minimapSliderBackground",                  // 218
    "minimapSliderHoverBackground",             // 219
    "minimapSliderActiveBackground",            // 220
    "breadcrumbForeground",                     // 221
    "breadcrumbBackground",                     // 222
    "breadcrumbFocusForeground",                // 223
    "breadcrumbActiveSelectionForeground",      // 224
    "breadcrumbPickerBackground",               // 225
    "focusBorder",                              // 226
    "foreground",                               // 227
    "disabledForeground",                       // 228
    "selectionBackground",                      // 229
    "widgetShadow",                             // 230
    "widgetBorder",                             // 231
    "descriptionForeground",                    // 232
    "errorForeground",                          // 233
    "iconForeground",                           // 234
    "contrastBorder",                           // 235
    "contrastActiveBorder",                     // 236
    "textLinkForeground",                       // 237
    "textLinkActiveForeground",                 // 238
    "textSeparatorForeground",                  // 239
    "textPreformatForeground",                  // 240
    "textPreformatBackground",                  // 241
    "textBlockQuoteBackground",                 // 242
    "textBlockQuoteBorder",                     // 243
    "textCodeBlockBackground",                  // 244
    "sashHoverBorder",                          // 245
    "toolbarHoverBackground",                   // 246
    "toolbarHoverOutline",                      // 247
    "toolbarActiveBackground",                  // 248
    "keybindingLabelBackground",                // 249
    "keybindingLabelForeground",                // 250
    "keybindingLabelBorder",                    // 251
    "keybindingLabelBottomBorder",              // 252
    "settingsHeaderForeground",                 // 253
    "settingsModifiedItemIndicator",            // 254
    "settingsDropdownBackground",               // 255
    "settingsDropdownBorder",                   // 256
    "settingsTextInputBorder",                  // 257
    "settingsNumberInputBorder",                // 258
    "checkboxBackground",                       // 259
    "checkboxForeground",                       // 260
    "checkboxBorder",                           // 261
    "quickInputBackground",                     // 262
    "quickInputForeground",                     // 263
    "pickerGroupBorder",                        // 264
    "pickerGroupForeground",                    // 265
    "debugToolbarBackground",                   // 266
    "welcomePageTileBackground",                // 267
    "welcomePageProgressForeground",            // 268
    "terminalForeground",                       // 269
    "terminalBackground",                       // 270
    "terminalCursorForeground",                 // 271
    "terminalCursorBackground",                 // 272
    "terminalSelectionBackground",              // 273
    "terminalInactiveSelectionBackground",      // 274
    "terminalTabActiveBorder",                  // 275
    "testingIconPassed",                        // 276
    "testingIconFailed",                        // 277
    "testingIconErrored",                       // 278
    "testingIconSkipped",                       // 279
    "testingIconQueued",                        // 280
    "testingIconUnset",                         // 281
    "gitDecorationAddedResourceForeground",     // 282
    "gitDecorationModifiedResourceForeground",  // 283
    "gitDecorationDeletedResourceForeground",   // 284
    "gitDecorationUntrackedResourceForeground", // 285
    "gitDecorationIgnoredResourceForeground",   // 286
    "gitDecorationConflictResourceForeground",  // 287
    "gitDecorationSubmoduleResourceForeground", // 288
};

// A plain value type: copies are independent, and a default-constructed object has all entries
// absent. Positions carry no names of their own here; entry i belongs to the key at
// kWorkbenchColorKeys[i], so reordering the table changes the meaning of every hard-coded
// position. Absent (an empty optional) differs from a colour with alpha 0: the first says the
// theme gives no colour, the second gives a fully transparent one.
class WorkbenchColors {
public:
  // Decoding errors are the cause texts: "invalid type: …, expected a string", the colour
  // parser's message, "invalid type: …, expected struct WorkbenchColors",
  // "invalid length N, expected fewer elements in array".
  using Decoded = std::expected<WorkbenchColors, std::string>;

  // The position a key names: exact bytes, no folding.
  static constexpr std::optional<std::size_t> field_for_key(std::string_view key) {
    // The bounds are the lengths of the shortest and longest keys in the table: "tabBorder" has 9
    // bytes, "gitDecorationUntrackedResourceForeground" has 40. Other lengths cannot match, so
    // they skip the scan; this also keeps an empty key from matching an empty table entry. A new
    // key shorter than 9 or longer than 40 bytes needs these numbers changed as well, otherwise it
    // would sit in the table and never be found.
    if (key.size() < 9 || key.size() > 40)
      return std::nullopt;
    // A linear scan in table order, at most 289 comparisons for a key. The first match wins, so
    // keys must stay unique: a repeated key would make its later position unreachable by name. For
    // example, "editorBackground" returns 0 on the first step and "foreground" returns 227.
    // Position 0 is a real result, so callers must test whether the optional holds a value, not
    // whether the number is zero.
    for (std::size_t i = 0; i < kWorkbenchColorKeys.size(); ++i)
      if (kWorkbenchColorKeys[i] == key)
        return i;
    // Reached when the length fits but no key has the same bytes. "Foreground" (10 bytes, capital
    // F) and the dotted "editor.background" (17 bytes) both pass the length test and still end
    // here. An unknown key is reported as an empty result and not as an error, which leaves the
    // caller to decide whether to skip or reject it.
    return std::nullopt;
  }

  // The entry point for a value whose form is not yet known; the two functions below take the
  // object and array forms once that is settled. It is static and returns a new object, so a
  // failed decode cannot leave an existing WorkbenchColors half filled. The error is a bare cause
  // text, not a ThemeError: a caller reporting a theme failure has to add the fixed message
  // itself.
  static Decoded from_json_value(const json::Value& v);
  // In this form the key text decides the position, so the order of different members has no
  // bearing on which entry a colour belongs to. For example, a member "foreground" with the value
  // "#ff0000" belongs to position 227 and reads as red 255, green 0, blue 0, with alpha 255
  // because no alpha pair is given. Keys that are not mentioned have no colour to store, which is
  // the absent state entries start in.
  static Decoded from_json_object(const json::Object& members);
  // In this form the index alone decides the meaning: element 0 is "editorBackground", element 2
  // is "editorLineHighlightBackground". The order of the key table is therefore part of the file
  // format, and inserting a key in the middle would shift the colours of existing arrays from that
  // point on. To give a colour for position 2 only, an array needs null at 0 and 1 to hold their
  // places.
  static Decoded from_json_array(const json::Array& elements);

  // Precondition: position is below 289. The array's operator[] makes no range check, so a larger
  // value is undefined behaviour; positions from field_for_key always satisfy this. The result
  // refers to the entry inside this object, so it shows later calls of set and must not outlive
  // the object. Check that it holds a value before reading a colour from it.
  const std::optional<Color>& at(std::size_t position) const { return entries_[position]; }
  // Has the same precondition as at: position below 289, unchecked. It replaces whatever the entry
  // held, and passing std::nullopt clears it back to absent, so one call serves both to assign and
  // to remove. Setting the same position twice keeps only the last colour.
  void set(std::size_t position, std::optional<Color> color) { entries_[position] = color; }
  // The number of entries holding a colour, from 0 for a new object to 289. The class stores no
  // counter, so the result has to come from the entries themselves and set has nothing extra to
  // keep in step. Overwriting a set entry leaves the number unchanged, and clearing one lowers it
  // by one.
  std::size_t count_set() const;

  // An object with all 289 keys: colour text when set, null when absent.
  json::Value write() const;

  // Compares all 289 entries position by position: two absent entries are equal, an absent and a
  // set one differ, and two set ones must agree in red, green, blue and alpha. The defaulted
  // comparison of ColorTheme relies on this operator; without it that one would be deleted and
  // themes could no longer be compared.
  friend bool operator==(const WorkbenchColors&, const WorkbenchColors&) = default;

private:
  // Entries are stored inline, with no heap allocation, and all begin absent. Moving an object
  // therefore costs as much as copying it, since each entry has to be transferred; prefer passing
  // it by reference. The index is the same as in kWorkbenchColorKeys, and both arrays take their
  // length from one constant, so a valid position in one is valid in the other.
  std::array<std::optional<Color>, kWorkbenchColorCount> entries_{};
};

// One entry's value: null gives absent, a text must be a colour, anything else fails.
std::expected<std::optional<Color>, std::string> read_optional_color(const json::Value& v);

} // namespace tarn::theme
