// The key-binding listing writer: member order, null clauses and escapes.
#include <gtest/gtest.h>

#include "codecs/keybindings.hpp"

namespace tarn::app {
namespace {

std::string write(const std::vector<keymap::KeybindingEntry>& entries) {
  std::string out;
  json::Writer w(out);
  write_keybinding_entries(w, entries);
  return out;
}

TEST(KeybindingEntries, Writer) {
  EXPECT_EQ(write({}), "[]");
  // The first entry has no when clause, which must appear as null and not be left out. The second
  // puts a quote, a backslash and a newline into its clause, so each needs its own escape in the
  // output.
  EXPECT_EQ(write({{"Ctrl+\\", "a\"b", std::nullopt, "default"},
                   {"Ctrl+K Ctrl+C", "c", "x == \"q\\\" && y\n", "extension:p.e"}}),
            R"([{"key":"Ctrl+\\","command":"a\"b","when":null,"source":"default"},)"
            R"({"key":"Ctrl+K Ctrl+C","command":"c","when":"x == \"q\\\" && y\n",)"
            R"("source":"extension:p.e"}])");
}

} // namespace
} // namespace tarn::app
