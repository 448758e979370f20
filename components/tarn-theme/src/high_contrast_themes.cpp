// Default High Contrast (68 rules, 16 colours) and Default High Contrast Light (66 rules, 12
// colours); rules numbered in table order.
#include "builtin_rows.hpp"

namespace tarn::theme {

namespace {

using namespace builtin;

// Rows work as in the other rule tables: up to nine scopes, of which build_rules takes those
// before the first empty slot, then the foreground and the style. Row 11 names five scopes, so
// four slots stay empty and are not passed on. The style is written for each rule, 0 included.
// Comment text in rows 1 and 2 is italic, while the comment punctuation of row 3 has the same
// "#7CA668" with style 0. Rows 57, 58 and 63 to 66 share the white foreground "#FFFFFF" and differ
// in style alone, so the style constant is what tells them apart.
constexpr RuleRow kHighContrastRules[] = {
    {{"comment"}, "#7CA668", kItalic},                     // 1
    {{"comment.block.documentation"}, "#7CA668", kItalic}, // 2
    {{"punctuation.definition.comment"}, "#7CA668", 0},    // 3
    {{"string"}, "#CE9178", 0},                            // 4
    {{"string.quoted.single"}, "#CE9178", 0},              // 5
    {{"string.quoted.double"}, "#CE9178", 0},              // 6
    {{"string.template"}, "#CE9178", 0},                   // 7
    {{"string.regexp"}, "#D16969", 0},                     // 8
    {{"string.interpolated"}, "#CE9178", 0},               // 9
    {{"constant.character.escape"}, "#D7BA7D", 0},         // 10
    {{"constant.numeric", "constant.numeric.integer", "constant.numeric.float",
      "constant.numeric.hex", "constant.other.color.rgb-value"},
     "#B5CEA8",
     0},                                                                               // 11
    {{"constant.language"}, "#569CD6", 0},                                             // 12
    {{"constant.language.boolean"}, "#569CD6", 0},                                     // 13
    {{"constant.language.null"}, "#569CD6", 0},                                        // 14
    {{"constant.character"}, "#569CD6", 0},                                            // 15
    {{"constant.other"}, "#4FC1FF", 0},                                                // 16
    {{"constant.regexp"}, "#B46695", 0},                                               // 17
    {{"variable", "meta.definition.variable.name", "support.variable"}, "#9CDCFE", 0}, // 18
    {{"variable.other.readwrite"}, "#9CDCFE", 0},                                      // 19
    {{"variable.other.constant"}, "#4FC1FF", 0},                                       // 20
    {{"variable.other.enummember"}, "#4FC1FF", 0},                                     // 21
    {{"variable.other.property"}, "#9CDCFE", 0},                                       // 22
    {{"variable.parameter"}, "#9CDCFE", 0},                                            // 23
    {{"variable.language"}, "#569CD6", 0},                                             // 24
    {{"keyword"}, "#569CD6", 0},                                                       // 25
    {{"keyword.control", "keyword.control.flow", "keyword.control.import", "keyword.other.using",
      "keyword.other.operator"},
     "#C586C0",
     0},                                                          // 26
    {{"keyword.operator"}, "#D4D4D4", 0},                         // 27
    {{"keyword.operator.new"}, "#569CD6", 0},                     // 28
    {{"keyword.operator.type"}, "#569CD6", 0},                    // 29
    {{"storage"}, "#569CD6", 0},                                  // 30
    {{"storage.type"}, "#569CD6", 0},                             // 31
    {{"storage.modifier"}, "#569CD6", 0},                         // 32
    {{"entity.name.function", "support.function"}, "#DCDCAA", 0}, // 33
    {{"entity.name.function.member"}, "#DCDCAA", 0},              // 34
    {{"support.function.builtin"}, "#DCDCAA", 0},                 // 35
    {{"entity.name.type", "entity.name.class", "support.class", "support.type"},
     "#4EC9B0",
     0},                                                             // 36
    {{"entity.name.type.parameter"}, "#4EC9B0", 0},                  // 37
    {{"entity.name.type.enum"}, "#4EC9B0", 0},                       // 38
    {{"entity.name.namespace"}, "#4EC9B0", 0},                       // 39
    {{"support.type.primitive"}, "#4EC9B0", 0},                      // 40
    {{"entity.name.tag"}, "#569CD6", 0},                             // 41
    {{"entity.name.tag.css", "entity.name.tag.less"}, "#D7BA7D", 0}, // 42
    {{"entity.other.attribute-name"}, "#9CDCFE", 0},                 // 43
    {{"entity.other.attribute-name.class.css", "entity.other.attribute-name.id.css"},
     "#D7BA7D",
     0},                                                                  // 44
    {{"meta.decorator", "entity.name.function.decorator"}, "#DCDCAA", 0}, // 45
    {{"meta.preprocessor"}, "#569CD6", 0},                                // 46
    {{"meta.preprocessor.string"}, "#CE9178", 0},                         // 47
    {{"meta.preprocessor.numeric"}, "#B5CEA8", 0},                        // 48
    {{"punctuation.definition.tag"}, "#808080", 0},                       // 49
    {{"support.constant"}, "#569CD6", 0},                                 // 50
    {{"support.type.property-name.json"}, "#9CDCFE", 0},                  // 51
    {{"meta.attribute.rust"}, "#9CDCFE", 0},                              // 52
    {{"entity.name.function.macro.rust"}, "#DCDCAA", 0},                  // 53
    {{"invalid"}, "#F44747", 0},                                          // 54
    {{"invalid.illegal"}, "#F44747", 0},                                  // 55
    {{"invalid.deprecated"}, "#DCDCAA", kStrikethrough},                  // 56
    {{"emphasis"}, "#FFFFFF", kItalic},                                   // 57
    {{"strong"}, "#FFFFFF", kBold},                                       // 58
    {{"markup.heading"}, "#6796E6", kBold},                               // 59
    {{"markup.inserted"}, "#B5CEA8", 0},                                  // 60
    {{"markup.deleted"}, "#CE9178", 0},                                   // 61
    {{"markup.changed"}, "#569CD6", 0},                                   // 62
    {{"markup.italic"}, "#FFFFFF", kItalic},                              // 63
    {{"markup.bold"}, "#FFFFFF", kBold},                                  // 64
    {{"markup.underline"}, "#FFFFFF", kUnderline},                        // 65
    {{"markup.strikethrough"}, "#FFFFFF", kStrikethrough},                // 66
    {{"markup.inline.raw"}, "#CE9178", 0},                                // 67
    {{"markup.quote"}, "#7CA668", 0},                                     // 68
};

// Only 16 entries get a value; the others stay as a default-constructed WorkbenchColors has them,
// so code that reads these colours must cope with entries this theme does not set. Unlike the Dark
// Modern table it sets contrastBorder and contrastActiveBorder. The active border repeats the
// "#F38518" of focusBorder, red 243, green 133, blue 24, and the two are separate rows that must
// be edited together to stay equal. All literals here have seven characters, so none sets an alpha
// of its own.
constexpr ColorRow kHighContrastColors[] = {
    {"editorBackground", "#000000"},
    {"editorForeground", "#FFFFFF"},
    {"editorSelectionBackground", "#FFFFFF"},
    {"editorWhitespaceForeground", "#7c7c7c"},
    {"editorIndentGuideBackground", "#FFFFFF"},
    {"editorIndentGuideActiveBackground", "#FFFFFF"},
    {"sideBarTitleForeground", "#FFFFFF"},
    {"focusBorder", "#F38518"},
    {"foreground", "#FFFFFF"},
    {"selectionBackground", "#008000"},
    {"errorForeground", "#F48771"},
    {"iconForeground", "#FFFFFF"},
    {"contrastBorder", "#6FC3DF"},
    {"contrastActiveBorder", "#F38518"},
    {"textLinkForeground", "#21A6FF"},
    {"textLinkActiveForeground", "#21A6FF"},
};

// Follows the row order of kHighContrastRules but leaves out two of its rows, constant.regexp and
// the one for CSS and Less tags, which is why it has 66 rows and not 68. Numbers up to 16
// therefore match in both tables, rows 17 to 40 correspond to the dark row one higher, and rows 41
// to 66 to the dark row two higher: keyword.control is 25 here and 26 there, markup.quote 66 and
// 68. Scope lists can differ between matching rows, as in row 4, which adds
// meta.embedded.assembly, so copy changes across by scope and not by number.
constexpr RuleRow kHighContrastLightRules[] = {
    {{"comment"}, "#515151", kItalic},                     // 1
    {{"comment.block.documentation"}, "#515151", kItalic}, // 2
    {{"punctuation.definition.comment"}, "#515151", 0},    // 3
    {{"string", "meta.embedded.assembly"}, "#0F4A85", 0},  // 4
    {{"string.quoted.single"}, "#0F4A85", 0},              // 5
    {{"string.quoted.double"}, "#0F4A85", 0},              // 6
    {{"string.template"}, "#0F4A85", 0},                   // 7
    {{"string.regexp"}, "#811F3F", 0},                     // 8
    {{"string.interpolated"}, "#0F4A85", 0},               // 9
    {{"constant.character.escape"}, "#EE0000", 0},         // 10
    {{"constant.numeric", "constant.numeric.integer", "constant.numeric.float",
      "constant.numeric.hex"},
     "#096D48",
     0},                                                                               // 11
    {{"constant.language"}, "#0F4A85", 0},                                             // 12
    {{"constant.language.boolean"}, "#0F4A85", 0},                                     // 13
    {{"constant.language.null"}, "#0F4A85", 0},                                        // 14
    {{"constant.character"}, "#0F4A85", 0},                                            // 15
    {{"constant.other"}, "#0F4A85", 0},                                                // 16
    {{"variable", "meta.definition.variable.name", "support.variable"}, "#001080", 0}, // 17
    {{"variable.other.readwrite"}, "#001080", 0},                                      // 18
    {{"variable.other.constant"}, "#0070C1", 0},                                       // 19
    {{"variable.other.enummember"}, "#0070C1", 0},                                     // 20
    {{"variable.other.property"}, "#001080", 0},                                       // 21
    {{"variable.parameter"}, "#001080", 0},                                            // 22
    {{"variable.language"}, "#0F4A85", 0},                                             // 23
    {{"keyword"}, "#0F4A85", 0},                                                       // 24
    {{"keyword.control", "keyword.control.flow", "keyword.control.import", "keyword.other.using"},
     "#B5200D",
     0},                                                          // 25
    {{"keyword.operator"}, "#000000", 0},                         // 26
    {{"keyword.operator.new"}, "#0F4A85", 0},                     // 27
    {{"keyword.operator.type"}, "#0F4A85", 0},                    // 28
    {{"storage"}, "#0F4A85", 0},                                  // 29
    {{"storage.type"}, "#0F4A85", 0},                             // 30
    {{"storage.modifier"}, "#0F4A85", 0},                         // 31
    {{"entity.name.function", "support.function"}, "#5E2CBC", 0}, // 32
    {{"entity.name.function.member"}, "#5E2CBC", 0},              // 33
    {{"support.function.builtin"}, "#5E2CBC", 0},                 // 34
    {{"entity.name.type", "entity.name.class", "support.class", "support.type"},
     "#185E73",
     0},                                             // 35
    {{"entity.name.type.parameter"}, "#185E73", 0},  // 36
    {{"entity.name.type.enum"}, "#185E73", 0},       // 37
    {{"entity.name.namespace"}, "#185E73", 0},       // 38
    {{"support.type.primitive"}, "#185E73", 0},      // 39
    {{"entity.name.tag"}, "#0F4A85", 0},             // 40
    {{"entity.other.attribute-name"}, "#264F78", 0}, // 41
    {{"entity.other.attribute-name.class.css", "entity.other.attribute-name.id.css"},
     "#264F78",
     0},                                                                  // 42
    {{"meta.decorator", "entity.name.function.decorator"}, "#5E2CBC", 0}, // 43
    {{"meta.preprocessor"}, "#0F4A85", 0},                                // 44
    {{"meta.preprocessor.string"}, "#0F4A85", 0},                         // 45
    {{"meta.preprocessor.numeric"}, "#096D48", 0},                        // 46
    {{"punctuation.definition.tag"}, "#0F4A85", 0},                       // 47
    {{"support.constant"}, "#0F4A85", 0},                                 // 48
    {{"support.type.property-name.json"}, "#264F78", 0},                  // 49
    {{"meta.attribute.rust"}, "#264F78", 0},                              // 50
    {{"entity.name.function.macro.rust"}, "#5E2CBC", 0},                  // 51
    {{"invalid"}, "#B5200D", 0},                                          // 52
    {{"invalid.illegal"}, "#B5200D", 0},                                  // 53
    {{"invalid.deprecated"}, "#5E2CBC", kStrikethrough},                  // 54
    {{"emphasis"}, "#000000", kItalic},                                   // 55
    {{"strong"}, "#000080", kBold},                                       // 56
    {{"markup.heading"}, "#0F4A85", kBold},                               // 57
    {{"markup.inserted"}, "#096D48", 0},                                  // 58
    {{"markup.deleted"}, "#5A5A5A", 0},                                   // 59
    {{"markup.changed"}, "#0451A5", 0},                                   // 60
    {{"markup.italic"}, "#800080", kItalic},                              // 61
    {{"markup.bold"}, "#000080", kBold},                                  // 62
    {{"markup.underline"}, "#000000", kUnderline},                        // 63
    {{"markup.strikethrough"}, "#000000", kStrikethrough},                // 64
    {{"markup.inline.raw"}, "#0F4A85", 0},                                // 65
    {{"markup.quote"}, "#515151", 0},                                     // 66
};

// Ten of these keys also appear in kHighContrastColors; the two statusBarItemRemote keys are set
// only here, and six keys of the dark table, the selection and indent guide colours among them,
// have no row and stay unset by this theme. Values are not inherited from the dark table, so a key
// needed in both has to be added to both. The text shade "#292929", 41 in each channel, is
// repeated for editorForeground, foreground and iconForeground, and "#006BBD" for focusBorder and
// contrastActiveBorder.
constexpr ColorRow kHighContrastLightColors[] = {
    {"editorBackground", "#FFFFFF"},
    {"editorForeground", "#292929"},
    {"statusBarItemRemoteBackground", "#FFFFFF"},
    {"statusBarItemRemoteForeground", "#000000"},
    {"focusBorder", "#006BBD"},
    {"foreground", "#292929"},
    {"errorForeground", "#B5200D"},
    {"iconForeground", "#292929"},
    {"contrastBorder", "#0F4A85"},
    {"contrastActiveBorder", "#006BBD"},
    {"textLinkForeground", "#0F4A85"},
    {"textLinkActiveForeground", "#0F4A85"},
};

// Turns an unknown key into a build error; without it build_colors would pass over the row and the
// theme would lack that colour with no message.
static_assert(all_keys_known(kHighContrastColors));
// Each table needs its own assert, because the check sees only the array it is given and takes the
// row count from its type, 16 above and 12 here. A new colour table is not covered until it gets a
// line of its own.
static_assert(all_keys_known(kHighContrastLightColors));

} // namespace

// Makes a new theme on each call and keeps nothing, so the caller owns the result and may change
// it freely. The colours are built directly in the call, as this theme has no separate function
// that returns only its colours.
ColorTheme default_high_contrast() {
  // The rule table and the colour table must come from the same variant. Both variants use the
  // same row types, so the compiler would accept a mix, such as light rules with their dark text
  // on the black editorBackground of this table. The UiTheme value is likewise stored as given,
  // without being compared with the colours.
  return assemble("Default High Contrast", build_rules(kHighContrastRules),
                  build_colors(kHighContrastColors), UiTheme::HighContrast);
}

// Works like default_high_contrast but reads only the two light tables, so a change to the dark
// rows does not reach this theme.
ColorTheme default_high_contrast_light() {
  // The order in which the rules and colours are built is left open by the language and does not
  // matter, since both come from constant tables. This variant has its own UiTheme value, so code
  // that tests only for UiTheme::HighContrast does not match it. The name differs from the dark
  // one by its last word alone, so a lookup by name has to compare the whole string: a prefix test
  // for "Default High Contrast" would accept both.
  return assemble("Default High Contrast Light", build_rules(kHighContrastLightRules),
                  build_colors(kHighContrastLightColors), UiTheme::HighContrastLight);
}

} // namespace tarn::theme
