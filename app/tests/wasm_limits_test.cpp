// What the host keeps of one extension's diagnostics stays within its bound: a publish past it
// replaces nothing and fails the host call with the copy budget's error; replacing and clearing
// give the room back. Through a guest in the runtime, and on the host state directly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#define TARN_TEST_DATA_DIR TARN_SOURCE_DIR "/components/tarn-wasm/tests/data"
#include "../../components/tarn-wasm/tests/guest_build.hpp"
#include "commands/extension_wasm.hpp"

namespace tarn::app {
namespace {

namespace fs = std::filesystem;
using commands::WasmExtensionRuntime;

// execute-command "publish" with args "<uri> <count> <length>": publishes <count> diagnostics,
// each with a message of <length> bytes (all the same guest bytes), and answers "ok".
constexpr const char* kPublisher = R"c(
__attribute__((import_module("tarn:extension/host-api@0.1.0"), import_name("publish-diagnostics")))
void host_publish(const char* uri, int uri_n, const void* list, int count);
void* memset(void* d, int c, unsigned long n) {
  volatile char* a = d;
  while (n--) *a++ = (char)c;
  return d;
}
struct opt { unsigned char some; const char* p; int n; };
struct diagnostic {
  unsigned range[4];
  const char* message; int message_n;
  unsigned char severity;
  struct opt source, code;
};
static struct diagnostic tx_diags[1000];
static char tx_message[200000];
static unsigned number(const char** p, const char* end) {
  unsigned v = 0;
  while (*p < end && **p == ' ') ++*p;
  while (*p < end && **p >= '0' && **p <= '9') v = v * 10 + (unsigned)(*(*p)++ - '0');
  return v;
}
void* tx_execute_command(const char* id, int id_n, const char* args, int args_n) {
  static struct { unsigned char err; const char* p; int n; } out;
  const char* p = args;
  const char* end = args + args_n;
  const char* uri = p;
  while (p < end && *p != ' ') ++p;
  int uri_n = (int)(p - uri);
  unsigned count = number(&p, end), length = number(&p, end);
  for (unsigned i = 0; i < length; ++i) tx_message[i] = 'm';
  for (unsigned i = 0; i < count; ++i) {
    tx_diags[i].range[0] = i;
    tx_diags[i].message = tx_message;
    tx_diags[i].message_n = (int)length;
    tx_diags[i].severity = 1;
  }
  host_publish(uri, uri_n, tx_diags, (int)count);
  out.err = 0; out.p = "ok"; out.n = 2;
  return &out;
}
)c";

// Loads one extension, built from the guest source above, into a runtime of its own for each test,
// so the bytes counted against the bound start at nothing.
class DiagnosticBound : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, which needs a writable array.
    char tmpl[] = "/tmp/tarn-wasm-limits-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    wasm::testing::write_bytes(dir_ / "ext.wasm", wasm::testing::build_component(kPublisher));
    auto rt = WasmExtensionRuntime::create();
    ASSERT_TRUE(rt) << rt.error();
    rt_ = *rt;
    ASSERT_EQ(rt_->load_extension(commands::command_record("one", (dir_ / "ext.wasm").string())),
              std::nullopt);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Takes "<uri> <count> <length>". The guest ignores the command name and does not check sizes,
  // so the count must stay within its 1000 entries and the length within its 200000 bytes.
  std::string publish(const std::string& args) {
    std::string out = "<not loaded>";
    rt_->with_extension("one", [&](commands::LoadedWasmExtension& ext) {
      std::size_t index = 0;
      // Searches the export by name; the loop relies on "execute-command" being in the table.
      while (wasm::ExtensionApi::function_name(index) != "execute-command")
        ++index;
      auto r =
          ext.api.call(*ext.store, index, {wasm::make_string("publish"), wasm::make_string(args)});
      // The guest sets "ok" after the host call has returned, so a refused publish cannot answer
      // "ok" and its error message is returned instead.
      out = r ? (*r)->items.at(0).s : "trap: " + r.error().message();
    });
    return out;
  }
  // Extension "one" must be loaded. The reference is valid for as long as that load lasts.
  wit::WasmHostState& state() {
    wit::WasmHostState* h = nullptr;
    rt_->with_extension(
        "one", [&](commands::LoadedWasmExtension& ext) { h = &wit::host_state(*ext.store); });
    return *h;
  }

  fs::path dir_;
  std::shared_ptr<WasmExtensionRuntime> rt_;
};

TEST_F(DiagnosticBound, APublishPastTheBoundFailsTheHostCallAndKeepsTheOldLists) {
  // 600 messages of 100000 bytes make 60000000. The guest stores the text once and lets each
  // record point at it, while the host keeps a copy per diagnostic.
  EXPECT_EQ(publish("file:///a.ts 600 100000"), "ok"); // about 60 MB
  // Old and new together would be about 120 MB, so this passes only because the replaced list is
  // not counted on top of the new one.
  EXPECT_EQ(publish("file:///a.ts 600 100000"), "ok"); // the same again replaces the list
  ASSERT_EQ(state().diagnostics.at("file:///a.ts").size(), 600u);
  EXPECT_EQ(state().diagnostics.at("file:///a.ts")[599].range.start.line, 599u);
  // This adds 100 times 100000, or 10 MB, to the 60 MB already held for the other uri. The sum is
  // too much although 10 MB alone would fit.
  EXPECT_EQ(publish("file:///b.ts 100 100000"),
            "trap: too much data is being copied between the host and the guest: fuel allocated "
            "for hostcalls has been exhausted");
  // The refused uri gets no entry at all, not even an empty or partial list.
  EXPECT_FALSE(state().diagnostics.contains("file:///b.ts"));
  EXPECT_EQ(state().diagnostics.at("file:///a.ts").size(), 600u);
}

// Lifted `diagnostic` records as publish-diagnostics gets them.
std::vector<wasm::Value> lifted(std::size_t count, std::size_t length) {
  // Entry k starts on line k and carries a message of the given length. Even at length 0 there is
  // still the short source text.
  std::vector<wasm::Value> out;
  for (std::size_t k = 0; k < count; ++k) {
    auto position = [](std::uint32_t line) {
      return wasm::make_record({wasm::make_u32(line), wasm::make_u32(0)});
    };
    // The host reads the fields by position, so their order counts: range, message, severity,
    // source, code. One optional field is filled and one left out to cover both cases.
    out.push_back(wasm::make_record(
        {wasm::make_record({position(static_cast<std::uint32_t>(k)), position(0)}),
         wasm::make_string(std::string(length, 'm')), wasm::make_u32(2),
         wasm::make_some(wasm::make_string("src")), wasm::make_none()}));
  }
  return out;
}

TEST(DiagnosticBytes, ReplacingAndClearingGiveTheRoomBack) {
  wit::WasmHostState h;
  const std::size_t mb = 1024 * 1024;
  ASSERT_TRUE(h.publish_diagnostics("a", lifted(40, mb)));
  // Kept so that the refused publish below can be shown to leave the count exactly as it was.
  const std::size_t forty = h.diagnostic_bytes;
  EXPECT_GE(forty, 40 * mb);
  // The records and short texts around the 40 messages must come to less than 1 MiB.
  EXPECT_LT(forty, 41 * mb);
  EXPECT_FALSE(h.publish_diagnostics("b", lifted(30, mb))); // 70 MiB together
  EXPECT_FALSE(h.diagnostics.contains("b"));
  EXPECT_EQ(h.diagnostic_bytes, forty);
  // 60 MiB fit because the old 40 are given back; the 70 MiB of the refused publish above did not.
  ASSERT_TRUE(h.publish_diagnostics("a", lifted(60, mb))); // replaces the 40
  // 70 MiB is too much by itself, even as a replacement. The refusal comes before the old list is
  // dropped, so the 60 entries are still there.
  EXPECT_FALSE(h.publish_diagnostics("a", lifted(70, mb)));
  EXPECT_EQ(h.diagnostics.at("a").size(), 60u);
  EXPECT_EQ(h.diagnostics.at("a")[0].source, "src");
  EXPECT_EQ(h.diagnostics.at("a")[0].code, std::nullopt);
  EXPECT_EQ(h.diagnostics.at("a")[0].severity, 2u);
  // The count returns to exactly 0, so whatever was added for records and texts is taken off again
  // in full.
  h.clear_diagnostics("a");
  EXPECT_EQ(h.diagnostic_bytes, 0u);
  // Two lists of 30 MiB fit together, which they could not if the cleared 60 were still counted.
  ASSERT_TRUE(h.publish_diagnostics("b", lifted(30, mb)));
  ASSERT_TRUE(h.publish_diagnostics("c", lifted(30, mb)));
  h.clear_all_diagnostics();
  EXPECT_EQ(h.diagnostic_bytes, 0u);
  EXPECT_TRUE(h.diagnostics.empty());
  // Many small diagnostics count their records as well as their texts.
  ASSERT_TRUE(h.publish_diagnostics("d", lifted(1000, 0)));
  EXPECT_GE(h.diagnostic_bytes, 1000 * sizeof(wit::StoredDiagnostic));
}

} // namespace
} // namespace tarn::app
