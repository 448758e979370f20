// Real adapter traffic: every body of a recorded lldb-vscode-16 session and a recorded debugpy
// session reads as a DapMessage and survives write-then-read unchanged, and the typed bodies
// (initialize capabilities, breakpoints, threads, frames, scopes, variables) read as records.
//
// The files in data/traffic/ were recorded once with tools/record_dap.py, which drives each
// adapter through a short session (initialize, launch, breakpoints, stop, inspect, evaluate,
// continue, exit) via a relay that logs every body: "> " sent to the adapter, "< " received.
//   python3 tools/record_dap.py lldb    data/traffic/lldb_vscode_16.txt
//   python3 tools/record_dap.py debugpy data/traffic/debugpy.txt
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "tarn/dap/capabilities.hpp"
#include "tarn/dap/message.hpp"
#include "tarn/dap/records.hpp"

namespace tarn::dap {
namespace {

void check_session(const std::string& file, std::size_t min_bodies) {
  std::ifstream in(std::string(TARN_TEST_DATA_DIR) + "/traffic/" + file);
  ASSERT_TRUE(in) << file;
  std::string line;
  std::size_t bodies = 0;
  std::set<std::string> typed;
  while (std::getline(in, line)) {
    ASSERT_GE(line.size(), 2u);
    const std::string body = line.substr(2);
    auto m = DapMessage::read(body);
    ASSERT_TRUE(m) << body << "\n" << m.error();
    std::string text;
    m->write(text);
    auto again = DapMessage::read(text);
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(*again, *m) << text;
    ++bodies;

    const auto* r = std::get_if<DapResponse>(&m->v);
    if (!r || !r->success)
      continue;
    const auto& b = r->body;
    auto expect_list = [&](const char* key, auto read) {
      ASSERT_TRUE(b.contains(key)) << body;
      auto list = read(b.at(key));
      ASSERT_TRUE(list) << body << "\n" << list.error();
      typed.insert(r->command);
    };
    if (r->command == "initialize") {
      auto c = Capabilities::read(b);
      ASSERT_TRUE(c) << c.error();
      EXPECT_TRUE(c->supports_configuration_done_request);
      typed.insert(r->command);
    } else if (r->command == "setBreakpoints") {
      expect_list("breakpoints", Breakpoint::read_list);
    } else if (r->command == "threads") {
      expect_list("threads", Thread::read_list);
    } else if (r->command == "stackTrace") {
      expect_list("stackFrames", StackFrame::read_list);
    } else if (r->command == "scopes") {
      expect_list("scopes", Scope::read_list);
    } else if (r->command == "variables") {
      expect_list("variables", Variable::read_list);
    }
  }
  EXPECT_GE(bodies, min_bodies) << file;
  EXPECT_EQ(typed, (std::set<std::string>{"initialize", "scopes", "setBreakpoints", "stackTrace",
                                          "threads", "variables"}))
      << file;
}

TEST(DapTraffic, LldbVscodeSession) {
  check_session("lldb_vscode_16.txt", 30);
}
TEST(DapTraffic, DebugpySession) {
  check_session("debugpy.txt", 30);
}

} // namespace
} // namespace tarn::dap
