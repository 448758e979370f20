// The container back end reports errors as the remote back ends' error values: a message with an
// optional chain of causes.
#pragma once

#include "tarn/remote/error.hpp"

namespace tarn::remote::container {

using ::tarn::remote::Error;

} // namespace tarn::remote::container
