// The process command module: `exec`, which runs one program to its end under a time limit and
// answers with its whole output and exit code; and the polled terminal commands (term_*), which
// decode, call the polled sessions of tarn-terminal and encode the answer.
#include <cerrno>
#include <chrono>
#include <new>
#include <utility>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/app/context.hpp"
#include "tarn/process/process.hpp"
#include "tarn/terminal/sessions/polled.hpp"
#include "tarn/utf8.hpp"

namespace tarn::app::commands {
namespace {

// Applies only when the caller leaves out timeoutMs: 30000 ms, or 30 seconds.
constexpr std::uint64_t kDefaultExecTimeoutMs = 30000;

// Decodes every argument before starting anything, so a malformed call never leaves a process
// behind. Only a failed start, a failed collection or lack of memory is an error; a program that
// exits with a nonzero code or runs into the limit still gets a normal answer, told apart by
// exit_code and timed_out.
Reply exec(Call& call) {
  auto command = TARN_TRY(decode_arg_string(call, "command"));
  auto args = TARN_TRY(decode_arg_string_list(call, "args"));
  auto cwd = TARN_TRY(decode_arg_opt_string(call, "cwd"));
  auto env = TARN_TRY(decode_arg_opt_string_map(call, "env"));
  // The default replaces a missing value only. An explicit 0 stays 0 and is passed on as a zero
  // limit.
  auto timeout_ms = TARN_TRY(decode_arg_opt_u64(call, "timeoutMs")).value_or(kDefaultExecTimeoutMs);

  // Started directly, never through a shell; standard input is the null device, so the child
  // cannot read the command channel.
  process::Command cmd{.program = command, .args = std::move(args), .cwd = std::move(cwd)};
  if (env)
    for (auto& [k, v] : *env)
      cmd.env.emplace_back(k, v);
  // The program name was copied into cmd, not moved, because the failure text below still needs
  // it.
  auto child = process::Child::spawn(cmd);
  if (!child)
    return std::unexpected("Failed to spawn '" + command + "': " + child.error().message());

  // Only the program itself is killed at the limit; descendants that still hold the pipes are
  // read for one more second and then left alone, so the answer cannot hang on them. A deadline
  // too far to represent is capped at 30 years inside collect().
  const auto limit = std::chrono::milliseconds(
      std::min<std::uint64_t>(timeout_ms, std::uint64_t(std::chrono::milliseconds::max().count())));
  // The clamp above matters because timeoutMs is unsigned while a millisecond count is signed:
  // 18446744073709551615 would otherwise turn into -1 in a 64-bit count. The child is moved into
  // collect(), so it must not be used after this call.
  auto result = process::collect(std::move(*child), {.timeout = limit, .kill_tree = false});
  if (!result)
    return std::unexpected("Process error: " + process::os_error_text(result.error()));
  // Output that fits in memory once may not fit as the answer's text: that fails the command,
  // never the core.
  try {
    return reply_with([&](json::Writer& w) {
      w.begin_object();
      // The exchange takes the raw bytes out of the result as a temporary that dies at the end of
      // the statement. The raw standard output is therefore released before standard error is
      // converted, which lowers the peak memory use for large outputs.
      w.key("stdout").string(utf8_lossy(std::exchange(result->stdout_bytes, {})));
      w.key("stderr").string(utf8_lossy(std::exchange(result->stderr_bytes, {})));
      // The key is written on its own because its value has two forms: a number when the child
      // left an exit status, null when there is none.
      w.key("exit_code");
      if (result->status)
        w.signed_int(result->status->code);
      else
        w.null();
      w.key("timed_out").boolean(result->timed_out);
      w.end_object();
    });
  } catch (const std::bad_alloc&) {
    // Worded like a failed collection, using the system's text for ENOMEM, so the caller sees one
    // form of error for both.
    return std::unexpected("Process error: " + process::os_error_text(ENOMEM));
  }
}

// ---- polled terminal sessions (tarn-terminal's ProcessStore)

using tarn::terminal::ProcessStore;

// Starts a session and answers its handle, which the other session commands take to find it again.
// Missing options stay empty and are handed to the store that way, so no default for shell, folder
// or size is chosen here.
Reply term_spawn(Call& call) {
  tarn::terminal::TermSpawnOptions options;
  options.shell = TARN_TRY(decode_arg_opt_string(call, "shell"));
  options.cwd = TARN_TRY(decode_arg_opt_string(call, "cwd"));
  options.env = TARN_TRY(decode_arg_opt_string_map(call, "env"));
  options.cols = TARN_TRY(decode_arg_opt_u16(call, "cols"));
  options.rows = TARN_TRY(decode_arg_opt_u16(call, "rows"));
  // Taken from the application's configuration, not from the caller, so a call cannot set it.
  options.app_version = app_config().version;
  auto store = TARN_TRY(call.state<ProcessStore>("state"));
  auto h = TARN_TRY_TEXT(store->spawn(options));
  return reply_unsigned(h);
}

// Answers a batch of lines together with the dropped and total counters and the alive flag, all
// from a single read, so they describe the same result. A missing maxLines is passed on as
// missing, and the store settles how much to return.
Reply term_read(Call& call) {
  auto h = TARN_TRY(decode_arg_handle(call, "handle"));
  auto max_lines = TARN_TRY(decode_arg_opt_usize(call, "maxLines"));
  auto store = TARN_TRY(call.state<ProcessStore>("state"));
  auto r = TARN_TRY_TEXT(store->read(h, max_lines));
  return reply_with([&](json::Writer& w) {
    w.begin_object().key("lines").begin_array();
    for (const auto& l : r.lines) {
      // Each line's object is opened here and closed at the end of the next statement; a new field
      // has to go between the two.
      w.begin_object().key("text").string(l.text).key("is_stderr").boolean(l.is_stderr);
      w.key("timestamp").unsigned_int(l.timestamp).end_object();
    }
    w.end_array();
    w.key("dropped").unsigned_int(r.dropped);
    w.key("total").unsigned_int(r.total);
    w.key("is_alive").boolean(r.is_alive);
    w.end_object();
  });
}

Reply term_write(Call& call) {
  auto h = TARN_TRY(decode_arg_handle(call, "handle"));
  auto data = TARN_TRY(decode_arg_string(call, "data"));
  auto store = TARN_TRY(call.state<ProcessStore>("state"));
  // The store's result is checked only for failure; success carries nothing to report, so the
  // answer is null.
  TARN_TRY_TEXT(store->write(h, data));
  return reply_null();
}

// Both dimensions are required here, while term_spawn lets them be left out.
Reply term_resize(Call& call) {
  auto h = TARN_TRY(decode_arg_handle(call, "handle"));
  auto cols = TARN_TRY(decode_arg_u16(call, "cols"));
  auto rows = TARN_TRY(decode_arg_u16(call, "rows"));
  auto store = TARN_TRY(call.state<ProcessStore>("state"));
  TARN_TRY_TEXT(store->resize(h, cols, rows));
  return reply_null();
}

// Reads one snapshot of the session from the store and encodes that, so the fields are not
// gathered by separate look-ups.
Reply term_info(Call& call) {
  auto h = TARN_TRY(decode_arg_handle(call, "handle"));
  auto store = TARN_TRY(call.state<ProcessStore>("state"));
  auto info = TARN_TRY_TEXT(store->info(h));
  return reply_with([&](json::Writer& w) {
    w.begin_object().key("handle").unsigned_int(info.handle).key("shell").string(info.shell);
    w.key("cwd").string(info.cwd);
    w.key("pid").unsigned_int(info.pid);
    w.key("cols").unsigned_int(info.cols).key("rows").unsigned_int(info.rows);
    w.key("is_alive").boolean(info.is_alive);
    w.key("output_lines_total").unsigned_int(info.output_lines_total);
    w.end_object();
  });
}

// Answers bare handles, not descriptions; term_info gives the details of one. With no sessions the
// answer is an empty array, not null.
Reply term_list(Call& call) {
  auto store = TARN_TRY(call.state<ProcessStore>("state"));
  const auto handles = store->list();
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (auto h : handles)
      w.unsigned_int(h);
    w.end_array();
  });
}

// A failure reported by the store becomes an error answer and is not folded into false.
Reply term_is_alive(Call& call) {
  auto h = TARN_TRY(decode_arg_handle(call, "handle"));
  auto store = TARN_TRY(call.state<ProcessStore>("state"));
  return reply_bool(TARN_TRY_TEXT(store->is_alive(h)));
}

Reply term_kill(Call& call) {
  auto h = TARN_TRY(decode_arg_handle(call, "handle"));
  auto store = TARN_TRY(call.state<ProcessStore>("state"));
  TARN_TRY_TEXT(store->kill(h));
  return reply_null();
}

Reply term_clear_buffer(Call& call) {
  auto h = TARN_TRY(decode_arg_handle(call, "handle"));
  auto store = TARN_TRY(call.state<ProcessStore>("state"));
  TARN_TRY_TEXT(store->clear_buffer(h));
  return reply_null();
}

// Hands the new folder to the store for this session; what term_info reports as cwd also comes
// from the store.
Reply term_set_cwd(Call& call) {
  auto h = TARN_TRY(decode_arg_handle(call, "handle"));
  auto cwd = TARN_TRY(decode_arg_string(call, "cwd"));
  auto store = TARN_TRY(call.state<ProcessStore>("state"));
  TARN_TRY_TEXT(store->set_cwd(h, cwd));
  return reply_null();
}

// The arguments are decoded only to check them: a missing or malformed one gives its decoding
// error, and a well-formed call gets the fixed error below. No session is looked up.
Reply term_signal(Call& call) {
  TARN_TRY(decode_arg_handle(call, "handle"));
  TARN_TRY(decode_arg_i32(call, "signal"));
  return std::unexpected(std::string("Signals are only supported on Unix systems"));
}

// Needs neither arguments nor the session store, so it can be called before any session exists.
Reply term_get_shells(Call&) {
  const auto shells = tarn::terminal::detect_shells();
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& s : shells) {
      w.begin_object().key("name").string(s.name).key("path").string(s.path);
      w.key("is_default").boolean(s.is_default).end_object();
    }
    w.end_array();
  });
}

// The session number arrives as "terminalId" and is read as 32 bits, unlike the "handle" of the
// term_ commands, but it goes to the same store. The three search switches are off when left out.
Reply terminal_find_in_buffer(Call& call) {
  auto id = TARN_TRY(decode_arg_u32(call, "terminalId"));
  auto query = TARN_TRY(decode_arg_string(call, "query"));
  tarn::terminal::FindOptions options;
  options.case_sensitive = TARN_TRY(decode_arg_opt_bool(call, "caseSensitive")).value_or(false);
  options.regex = TARN_TRY(decode_arg_opt_bool(call, "regex")).value_or(false);
  options.whole_word = TARN_TRY(decode_arg_opt_bool(call, "wholeWord")).value_or(false);
  auto store = TARN_TRY(call.state<ProcessStore>("state"));
  auto matches = TARN_TRY_TEXT(store->find_in_buffer(id, query, options));
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& m : matches) {
      // Rows are written as signed numbers and columns as unsigned ones, so a negative row reaches
      // the caller intact.
      w.begin_object().key("start_row").signed_int(m.start_row);
      w.key("start_col").unsigned_int(m.start_col).key("end_row").signed_int(m.end_row);
      w.key("end_col").unsigned_int(m.end_col).end_object();
    }
    w.end_array();
  });
}

} // namespace

// Creates the one session store that the term_ commands fetch by its type; without this
// registration their state look-up has nothing to find. The exec command is the only one
// registered as async, as it waits for a whole program to finish.
void register_process(CommandTable& table, App& app) {
  // The callback keeps a reference to app, so app must outlive the store and anything that can
  // still start a session.
  app.states().manage(
      std::make_shared<ProcessStore>([&app](const tarn::terminal::TermStartedEvent& e) {
        std::string payload;
        json::Writer w(payload);
        w.begin_object().key("handle").unsigned_int(e.handle).key("shell").string(e.shell);
        w.key("pid").unsigned_int(e.pid).key("cwd").string(e.cwd).end_object();
        // The payload is already finished JSON text, so it goes out through the variant that takes
        // JSON directly.
        app.emit_event_json("term-started", payload);
      }));
  table.async("exec", exec);
  table.sync("term_spawn", term_spawn);
  table.sync("term_read", term_read);
  table.sync("term_write", term_write);
  table.sync("term_resize", term_resize);
  table.sync("term_info", term_info);
  table.sync("term_list", term_list);
  table.sync("term_kill", term_kill);
  table.sync("term_is_alive", term_is_alive);
  table.sync("term_clear_buffer", term_clear_buffer);
  table.sync("term_set_cwd", term_set_cwd);
  table.sync("term_signal", term_signal);
  table.sync("term_get_shells", term_get_shells);
  table.sync("terminal_find_in_buffer", terminal_find_in_buffer);
}

} // namespace tarn::app::commands
