// Command dispatch.
#include "tarn/app/dispatcher.hpp"

#include <memory>

namespace tarn::app {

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
    answer(call.responder(), command->handler(call));
    return true;
  }
  auto call = std::make_shared<Call>(app, std::move(incoming));
  app.runtime().spawn_blocking([call, handler = command->handler] {
    answer(call->responder(), handler(*call));
  });
  return true;
}

} // namespace tarn::app
