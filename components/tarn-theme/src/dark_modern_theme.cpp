// Default Dark Modern: 121 token rules (numbered in table order) and 174 workbench colours.
#include "builtin_rows.hpp"

namespace tarn::theme {

namespace {

using namespace builtin;

// build_rules turns each row into one rule and keeps the row order, so the trailing numbers are
// positions in the finished rule list, counted from 1; a row added in the middle shifts all later
// numbers. The inner braces fill up to nine scope slots and leave the rest empty. Scopes are
// counted up to the first empty slot, so an empty string between two scopes would cut off those
// after it. Row 15 fills seven slots; row 36 fills all nine, where the array size ends the count,
// and a tenth scope would not compile.
constexpr RuleRow kDarkModernRules[] = {
    {{"comment"}, "#6A9955", kItalic},                             // 1
    {{"comment.line"}, "#6A9955", kItalic},                        // 2
    {{"comment.block"}, "#6A9955", kItalic},                       // 3
    {{"comment.block.documentation"}, "#6A9955", kItalic},         // 4
    {{"punctuation.definition.comment"}, "#6A9955", 0},            // 5
    {{"string"}, "#CE9178", 0},                                    // 6
    {{"string.quoted.single"}, "#CE9178", 0},                      // 7
    {{"string.quoted.double"}, "#CE9178", 0},                      // 8
    {{"string.template"}, "#CE9178", 0},                           // 9
    {{"string.quoted.template"}, "#CE9178", 0},                    // 10
    {{"string.regexp"}, "#D16969", 0},                             // 11
    {{"string.interpolated"}, "#CE9178", 0},                       // 12
    {{"constant.character.escape"}, "#D7BA7D", 0},                 // 13
    {{"string.quoted.triple", "string.quoted.raw"}, "#CE9178", 0}, // 14
    {{"constant.numeric", "constant.numeric.integer", "constant.numeric.float",
      "constant.numeric.hex", "constant.numeric.octal", "constant.numeric.binary",
      "constant.other.color.rgb-value"},
     "#B5CEA8",
     0},                                                                               // 15
    {{"constant.language"}, "#569CD6", 0},                                             // 16
    {{"constant.language.boolean"}, "#569CD6", 0},                                     // 17
    {{"constant.language.null"}, "#569CD6", 0},                                        // 18
    {{"constant.language.undefined"}, "#569CD6", 0},                                   // 19
    {{"constant.character"}, "#569CD6", 0},                                            // 20
    {{"constant.other"}, "#4FC1FF", 0},                                                // 21
    {{"constant.regexp"}, "#D16969", 0},                                               // 22
    {{"variable", "meta.definition.variable.name", "support.variable"}, "#9CDCFE", 0}, // 23
    {{"variable.other.readwrite"}, "#9CDCFE", 0},                                      // 24
    {{"variable.other.constant"}, "#4FC1FF", 0},                                       // 25
    {{"variable.other.enummember"}, "#4FC1FF", 0},                                     // 26
    {{"variable.other.property"}, "#9CDCFE", 0},                                       // 27
    {{"variable.other.object"}, "#9CDCFE", 0},                                         // 28
    {{"variable.parameter"}, "#9CDCFE", 0},                                            // 29
    {{"variable.language"}, "#569CD6", 0},                                             // 30
    {{"variable.language.this"}, "#569CD6", 0},                                        // 31
    {{"variable.language.self"}, "#569CD6", 0},                                        // 32
    {{"variable.language.super"}, "#569CD6", 0},                                       // 33
    {{"meta.object-literal.key"}, "#9CDCFE", 0},                                       // 34
    {{"keyword"}, "#569CD6", 0},                                                       // 35
    {{"keyword.control", "keyword.control.flow", "keyword.control.loop",
      "keyword.control.conditional", "keyword.control.import", "keyword.control.from",
      "keyword.control.export", "keyword.other.using", "keyword.other.operator"},
     "#C586C0",
     0},                                                          // 36
    {{"keyword.operator"}, "#D4D4D4", 0},                         // 37
    {{"keyword.operator.new"}, "#569CD6", 0},                     // 38
    {{"keyword.operator.expression"}, "#569CD6", 0},              // 39
    {{"keyword.operator.logical"}, "#D4D4D4", 0},                 // 40
    {{"keyword.operator.assignment"}, "#D4D4D4", 0},              // 41
    {{"keyword.operator.comparison"}, "#D4D4D4", 0},              // 42
    {{"keyword.operator.type"}, "#569CD6", 0},                    // 43
    {{"keyword.operator.type.annotation"}, "#569CD6", 0},         // 44
    {{"storage"}, "#569CD6", 0},                                  // 45
    {{"storage.type"}, "#569CD6", 0},                             // 46
    {{"storage.type.function"}, "#569CD6", 0},                    // 47
    {{"storage.type.class"}, "#569CD6", 0},                       // 48
    {{"storage.type.interface"}, "#569CD6", 0},                   // 49
    {{"storage.type.enum"}, "#569CD6", 0},                        // 50
    {{"storage.modifier"}, "#569CD6", 0},                         // 51
    {{"storage.modifier.async"}, "#569CD6", 0},                   // 52
    {{"entity.name.function", "support.function"}, "#DCDCAA", 0}, // 53
    {{"entity.name.function.member"}, "#DCDCAA", 0},              // 54
    {{"meta.function-call"}, "#DCDCAA", 0},                       // 55
    {{"support.function.builtin"}, "#DCDCAA", 0},                 // 56
    {{"entity.name.operator.custom-literal"}, "#DCDCAA", 0},      // 57
    {{"entity.name.type", "entity.name.class", "support.class", "support.type"},
     "#4EC9B0",
     0},                                                                     // 58
    {{"entity.name.type.parameter"}, "#4EC9B0", 0},                          // 59
    {{"entity.name.type.enum"}, "#4EC9B0", 0},                               // 60
    {{"entity.name.type.interface"}, "#4EC9B0", 0},                          // 61
    {{"entity.name.type.alias"}, "#4EC9B0", 0},                              // 62
    {{"entity.name.type.module"}, "#4EC9B0", 0},                             // 63
    {{"entity.name.type.numeric"}, "#4EC9B0", 0},                            // 64
    {{"meta.type.cast.expr", "entity.other.inherited-class"}, "#4EC9B0", 0}, // 65
    {{"support.type.primitive"}, "#4EC9B0", 0},                              // 66
    {{"entity.name.namespace"}, "#4EC9B0", 0},                               // 67
    {{"entity.name.tag"}, "#569CD6", 0},                                     // 68
    {{"entity.name.tag.html"}, "#569CD6", 0},                                // 69
    {{"entity.name.tag.css"}, "#D7BA7D", 0},                                 // 70
    {{"entity.other.attribute-name"}, "#9CDCFE", 0},                         // 71
    {{"entity.other.attribute-name.class.css", "entity.other.attribute-name.id.css",
      "entity.other.attribute-name.pseudo-class.css",
      "entity.other.attribute-name.pseudo-element.css"},
     "#D7BA7D",
     0},                                                     // 72
    {{"support.constant.property-value.css"}, "#CE9178", 0}, // 73
    {{"support.constant.font-name"}, "#CE9178", 0},          // 74
    {{"support.constant.color"}, "#CE9178", 0},              // 75
    {{"constant.other.color.rgb-value.hex"}, "#CE9178", 0},  // 76
    {{"meta.decorator", "entity.name.function.decorator", "punctuation.decorator"},
     "#DCDCAA",
     0},                                                                               // 77
    {{"entity.other.attribute-name.pragma", "meta.attribute"}, "#9CDCFE", 0},          // 78
    {{"meta.preprocessor"}, "#569CD6", 0},                                             // 79
    {{"meta.preprocessor.string"}, "#CE9178", 0},                                      // 80
    {{"meta.preprocessor.numeric"}, "#B5CEA8", 0},                                     // 81
    {{"entity.name.function.preprocessor"}, "#569CD6", 0},                             // 82
    {{"keyword.control.directive", "punctuation.definition.directive"}, "#569CD6", 0}, // 83
    {{"support.constant"}, "#569CD6", 0},                                              // 84
    {{"punctuation.definition.tag"}, "#808080", 0},                                    // 85
    {{"punctuation.separator"}, "#D4D4D4", 0},                                         // 86
    {{"punctuation.terminator"}, "#D4D4D4", 0},                                        // 87
    {{"punctuation.section"}, "#D4D4D4", 0},                                           // 88
    {{"punctuation.accessor"}, "#D4D4D4", 0},                                          // 89
    {{"meta.brace"}, "#D4D4D4", 0},                                                    // 90
    {{"support.type.property-name.json"}, "#9CDCFE", 0},                               // 91
    {{"string.value.json"}, "#CE9178", 0},                                             // 92
    {{"entity.name.tag.yaml"}, "#569CD6", 0},                                          // 93
    {{"entity.name.tag.toml"}, "#569CD6", 0},                                          // 94
    {{"support.type.property-name.toml"}, "#9CDCFE", 0},                               // 95
    {{"emphasis"}, "#D4D4D4", kItalic},                                                // 96
    {{"strong"}, "#D4D4D4", kBold},                                                    // 97
    {{"markup.heading"}, "#6796E6", kBold},                                            // 98
    {{"markup.heading.setext"}, "#6796E6", kBold},                                     // 99
    {{"markup.inserted"}, "#B5CEA8", 0},                                               // 100
    {{"markup.deleted"}, "#CE9178", 0},                                                // 101
    {{"markup.changed"}, "#569CD6", 0},                                                // 102
    {{"markup.italic"}, "#D4D4D4", kItalic},                                           // 103
    {{"markup.bold"}, "#D4D4D4", kBold},                                               // 104
    {{"markup.underline"}, "#D4D4D4", kUnderline},                                     // 105
    {{"markup.strikethrough"}, "#D4D4D4", kStrikethrough},                             // 106
    {{"markup.inline.raw"}, "#CE9178", 0},                                             // 107
    {{"markup.fenced_code.block"}, "#CE9178", 0},                                      // 108
    {{"markup.quote"}, "#6A9955", 0},                                                  // 109
    {{"markup.list.numbered"}, "#6796E6", 0},                                          // 110
    {{"markup.list.unnumbered"}, "#6796E6", 0},                                        // 111
    {{"meta.link.inline.markdown"}, "#4daafc", 0},                                     // 112
    {{"string.other.link"}, "#4daafc", 0},                                             // 113
    {{"entity.name.type.lifetime.rust"}, "#569CD6", 0},                                // 114
    {{"keyword.operator.borrow.rust"}, "#569CD6", 0},                                  // 115
    {{"keyword.operator.sigil.rust"}, "#569CD6", 0},                                   // 116
    {{"entity.name.function.macro.rust"}, "#DCDCAA", 0},                               // 117
    {{"meta.attribute.rust"}, "#9CDCFE", 0},                                           // 118
    {{"invalid"}, "#F44747", 0},                                                       // 119
    {{"invalid.illegal"}, "#F44747", 0},                                               // 120
    {{"invalid.deprecated"}, "#DCDCAA", kStrikethrough},                               // 121
};

// Rows are found by key, so their order does not matter as long as no key is repeated.
// Seven-character literals leave alpha at its default and nine-character ones set it: "#264f7840"
// reads as red 38, green 79, blue 120, alpha 64, a quarter-opaque form of the "#264f78" used for
// editorSelectionBackground. The "#00000000" of buttonSecondaryBackground is a parsed colour with
// alpha 0, which is not the same as an unset one. Shades are repeated as plain literals in either
// letter case, such as "#0078D4" and "#0078d4", so ignore case when searching for one to change.
constexpr ColorRow kDarkModernColors[] = {
    {"editorBackground", "#1F1F1F"},
    {"editorForeground", "#CCCCCC"},
    {"editorLineHighlightBackground", "#2a2d2e"},
    {"editorSelectionBackground", "#264f78"},
    {"editorSelectionHighlightBackground", "#264f7840"},
    {"editorFindMatchBackground", "#9E6A03"},
    {"editorFindMatchHighlightBackground", "#EA5C0055"},
    {"editorFindRangeHighlightBackground", "#3a3d4166"},
    {"editorWordHighlightBackground", "#575757b8"},
    {"editorWordHighlightStrongBackground", "#004972b8"},
    {"editorLineNumberForeground", "#6E7681"},
    {"editorLineNumberActiveForeground", "#CCCCCC"},
    {"editorCursorForeground", "#aeafad"},
    {"editorWhitespaceForeground", "#3b3b3b"},
    {"editorIndentGuideBackground", "#404040"},
    {"editorIndentGuideActiveBackground", "#707070"},
    {"editorBracketMatchBackground", "#0064001a"},
    {"editorBracketMatchBorder", "#888888"},
    {"editorOverviewRulerBorder", "#010409"},
    {"editorGutterAddedBackground", "#2EA043"},
    {"editorGutterModifiedBackground", "#0078D4"},
    {"editorGutterDeletedBackground", "#F85149"},
    {"editorErrorForeground", "#F14C4C"},
    {"editorWarningForeground", "#CCA700"},
    {"editorInfoForeground", "#3794ff"},
    {"editorHoverHighlightBackground", "#264f7840"},
    {"editorLinkActiveForeground", "#4E94CE"},
    {"editorStickyScrollBackground", "#1F1F1F"},
    {"editorWidgetBackground", "#202020"},
    {"editorWidgetForeground", "#CCCCCC"},
    {"editorSuggestWidgetBackground", "#252526"},
    {"editorHoverWidgetBackground", "#252526"},
    {"editorInlayHintForeground", "#969696"},
    {"editorLightBulbForeground", "#FFCC00"},
    {"editorLightBulbAutoFixForeground", "#75BEFF"},
    {"editorGroupBorder", "#FFFFFF17"},
    {"editorGroupHeaderTabsBackground", "#181818"},
    {"editorGroupHeaderTabsBorder", "#2B2B2B"},
    {"sideBarBackground", "#181818"},
    {"sideBarForeground", "#CCCCCC"},
    {"sideBarBorder", "#2B2B2B"},
    {"sideBarTitleForeground", "#CCCCCC"},
    {"sideBarSectionHeaderBackground", "#181818"},
    {"sideBarSectionHeaderForeground", "#CCCCCC"},
    {"sideBarSectionHeaderBorder", "#2B2B2B"},
    {"activityBarBackground", "#181818"},
    {"activityBarForeground", "#D7D7D7"},
    {"activityBarInactiveForeground", "#868686"},
    {"activityBarBorder", "#2B2B2B"},
    {"activityBarActiveBorder", "#0078D4"},
    {"activityBarBadgeBackground", "#0078D4"},
    {"activityBarBadgeForeground", "#FFFFFF"},
    {"statusBarBackground", "#181818"},
    {"statusBarForeground", "#CCCCCC"},
    {"statusBarBorder", "#2B2B2B"},
    {"statusBarDebuggingBackground", "#0078D4"},
    {"statusBarDebuggingForeground", "#FFFFFF"},
    {"statusBarNoFolderBackground", "#1F1F1F"},
    {"statusBarItemHoverBackground", "#F1F1F133"},
    {"statusBarItemProminentBackground", "#6E768166"},
    {"statusBarItemRemoteBackground", "#0078D4"},
    {"statusBarItemRemoteForeground", "#FFFFFF"},
    {"tabActiveBackground", "#1F1F1F"},
    {"tabActiveForeground", "#FFFFFF"},
    {"tabInactiveBackground", "#181818"},
    {"tabInactiveForeground", "#9D9D9D"},
    {"tabBorder", "#2B2B2B"},
    {"tabActiveBorderTop", "#0078D4"},
    {"tabHoverBackground", "#1F1F1F"},
    {"panelBackground", "#181818"},
    {"panelBorder", "#2B2B2B"},
    {"panelTitleActiveForeground", "#CCCCCC"},
    {"panelTitleActiveBorder", "#0078D4"},
    {"panelTitleInactiveForeground", "#9D9D9D"},
    {"panelInputBorder", "#2B2B2B"},
    {"listHoverBackground", "#2a2d2e"},
    {"listActiveSelectionBackground", "#04395e"},
    {"listActiveSelectionForeground", "#ffffff"},
    {"listInactiveSelectionBackground", "#37373d"},
    {"listFocusBackground", "#04395e"},
    {"listHighlightForeground", "#2AAAFF"},
    {"listDropBackground", "#062F4A"},
    {"listErrorForeground", "#F88070"},
    {"listWarningForeground", "#CCA700"},
    {"treeIndentGuidesStroke", "#585858"},
    {"inputBackground", "#313131"},
    {"inputForeground", "#CCCCCC"},
    {"inputBorder", "#3C3C3C"},
    {"inputPlaceholderForeground", "#989898"},
    {"inputOptionActiveBackground", "#2489DB82"},
    {"inputOptionActiveBorder", "#2488DB"},
    {"inputValidationInfoBackground", "#063B49"},
    {"inputValidationInfoBorder", "#007acc"},
    {"inputValidationWarningBackground", "#352A05"},
    {"inputValidationWarningBorder", "#B89500"},
    {"inputValidationErrorBackground", "#5A1D1D"},
    {"inputValidationErrorBorder", "#BE1100"},
    {"dropdownBackground", "#313131"},
    {"dropdownForeground", "#CCCCCC"},
    {"dropdownBorder", "#3C3C3C"},
    {"dropdownListBackground", "#1F1F1F"},
    {"buttonBackground", "#0078D4"},
    {"buttonForeground", "#FFFFFF"},
    {"buttonHoverBackground", "#026EC1"},
    {"buttonBorder", "#ffffff1a"},
    {"buttonSecondaryBackground", "#00000000"},
    {"buttonSecondaryForeground", "#CCCCCC"},
    {"buttonSecondaryHoverBackground", "#2B2B2B"},
    {"badgeBackground", "#616161"},
    {"badgeForeground", "#F8F8F8"},
    {"scrollBarShadow", "#000000"},
    {"scrollbarSliderBackground", "#79797966"},
    {"scrollbarSliderHoverBackground", "#646464b3"},
    {"scrollbarSliderActiveBackground", "#bfbfbf66"},
    {"progressBarBackground", "#0078D4"},
    {"notificationBackground", "#1F1F1F"},
    {"notificationForeground", "#CCCCCC"},
    {"notificationBorder", "#2B2B2B"},
    {"notificationCenterHeaderBackground", "#1F1F1F"},
    {"notificationCenterHeaderForeground", "#CCCCCC"},
    {"titleBarActiveBackground", "#181818"},
    {"titleBarActiveForeground", "#CCCCCC"},
    {"titleBarInactiveBackground", "#1F1F1F"},
    {"titleBarInactiveForeground", "#9D9D9D"},
    {"titleBarBorder", "#2B2B2B"},
    {"menuBackground", "#1F1F1F"},
    {"menuSelectionBackground", "#0078d4"},
    {"peekViewBorder", "#007acc"},
    {"peekViewEditorBackground", "#1F1F1F"},
    {"peekViewEditorMatchHighlightBackground", "#BB800966"},
    {"peekViewResultBackground", "#1F1F1F"},
    {"peekViewResultMatchHighlightBackground", "#BB800966"},
    {"peekViewTitleBackground", "#1e1e1e"},
    {"diffEditorInsertedTextBackground", "#9ccc2c33"},
    {"diffEditorRemovedTextBackground", "#ff000033"},
    {"mergeCurrentHeaderBackground", "#40c8ae80"},
    {"mergeIncomingHeaderBackground", "#40a6ff80"},
    {"minimapSelectionHighlight", "#264f7899"},
    {"minimapFindMatchHighlight", "#d18616"},
    {"breadcrumbForeground", "#cccccccc"},
    {"breadcrumbFocusForeground", "#e0e0e0"},
    {"breadcrumbActiveSelectionForeground", "#e0e0e0"},
    {"focusBorder", "#0078D4"},
    {"foreground", "#CCCCCC"},
    {"disabledForeground", "#CCCCCC80"},
    {"selectionBackground", "#264f78"},
    {"widgetShadow", "#0000005c"},
    {"widgetBorder", "#313131"},
    {"descriptionForeground", "#9D9D9D"},
    {"errorForeground", "#F85149"},
    {"iconForeground", "#CCCCCC"},
    {"textLinkForeground", "#4daafc"},
    {"textLinkActiveForeground", "#4daafc"},
    {"textPreformatForeground", "#D0D0D0"},
    {"textPreformatBackground", "#3C3C3C"},
    {"textBlockQuoteBackground", "#2B2B2B"},
    {"textBlockQuoteBorder", "#616161"},
    {"textCodeBlockBackground", "#2B2B2B"},
    {"toolbarHoverBackground", "#5a5d5e50"},
    {"keybindingLabelForeground", "#CCCCCC"},
    {"settingsHeaderForeground", "#FFFFFF"},
    {"settingsModifiedItemIndicator", "#BB800966"},
    {"settingsDropdownBackground", "#313131"},
    {"settingsDropdownBorder", "#3C3C3C"},
    {"checkboxBackground", "#313131"},
    {"checkboxBorder", "#3C3C3C"},
    {"quickInputBackground", "#222222"},
    {"quickInputForeground", "#CCCCCC"},
    {"pickerGroupBorder", "#3C3C3C"},
    {"debugToolbarBackground", "#181818"},
    {"welcomePageTileBackground", "#2B2B2B"},
    {"welcomePageProgressForeground", "#0078D4"},
    {"terminalForeground", "#CCCCCC"},
    {"terminalTabActiveBorder", "#0078D4"},
};

// build_colors skips a row whose key field_for_key does not know, so a misspelt key would
// otherwise just leave its colour out of the theme at run time. The check runs the same lookup on
// each key while compiling and stops the build at the first unknown one, which also means that
// field_for_key has to stay usable in constant expressions. When an entry of WorkbenchColors is
// renamed or removed, this is where the old key shows up. Only keys are looked at: the literals
// are parsed later, by Color::from_hex, when the theme is built.
static_assert(all_keys_known(kDarkModernColors));

} // namespace

// Gives the workbench colours without the token rules, for callers that need no full theme;
// default_dark_modern takes its own colours from here, so the two agree. It lies outside the
// unnamed namespace and can therefore be called from other source files, while the table it reads
// stays private to this one. Entries without a row, contrastBorder for example, stay as a
// default-constructed WorkbenchColors has them.
WorkbenchColors default_dark_modern_colors() {
  // The array converts to a span that carries its length, so added or removed rows need no count
  // changed here. Nothing is cached: each call parses the 174 literals again and returns a new
  // object by value, so a caller may alter its result without affecting later calls. Code that
  // needs the colours often should keep the result.
  return build_colors(kDarkModernColors);
}

// Builds a complete, independent theme on each call from the two constant tables above. No state
// is kept between calls, so it needs no set-up beforehand. Changing a row changes what the next
// build of the program returns here, and a change to the colour rows also reaches callers of
// default_dark_modern_colors.
ColorTheme default_dark_modern() {
  // C++ does not fix the order in which the arguments are evaluated, so the rules may be built
  // before or after the colours. That has no effect, because both calls only read constant tables
  // and neither uses the other's result. The rule vector is a temporary that assemble takes by
  // value and moves into the theme, so the 121 rules are not copied on the way. The name is turned
  // into a std::string owned by the theme. UiTheme::Dark is passed by hand and not worked out from
  // the colours, so it must be kept in step with a table of light text on dark backgrounds.
  return assemble("Default Dark Modern", build_rules(kDarkModernRules),
                  default_dark_modern_colors(), UiTheme::Dark);
}

} // namespace tarn::theme
