// The fixed texts the search, knowledge, web and memory tools and the prompt memory blocks send to
// the model, in one table (UTF-8, NFC). They are literals of the system: never reworded.
#pragma once

#include <string_view>

namespace tarn::agent::texts {

// Text searches.
inline constexpr std::string_view kFindSymbolNoName = "find_symbol: thiếu name";
inline constexpr std::string_view kFindSymbolNotFoundHead = "(không thấy khai báo \"";
inline constexpr std::string_view kFindSymbolNotFoundTail =
    "\" — thử search_text nếu symbol sinh động/macro)";
inline constexpr std::string_view kFindReferencesNoName = "find_references: thiếu name";
inline constexpr std::string_view kFindReferencesNoneHead = "(không có chỗ nào dùng \"";
inline constexpr std::string_view kFindReferencesNoneTail = "\")";

// Semantic search.
inline constexpr std::string_view kSemanticNotReady =
    "(semantic index chưa sẵn sàng — dùng search_text)";
inline constexpr std::string_view kSemanticNoHits =
    "không thấy đoạn code liên quan — thử search_text với từ khóa cụ thể";
inline constexpr std::string_view kSemanticNoQuery =
    "semantic_search: thiếu query (schema: {query, max_results?})";

// Memory store absent (retrieve and the memory tools).
inline constexpr std::string_view kMemoryNotReady = "bộ nhớ cục bộ chưa sẵn sàng";

// Reranking prompt of "retrieve".
inline constexpr std::string_view kRerankQuestion = "Câu hỏi: ";
inline constexpr std::string_view kRerankCandidates = "\n\nCác đoạn ứng viên:\n";
inline constexpr std::string_view kRerankInstruction =
    "\n\nSắp xếp lại theo độ liên quan giảm dần. CHỈ trả về mảng JSON các số chỉ mục (ví dụ "
    "[2,0,1]), không giải thích.";

// Web search.
inline constexpr std::string_view kWebSearchNotReady = "tìm kiếm web chưa sẵn sàng";
inline constexpr std::string_view kWebSearchFailed = "tìm kiếm thất bại: ";

// Memory tools.
inline constexpr std::string_view kListSeparator = " · ";
inline constexpr std::string_view kRecapEmpty = "chưa có tóm tắt phiên nào";
inline constexpr std::string_view kRecallEmpty = "không có ký ức khớp";
inline constexpr std::string_view kRetainBlank = "nội dung rỗng — không lưu";
inline constexpr std::string_view kRetained = "đã nhớ #";
inline constexpr std::string_view kMemoryEmpty = "bộ nhớ trống";
inline constexpr std::string_view kPinNoId = "memory_control pin: thiếu id";
inline constexpr std::string_view kPinned = "đã ghim #";
inline constexpr std::string_view kNoSuchItem = "không có #";
inline constexpr std::string_view kForgetNoId = "memory_control forget: thiếu id";
inline constexpr std::string_view kForgotten = "đã quên #";
inline constexpr std::string_view kBadOpHead = "op không hợp lệ: ";
inline constexpr std::string_view kBadOpTail = " (forget|pin|list)";

// Prompt memory blocks.
inline constexpr std::string_view kRelatedFactsHeader = "[Ký ức liên quan:]\n";
inline constexpr std::string_view kLessonsHeader =
    "[Bài học tích luỹ (ưu tiên cao — tránh lặp lỗi cũ):]\n";
inline constexpr std::string_view kCriticContext = "critic · ";

} // namespace tarn::agent::texts
