// WindowState: the main window's saved geometry, kept as one compact JSON object under the key
// "tarn.windowState" of the key-value store, and the monitor test that decides whether a saved
// position is still on screen.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarn::db {

inline constexpr const char* kWindowStateKey = "tarn.windowState";

struct WindowState {
  std::int32_t x = 0; // outer rectangle, physical pixels, virtual-screen coordinates
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool maximized = false;
  bool operator==(const WindowState&) const = default;
};

struct MonitorRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Reads an object with the five keys in any order (other keys skipped) or an array of the five
// values in order. None when a field is missing or given twice, out of range or of the wrong type,
// or when anything but white space follows.
std::optional<WindowState> parse_window_state(std::string_view text);

// {"x":..,"y":..,"width":..,"height":..,"maximized":..}
std::string window_state_json(const WindowState& state);

// Whether the saved window is visible on at least one monitor: its left edge at least 100 pixels
// inside the right edge, its right edge 100 pixels past the left edge, and its top edge within
// 50 pixels of the monitor's top and bottom. The saved height takes no part.
bool window_visible(const WindowState& state, std::span<const MonitorRect> monitors);

} // namespace tarn::db
