// The dispatcher: routes each page call to its command's handler, synchronously on the calling
// (main) thread or as a task on the blocking pool, and answers "Command {} not found" otherwise.
#pragma once

#include "tarn/app/app.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/desktop/backend.hpp"

namespace tarn::app {

// Whether the name was a command of the table; the call has then been answered or its task
// started. Otherwise the call was answered "Command {} not found".
bool dispatch(App& app, const CommandTable& table, desktop::IncomingCall incoming);

// Hands the reply to the responder.
void answer(desktop::Responder& responder, Reply reply);

} // namespace tarn::app
