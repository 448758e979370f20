// Host functions: messages, logs and output channels. Nothing reaches the user: messages become
// log records, a message with actions answers its first action at once, and output-channel lines
// are kept in the host state.
#include "group_values.hpp"
#include "tarn/extension_wasm/host/host_api.hpp"
#include "tarn/extension_wasm/host/log_text.hpp"
#include "tarn/log.hpp"

namespace tarn::extension_wasm {
namespace {

// Logging is tested first so that one_line does not scan and copy the message when no record would
// be written.
void notify(log::Level level, std::string_view message) {
  if (log::enabled())
    log::log(level, kHostLogTarget, "[wasm-ext][notification] {}", one_line(message));
}

// Stands in for the user's choice: with the titles "Retry" and "Cancel" the answer is "Retry". A
// message without actions has no answer.
std::optional<std::string> first_title(const std::vector<wasm::Value>& items) {
  if (items.empty())
    return std::nullopt;
  return items.front().items.at(0).s; // message-item.title
}

} // namespace

// Logs the message and answers at once. The titles themselves are not logged, and the warning and
// error forms below differ only in the log level.
std::optional<std::string>
WasmHostState::show_info_message_with_actions(std::string_view message,
                                              const std::vector<wasm::Value>& items) {
  notify(log::Level::info, message);
  return first_title(items);
}

std::optional<std::string>
WasmHostState::show_warn_message_with_actions(std::string_view message,
                                              const std::vector<wasm::Value>& items) {
  notify(log::Level::warn, message);
  return first_title(items);
}

std::optional<std::string>
WasmHostState::show_error_message_with_actions(std::string_view message,
                                               const std::vector<wasm::Value>& items) {
  notify(log::Level::error, message);
  return first_title(items);
}

// Keeps the line even when logging is off. The record has to be written before the push, which
// moves the text away; the first line of a channel creates its entry.
void WasmHostState::output_channel_append_line(const std::string& channel, std::string text) {
  if (log::enabled())
    log::info(kHostLogTarget, "[wasm-ext][{}] {}", one_line(channel), one_line(text));
  output_channels[channel].push_back(std::move(text));
}

// Drops the whole entry of the channel, not just its lines, so the next appended line creates it
// anew.
void WasmHostState::output_channel_clear(const std::string& channel) {
  output_channels.erase(channel);
}

// The table holds addresses of the functions, so each one is static and stays valid after this
// call. An entry already in the table under one of these names is replaced.
void add_message_host_code(HostCodeTable& table) {
  using namespace values;
  static const HostCode info = [](WasmHostState&, Args& a) {
    notify(log::Level::info, a[0].s);
    return unit();
  };
  static const HostCode warn = [](WasmHostState&, Args& a) {
    notify(log::Level::warn, a[0].s);
    return unit();
  };
  static const HostCode error = [](WasmHostState&, Args& a) {
    notify(log::Level::error, a[0].s);
    return unit();
  };
  // The first argument is the message and the second the list of actions, whose first title comes
  // back as an optional string.
  static const HostCode info_actions = [](WasmHostState& h, Args& a) {
    return opt_string(h.show_info_message_with_actions(a[0].s, a[1].items));
  };
  static const HostCode warn_actions = [](WasmHostState& h, Args& a) {
    return opt_string(h.show_warn_message_with_actions(a[0].s, a[1].items));
  };
  static const HostCode error_actions = [](WasmHostState& h, Args& a) {
    return opt_string(h.show_error_message_with_actions(a[0].s, a[1].items));
  };
  // Unlike append_line below, this only logs: the text is not added to output_channels, and with
  // logging off it leaves no trace.
  static const HostCode append = [](WasmHostState&, Args& a) {
    if (log::enabled())
      log::info(kHostLogTarget, "[wasm-ext][{}] {}", one_line(a[0].s), one_line(a[1].s));
    return unit();
  };
  // The text is moved into the host state, so a[1].s must not be read after this call.
  static const HostCode append_line = [](WasmHostState& h, Args& a) {
    h.output_channel_append_line(a[0].s, std::move(a[1].s));
    return unit();
  };
  static const HostCode clear = [](WasmHostState& h, Args& a) {
    h.output_channel_clear(a[0].s);
    return unit();
  };
  // Showing a channel neither creates it nor checks that it exists; it is only logged.
  static const HostCode show = [](WasmHostState&, Args& a) {
    if (log::enabled())
      log::info(kHostLogTarget, "[wasm-ext] show output channel: {}", one_line(a[0].s));
    return unit();
  };
  table.insert_or_assign("show-info-message", &info);
  table.insert_or_assign("show-warn-message", &warn);
  table.insert_or_assign("show-error-message", &error);
  table.insert_or_assign("show-info-message-with-actions", &info_actions);
  table.insert_or_assign("show-warn-message-with-actions", &warn_actions);
  table.insert_or_assign("show-error-message-with-actions", &error_actions);
  table.insert_or_assign("output-channel-append", &append);
  table.insert_or_assign("output-channel-append-line", &append_line);
  table.insert_or_assign("output-channel-clear", &clear);
  table.insert_or_assign("output-channel-show", &show);
}

} // namespace tarn::extension_wasm
