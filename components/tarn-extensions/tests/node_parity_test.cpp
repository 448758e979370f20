// Differential check against Node's JSON.parse: whatever the manifest reader accepts, JSON.parse
// accepts; whatever JSON.parse refuses, the reader refuses (the reader is stricter, never looser).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tarn/extensions/manifest.hpp"
#include "tarn/json/write.hpp"

namespace tarn::extensions {
namespace {

// Gives the same list of texts to Node and to `ExtensionManifest::deserialize` and compares the
// verdicts by index. All texts travel to one Node process in a temporary file, and one digit per
// text comes back through a pipe. The check runs one way: a text that Node accepts and the reader
// refuses passes. New cases need only be added to this list, which is built once and used by both
// sides.
const std::vector<std::string>& documents() {
  static const std::vector<std::string> docs = {
      R"({"name":"x"})",
      R"( {"name":"x"} )",
      "{\n\t\"name\" : \"x\" ,\r\n \"version\":\"1\"}",
      R"({"name":"x","kind":"wasm","contributes":{"menus":{"a":[1,2.5e3,-0,true,null]}}})",
      R"({"name":"\u00e9\ud83d\ude00","x":[{},[],"",0]})",
      R"(["", "x"])",
      R"({"name":"x","kind":{"node":null}})",
      "{}",
      "",
      "[]",
      "null",
      R"({"name":"x"} 1)",
      R"({"name":"x",})",
      R"({"name":'x'})",
      R"({name:"x"})",
      R"({"name":"x" // c
      })",
      R"({"name":"\x"})",
      R"({"name":"a	b"})",
      R"({"name":"x","v":01})",
      R"({"name":"x","v":1.})",
      R"({"name":"x","v":.5})",
      R"({"name":"x","v":+1})",
      R"({"name":"x","v":NaN})",
      R"({"name":"x","v":[1,]})",
      R"({"name":"x","name":"y"})",
      R"({"name":"\ud800"})",
      "\xEF\xBB\xBF{\"name\":\"x\"}",
      R"({"name":"x")",
      R"({"name":"x","v":tru})",
  };
  return docs;
}

TEST(ManifestNodeParity, NeverLooserThanJsonParse) {
  if (std::system("command -v node >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node is not installed";
  const std::string node = "node";
  const auto dir = std::filesystem::temp_directory_path();
  // The process id keeps test processes that run at the same time from sharing a file.
  const auto input = dir / ("tarn-parity-" + std::to_string(::getpid()) + ".json");
  {
    std::string out;
    json::Writer w(out);
    // Each text is wrapped as a JSON string, so malformed ones reach Node as plain data inside a
    // well-formed array.
    w.begin_array();
    for (const auto& d : documents())
      w.string(d);
    w.end_array();
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // Node opens it.
    std::ofstream(input, std::ios::binary) << out;
  }
  // With `-e` there is no script path, so `process.argv[1]` is the input file. The script is
  // single-quoted for the shell and must therefore contain no single quote itself.
  const std::string cmd =
      node +
      " -e 'const docs = JSON.parse(require(\"fs\").readFileSync(process.argv[1], "
      "\"utf8\")); process.stdout.write(docs.map(d => { try { JSON.parse(d); return "
      "\"1\"; } catch { return \"0\"; } }).join(\"\"))' " +
      input.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string verdicts;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
    verdicts.append(buf, n);
  // `pclose` waits for Node and returns its exit status; anything but zero means the verdicts
  // can't be relied on.
  ASSERT_EQ(::pclose(p), 0);
  std::filesystem::remove(input);
  // Guards the indexing below, which expects one digit for each text.
  ASSERT_EQ(verdicts.size(), documents().size());
  for (std::size_t i = 0; i < documents().size(); ++i) {
    const bool node_accepts = verdicts[i] == '1';
    const bool we_accept = ExtensionManifest::deserialize(documents()[i]).has_value();
    EXPECT_TRUE(!we_accept || node_accepts)
        << "accepted by us, refused by JSON.parse: " << documents()[i];
  }
}

} // namespace
} // namespace tarn::extensions
