// Plain-text clipboard commands over the desktop back end's system clipboard.
#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"

namespace tarn::app::commands {
namespace {

// Moves plain text between a caller and the clipboard, one back-end request per command. A write
// replies with null and a read with the text itself. Failures of both pass through one shared
// wording function, and the command then puts its own prefix in front, so the caller can tell
// which direction failed.
std::string clipboard_text(const desktop::ClipboardFailure& f) {
  switch (f.kind) {
  case desktop::ClipboardError::not_available:
    return "The clipboard contents were not available in the requested format or the clipboard "
           "is empty.";
  case desktop::ClipboardError::not_supported:
    return "The selected clipboard is not supported with the current system configuration.";
  case desktop::ClipboardError::occupied:
    return "The native clipboard is not accessible due to being held by another party.";
  case desktop::ClipboardError::conversion:
    return "The image or the text that was about the be transferred to/from the clipboard could "
           "not be converted to the appropriate format.";
  // Falls to the return below, the one wording that carries f.description; the kinds above drop
  // it.
  case desktop::ClipboardError::unknown:
    break;
  }
  return "Unknown error while interacting with the clipboard: " + f.description;
}

Reply clipboard_write_text(Call& call) {
  auto text = TARN_TRY(decode_arg_string(call, "text"));
  auto r = call.app().desktop().clipboard_write_text(text);
  if (!r)
    return std::unexpected("clipboard write failed: " + clipboard_text(r.error()));
  return reply_null();
}

Reply clipboard_read_text(Call& call) {
  auto r = call.app().desktop().clipboard_read_text();
  // Nothing is substituted for a failed read: not_available, whose wording also covers an empty
  // clipboard, reaches the caller as an error and not as an empty string.
  if (!r)
    return std::unexpected("clipboard read failed: " + clipboard_text(r.error()));
  return reply_string(*r);
}

} // namespace

void register_clipboard(CommandTable& table, App&) {
  table.sync("clipboard_write_text", clipboard_write_text);
  table.sync("clipboard_read_text", clipboard_read_text);
}

} // namespace tarn::app::commands
