// Operating-system error causes as the system writes them everywhere:
// "No such file or directory (os error 2)".
#pragma once

#include <string>

namespace tarn {

std::string os_error_text(int code);

} // namespace tarn
