// libFuzzer target for the launch-file reader: the two text passes and the strict parse never
// crash, comment removal keeps every line feed, and comma removal only ever removes commas.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarn/dap/launch_config.hpp"

namespace {

std::size_t count(std::string_view s, char c) {
  std::size_t n = 0;
  for (char x : s)
    n += x == c;
  return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace lc = tarn::dap::launch_config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string stripped = lc::strip_line_comments(text);
  if (count(stripped, '\n') != count(text, '\n'))
    __builtin_trap();
  const std::string dropped = lc::drop_trailing_commas(stripped);
  if (dropped.size() + (count(stripped, ',') - count(dropped, ',')) != stripped.size())
    __builtin_trap();
  auto r = lc::parse_launch_text(text);
  if (r)
    (void)tarn::dap::write_launch_configs(*r);
  return 0;
}
