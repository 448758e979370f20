// Start-up and the run loop.
#include "tarn/app/run.hpp"

#include <cstdio>
#include <cstring>
#include <memory>

#include "tarn/app/app.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/app/dispatcher.hpp"

namespace tarn::app {

int run(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--headless") == 0)
      headless = true;
  if (!headless) {
    std::fprintf(stderr, "tarn: only --headless is available in this build\n");
    return 2;
  }
  auto backend = desktop::make_headless_backend();
  // Both live for the whole process: nothing is torn down when the loop ends.
  auto* app = new App(*backend);
  auto* table = new CommandTable();
  register_modules(*table, *app);
  backend->set_invoke_handler([app, table](desktop::IncomingCall call) {
    dispatch(*app, *table, std::move(call));
  });
  const int code = backend->run([app] { setup_app(*app); });
  std::fflush(stdout);
  std::_Exit(code);
}

} // namespace tarn::app
