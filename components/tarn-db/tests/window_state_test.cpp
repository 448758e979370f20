// WindowState text forms and the monitor visibility test.
#include <gtest/gtest.h>

#include <vector>

#include "tarn/db/window_state.hpp"

namespace tarn::db {
namespace {

// Covers the text forms of a saved window position and the test for whether such a window can be
// seen on the current monitors. Parsing takes an object or a five-element array and answers
// nullopt for text it does not accept, while writing gives one fixed object form that parsing must
// read back. Visibility depends on the window's position and the monitor list passed in, so the
// cases sit right at the edges.
TEST(WindowStateText, AcceptedForms) {
  const WindowState expected{-10, 20, 800, 600, true};
  // Key order, outer spaces and unknown keys do not matter, and an x nested inside an extra value
  // does not count as a second x.
  for (const char* text : {
           R"({"x":-10,"y":20,"width":800,"height":600,"maximized":true})",
           R"( {"maximized":true,"height":600,"width":800,"y":20,"x":-10,"extra":[1,{"x":5}]} )",
           R"([-10,20,800,600,true])",
       })
    EXPECT_EQ(parse_window_state(text), std::optional(expected)) << text;
  EXPECT_EQ(window_state_json(expected),
            R"({"x":-10,"y":20,"width":800,"height":600,"maximized":true})");
  EXPECT_EQ(parse_window_state(window_state_json(expected)), std::optional(expected));
}

TEST(WindowStateText, Unreadable) {
  // Each number out of range is one step past its type: 2147483648 is 2^31 and 4294967296 is 2^32.
  for (const char* text : {
           R"({"x":1,"y":2,"width":3,"height":4})",                            // missing
           R"({"x":1,"x":1,"y":2,"width":3,"height":4,"maximized":false})",    // twice
           R"({"x":1,"y":2,"width":-3,"height":4,"maximized":false})",         // negative
           R"({"x":2147483648,"y":2,"width":3,"height":4,"maximized":false})", // i32 range
           R"({"x":1,"y":2,"width":4294967296,"height":4,"maximized":false})", // u32 range
           R"({"x":1.0,"y":2,"width":3,"height":4,"maximized":false})",        // float
           R"({"x":1,"y":2,"width":3,"height":4,"maximized":0})",              // type
           R"({"x":1,"y":2,"width":3,"height":4,"maximized":false} x)",        // trailing
           R"([1,2,3,4])",                                                     // short
           R"([1,2,3,4,false,6])",                                             // long
           R"("text")",
           "",
           "null",
       })
    EXPECT_EQ(parse_window_state(text), std::nullopt) << text;
}

TEST(WindowVisibility, OneMonitorEdges) {
  const std::vector<MonitorRect> one{{0, 0, 1920, 1080}};
  auto visible = [&](std::int32_t x, std::int32_t y, std::uint32_t h = 600) {
    return window_visible(WindowState{x, y, 800, h, false}, one);
  };
  // More than 100 units of width must show: 1920 - 1819 leaves 101, while 1820 leaves 100 and
  // fails. On the left, -699 + 800 likewise leaves 101.
  EXPECT_TRUE(visible(1819, 0));
  EXPECT_FALSE(visible(1820, 0));
  EXPECT_FALSE(visible(-700, 0));
  EXPECT_TRUE(visible(-699, 0));
  // Vertically the top 50 units decide: -49 + 50 is 1, inside the monitor, but -50 + 50 is 0 and
  // fails although 550 units of the window are on screen.
  EXPECT_TRUE(visible(0, -49));
  EXPECT_FALSE(visible(0, -50));
  EXPECT_TRUE(visible(0, 1029, 5000));
  EXPECT_FALSE(visible(0, 1030, 1));
}

TEST(WindowVisibility, SecondMonitorAndNone) {
  const std::vector<MonitorRect> two{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  const WindowState on_second{2200, 100, 800, 600, false};
  EXPECT_TRUE(window_visible(on_second, two));
  // The window spans 2200 to 3000, wholly right of the first monitor, so removing the second one
  // hides it.
  EXPECT_FALSE(window_visible(on_second, std::span(two).first(1)));
  EXPECT_FALSE(window_visible(on_second, {}));
  // Values at the limits of their types do not wrap around.
  EXPECT_FALSE(window_visible(WindowState{2147483647, 0, 4294967295u, 10, false}, two));
}

} // namespace
} // namespace tarn::db
