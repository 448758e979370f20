// Command dispatch.
#include "tarn/app/dispatcher.hpp"

#include <cerrno>
#include <memory>
#include <new>

#include "tarn/os_error.hpp"

namespace tarn::app {
namespace {

// Runs the handler; an allocation that fails on the way (input larger than memory) fails this
// call with the system's text rather than ending the process.
Reply run_handler(const Handler& handler, Call& call) {
  try {
    return handler(call);
  } catch (const std::bad_alloc&) {
    return std::unexpected(os_error_text(ENOMEM));
  }
}

} // namespace

void answer(desktop::Responder& responder, Reply reply) {
  if (reply)
    responder.ok(std::move(*reply));
  else
    responder.err(std::move(reply.error()));
}

bool dispatch(App& app, const CommandTable& table, desktop::IncomingCall incoming) {
  const Command* command = table.find(incoming.command);
  if (!command) {
    incoming.responder.err("Command " + incoming.command + " not found");
    return false;
  }
  if (command->kind == CommandKind::sync) {
    Call call(app, std::move(incoming));
    answer(call.responder(), run_handler(command->handler, call));
    return true;
  }
  auto call = std::make_shared<Call>(app, std::move(incoming));
  app.runtime().spawn_blocking([call, handler = command->handler] {
    answer(call->responder(), run_handler(handler, *call));
  });
  return true;
}

} // namespace tarn::app
