// The adapter registry, command lines and word splitting, and the start's request arguments.
#include <gtest/gtest.h>

#include "tarn/dap/registry.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::dap {
namespace {

TEST(AdapterRegistry, EntriesAndCommandLines) {
  const auto reg = default_adapter_registry();
  ASSERT_EQ(reg.size(), 5u);
  // A command line joins runtime, command and arguments with single spaces and leaves out what an
  // adapter lacks: python has a runtime, go has an argument, lldb has neither.
  const std::pair<const char*, const char*> lines[] = {
      {"node", "node js-debug-adapter"},
      {"python", "python3 debugpy-adapter"},
      {"cppdbg", "OpenDebugAD7"},
      {"lldb", "lldb-dap"},
      {"go", "dlv dap"},
  };
  for (const auto& [key, line] : lines) {
    const auto* spec = adapter_registry_get(reg, key);
    ASSERT_NE(spec, nullptr) << key;
    EXPECT_EQ(spec->type_name, key);
    EXPECT_EQ(spec->command_line(), line);
  }
  // Lookup is case-sensitive, and an unknown key gives a null pointer.
  EXPECT_EQ(adapter_registry_get(reg, "Node"), nullptr);
  auto v = json::parse(write_adapter_registry(reg));
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 5u);
  // Entries are picked by typeName, so the test does not depend on their order in the written
  // array.
  for (const auto& e : *v) {
    if (e["typeName"] == "go") {
      // A missing runtime is written as null, not left out.
      EXPECT_EQ(json::to_string(e), R"({"args":["dap"],"command":"dlv","commandLine":"dlv dap",)"
                                    R"("runtime":null,"typeName":"go"})");
    }
    if (e["typeName"] == "python") {
      EXPECT_EQ(e["runtime"], "python3");
    }
  }
}

// The bytes E3 80 80 are U+3000 and C2 A0 is U+00A0; runs of white space give no empty words. The
// literal is broken before "c" because a hex escape would take that letter as another digit.
TEST(AdapterRegistry, SplitsAtUnicodeWhiteSpace) {
  EXPECT_EQ(split_words("  a\tb\xE3\x80\x80"
                        "c\xC2\xA0\xC2\xA0\n d  "),
            (std::vector<std::string>{"a", "b", "c", "d"}));
  // Quotes do not group words; they stay in the pieces as ordinary characters.
  EXPECT_EQ(split_words("\"a b\""), (std::vector<std::string>{"\"a", "b\""}));
  EXPECT_TRUE(split_words(" \t ").empty());
  // A multi-byte letter must survive whole, so the split has to work on code points, not on single
  // bytes.
  EXPECT_EQ(split_words("caf\xC3\xA9 x"), (std::vector<std::string>{"caf\xC3\xA9", "x"}));
}

TEST(AdapterRegistry, LaunchArgumentsLeaveOutMissingPaths) {
  LaunchConfig c{.name = "n", .type = "lldb", .request = "launch"};
  // Unset program and cwd are left out, while empty args and env are still written. The name, type
  // and request of the configuration are not passed on.
  EXPECT_EQ(json::to_string(launch_arguments(c)), R"({"args":[],"env":{},"noDebug":false})");
  c.program = "/bin/prog";
  c.cwd = "/tmp";
  c.args = {"a", "b c"};
  // Z is given before A to show that the written env is sorted by name.
  c.env = {{"Z", "1"}, {"A", "2"}};
  EXPECT_EQ(json::to_string(launch_arguments(c)),
            R"({"args":["a","b c"],"cwd":"/tmp","env":{"A":"2","Z":"1"},"noDebug":false,)"
            R"("program":"/bin/prog"})");
  EXPECT_EQ(json::to_string(initialize_arguments()),
            R"({"adapterID":"tarn-dap","clientID":"tarn","clientName":"TARN",)"
            R"("columnsStartAt1":true,"linesStartAt1":true,"locale":"en-us","pathFormat":"path",)"
            R"("supportsRunInTerminalRequest":false,"supportsVariablePaging":true,)"
            R"("supportsVariableType":true})");
}

} // namespace
} // namespace tarn::dap
