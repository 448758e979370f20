// Shared reply writers.
#include "codecs/reply.hpp"

namespace tarn::app {

Reply json_reply_string_list(const std::vector<std::string>& items) {
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& s : items)
      w.string(s);
    w.end_array();
  });
}

Reply reply_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 + 2);
  out.push_back('[');
  char digits[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i)
      out.push_back(',');
    unsigned v = static_cast<unsigned char>(bytes[i]);
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n)
      out.push_back(digits[--n]);
  }
  out.push_back(']');
  return out;
}

void write_string_pair(json::Writer& w, const std::string& first, const std::string& second) {
  w.begin_array().string(first).string(second).end_array();
}

void write_string_pairs(json::Writer& w,
                        const std::vector<std::pair<std::string, std::string>>& pairs) {
  w.begin_array();
  for (const auto& [a, b] : pairs)
    write_string_pair(w, a, b);
  w.end_array();
}

} // namespace tarn::app
