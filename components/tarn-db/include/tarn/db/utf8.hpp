// UTF-8 checks of the stores: the shared ones.
#pragma once

#include "tarn/utf8.hpp"

namespace tarn::db {

using ::tarn::utf8_lossy;
using ::tarn::valid_utf8;

} // namespace tarn::db
