// GTK 3 + WebKitGTK back end (being written).
#include "tarn/desktop/backend.hpp"

namespace tarn::desktop {

std::expected<std::unique_ptr<Backend>, std::string> make_gtk_backend() {
  return std::unexpected(std::string("the window back end is not built yet; use --headless"));
}

} // namespace tarn::desktop
