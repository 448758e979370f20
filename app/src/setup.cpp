// The setup hook.
#include "tarn/app/run.hpp"

namespace tarn::app {

void setup_app(App&) {}

} // namespace tarn::app
