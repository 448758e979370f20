// Start-up: builds the application on a desktop back end and runs its event loop.
#pragma once

namespace tarn::app {

class App;
class CommandTable;

// Adds every module's commands (and state objects) to the table; generated from app/commands/.
void register_modules(CommandTable& table, App& app);

// The setup hook: runs once on the main thread when the event loop starts.
void setup_app(App& app);

// The library entry. `--headless` runs the JSON-lines driver instead of the window.
int run(int argc, char** argv);

} // namespace tarn::app
