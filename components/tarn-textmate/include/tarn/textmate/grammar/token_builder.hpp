// LineTokenBuilder: turns "everything up to here has these scopes" into the tokens of one line,
// as scope-name tokens or as binary (start, metadata) pairs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarn/textmate/grammar/state_stack.hpp"

namespace tarn::textmate {

struct LineToken {
  std::vector<std::string> scopes; // outermost first
  std::uint64_t start_index = 0;
  std::uint64_t end_index = 0;
};

class LineTokenBuilder {
public:
  LineTokenBuilder(bool emit_binary, bool merge_allowed)
      : emit_binary_(emit_binary), merge_allowed_(merge_allowed) {}

  void produce(const ScopeStack* scopes, std::uint64_t end);
  std::uint64_t last_end() const { return last_end_; }

  std::vector<LineToken> get_result(const ScopeStack* scopes, std::uint64_t line_length) &&;
  std::vector<std::uint32_t> get_binary_result(const ScopeStack* scopes,
                                               std::uint64_t line_length) &&;

private:
  std::vector<LineToken> tokens_;
  std::vector<std::uint32_t> binary_;
  std::uint64_t last_end_ = 0;
  bool emit_binary_;
  bool merge_allowed_;
};

} // namespace tarn::textmate
