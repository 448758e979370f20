// Pieces both desktop back ends share: label rules and the texts of refused window operations.
#pragma once

#include <csignal>

#include <functional>
#include <string>
#include <string_view>

#include "tarn/desktop/backend.hpp"

namespace tarn::desktop::detail {

// A label may hold letters and digits (in the Unicode sense), "-", "/", ":" and "_", and is not
// empty.
bool valid_label(std::string_view label);
std::string invalid_label_text(std::string_view label);
std::string duplicate_label_text(std::string_view label);
std::string no_window_text(std::string_view label);

// The path of an address: after the host, before any "?" or "#"; "/" when empty.
std::string uri_path(std::string_view uri);

// The signals that end the core.
inline constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Catches the end signals with handlers that write the signal's number to a self-pipe, and calls
// `on_signal` with each on a thread of its own ("tarn-signals"). Once per process.
void watch_end_signals_on_thread(std::function<void(int)> on_signal);

} // namespace tarn::desktop::detail
