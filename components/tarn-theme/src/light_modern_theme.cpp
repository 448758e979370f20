// Default Light Modern: 105 token rules (numbered in table order) and 175 workbench colours.
#include "builtin_rows.hpp"

namespace tarn::theme {

namespace {

using namespace builtin;

// Holds the colour data of the Default Light Modern theme and turns it into a ColorTheme. One
// table maps syntax scopes to a colour and style bits, the other maps workbench colour keys to hex
// text. Both are constexpr and private to this file, and callers reach them through the two
// functions at the end. default_light_modern joins the built rules and the built colours under the
// theme's name and the Light kind, and the ThemeRegistry constructor stores the result among its
// built-in themes.
constexpr RuleRow kLightModernRules[] = {
    {{"comment"}, "#008000", kItalic},                             // 1
    {{"comment.line"}, "#008000", kItalic},                        // 2
    {{"comment.block"}, "#008000", kItalic},                       // 3
    {{"comment.block.documentation"}, "#008000", kItalic},         // 4
    {{"punctuation.definition.comment"}, "#008000", 0},            // 5
    {{"string"}, "#A31515", 0},                                    // 6
    {{"string.quoted.single"}, "#A31515", 0},                      // 7
    {{"string.quoted.double"}, "#A31515", 0},                      // 8
    {{"string.template"}, "#A31515", 0},                           // 9
    {{"string.regexp"}, "#811F3F", 0},                             // 10
    {{"string.interpolated"}, "#A31515", 0},                       // 11
    {{"constant.character.escape"}, "#FF0000", 0},                 // 12
    {{"string.quoted.triple", "string.quoted.raw"}, "#A31515", 0}, // 13
    {{"constant.numeric", "constant.numeric.integer", "constant.numeric.float",
      "constant.numeric.hex", "constant.numeric.octal", "constant.numeric.binary"},
     "#098658",
     0},                                                                               // 14
    {{"constant.language"}, "#0000FF", 0},                                             // 15
    {{"constant.language.boolean"}, "#0000FF", 0},                                     // 16
    {{"constant.language.null"}, "#0000FF", 0},                                        // 17
    {{"constant.language.undefined"}, "#0000FF", 0},                                   // 18
    {{"constant.character"}, "#0000FF", 0},                                            // 19
    {{"constant.other"}, "#0070C1", 0},                                                // 20
    {{"constant.regexp"}, "#811F3F", 0},                                               // 21
    {{"variable", "meta.definition.variable.name", "support.variable"}, "#001080", 0}, // 22
    {{"variable.other.readwrite"}, "#001080", 0},                                      // 23
    {{"variable.other.constant"}, "#0070C1", 0},                                       // 24
    {{"variable.other.enummember"}, "#0070C1", 0},                                     // 25
    {{"variable.other.property"}, "#001080", 0},                                       // 26
    {{"variable.other.object"}, "#001080", 0},                                         // 27
    {{"variable.parameter"}, "#001080", 0},                                            // 28
    {{"variable.language"}, "#0000FF", 0},                                             // 29
    {{"variable.language.this"}, "#0000FF", 0},                                        // 30
    {{"variable.language.self"}, "#0000FF", 0},                                        // 31
    {{"meta.object-literal.key"}, "#001080", 0},                                       // 32
    {{"keyword"}, "#0000FF", 0},                                                       // 33
    {{"keyword.control", "keyword.control.flow", "keyword.control.loop",
      "keyword.control.conditional", "keyword.control.import", "keyword.control.from",
      "keyword.control.export", "keyword.other.using"},
     "#AF00DB",
     0},                                                          // 34
    {{"keyword.operator"}, "#000000", 0},                         // 35
    {{"keyword.operator.new"}, "#0000FF", 0},                     // 36
    {{"keyword.operator.expression"}, "#0000FF", 0},              // 37
    {{"keyword.operator.logical"}, "#000000", 0},                 // 38
    {{"keyword.operator.type"}, "#0000FF", 0},                    // 39
    {{"storage"}, "#0000FF", 0},                                  // 40
    {{"storage.type"}, "#0000FF", 0},                             // 41
    {{"storage.type.function"}, "#0000FF", 0},                    // 42
    {{"storage.type.class"}, "#0000FF", 0},                       // 43
    {{"storage.modifier"}, "#0000FF", 0},                         // 44
    {{"storage.modifier.async"}, "#0000FF", 0},                   // 45
    {{"entity.name.function", "support.function"}, "#795E26", 0}, // 46
    {{"entity.name.function.member"}, "#795E26", 0},              // 47
    {{"meta.function-call"}, "#795E26", 0},                       // 48
    {{"support.function.builtin"}, "#795E26", 0},                 // 49
    {{"entity.name.operator.custom-literal"}, "#795E26", 0},      // 50
    {{"entity.name.type", "entity.name.class", "support.class", "support.type"},
     "#267F99",
     0},                                                                     // 51
    {{"entity.name.type.parameter"}, "#267F99", 0},                          // 52
    {{"entity.name.type.enum"}, "#267F99", 0},                               // 53
    {{"entity.name.type.interface"}, "#267F99", 0},                          // 54
    {{"entity.name.type.alias"}, "#267F99", 0},                              // 55
    {{"entity.name.type.module"}, "#267F99", 0},                             // 56
    {{"support.type.primitive"}, "#267F99", 0},                              // 57
    {{"entity.name.namespace"}, "#267F99", 0},                               // 58
    {{"meta.type.cast.expr", "entity.other.inherited-class"}, "#267F99", 0}, // 59
    {{"entity.name.tag"}, "#800000", 0},                                     // 60
    {{"entity.name.tag.css"}, "#800000", 0},                                 // 61
    {{"entity.other.attribute-name"}, "#E50000", 0},                         // 62
    {{"entity.other.attribute-name.class.css", "entity.other.attribute-name.id.css",
      "entity.other.attribute-name.pseudo-class.css"},
     "#800000",
     0},                                                     // 63
    {{"support.constant.property-value.css"}, "#A31515", 0}, // 64
    {{"support.constant.font-name"}, "#A31515", 0},          // 65
    {{"meta.decorator", "entity.name.function.decorator", "punctuation.decorator"},
     "#795E26",
     0},                                                                               // 66
    {{"meta.attribute"}, "#E50000", 0},                                                // 67
    {{"meta.preprocessor"}, "#0000FF", 0},                                             // 68
    {{"meta.preprocessor.string"}, "#A31515", 0},                                      // 69
    {{"meta.preprocessor.numeric"}, "#098658", 0},                                     // 70
    {{"entity.name.function.preprocessor"}, "#0000FF", 0},                             // 71
    {{"keyword.control.directive", "punctuation.definition.directive"}, "#0000FF", 0}, // 72
    {{"support.constant"}, "#0000FF", 0},                                              // 73
    {{"punctuation.definition.tag"}, "#800000", 0},                                    // 74
    {{"punctuation.separator"}, "#000000", 0},                                         // 75
    {{"punctuation.terminator"}, "#000000", 0},                                        // 76
    {{"meta.brace"}, "#000000", 0},                                                    // 77
    {{"support.type.property-name.json"}, "#0451A5", 0},                               // 78
    {{"string.value.json"}, "#A31515", 0},                                             // 79
    {{"entity.name.tag.yaml"}, "#800000", 0},                                          // 80
    {{"support.type.property-name.toml"}, "#0451A5", 0},                               // 81
    {{"emphasis"}, "#000000", kItalic},                                                // 82
    {{"strong"}, "#000000", kBold},                                                    // 83
    {{"markup.heading"}, "#0451A5", kBold},                                            // 84
    {{"markup.inserted"}, "#098658", 0},                                               // 85
    {{"markup.deleted"}, "#A31515", 0},                                                // 86
    {{"markup.changed"}, "#0451A5", 0},                                                // 87
    {{"markup.italic"}, "#000000", kItalic},                                           // 88
    {{"markup.bold"}, "#000000", kBold},                                               // 89
    {{"markup.underline"}, "#000000", kUnderline},                                     // 90
    {{"markup.strikethrough"}, "#000000", kStrikethrough},                             // 91
    {{"markup.inline.raw"}, "#A31515", 0},                                             // 92
    {{"markup.fenced_code.block"}, "#A31515", 0},                                      // 93
    {{"markup.quote"}, "#008000", 0},                                                  // 94
    {{"markup.list.numbered"}, "#0451A5", 0},                                          // 95
    {{"markup.list.unnumbered"}, "#0451A5", 0},                                        // 96
    {{"meta.link.inline.markdown"}, "#0451A5", 0},                                     // 97
    {{"string.other.link"}, "#0451A5", 0},                                             // 98
    {{"entity.name.type.lifetime.rust"}, "#0000FF", 0},                                // 99
    {{"keyword.operator.borrow.rust"}, "#0000FF", 0},                                  // 100
    {{"entity.name.function.macro.rust"}, "#795E26", 0},                               // 101
    {{"meta.attribute.rust"}, "#E50000", 0},                                           // 102
    {{"invalid"}, "#CD3131", 0},                                                       // 103
    {{"invalid.illegal"}, "#CD3131", 0},                                               // 104
    {{"invalid.deprecated"}, "#795E26", kStrikethrough},                               // 105
};

// Each row pairs a key with hex text of six digits, or eight where the colour is translucent and
// the last two digits are alpha. The selection highlight, for instance, is the selection colour
// #ADD6FF with alpha 80, which is 128 of 255 or about half. Shared shades are written out in each
// row: #005FB8 marks the focus border, buttons, the active tab's top edge and the menu selection
// among others, so a new accent has to be changed in all of those rows. The active tab matches the
// editor background #FFFFFF, while inactive tabs match the #F8F8F8 of the side bar, status bar and
// panel.
constexpr ColorRow kLightModernColors[] = {
    {"editorBackground", "#FFFFFF"},
    {"editorForeground", "#3B3B3B"},
    {"editorLineHighlightBackground", "#f0f0f0"},
    {"editorSelectionBackground", "#add6ff"},
    {"editorSelectionHighlightBackground", "#ADD6FF80"},
    {"editorFindMatchBackground", "#a8ac94"},
    {"editorFindMatchHighlightBackground", "#EA5C0055"},
    {"editorFindRangeHighlightBackground", "#b4b4b44d"},
    {"editorLineNumberForeground", "#6E7681"},
    {"editorLineNumberActiveForeground", "#171184"},
    {"editorCursorForeground", "#000000"},
    {"editorWhitespaceForeground", "#d3d3d3"},
    {"editorIndentGuideBackground", "#d3d3d3"},
    {"editorIndentGuideActiveBackground", "#939393"},
    {"editorBracketMatchBackground", "#0064001a"},
    {"editorBracketMatchBorder", "#b9b9b9"},
    {"editorOverviewRulerBorder", "#E5E5E5"},
    {"editorGutterAddedBackground", "#2EA043"},
    {"editorGutterModifiedBackground", "#005FB8"},
    {"editorGutterDeletedBackground", "#F85149"},
    {"editorErrorForeground", "#e51400"},
    {"editorWarningForeground", "#bf8803"},
    {"editorInfoForeground", "#1a85ff"},
    {"editorLinkActiveForeground", "#0000ff"},
    {"editorStickyScrollBackground", "#FFFFFF"},
    {"editorWidgetBackground", "#F8F8F8"},
    {"editorWidgetForeground", "#3B3B3B"},
    {"editorSuggestWidgetBackground", "#F8F8F8"},
    {"editorInlayHintForeground", "#969696"},
    {"editorLightBulbForeground", "#DDB100"},
    {"editorLightBulbAutoFixForeground", "#007ACC"},
    {"editorGroupBorder", "#E5E5E5"},
    {"editorGroupHeaderTabsBackground", "#F8F8F8"},
    {"editorGroupHeaderTabsBorder", "#E5E5E5"},
    {"sideBarBackground", "#F8F8F8"},
    {"sideBarForeground", "#3B3B3B"},
    {"sideBarBorder", "#E5E5E5"},
    {"sideBarTitleForeground", "#3B3B3B"},
    {"sideBarSectionHeaderBackground", "#F8F8F8"},
    {"sideBarSectionHeaderForeground", "#3B3B3B"},
    {"sideBarSectionHeaderBorder", "#E5E5E5"},
    {"activityBarBackground", "#F8F8F8"},
    {"activityBarForeground", "#1F1F1F"},
    {"activityBarInactiveForeground", "#616161"},
    {"activityBarBorder", "#E5E5E5"},
    {"activityBarActiveBorder", "#005FB8"},
    {"activityBarBadgeBackground", "#005FB8"},
    {"activityBarBadgeForeground", "#FFFFFF"},
    {"statusBarBackground", "#F8F8F8"},
    {"statusBarForeground", "#3B3B3B"},
    {"statusBarBorder", "#E5E5E5"},
    {"statusBarDebuggingBackground", "#FD716C"},
    {"statusBarDebuggingForeground", "#000000"},
    {"statusBarNoFolderBackground", "#F8F8F8"},
    {"statusBarItemHoverBackground", "#1F1F1F11"},
    {"statusBarItemProminentBackground", "#6E768166"},
    {"statusBarItemRemoteBackground", "#005FB8"},
    {"statusBarItemRemoteForeground", "#FFFFFF"},
    {"tabActiveBackground", "#FFFFFF"},
    {"tabActiveForeground", "#3B3B3B"},
    {"tabInactiveBackground", "#F8F8F8"},
    {"tabInactiveForeground", "#868686"},
    {"tabBorder", "#E5E5E5"},
    {"tabActiveBorderTop", "#005FB8"},
    {"tabHoverBackground", "#FFFFFF"},
    {"tabLastPinnedBorder", "#D4D4D4"},
    {"panelBackground", "#F8F8F8"},
    {"panelBorder", "#E5E5E5"},
    {"panelTitleActiveForeground", "#3B3B3B"},
    {"panelTitleActiveBorder", "#005FB8"},
    {"panelTitleInactiveForeground", "#3B3B3B"},
    {"panelInputBorder", "#E5E5E5"},
    {"listHoverBackground", "#F2F2F2"},
    {"listActiveSelectionBackground", "#E8E8E8"},
    {"listActiveSelectionForeground", "#000000"},
    {"listActiveSelectionIconForeground", "#000000"},
    {"listInactiveSelectionBackground", "#E4E6F1"},
    {"listFocusBackground", "#d6ebff"},
    {"listHighlightForeground", "#0066bf"},
    {"listDropBackground", "#D6EBFF"},
    {"listErrorForeground", "#B01011"},
    {"listWarningForeground", "#855F00"},
    {"treeIndentGuidesStroke", "#a9a9a9"},
    {"inputBackground", "#FFFFFF"},
    {"inputForeground", "#3B3B3B"},
    {"inputBorder", "#CECECE"},
    {"inputPlaceholderForeground", "#767676"},
    {"inputOptionActiveBackground", "#BED6ED"},
    {"inputOptionActiveBorder", "#005FB8"},
    {"inputOptionActiveForeground", "#000000"},
    {"inputValidationInfoBackground", "#D6ECF2"},
    {"inputValidationInfoBorder", "#007acc"},
    {"inputValidationWarningBackground", "#F6F5D2"},
    {"inputValidationWarningBorder", "#B89500"},
    {"inputValidationErrorBackground", "#F2DEDE"},
    {"inputValidationErrorBorder", "#BE1100"},
    {"dropdownBackground", "#FFFFFF"},
    {"dropdownForeground", "#3B3B3B"},
    {"dropdownBorder", "#CECECE"},
    {"dropdownListBackground", "#FFFFFF"},
    {"buttonBackground", "#005FB8"},
    {"buttonForeground", "#FFFFFF"},
    {"buttonHoverBackground", "#0258A8"},
    {"buttonBorder", "#0000001a"},
    {"buttonSecondaryBackground", "#E5E5E5"},
    {"buttonSecondaryForeground", "#3B3B3B"},
    {"buttonSecondaryHoverBackground", "#CCCCCC"},
    {"badgeBackground", "#CCCCCC"},
    {"badgeForeground", "#3B3B3B"},
    {"scrollBarShadow", "#DDDDDD"},
    {"scrollbarSliderBackground", "#64646466"},
    {"scrollbarSliderHoverBackground", "#646464b3"},
    {"scrollbarSliderActiveBackground", "#00000099"},
    {"progressBarBackground", "#005FB8"},
    {"notificationBackground", "#FFFFFF"},
    {"notificationForeground", "#3B3B3B"},
    {"notificationBorder", "#E5E5E5"},
    {"notificationCenterHeaderBackground", "#FFFFFF"},
    {"notificationCenterHeaderForeground", "#3B3B3B"},
    {"titleBarActiveBackground", "#F8F8F8"},
    {"titleBarActiveForeground", "#1E1E1E"},
    {"titleBarInactiveBackground", "#F8F8F8"},
    {"titleBarInactiveForeground", "#8B949E"},
    {"titleBarBorder", "#E5E5E5"},
    {"menuBorder", "#CECECE"},
    {"menuSelectionBackground", "#005FB8"},
    {"menuSelectionForeground", "#ffffff"},
    {"peekViewBorder", "#007acc"},
    {"peekViewEditorMatchHighlightBackground", "#BB800966"},
    {"peekViewResultBackground", "#FFFFFF"},
    {"peekViewResultMatchHighlightBackground", "#BB800966"},
    {"diffEditorInsertedTextBackground", "#9ccc2c40"},
    {"diffEditorRemovedTextBackground", "#ff000033"},
    {"mergeCurrentHeaderBackground", "#40c8ae80"},
    {"mergeIncomingHeaderBackground", "#40a6ff80"},
    {"minimapSelectionHighlight", "#add6ff"},
    {"minimapFindMatchHighlight", "#d18616"},
    {"breadcrumbForeground", "#616161cc"},
    {"breadcrumbFocusForeground", "#2f2f2f"},
    {"breadcrumbActiveSelectionForeground", "#2f2f2f"},
    {"focusBorder", "#005FB8"},
    {"foreground", "#3B3B3B"},
    {"disabledForeground", "#61616180"},
    {"selectionBackground", "#add6ff"},
    {"widgetShadow", "#00000029"},
    {"widgetBorder", "#E5E5E5"},
    {"descriptionForeground", "#3B3B3B"},
    {"errorForeground", "#F85149"},
    {"iconForeground", "#3B3B3B"},
    {"textLinkForeground", "#005FB8"},
    {"textLinkActiveForeground", "#005FB8"},
    {"textPreformatForeground", "#3B3B3B"},
    {"textPreformatBackground", "#0000001F"},
    {"textBlockQuoteBackground", "#F8F8F8"},
    {"textBlockQuoteBorder", "#E5E5E5"},
    {"textCodeBlockBackground", "#F8F8F8"},
    {"toolbarHoverBackground", "#b8b8b850"},
    {"keybindingLabelForeground", "#3B3B3B"},
    {"settingsHeaderForeground", "#1F1F1F"},
    {"settingsModifiedItemIndicator", "#BB800966"},
    {"settingsDropdownBackground", "#FFFFFF"},
    {"settingsDropdownBorder", "#CECECE"},
    {"settingsTextInputBorder", "#CECECE"},
    {"settingsNumberInputBorder", "#CECECE"},
    {"checkboxBackground", "#F8F8F8"},
    {"checkboxBorder", "#CECECE"},
    {"quickInputBackground", "#F8F8F8"},
    {"quickInputForeground", "#3B3B3B"},
    {"pickerGroupBorder", "#E5E5E5"},
    {"pickerGroupForeground", "#8B949E"},
    {"welcomePageTileBackground", "#F3F3F3"},
    {"terminalForeground", "#3B3B3B"},
    {"terminalCursorForeground", "#005FB8"},
    {"terminalInactiveSelectionBackground", "#E5EBF1"},
    {"terminalTabActiveBorder", "#005FB8"},
};

// Keys are plain strings, so the compiler would accept a misspelt one as readily as a correct one.
// Running the check in a static_assert turns an unknown key into a build failure instead of a
// colour that goes wrong at run time. It needs the table to stay constexpr, because a
// static_assert can evaluate nothing else. A row for a new workbench colour therefore has to wait
// until its key is part of the known set.
static_assert(all_keys_known(kLightModernColors));

} // namespace

// Gives the workbench colours without the token rules. It sits outside the unnamed namespace, so
// unlike the table it can be called from other source files. default_light_modern takes its
// colours from here as well, which keeps the full theme and this colour set from drifting apart.
// The result is returned by value, so a caller may change its copy without touching the constant
// table.
WorkbenchColors default_light_modern_colors() {
  // The rows are keyed by name, while theme_to_payload reads WorkbenchColors by slot number and
  // pairs slot i with kWorkbenchColorKeys[i]. This call is the step from names to slots, which is
  // why the keys are checked against the known set above.
  return build_colors(kLightModernColors);
}

// Builds the complete theme and hands it to the caller by value. The registry constructor adds it
// second, after the dark theme, so it does not become the initial active theme. To select it, a
// caller passes its name to ThemeRegistry::set_active or the id default-light-modern to
// theme_payload_for_id.
ColorTheme default_light_modern() {
  // The name is more than a label. list_kind in the registry compares against this exact text to
  // report the light kind, and a renamed theme would be listed there as vs-dark although it is
  // built with UiTheme::Light. The public id also comes from the name, lower-cased and with spaces
  // turned into hyphens, so a new name changes the id that theme_payload_for_id accepts.
  return assemble("Default Light Modern", build_rules(kLightModernRules),
                  default_light_modern_colors(), UiTheme::Light);
}

} // namespace tarn::theme
