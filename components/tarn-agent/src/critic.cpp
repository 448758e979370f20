/*
 * Turns a critic's free-text reply into a pass flag, a score and a list of issues, and supplies
 * the criteria the critic judges by. The reply is split into lines and each is trimmed of Unicode
 * white space, so indentation does not hide a verdict, score or bullet. The lines are then scanned
 * in a fixed order: the pass flag first, because both the fallback score and the collection of
 * issues depend on it.
 */
#include "tarn/agent/critic.hpp"

#include <charconv>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "tarn/ascii.hpp"

namespace tarn::agent {

// Removes leading and trailing code points with the White_Space property.
std::string_view trim_white_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(p, next, len, c);
    // A malformed UTF-8 sequence decodes to a negative value and ends the trimming, so broken
    // bytes stay in the text.
    if (c < 0 || !u_isUWhiteSpace(c))
      break;
    start = next;
  }
  int32_t end = len;
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, start, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c))
      break;
    end = prev;
  }
  return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

namespace {

// The lines are views into `reply`, which must outlive them. A final line feed adds no empty last
// line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view reply) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < reply.size()) {
    size_t nl = reply.find('\n', pos);
    std::string_view line = reply.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos)
      break;
    pos = nl + 1;
  }
  return lines;
}

// The leading run of digits and full stops after "score:", when it reads as a decimal number.
bool read_score(std::string_view line, double& out) {
  constexpr std::string_view kPrefix = "score:";
  if (line.size() < kPrefix.size() || !tarn::ascii_iequal(line.substr(0, kPrefix.size()), kPrefix))
    return false;
  std::string_view rest = trim_white_space(line.substr(kPrefix.size()));
  size_t n = 0, digits = 0, dots = 0;
  while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.')) {
    (rest[n] == '.' ? dots : digits)++;
    ++n;
  }
  // Text without a digit, such as "-5" or "n/a", is refused here, which also guarantees that `run`
  // below is not empty.
  if (digits == 0 || dots > 1)
    return false;
  std::string run(rest.substr(0, n));
  if (run.front() == '.')
    run.insert(run.begin(), '0');
  if (run.back() == '.')
    run.push_back('0');
  double v = 0;
  auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), v);
  if (ec != std::errc() || ptr != run.data() + run.size())
    return false;
  out = v;
  return true;
}

// The root locale keeps the result independent of the system language; Turkish rules would turn
// "revise" into "REVİSE" and miss the match.
bool upper_contains_revise(std::string_view line) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(line.data(), static_cast<int32_t>(line.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string upper;
  u.toUTF8String(upper);
  return upper.find("REVISE") != std::string::npos;
}

} // namespace

const std::vector<CriticCriterion>& critic_criteria() {
  static const std::vector<CriticCriterion> criteria{
      {"Correctness",
       "Nhiệm vụ đã THỰC SỰ hoàn thành đúng chưa? Không bịa API/đường dẫn/kết quả; mọi khẳng "
       "định dựa trên dữ liệu đã đọc; khớp yêu cầu người dùng; xử lý ca biên."},
      {"Ponytail", "Giải pháp có ĐƠN GIẢN nhất mà vẫn đúng không? Xoá > thêm; không trừu tượng "
                   "thừa; không phình scope ngoài yêu cầu."},
  };
  return criteria;
}

CriticVerdict parse_critic_verdict(std::string_view reply) {
  std::vector<std::string_view> lines;
  for (std::string_view raw : split_lines(reply))
    lines.push_back(trim_white_space(raw));

  CriticVerdict verdict;
  for (std::string_view line : lines) {
    if (!line.empty()) {
      // Only the first non-blank line decides; a later "revise" does not change the result.
      verdict.pass = !upper_contains_revise(line);
      break;
    }
  }

  bool have_score = false;
  for (std::string_view line : lines) {
    double v = 0;
    if (read_score(line, v)) {
      // Values above 1 are read as percentages: "score: 85/100" yields 85, then 0.85, while 250
      // becomes 2.5 and is clamped to 1.
      if (v > 1)
        v /= 100;
      verdict.score = v < 0 ? 0 : (v > 1 ? 1 : v);
      have_score = true;
      break;
    }
  }
  // Without a readable score line, the score follows the pass flag.
  if (!have_score)
    verdict.score = verdict.pass ? 1.0 : 0.0;

  if (!verdict.pass) {
    for (std::string_view line : lines) {
      // The dash needs a space or tab after it, so "---" and "-5" are not taken as issues.
      if (line.size() >= 2 && line[0] == '-' && (line[1] == ' ' || line[1] == '\t')) {
        std::string_view issue = trim_white_space(line.substr(2));
        if (!issue.empty())
          verdict.issues.emplace_back(issue);
      }
    }
  }
  return verdict;
}

} // namespace tarn::agent
