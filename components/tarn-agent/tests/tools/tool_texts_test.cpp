// The fixed texts of the search, knowledge, web and memory tools: each equals its bytes as
// written out independently here, and each is in Unicode normalisation form C.
#include "tarn/agent/tools/tool_texts.hpp"

#include <gtest/gtest.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace tarn::agent {
namespace {

// Tells whether a UTF-8 text is in normalisation form C, using ICU. Each ICU error gives false, so
// a broken setup makes the table test fail instead of letting it pass unchecked.
bool is_nfc(std::string_view text) {
  // Must start as success: ICU functions return without doing their work when they are handed a
  // status that already holds a failure.
  UErrorCode status = U_ZERO_ERROR;
  // A shared instance owned by ICU, so it must not be deleted here.
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status))
    return false;
  // The length is passed along, because a string_view need not end in a zero byte; StringPiece
  // takes it as a 32-bit number, hence the cast.
  const auto s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // Compares nothing by eye: the letter e followed by U+0302 and U+0303 is refused because form C
  // joins the three into U+1EC5, although both spellings look the same on screen.
  const bool ok = nfc->isNormalized(s, status);
  // The answer counts only if the check itself ran without an error.
  return U_SUCCESS(status) && ok;
}

// Changing one of these texts means changing its bytes here as well, which is the point of the
// second copy. The constants named Head and Tail enclose a value put in at run time, so their
// quotes, spaces and brackets have to fit together.
TEST(ToolTexts, ExactBytesInNfc) {
  const struct {
    std::string_view text;
    // Some literals are split after a byte escape, as in \xB0 followed by a new literal that
    // starts with a. Without the split the letter would be read as a further hex digit of the
    // escape; the compiler joins the pieces after the escapes are done.
    std::string_view bytes;
  } rows[] = {
      {texts::kFindSymbolNoName, "find_symbol: thi\xE1\xBA\xBFu name"},
      {texts::kFindSymbolNotFoundHead, "(kh\xC3\xB4ng th\xE1\xBA\xA5y khai b\xC3\xA1o \""},
      {texts::kFindSymbolNotFoundTail, "\" \xE2\x80\x94 th\xE1\xBB\xAD search_text n\xE1\xBA\xBFu "
                                       "symbol sinh \xC4\x91\xE1\xBB\x99ng/macro)"},
      {texts::kFindReferencesNoName, "find_references: thi\xE1\xBA\xBFu name"},
      {texts::kFindReferencesNoneHead,
       "(kh\xC3\xB4ng c\xC3\xB3 ch\xE1\xBB\x97 n\xC3\xA0o d\xC3\xB9ng \""},
      {texts::kFindReferencesNoneTail, "\")"},
      {texts::kSemanticNotReady,
       "(semantic index ch\xC6\xB0"
       "a s\xE1\xBA\xB5n s\xC3\xA0ng \xE2\x80\x94 d\xC3\xB9ng search_text)"},
      {texts::kSemanticNoHits,
       "kh\xC3\xB4ng th\xE1\xBA\xA5y \xC4\x91o\xE1\xBA\xA1n code li\xC3\xAAn quan \xE2\x80\x94 "
       "th\xE1\xBB\xAD search_text v\xE1\xBB\x9Bi t\xE1\xBB\xAB kh\xC3\xB3"
       "a c\xE1\xBB\xA5 th\xE1\xBB\x83"},
      {texts::kSemanticNoQuery,
       "semantic_search: thi\xE1\xBA\xBFu query (schema: {query, max_results?})"},
      {texts::kMemoryNotReady, "b\xE1\xBB\x99 nh\xE1\xBB\x9B c\xE1\xBB\xA5"
                               "c b\xE1\xBB\x99 ch\xC6\xB0"
                               "a s\xE1\xBA\xB5n s\xC3\xA0ng"},
      {texts::kRerankQuestion, "C\xC3\xA2u h\xE1\xBB\x8Fi: "},
      {texts::kRerankCandidates, "\x0A\x0A"
                                 "C\xC3\xA1"
                                 "c \xC4\x91o\xE1\xBA\xA1n \xE1\xBB\xA9ng vi\xC3\xAAn:\x0A"},
      {texts::kRerankInstruction,
       "\x0A\x0AS\xE1\xBA\xAFp x\xE1\xBA\xBFp l\xE1\xBA\xA1i theo \xC4\x91\xE1\xBB\x99 li\xC3\xAAn "
       "quan gi\xE1\xBA\xA3m d\xE1\xBA\xA7n. CH\xE1\xBB\x88 tr\xE1\xBA\xA3 v\xE1\xBB\x81 "
       "m\xE1\xBA\xA3ng JSON c\xC3\xA1"
       "c s\xE1\xBB\x91 ch\xE1\xBB\x89 m\xE1\xBB\xA5"
       "c (v\xC3\xAD d\xE1\xBB\xA5 [2,0,1]), kh\xC3\xB4ng gi\xE1\xBA\xA3i th\xC3\xAD"
       "ch."},
      {texts::kWebSearchNotReady, "t\xC3\xACm ki\xE1\xBA\xBFm web ch\xC6\xB0"
                                  "a s\xE1\xBA\xB5n s\xC3\xA0ng"},
      {texts::kWebSearchFailed, "t\xC3\xACm ki\xE1\xBA\xBFm th\xE1\xBA\xA5t b\xE1\xBA\xA1i: "},
      {texts::kListSeparator, " \xC2\xB7 "},
      {texts::kRecapEmpty, "ch\xC6\xB0"
                           "a c\xC3\xB3 t\xC3\xB3m t\xE1\xBA\xAFt phi\xC3\xAAn n\xC3\xA0o"},
      {texts::kRecallEmpty, "kh\xC3\xB4ng c\xC3\xB3 k\xC3\xBD \xE1\xBB\xA9"
                            "c kh\xE1\xBB\x9Bp"},
      {texts::kRetainBlank,
       "n\xE1\xBB\x99i dung r\xE1\xBB\x97ng \xE2\x80\x94 kh\xC3\xB4ng l\xC6\xB0u"},
      {texts::kRetained, "\xC4\x91\xC3\xA3 nh\xE1\xBB\x9B #"},
      {texts::kMemoryEmpty, "b\xE1\xBB\x99 nh\xE1\xBB\x9B tr\xE1\xBB\x91ng"},
      {texts::kPinNoId, "memory_control pin: thi\xE1\xBA\xBFu id"},
      {texts::kPinned, "\xC4\x91\xC3\xA3 ghim #"},
      {texts::kNoSuchItem, "kh\xC3\xB4ng c\xC3\xB3 #"},
      {texts::kForgetNoId, "memory_control forget: thi\xE1\xBA\xBFu id"},
      {texts::kForgotten, "\xC4\x91\xC3\xA3 qu\xC3\xAAn #"},
      {texts::kBadOpHead, "op kh\xC3\xB4ng h\xE1\xBB\xA3p l\xE1\xBB\x87: "},
      {texts::kBadOpTail, " (forget|pin|list)"},
      {texts::kRelatedFactsHeader, "[K\xC3\xBD \xE1\xBB\xA9"
                                   "c li\xC3\xAAn quan:]\x0A"},
      {texts::kLessonsHeader, "[B\xC3\xA0i h\xE1\xBB\x8D"
                              "c t\xC3\xAD"
                              "ch lu\xE1\xBB\xB9 (\xC6\xB0u ti\xC3\xAAn cao \xE2\x80\x94 "
                              "tr\xC3\xA1nh l\xE1\xBA\xB7p l\xE1\xBB\x97i c\xC5\xA9):]\x0A"},
      {texts::kCriticContext, "critic \xC2\xB7 "},
  };
  for (const auto& r : rows) {
    // Compares contents and lengths, not addresses. A text that merely looks the same, with a
    // letter built from other code points, fails here.
    EXPECT_EQ(r.text, r.bytes);
    // Needed besides the comparison, since both columns could hold the same decomposed letter and
    // still be equal.
    EXPECT_TRUE(is_nfc(r.text)) << r.text;
  }
  // The check itself tells the forms apart: "ễ" decomposed is not NFC.
  EXPECT_FALSE(is_nfc("e\xCC\x82\xCC\x83"));
}

} // namespace
} // namespace tarn::agent
