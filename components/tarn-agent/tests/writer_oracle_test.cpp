// The workflow file writer against Python's json.dumps(indent=2, ensure_ascii=False), byte for
// byte, on workflows whose numbers are integers or plain-form floats.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tarn/agent/workflow.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::agent {
namespace {

// Packs the workflow texts into one JSON array, runs a Python script over it once, and reads back
// an array of expected file texts. Each input is then parsed and rewritten by the C++ side and
// compared with the string at the same index, so the script must answer one string per input, in
// input order.
TEST(WriterOracle, SameBytesAsPython) {
  const std::vector<std::string> inputs = {
      R"({"id":"build","name":"Build","nodes":[{"id":"a","kind":"prompt"},{"id":"b","kind":"tool","config":{}}],"edges":[{"from":"a","to":"b","condition":"on_success"}]})",
      R"({"id":"w","name":"Tên \"quy trình\" \\ / é 𝄞","description":"line\nnext\ttab\r\b\f\u0001\u001f\u007f","nodes":[]})",
      R"({"edges":[],"nodes":[{"config":{"z":1,"a":[true,false,null,{"y":-5,"b":18446744073709551615}],"m":{}},"label":"Lbl","kind":"sub_agent","id":"n1"}],"name":"N","id":"x"})",
      R"({"id":"f","name":"F","nodes":[{"id":"a","kind":"skill","config":[0.5,2.0,-3.25,1000000000000000.0,0.0001,123456.789,-9223372036854775808,[[],[[]]]]}]})",
      R"({"id":"c","name":"C","nodes":[{"id":"a","kind":"tool","config":"text"},{"id":"b","kind":{"tool":null},"config":{"k":"v","k":"last"}}],"edges":[{"from":"a","to":"b","condition":null},{"from":"b","to":"a","condition":""}]})",
  };
  std::string list;
  json::Writer w(list);
  w.begin_array();
  // Each workflow travels as a JSON string rather than a nested value, so its raw text, such as
  // the repeated key "k" in the last input, reaches the script unchanged.
  for (const auto& in : inputs)
    w.string(in);
  w.end_array();
  const auto tmp = std::filesystem::temp_directory_path() /
                   ("tarn-writer-" + std::to_string(::getpid()) + ".json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it.
  std::ofstream(tmp) << list;
  FILE* p = ::popen(
      ("python3 " + std::string(TARN_WRITER_REFERENCE) + " < " + tmp.string()).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  ::pclose(p);
  std::filesystem::remove(tmp);
  auto expected = json::parse(out);
  ASSERT_TRUE(expected && expected->is_array()) << out;
  // Checked before the loop, which indexes the array by input position.
  ASSERT_EQ(expected->size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto wf = parse_workflow(inputs[i]);
    ASSERT_TRUE(wf) << wf.error().message();
    EXPECT_EQ(write_workflow_file(*wf), (*expected)[i].get<std::string>()) << inputs[i];
  }
}

} // namespace
} // namespace tarn::agent
