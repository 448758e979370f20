// The typed calls the commands share, against a guest that echoes its arguments.
#include "tarn/wasm/typed_calls.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "guest_build.hpp"

namespace tarn::wasm {
namespace {

// The guest answers from static buffers filled at the byte offsets the host lifts from, so each
// offset must agree with the record layouts in the extension's WIT. In hover, byte 0 marks the
// answer as present, 4 and 8 hold the list's pointer and length, byte 12 marks the range as
// present and its four integers start at 16. A completion item takes 76 bytes, which is why the
// second one begins at items + 76.
constexpr const char* kEchoGuest = R"c(
typedef struct { const char* p; int n; } str;
static str strings[2];
static _Alignas(4) unsigned char hover[32];
void* tx_provide_hover(int up, int un, int lp, int ln, int ver, int line, int ch) {
  (void)ver;
  strings[0].p = (const char*)up; strings[0].n = un;
  strings[1].p = (const char*)lp; strings[1].n = ln;
  hover[0] = 1;
  *(int*)(hover + 4) = (int)strings; *(int*)(hover + 8) = 2;
  hover[12] = 1;
  int* r = (int*)(hover + 16);
  r[0] = line; r[1] = ch; r[2] = line; r[3] = ch + ver;
  return hover;
}
static _Alignas(4) unsigned char items[2 * 76], list[16];
void* tx_provide_completion(int up, int un, int lp, int ln, int ver, int line, int ch) {
  (void)lp; (void)ln; (void)ver; (void)line; (void)ch;
  *(int*)(items + 0) = up; *(int*)(items + 4) = un;  /* label: the uri */
  items[8] = 1; *(int*)(items + 12) = 7;              /* kind: some(7) */
  items[16] = 0;                                      /* detail: none */
  items[76] = 0; *(int*)(items + 76 + 4) = 0;         /* second label: empty */
  *(int*)(items + 76 + 0) = up;
  list[0] = 1; *(int*)(list + 4) = (int)items; *(int*)(list + 8) = 2; list[12] = 1;
  return list;
}
static _Alignas(4) unsigned char edit[24]; static int edits[2];
void* tx_provide_formatting(int up, int un, int lp, int ln, int ver, int tab, int spaces) {
  (void)up; (void)un; (void)lp; (void)ln; (void)ver;
  int* r = (int*)edit; r[0] = tab; r[1] = spaces; r[2] = tab; r[3] = spaces;
  *(int*)(edit + 16) = lp; *(int*)(edit + 20) = ln;
  edits[0] = (int)edit; edits[1] = 1;
  return edits;
}
)c";

TEST(TypedCalls, ArgumentsReachTheGuestAndAnswersComeBack) {
  auto compiled = load_component_bytes(testing::build_component(kEchoGuest), "echo.wasm");
  ASSERT_TRUE(compiled) << compiled.error().message();
  auto store = std::move(*ComponentStore::create());
  auto api = ExtensionApi::instantiate(*store, **compiled, extension_linker());
  ASSERT_TRUE(api) << api.error().message();
  // The accented letters take two bytes each in UTF-8, so a length counted in characters instead
  // of bytes would cut the echoed uri short.
  TextDocument doc{"file:///tmp/\xc3\xa9t\xc3\xa9.rs", "rust", 3};

  auto h = extension_api::call_provide_hover(*store, *api, doc, {10, 4});
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_TRUE(h->has_value());
  EXPECT_EQ((*h)->contents, (std::vector<std::string>{doc.uri, "rust"}));
  ASSERT_TRUE((*h)->range);
  // The guest sets the end character to ch + ver, here 4 + 3 = 7, so this also shows that the
  // document version arrived.
  EXPECT_EQ((*h)->range->end.character, 7u);

  auto c = extension_api::call_provide_completion(*store, *api, doc, {0, 0});
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->has_value());
  ASSERT_EQ((*c)->items.size(), 2u);
  EXPECT_EQ((*c)->items[0].label, doc.uri);
  EXPECT_EQ((*c)->items[0].kind, 7u);
  EXPECT_FALSE((*c)->items[0].detail);
  // The second label has a valid pointer but length 0, so it must lift as an empty string and not
  // as the uri it points to.
  EXPECT_EQ((*c)->items[1].label, "");
  EXPECT_TRUE((*c)->is_incomplete);

  // The flag true is lowered to the integer 1. The guest puts the tab size in the line and the
  // flag in the character, which gives 4 and 1 below.
  auto f = extension_api::call_provide_formatting(*store, *api, doc, 4, true);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ((*f)[0].range.start.line, 4u);
  EXPECT_EQ((*f)[0].range.start.character, 1u);
  EXPECT_EQ((*f)[0].new_text, "rust");

  // The guest source defines no function for document symbols, and the typed call is expected to
  // give an empty list, not an error.
  auto s = extension_api::call_provide_document_symbols(*store, *api, doc);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->empty());
}

// A store is entered once per call by whichever thread holds the runtime's lock: calls taking
// turns from several threads (strings lowered through realloc, results lifted) all succeed.
TEST(TypedCalls, ThreadsTakingTurnsOnOneStore) {
  auto compiled = load_component_bytes(testing::build_component(kEchoGuest), "echo.wasm");
  ASSERT_TRUE(compiled) << compiled.error().message();
  auto store = std::move(*ComponentStore::create());
  auto api = ExtensionApi::instantiate(*store, **compiled, extension_linker());
  ASSERT_TRUE(api) << api.error().message();
  std::mutex runtime_lock;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  // The thread number is captured by value because the loop changes it while earlier threads run.
  // The rest is shared by reference and outlives the threads, which are joined below.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (std::uint32_t k = 0; k < 50; ++k) {
        // The lock covers the whole call and the check of its answer, and it also guards the
        // failures vector.
        std::lock_guard lock(runtime_lock);
        // Each thread has its own uri. The guest reuses the same static buffers for every call, so
        // an answer mixed up between turns would show as a foreign uri.
        TextDocument doc{"file:///t" + std::to_string(t), "c", k};
        auto h = extension_api::call_provide_hover(*store, *api, doc, {k, 1});
        if (!h || !h->has_value() || (*h)->contents.at(0) != doc.uri)
          failures.push_back(h ? "wrong answer" : h.error().message());
      }
    });
  for (auto& th : threads)
    th.join();
  // The streamed message is evaluated only when the expectation fails, so front() is not reached
  // on an empty vector. Reading without the lock is fine once the threads are joined.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_FALSE(store->trapped);
}

} // namespace
} // namespace tarn::wasm
