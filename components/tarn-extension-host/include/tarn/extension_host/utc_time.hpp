// Time stamps of the init data and the activation records.
#pragma once

#include <string>

namespace tarn::extension_host {

// The current UTC time as RFC 3339: seconds, then a 3-, 6- or 9-digit fraction only when it is
// not zero, then "+00:00".
std::string rfc3339_utc_now();

} // namespace tarn::extension_host
