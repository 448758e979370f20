// Extension components built from C by the toolchain, loaded through the export table: load
// failures in step order, typed calls, guest faults, traps and the time limit.
#include "tarn/wasm/extension_api.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "guest_build.hpp"

namespace tarn::wasm {
namespace {

// Turns an export's name into the index that ExtensionApi::call takes. An unknown name throws, so
// a misspelt one ends the test instead of calling some other function.
std::size_t index_of(std::string_view name) {
  for (std::size_t i = 0; i < ExtensionApi::kFunctionCount; ++i)
    if (ExtensionApi::function_name(i) == name)
      return i;
  throw std::logic_error("no such export");
}

// Replaces the first occurrence only. A missing `from` throws, because a case whose edit did
// nothing would load the unaltered world and check the wrong thing.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  if (at == std::string::npos)
    throw std::logic_error("fixture text not found: " + from);
  return text.replace(at, from.size(), to);
}

// `start` must begin a line indented by exactly two spaces. The erased span runs from the line
// break before it up to, but not including, the next one, so a declaration spread over several
// lines would lose just its first.
std::string drop_line(std::string text, const std::string& start) {
  auto at = text.find("\n  " + start);
  if (at == std::string::npos)
    throw std::logic_error("fixture line not found: " + start);
  return text.erase(at, text.find('\n', at + 1) - at);
}

// The world with every shared type declared inside extension-api, so that the component imports
// nothing and the exported interface's version can change alone.
std::string self_contained(const std::string& wit) {
  // The body is cut out between the interface's opening brace and the first closing brace that
  // stands alone in column zero; indented braces inside don't match.
  auto begin = wit.find("interface common-types {");
  auto body_start = wit.find('{', begin) + 1;
  auto end = wit.find("\n}\n", begin);
  std::string body = wit.substr(body_start, end - body_start);
  std::string out = wit.substr(0, begin) + wit.substr(end + 3);
  // `[^}]*` also matches line breaks, so a `use` list spread over several lines is replaced whole.
  // The types then stand where their names were brought in.
  out = std::regex_replace(out, std::regex("  use common-types\\.\\{[^}]*\\};"), body);
  return replace(out, "  import common-types;\n", "");
}

// Keeps the store beside the api, because calls need both. The store is null when the component
// didn't get past compiling; when only instantiation failed, the store is there and `api` holds
// the error.
struct Loaded {
  std::unique_ptr<ComponentStore> store;
  std::expected<ExtensionApi, WasmError> api;
};

Loaded load(const std::string& overrides, const std::string& wit = testing::world_wit()) {
  auto compiled = load_component_bytes(testing::build_component(overrides, wit), "test.wasm");
  if (!compiled)
    return {nullptr, std::unexpected(compiled.error())};
  auto store = std::move(*ComponentStore::create());
  auto api = ExtensionApi::instantiate(*store, **compiled, extension_linker());
  return {std::move(store), std::move(api)};
}

TEST(ExtensionApiLoad, StubComponentLoadsAndAnswersDefaults) {
  auto l = load("");
  ASSERT_TRUE(l.api) << l.api.error().message();
  auto name = l.api->call(*l.store, index_of("get-name"), {});
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ((*name)->s, "");
  Value doc = make_record({make_string("file:///x.rs"), make_string("rust"), make_u32(1)});
  auto hover = l.api->call(*l.store, index_of("provide-hover"),
                           {doc, make_record({make_u32(0), make_u32(0)})});
  ASSERT_TRUE(hover) << hover.error().message();
  EXPECT_EQ((*hover)->u, 0u); // none
  auto saved = l.api->call(*l.store, index_of("on-document-saved"), {doc, make_u32(1)});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_FALSE(saved->has_value());
}

// Each case edits the world so that the component disagrees with the host in a known way. Two
// cases carry two defects to pin the order: with get-languages and webview-receive-message both
// gone, get-languages is named, and a missing import is reported ahead of a missing export.
TEST(ExtensionApiLoad, FailuresInStepOrder) {
  auto wit = testing::world_wit();
  struct Case {
    const char* what;
    std::string wit;
    std::string overrides;
    std::vector<std::string> chain; // outermost first; a prefix of the error's chain
  } cases[] = {
      {"missing provide-color-presentation",
       drop_line(wit, "provide-color-presentation:"),
       "",
       {"instance export `tarn:extension/extension-api@0.1.0` does not have export "
        "`provide-color-presentation`"}},
      {"missing get-languages and webview-receive-message",
       drop_line(drop_line(wit, "get-languages:"), "webview-receive-message:"),
       "",
       {"instance export `tarn:extension/extension-api@0.1.0` does not have export "
        "`get-languages`"}},
      {"exported as 0.2.0",
       replace(self_contained(wit), "package tarn:extension@0.1.0;",
               "package tarn:extension@0.2.0;"),
       "",
       {"no exported instance named `tarn:extension/extension-api@0.1.0`"}},
      {"on-document-saved without its u32",
       replace(wit, "on-document-saved: func(p0: text-document, p1: u32);",
               "on-document-saved: func(p0: text-document);"),
       "",
       {"failed to convert function to given type", "type mismatch with parameters",
        "expected 2 types, found 1"}},
      {"completion-item-resolve answering one item",
       replace(replace(wit, "option<string>) -> option<completion-list>;",
                       "option<string>) -> option<completion-item>;"),
               "use common-types.{", "use common-types.{completion-item, "),
       "",
       {"failed to convert function to given type", "type mismatch with results"}},
      {"position with line and column",
       replace(wit, "record position {\n    line: u32,\n    character: u32,",
               "record position {\n    line: u32,\n    column: u32,"),
       "",
       {"failed to convert function to given type", "type mismatch with parameters"}},
      {"diagnostic-severity reordered",
       replace(wit, "enum diagnostic-severity { error, warning, information, hint }",
               "enum diagnostic-severity { warning, error, information, hint }"),
       "",
       {"failed to convert function to given type", "type mismatch with parameters"}},
      {"diagnostic-severity with a fifth case",
       replace(wit, "enum diagnostic-severity { error, warning, information, hint }",
               "enum diagnostic-severity { error, warning, information, hint, note }"),
       "",
       {"failed to convert function to given type", "type mismatch with parameters"}},
      {"imports an interface the host lacks, with wrong exports too",
       replace(drop_line(wit, "get-languages:"), "world extension {\n",
               "interface extra {\n  ping: func();\n}\n\nworld extension {\n  import extra;\n"),
       "__attribute__((import_module(\"tarn:extension/extra@0.1.0\"), import_name(\"ping\"))) "
       "void extra_ping(void);\n"
       "void tx_deactivate(void) { extra_ping(); }\n",
       {"component imports instance `tarn:extension/extra@0.1.0`, but a matching implementation "
        "was not found in the linker",
        "instance implementation is missing"}},
  };
  // Building the variants in parallel first fills build_component's cache. load() below passes the
  // same overrides and wit, so it hits those entries instead of building one by one.
  std::vector<std::pair<std::string, std::string>> jobs;
  for (auto& c : cases)
    jobs.emplace_back(c.overrides, c.wit);
  testing::prebuild_components(jobs);
  for (auto& c : cases) {
    auto l = load(c.overrides, c.wit);
    ASSERT_FALSE(l.api) << c.what;
    auto& chain = l.api.error().chain;
    ASSERT_GE(chain.size(), c.chain.size()) << c.what << ": " << l.api.error().message();
    for (std::size_t k = 0; k < c.chain.size(); ++k)
      EXPECT_EQ(chain[k], c.chain[k]) << c.what;
  }
}

// Types are compared by shape, so renaming a record or splitting it into an equal twin changes
// nothing. Version 0.1.3 satisfies the wanted 0.1.0, and exports the host doesn't ask for are
// ignored. The lookahead in the `position` pattern spares any field written `position:`, since
// renaming a field would change the shape.
TEST(ExtensionApiLoad, StructuralMatchesThatLoad) {
  auto wit = testing::world_wit();
  struct Case {
    const char* what;
    std::string wit;
  } cases[] = {
      {"exported as 0.1.3",
       replace(wit, "package tarn:extension@0.1.0;", "package tarn:extension@0.1.3;")},
      {"record renamed", std::regex_replace(wit, std::regex("\\bposition\\b(?!:)"), "spot")},
      {"separate record for rename-options",
       replace(
           replace(wit, "    rename-options: option<create-file-options>,",
                   "    rename-options: option<rename-file-options>,"),
           "  record create-file-options {",
           "  record rename-file-options {\n    overwrite: bool,\n    ignore-if-exists: bool,\n  "
           "}\n  record create-file-options {")},
      {"extra function and extra exported instance",
       replace(replace(wit, "  get-name: func() -> string;",
                       "  get-name: func() -> string;\n  extra: func();"),
               "  export extension-api;", "  export extension-api;\n  export more;") +
           "\ninterface more {\n  hello: func();\n}\n"},
  };
  // The definition goes into every build, even where the world has no `more` interface. load()
  // below must get exactly the same text, as the overrides are part of the cache key.
  const std::string more = "EXPORT(\"tarn:extension/more@0.1.0#hello\") void more_hello(void) {}\n";
  std::vector<std::pair<std::string, std::string>> jobs;
  for (auto& c : cases)
    jobs.emplace_back(more, c.wit);
  testing::prebuild_components(jobs);
  for (auto& c : cases) {
    auto l = load("EXPORT(\"tarn:extension/more@0.1.0#hello\") void more_hello(void) {}\n", c.wit);
    EXPECT_TRUE(l.api) << c.what << ": " << (l.api ? "" : l.api.error().message());
  }
}

// The mode selects what get-name and provide-hover do. Mode 1 gives five bytes whose last, at
// index 4, is 0xff and not UTF-8; mode 2 returns address 2, which isn't a multiple of 4; mode 3
// writes option discriminant 2, where only 0 and 1 exist; 4 loops and 5 traps. The other three
// answer badly in any mode: list pointers 6 and `area + 4` miss their alignment, and the nested
// list in `action` leads to a discriminant of 4.
constexpr const char* kFaultyGuest = R"c(
typedef struct { const char* p; int n; } str;
static _Alignas(8) unsigned char area[64];
static int mode;
void tx_on_configuration_changed(int p, int n) { (void)p; mode = n; }
void* tx_get_name(void) {
  static str r;
  r.p = "hello \xc3\xbc"; r.n = 8;
  if (mode == 1) r.p = "bad \xff";
  if (mode == 1) r.n = 5;
  if (mode == 2) return (void*)2;
  return &r;
}
void* tx_provide_hover(int a0, int a1, int a2, int a3, int a4, int a5, int a6) {
  (void)a0; (void)a1; (void)a2; (void)a3; (void)a4; (void)a5; (void)a6;
  area[0] = mode == 3 ? 2 : 0;
  if (mode == 4) { for (;;) { __asm__ volatile(""); } }
  if (mode == 5) __builtin_trap();
  return area;
}
void* tx_get_languages(void) {
  static int r[2];
  r[0] = 6; r[1] = 0;
  return r;
}
void* tx_provide_document_colors(int a0, int a1, int a2, int a3, int a4) {
  (void)a0; (void)a1; (void)a2; (void)a3; (void)a4;
  static int r[2];
  r[0] = (int)(area + 4); r[1] = 1;
  return r;
}
void* tx_provide_code_actions(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7,
                              int a8, int a9, int a10) {
  (void)a0; (void)a1; (void)a2; (void)a3; (void)a4; (void)a5; (void)a6; (void)a7; (void)a8;
  (void)a9; (void)a10;
  static _Alignas(4) unsigned char action[44], diag[52];
  static int r[2];
  *(int*)(action + 20) = (int)diag; *(int*)(action + 24) = 1;
  diag[24] = 4;
  r[0] = (int)action; r[1] = 1;
  return r;
}
)c";

// Loads a new instance for each test, so mode and trapped state don't leak from one to the next.
// The build itself comes from the cache after the first load in the process.
class FaultyGuest : public ::testing::Test {
protected:
  void SetUp() override {
    l = load(kFaultyGuest);
    ASSERT_TRUE(l.api) << l.api.error().message();
  }
  // The guest keeps the mode until the next call of this. It needs a store that hasn't trapped,
  // and a failing ASSERT here leaves just this helper, not the test that called it.
  void set_mode(int m) {
    // The mode travels as the length of the configuration section's text.
    auto r = l.api->call(*l.store, index_of("on-configuration-changed"),
                         {make_string(std::string(static_cast<std::size_t>(m), 'x'))});
    ASSERT_TRUE(r) << r.error().message();
  }
  // The arguments flatten to the seven ints of tx_provide_hover: pointer and length for each of
  // two strings, the u32, and the two numbers of the position.
  std::expected<std::optional<Value>, WasmError> hover() {
    Value doc = make_record({make_string("file:///x"), make_string("c"), make_u32(1)});
    return l.api->call(*l.store, index_of("provide-hover"),
                       {doc, make_record({make_u32(1), make_u32(2)})});
  }
  // Document colors take the document alone, five flat ints. Code actions add a range of two
  // positions (four ints) and a list (pointer and length), which makes the eleven parameters of
  // tx_provide_code_actions.
  std::expected<std::optional<Value>, WasmError> document_call(std::string_view name) {
    Value doc = make_record({make_string("file:///x"), make_string("c"), make_u32(1)});
    std::vector<Value> args{doc};
    if (name == "provide-code-actions") {
      args.push_back(make_record(
          {make_record({make_u32(0), make_u32(0)}), make_record({make_u32(0), make_u32(1)})}));
      args.push_back(make_list({}));
    }
    return l.api->call(*l.store, index_of(name), args);
  }
  Loaded l;
};

TEST_F(FaultyGuest, ReadsStringsAndReportsBadData) {
  auto r = l.api->call(*l.store, index_of("get-name"), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->s, "hello \xc3\xbc");

  struct Case {
    int mode;
    std::string_view fn;
    std::string text;
  } cases[] = {
      {1, "get-name", "invalid utf-8 sequence from index 4"},
      {2, "get-name", "return pointer not aligned"},
      {3, "provide-hover", "invalid option discriminant"},
      {0, "get-languages", "list pointer is not aligned"},
      {0, "provide-document-colors", "list pointer is not aligned"},
      {0, "provide-code-actions", "unexpected discriminant: 4"},
  };
  // The cases share one store: data the host refuses to read leaves `trapped` false, so the next
  // set_mode still gets in. After a trap it would fail with `cannot enter component instance`.
  for (auto& c : cases) {
    set_mode(c.mode);
    auto res = c.fn == "provide-hover"        ? hover()
               : c.fn.starts_with("provide-") ? document_call(c.fn)
                                              : l.api->call(*l.store, index_of(c.fn), {});
    ASSERT_FALSE(res) << c.fn;
    EXPECT_EQ(res.error().message(), c.text) << c.fn;
    EXPECT_FALSE(l.store->trapped) << "bad data is not a trap: " << c.fn;
  }
  // The next call runs normally.
  set_mode(0);
  auto h = hover();
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ((*h)->u, 0u);
}

// The first hover runs into the trap; the second is turned away before guest code runs, which the
// different message shows. `other` is built from the same source but has its own store and memory,
// so its mode is still 0 and get-name answers.
TEST_F(FaultyGuest, TrapMarksTheStoreAndOtherStoresRunOn) {
  auto other = load(kFaultyGuest);
  ASSERT_TRUE(other.api);
  set_mode(5);
  auto r = hover();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "wasm trap: wasm `unreachable` instruction executed");
  EXPECT_TRUE(l.store->trapped);
  r = hover();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot enter component instance");
  auto fine = other.api->call(*other.store, index_of("get-name"), {});
  EXPECT_TRUE(fine) << fine.error().message();
}

TEST_F(FaultyGuest, LoopingExportFailsWithinTheLimit) {
  // The limits are read when a store is made.
  ::setenv("TARN_WASM_CALL_LIMIT_MS", "300", 1);
  // SetUp already made a store under the earlier limit, so the component is loaded again now that
  // the variable is set.
  l = load(kFaultyGuest);
  ASSERT_TRUE(l.api) << l.api.error().message();
  set_mode(4);
  // The variable is cleared before the result is asserted: a failing ASSERT leaves the test at
  // once, and stores made later in this process would read the 300 ms.
  auto r = hover();
  ::unsetenv("TARN_WASM_CALL_LIMIT_MS");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "wasm trap: execution time limit exceeded");
  EXPECT_TRUE(l.store->trapped);
}

// One byte above the maximum is enough. The zeros aren't a component either, yet the message is
// about size, so the size is checked before the content.
TEST(ExtensionApiLoad, OversizedAndMalformedFiles) {
  auto r = load_component_bytes(std::vector<std::uint8_t>(kMaxComponentBytes + 1), "/x/big.wasm");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to load wasm component /x/big.wasm: component larger than 268435456 bytes");
  // These eight bytes are a core module's header, the magic and version 1; a component has 0x0d,
  // 0, 1, 0 after the magic.
  r = load_component_bytes({0, 'a', 's', 'm', 1, 0, 0, 0}, "/x/core.wasm");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to load wasm component /x/core.wasm: expected a component, found a core "
            "module (at offset 0x8)");
}

} // namespace
} // namespace tarn::wasm

namespace tarn::wasm {
namespace {

// A guest calling host functions through lowered imports: strings both ways, a return area, a
// scalar result, and a failing host function.
constexpr const char* kHostCallingGuest = R"c(
#define HOST(name) __attribute__((import_module("tarn:extension/host-test@0.1.0"), import_name(name)))
HOST("greet") void host_greet(const char* p, int n, void* ret);
HOST("add") int host_add(int a, int b);
HOST("fail") void host_fail(void);
static int mode;
void tx_on_configuration_changed(int p, int n) { (void)p; mode = n; }
void* tx_get_name(void) {
  static _Alignas(4) int r[2];
  if (mode == 1) host_fail();
  host_greet("w\xc3\xa4sm", 5, r);
  return r;
}
void* tx_get_version(void) {
  static struct { const char* p; int n; } r;
  static char digits[2];
  int sum = host_add(40, 2);
  digits[0] = (char)('0' + sum / 10); digits[1] = (char)('0' + sum % 10);
  r.p = digits; r.n = 2;
  return &r;
}
)c";

// greet takes its string as pointer and length and writes its result, again two ints, to the
// return area `ret`. tx_get_name hands that same area back as its own result, so the host's string
// passes straight through. The length 5 counts bytes: the name has four letters, one of them two
// bytes long.
TEST(HostImports, GuestCallsHostFunctionsThroughLowerings) {
  auto wit = replace(testing::world_wit(), "world extension {\n",
                     "interface host-test {\n  greet: func(name: string) -> string;\n"
                     "  add: func(a: u32, b: u32) -> u32;\n  fail: func();\n}\n\n"
                     "world extension {\n  import host-test;\n");
  auto compiled = load_component_bytes(testing::build_component(kHostCallingGuest, wit), "h.wasm");
  ASSERT_TRUE(compiled) << compiled.error().message();
  auto linker = extension_linker();
  auto str = prim(TypeKind::string), u32 = prim(TypeKind::u32);
  std::map<std::string, HostFunction, std::less<>> fns;
  fns["greet"] = {FuncType{{{"name", str}}, str},
                  [](ComponentStore&, std::vector<Value>& a) -> std::expected<Value, WasmError> {
                    return make_string("hello, " + a.at(0).s);
                  }};
  fns["add"] = {FuncType{{{"a", u32}, {"b", u32}}, u32},
                [](ComponentStore&, std::vector<Value>& a) -> std::expected<Value, WasmError> {
                  return make_u32(static_cast<std::uint32_t>(a.at(0).u + a.at(1).u));
                }};
  fns["fail"] = {FuncType{},
                 [](ComponentStore&, std::vector<Value>&) -> std::expected<Value, WasmError> {
                   return std::unexpected(WasmError::text("host says no"));
                 }};
  linker.define_instance("tarn:extension/host-test@0.1.0", fns);

  auto store = std::move(*ComponentStore::create());
  auto api = ExtensionApi::instantiate(*store, **compiled, linker);
  ASSERT_TRUE(api) << api.error().message();
  auto r = api->call(*store, index_of("get-name"), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->s, "hello, w\xc3\xa4sm");
  // host_add(40, 2) gives 42, which the guest turns into the digits 4 and 2.
  r = api->call(*store, index_of("get-version"), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->s, "42");

  // A failing host function ends the export call with its error and marks the store.
  ASSERT_TRUE(api->call(*store, index_of("on-configuration-changed"), {make_string("x")}));
  // The one-letter section text set mode 1, so this get-name calls host_fail before it gets to
  // greet.
  r = api->call(*store, index_of("get-name"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "host says no");
  EXPECT_TRUE(store->trapped);

  // A host instance whose function has another signature does not link.
  auto other = extension_linker();
  // A null result type means the function returns nothing, while the component's `add` returns a
  // u32. In the message below, `expected` counts the host's side (0) and `found` the component's
  // (1).
  fns["add"].type.result = nullptr;
  // 0.1.3 is compatible with the 0.1.0 the component asks for, so the name matches and linking
  // gets as far as comparing signatures.
  other.define_instance("tarn:extension/host-test@0.1.3", fns);
  auto store2 = std::move(*ComponentStore::create());
  auto bad = ExtensionApi::instantiate(*store2, **compiled, other);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "component imports instance `tarn:extension/host-test@0.1.0`, but a matching "
            "implementation was not found in the linker");
  EXPECT_EQ(bad.error().chain.at(1), "type mismatch for function `add`: expected 0 types, found 1");
}

// Below 1.0.0 the minor version must agree as well, from 1.0.0 on the major is enough: 0.2.0 and
// 0.2.6 match in either direction, 0.2.0 and 0.3.0 don't, 1.0.0 and 1.4.2 do. The last two cases
// differ in the interface name and in having a version on one side only.
TEST(HostImports, SemverCompatibleNames) {
  struct Case {
    const char* wanted;
    const char* offered;
    bool ok;
  } cases[] = {
      {"wasi:io/streams@0.2.0", "wasi:io/streams@0.2.6", true},
      {"wasi:io/streams@0.2.6", "wasi:io/streams@0.2.0", true},
      {"wasi:io/streams@0.2.0", "wasi:io/streams@0.3.0", false},
      {"a:b/c@1.0.0", "a:b/c@1.4.2", true},
      {"a:b/c@1.0.0", "a:b/c@2.0.0", false},
      {"a:b/c@0.1.0", "a:b/d@0.1.0", false},
      {"a:b/c", "a:b/c@0.1.0", false},
  };
  for (auto& c : cases)
    EXPECT_EQ(semver_compatible(c.wanted, c.offered), c.ok) << c.wanted << " " << c.offered;
}

} // namespace
} // namespace tarn::wasm
