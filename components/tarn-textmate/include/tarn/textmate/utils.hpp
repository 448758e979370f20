// Capture substitution in scope names ("$1", "${1:/upcase}") and back-references of end and
// while sources resolved against a begin match.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarn/textmate/grammar/grammar.hpp"

namespace tarn::textmate {

std::string substitute_captures(std::string_view name, std::string_view line,
                                const std::vector<CaptureSpan>& captures);
std::string resolve_back_references(std::string_view source, std::string_view line,
                                    const std::vector<CaptureSpan>& captures);

} // namespace tarn::textmate
