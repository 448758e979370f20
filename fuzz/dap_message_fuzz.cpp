// libFuzzer target for the debug adapter message reader: no crash or hang on any input, and every
// message that reads is written to a text that reads back to the same message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarn/dap/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = tarn::dap::DapMessage::read(text);
  if (!m)
    return 0;
  std::string out;
  m->write(out);
  auto back = tarn::dap::DapMessage::read(out);
  if (!back || !(*back == *m))
    __builtin_trap();
  return 0;
}
