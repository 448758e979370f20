// Hostile components: core modules using a feature the engine lacks or failing its validation
// (refused at load), types and instances built deep or huge from earlier definitions, nested
// components instantiated exponentially often, component paths that are not plain files, and the
// WIT reader's limits. Each gives its error, or resolves, without crashing or hanging.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include "component_bytes.hpp"
#include "tarn/wasm/extension_api.hpp"
#include "tarn/wasm/wit.hpp"

namespace tarn::wasm {
namespace {

using namespace testing;

std::string load_answer(const Bytes& bytes) {
  auto r = load_component_bytes(bytes, "c.wasm");
  return r ? "loaded" : r.error().message();
}

// `count` empty core module sections.
Bytes many_modules(std::uint32_t count) {
  const Bytes module = {0x01, 0x08, 0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  Bytes out;
  for (std::uint32_t k = 0; k < count; ++k)
    out.insert(out.end(), module.begin(), module.end());
  return out;
}

TEST(LoadLimits, CoreModulesAreCheckedAndValidatedAtLoad) {
  const Bytes memory_import = cat({name("m"), name("mem"), {0x02, 0x00, 0x01}});
  struct Case {
    const char* what;
    Bytes bytes;
    std::string answer; // "loaded", or the start of the error text
  } cases[] = {
      {"empty module", with_module({}), "loaded"},
      {"one memory", with_module({section(5, 1, {0x01, 0x01, 0x02})}), "loaded"},
      {"memory64", with_module({section(5, 1, {0x04, 0x01})}), "memory64 is not supported"},
      {"two memories", with_module({section(5, 2, {0x00, 0x01, 0x00, 0x01})}),
       "multi-memory is not supported: a core module declares 2 memories"},
      {"an imported and an own memory",
       with_module({section(2, 1, memory_import), section(5, 1, {0x00, 0x01})}),
       "multi-memory is not supported: a core module declares 2 memories"},
      {"GC struct type", with_module({section(1, 1, {0x5f, 0x00})}), "GC types are not supported"},
      {"GC recursion group", with_module({section(1, 1, {0x4e, 0x00})}),
       "GC types are not supported"},
      {"typed reference parameter", with_module({section(1, 1, {0x60, 0x01, 0x64, 0x00, 0x00})}),
       "typed function references and GC types are not supported"},
      {"invalid limits flags", with_module({section(5, 1, {0x08, 0x01})}), "invalid limits flags"},
      // Left to the engine's validation: a function body adding nothing to nothing.
      {"invalid function body",
       with_module({section(1, 1, {0x60, 0x00, 0x00}), section(3, 1, {0x00}),
                    section(10, 1, {0x03, 0x00, 0x6a, 0x0b})}),
       "WasmModuleObject::Compile(): Compiling function #0 failed: not enough arguments on the "
       "stack for i32.add"},
      {"component-model async function type", component({section(7, 1, {0x43, 0x00, 0x01})}),
       "component-model async functions are not supported"},
      {"100000 types", component({section(7, 100000, Bytes(100000, 0x7f))}), "loaded"},
      {"100001 types", component({section(7, 100001, Bytes(100001, 0x7f))}),
       "too many definitions and members (more than 100000 in one component)"},
      {"1001 core modules", component({many_modules(1001)}),
       "too many core modules (more than 1000)"},
  };
  for (auto& c : cases) {
    const std::string got = load_answer(c.bytes);
    if (c.answer == "loaded")
      EXPECT_EQ(got, "loaded") << c.what;
    else
      EXPECT_TRUE(got.starts_with("failed to load wasm component c.wasm: " + c.answer))
          << c.what << ": " << got;
  }
}

// A type section of `count` entries, entry k made by `entry(k)`.
template <class F> Bytes types(std::uint32_t count, F entry) {
  Bytes items;
  for (std::uint32_t k = 0; k < count; ++k) {
    Bytes e = entry(k);
    items.insert(items.end(), e.begin(), e.end());
  }
  return section(7, count, items);
}

// Instance section entry: an inline instance exporting `names`, each the instance at `index`.
Bytes inline_instance(std::initializer_list<const char*> names, std::uint32_t index) {
  Bytes e = {0x01};
  Bytes exports;
  for (const char* n : names)
    exports = cat({exports, {0x00}, name(n), {0x05}, u32(index)});
  return cat({e, u32(static_cast<std::uint32_t>(names.size())), exports});
}

// Loads and resolves on a thread of 512 KiB of stack: walks and releases whose native recursion
// grows with a chain's length would overflow it long before a chain reaches the item limit.
std::string resolve_answer(const Bytes& bytes) {
  struct Job {
    const Bytes* bytes;
    std::string answer;
  } job{&bytes, {}};
  auto run = [](void* p) -> void* {
    auto& j = *static_cast<Job*>(p);
    auto loaded = load_component_bytes(*j.bytes, "c.wasm");
    if (!loaded) {
      j.answer = loaded.error().message();
      return nullptr;
    }
    auto r = ComponentInstance::resolve((*loaded)->component, extension_linker(), nullptr);
    j.answer = r ? "resolved" : r.error().message();
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  EXPECT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return job.answer;
}

TEST(LoadLimits, DeepAndHugeDefinitionsResolveOrFailCleanly) {
  // Tuples of `width` copies of the type before, starting from u8.
  auto tuples = [](std::uint32_t count, std::uint32_t width) {
    return component({types(count, [width](std::uint32_t k) {
      Bytes e = cat({{0x6f}, u32(width)});
      for (std::uint32_t m = 0; m < width; ++m)
        e = k == 0 ? cat({e, {0x7d}}) : cat({e, type_index(k - 1)});
      return e;
    })});
  };
  // Inline instances, each exporting the one before under each of `names`; the last exported.
  auto instances = [](std::uint32_t count, std::initializer_list<const char*> names) {
    Bytes items = {0x01, 0x00};
    for (std::uint32_t k = 1; k < count; ++k) {
      Bytes e = inline_instance(names, k - 1);
      items.insert(items.end(), e.begin(), e.end());
    }
    return component({section(5, count, items),
                      section(11, 1, cat({{0x00}, name("top"), {0x05}, u32(count - 1), {0x00}}))});
  };
  // Instance types, each exporting the one before through an outer alias.
  auto instance_types = [](std::uint32_t count) {
    return component({types(count, [](std::uint32_t k) {
      if (k == 0)
        return Bytes{0x42, 0x00};
      return cat({{0x42, 0x02, 0x02, 0x03, 0x02, 0x01},
                  u32(k - 1),
                  {0x04, 0x00},
                  name("x"),
                  {0x05, 0x00}});
    })});
  };
  // One empty core module instantiated `count` times.
  auto module_instances = [](std::uint32_t count) {
    Bytes items;
    for (std::uint32_t k = 0; k < count; ++k)
      items.insert(items.end(), {0x00, 0x00, 0x00});
    Bytes module = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
    return component({cat({{0x01}, u32(module.size()), module}), section(2, count, items)});
  };
  // Components nested `levels` deep, each instantiating the one inside it twice.
  auto doubling = [](int levels) {
    Bytes c = component({});
    for (int i = 0; i < levels; ++i) {
      Bytes nested = cat({{0x04}, u32(static_cast<std::uint32_t>(c.size())), c});
      c = component({nested, section(5, 2, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00})});
    }
    return c;
  };

  struct Case {
    const char* what;
    Bytes bytes;
    std::string answer; // "resolved", or the start of the error text
  } cases[] = {
      {"types nested 100 deep", nested_lists(99), "resolved"},
      {"types nested 101 deep", nested_lists(100), "type nesting too deep (more than 100 levels)"},
      {"types nested 1000 deep", nested_lists(1000),
       "type nesting too deep (more than 100 levels)"},
      {"a type of 17^7 bytes flattening to 17^7 values", tuples(7, 17), "resolved"},
      {"a type of 1000^4 bytes", tuples(4, 1000), "type too large for 32-bit memory"},
      {"instances nested 49000 deep", instances(49000, {"x"}), "resolved"},
      {"instances exporting the one before twice, 64 levels", instances(64, {"a", "b"}),
       "resolved"},
      {"instance types nested 33000 deep", instance_types(33000), "resolved"},
      {"1000 core module instances", module_instances(1000), "resolved"},
      {"1001 core module instances", module_instances(1001),
       "too many core module instances (more than 1000)"},
      {"components instantiating the one inside twice, 4 levels", doubling(4), "resolved"},
      {"components instantiating the one inside twice, 40 levels", doubling(40),
       "nested components instantiated too often"},
  };
  for (auto& c : cases) {
    const std::string got = resolve_answer(c.bytes);
    EXPECT_TRUE(got.starts_with(c.answer)) << c.what << ": " << got;
  }
}

namespace fs = std::filesystem;

class ComponentPaths : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-wasm-paths-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir = tmpl;
    // A writer whose reader has gone gets EPIPE instead of the signal.
    ::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string load(const fs::path& path) {
    auto r = load_component_file(path);
    return r ? "loaded" : r.error().message();
  }
  fs::path fifo(const char* leaf) {
    fs::path p = dir / leaf;
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    return p;
  }

  fs::path dir;
};

constexpr std::uint64_t kOver = kMaxComponentBytes + 64 * 1024 * 1024;

TEST_F(ComponentPaths, StreamsAndOtherFilesAreReadUpToTheLimit) {
  const std::string too_large = ": component larger than 268435456 bytes";
  EXPECT_EQ(load("/dev/zero"), "failed to load wasm component /dev/zero" + too_large);

  // A sparse file one byte over the limit is refused without being read.
  const fs::path big = dir / "big.wasm";
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxComponentBytes + 1)), 0);
    ::close(fd);
  }
  EXPECT_EQ(load(big), "failed to load wasm component " + big.string() + too_large);
  EXPECT_EQ(load(dir), "failed to load wasm component " + dir.string() + ": Is a directory");

  // A FIFO nobody writes to reads as empty, at once.
  const fs::path idle = fifo("idle.wasm");
  EXPECT_EQ(load(idle), "failed to load wasm component " + idle.string() +
                            ": unexpected end of component (at offset 0x0)");

  // A FIFO gives what its writer writes until it closes it. The test holds a read end of its own
  // while the writer opens, so that the writer is there before the load reads.
  const fs::path small = fifo("small.wasm");
  int keep = ::open(small.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(keep, 0);
  int fd = ::open(small.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const Bytes c = component({});
  ASSERT_EQ(::write(fd, c.data(), c.size()), static_cast<ssize_t>(c.size()));
  ::close(fd);
  EXPECT_EQ(load(small), "loaded");
  ::close(keep);

  // An endless stream stops being read one byte past the limit: the writer, blocked on a full
  // pipe once the load stopped reading, fails when the test's own read end closes too.
  const fs::path stream = fifo("stream.wasm");
  keep = ::open(stream.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(keep, 0);
  fd = ::open(stream.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::uint64_t written = 0;
  std::thread flood([&] {
    std::vector<char> zeros(1 << 20);
    while (written < kOver) {
      ssize_t n = ::write(fd, zeros.data(), zeros.size());
      if (n <= 0)
        break;
      written += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
  });
  EXPECT_EQ(load(stream), "failed to load wasm component " + stream.string() + too_large);
  ::close(keep);
  flood.join();
  EXPECT_GT(written, kMaxComponentBytes);
  EXPECT_LT(written, kMaxComponentBytes + 2 * (1 << 20));
}

TEST(WitReader, DeepTypesAndUnterminatedTextFail) {
  std::string deep = "package a:b;\ninterface i {\n  f: func() -> ";
  for (int k = 0; k < 200000; ++k)
    deep += "list<";
  deep += "u8";
  struct Case {
    const char* what;
    std::string text;
    std::string error; // start of the error
  } cases[] = {
      {"types nested 200000 deep", deep, "wit: type nesting too deep at offset "},
      {"unterminated enum", "package a:b;\ninterface i {\n  enum e { a, b", "wit: unexpected end"},
  };
  for (auto& c : cases) {
    auto r = parse_wit(c.text);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
  }
  std::string ok = "package a:b;\ninterface i {\n  f: func() -> ";
  for (int k = 0; k < 99; ++k)
    ok += "list<";
  ok += "u8" + std::string(99, '>') + ";\n}\n";
  auto r = parse_wit(ok);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->interfaces.at("i").functions.at(0).second.result->depth, 100u);
}

} // namespace
} // namespace tarn::wasm
