// libFuzzer target for the Content-Length frame decoder under both header rules: no crash, no
// allocation beyond the length bound, and the same frames whether the input comes in one piece
// or byte by byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/lsp/framing.hpp"
#include "tarn/lsp/jsonrpc.hpp"

namespace {

using namespace tarn::lsp::framing;

std::vector<std::string> run(HeaderRule rule, std::string_view text, std::size_t step) {
  FrameDecoder d(rule);
  std::vector<std::string> out;
  for (std::size_t at = 0;; at += step) {
    if (at < text.size())
      d.feed(text.substr(at, step));
    else
      d.end_of_stream();
    while (true) {
      auto r = d.next();
      if (!r) {
        out.push_back("error " + std::to_string(static_cast<int>(r.error().failure)));
        return out;
      }
      if (!*r)
        break;
      (void)tarn::lsp::JsonRpcMessage::read(**r);
      out.push_back(std::move(**r));
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto rule : {HeaderRule::any_case, HeaderRule::exact})
    if (run(rule, text, text.size() + 1) != run(rule, text, 1))
      __builtin_trap();
  return 0;
}
