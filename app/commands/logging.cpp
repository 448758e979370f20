// The log commands: named file loggers that the web interface creates and writes to. Log files
// live below the user data directory's "logs" folder.
#include <memory>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "commands/data_dirs.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/settings/loggers.hpp"

namespace tarn::app::commands {
namespace {

using settings::LoggerStore;

// Passes each log command on to one shared LoggerStore and turns its outcome into a reply.
// Creating a logger yields the id that the other commands take as "loggerId", so it has to come
// first. Arguments are decoded before the store is asked to act, and the first one that fails to
// decode ends the command with its error.
Reply log_create_logger(Call& call) {
  auto store = TARN_TRY(call.state<LoggerStore>("state"));
  auto name = TARN_TRY(decode_arg_string(call, "name"));
  auto filepath = TARN_TRY(decode_arg_string(call, "filepath"));
  auto rotating = TARN_TRY(decode_arg_bool(call, "rotating"));
  auto plain = TARN_TRY(decode_arg_bool(call, "donotUseFormatters"));
  auto level = TARN_TRY(decode_arg_u32(call, "level"));
  auto id = TARN_TRY(store->create(name, filepath, rotating, plain, level));
  return reply_string(id);
}

Reply log_write(Call& call) {
  auto store = TARN_TRY(call.state<LoggerStore>("state"));
  auto id = TARN_TRY(decode_arg_string(call, "loggerId"));
  auto level = TARN_TRY(decode_arg_u32(call, "level"));
  auto message = TARN_TRY(decode_arg_string(call, "message"));
  // A failure in the store becomes the command's error; null is answered for a successful write
  // alone.
  TARN_TRY(store->write(id, level, message));
  return reply_null();
}

Reply log_flush(Call& call) {
  auto store = TARN_TRY(call.state<LoggerStore>("state"));
  auto id = TARN_TRY(decode_arg_string(call, "loggerId"));
  TARN_TRY(store->flush(id));
  return reply_null();
}

Reply log_set_level(Call& call) {
  auto store = TARN_TRY(call.state<LoggerStore>("state"));
  auto id = TARN_TRY(decode_arg_string(call, "loggerId"));
  auto level = TARN_TRY(decode_arg_u32(call, "level"));
  TARN_TRY(store->set_level(id, level));
  return reply_null();
}

Reply log_drop(Call& call) {
  auto store = TARN_TRY(call.state<LoggerStore>("state"));
  auto id = TARN_TRY(decode_arg_string(call, "loggerId"));
  // Unlike write, flush and set_level, no outcome is checked here, so the reply is null once the
  // id has decoded.
  store->drop(id);
  return reply_null();
}

} // namespace

void register_logging(CommandTable& table, App& app) {
  // Without a user data directory there is no logs folder, and every logger is refused.
  auto data = resolve_user_data_dir();
  // The store is managed in both cases, with an empty path when there is no directory, so the
  // commands still find their state and the refusal comes from the store.
  app.states().manage(
      std::make_shared<LoggerStore>(data ? *data / "logs" : std::filesystem::path()));
  table.sync("log_create_logger", log_create_logger);
  table.sync("log_write", log_write);
  table.sync("log_flush", log_flush);
  table.sync("log_set_level", log_set_level);
  table.sync("log_drop", log_drop);
}

} // namespace tarn::app::commands
