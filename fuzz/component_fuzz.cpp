// Component binary reader on arbitrary bytes: errors are fine, crashes and leaks are not.
#include <cstddef>
#include <cstdint>

#include "tarn/wasm/component_binary.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = tarn::wasm::binary::read_component({data, size});
  (void)r;
  return 0;
}
