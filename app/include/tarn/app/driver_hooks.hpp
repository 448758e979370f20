// Requests that only the headless driver answers, never a web view and never the command table:
// "driver.*" names that reach subsystems before their own callers exist (the agent runs MCP
// tools through them in tests).
#pragma once

#include "tarn/desktop/backend.hpp"

namespace tarn::app {

class App;

// True when the call was a driver hook (it is then answered, possibly later).
bool handle_driver_hook(App& app, desktop::IncomingCall& call);

// At the end of input: drops every browser tool context (browsers killed, profiles removed).
void drop_driver_contexts();

} // namespace tarn::app
