// Byte lists through the file host functions, driven by a guest: "write-file-bytes" and
// "read-file-bytes" carry every byte value both ways at sizes around the buffer and page sizes,
// and a list over the copy budget traps before anything is copied or written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tarn/extension_wasm/runtime.hpp"
#include "wasm_guest_build.hpp"

namespace tarn::extension_wasm {
namespace {

namespace fs = std::filesystem;

// execute-command(op, args): "write" with args "<n> <path>" writes n pattern bytes (byte i is
// i * 7 + 3) from fresh pages, "over" the same without touching them; "read" with args "<path>"
// reads the file into fresh pages and answers "<length> <bytes off the pattern>". Answers are
// "ok:...", or "err:" and the host's text.
constexpr const char* kGuest = R"c(
#define TX_CUSTOM_REALLOC
#define HOST(name) __attribute__((import_module("tarn:extension/host-api@0.1.0"), import_name(name)))
typedef struct { unsigned char disc; const char* p; int n; } Str3;
void* memcpy(void* d, const void* s, unsigned long n) {
  volatile unsigned char* a = d; const unsigned char* b = s;
  while (n--) *a++ = *b++;
  return d;
}
HOST("write-file-bytes") void h_write(const char*, int, const unsigned char*, int, Str3*);
HOST("read-file-bytes") void h_read(const char*, int, Str3*);
static unsigned char* pages(unsigned long size) {
  long at = __builtin_wasm_memory_grow(0, (size + 65535) / 65536);
  if (at < 0) __builtin_trap();
  return (unsigned char*)(at * 65536);
}
static _Alignas(8) unsigned char small[1 << 16];
static unsigned long top;
EXPORT("cabi_realloc") void* cabi_realloc(void* old, size_t old_size, size_t align, size_t size) {
  (void)old; (void)old_size;
  if (size > 4096) return pages(size);
  top = (top + align - 1) & ~(align - 1);
  if (top + size > sizeof small) top = 0;
  void* p = small + top;
  top += size;
  return p;
}
static char out[256];
static int len;
static void say(const char* p, int n) { for (int i = 0; i < n && len < (int)sizeof out; ++i) out[len++] = p[i]; }
static void num(unsigned long v) { char b[24]; int k = 0; do { b[k++] = (char)('0' + v % 10); v /= 10; } while (v); while (k) say(&b[--k], 1); }
static void result(const Str3* r) { if (r->disc) { say("err:", 4); say(r->p, r->n); } else say("ok:", 3); }
void* tx_execute_command(int id, int n, int args, int an) {
  static Str3 r;
  const char* op = (const char*)id;
  const char* a = (const char*)args;
  (void)n;
  len = 0;
  if (op[0] == 'w' || op[0] == 'o') {
    unsigned long size = 0;
    int i = 0;
    for (; a[i] != ' '; ++i) size = size * 10 + (unsigned long)(a[i] - '0');
    unsigned char* buf = pages(size);
    if (op[0] == 'w')
      for (unsigned long k = 0; k < size; ++k) buf[k] = (unsigned char)(k * 7 + 3);
    Str3 w;
    h_write(a + i + 1, an - i - 1, buf, (int)size, &w);
    result(&w);
  } else {
    Str3 got;
    h_read(a, an, &got);
    result(&got);
    if (!got.disc) {
      unsigned long off = 0;
      for (int k = 0; k < got.n; ++k)
        off += (unsigned char)got.p[k] != (unsigned char)(k * 7 + 3);
      num((unsigned long)got.n); say(" ", 1); num(off);
    }
  }
  r.disc = 0; r.p = out; r.n = len;
  return &r;
}
)c";

class GuestBytes : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-host-bytes-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir = tmpl;
    fs::create_directories(dir / "ws");
    wasm::testing::write_bytes(dir / "ext.wasm", wasm::testing::build_component(kGuest));
    auto created = WasmExtensionRuntime::create();
    ASSERT_TRUE(created) << created.error();
    rt = *created;
    rt->sync_workspace_folders({(dir / "ws").string()});
    ASSERT_EQ(rt->load_extension(command_record("bytes", (dir / "ext.wasm").string())),
              std::nullopt);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The guest's answer, or "trap:" and the call's error.
  std::string run(const std::string& op, const std::string& args) {
    std::string answer = "<not loaded>";
    rt->with_extension("bytes", [&](LoadedWasmExtension& ext) {
      std::size_t index = 0;
      while (wasm::ExtensionApi::function_name(index) != "execute-command")
        ++index;
      auto r = ext.api.call(*ext.store, index, {wasm::make_string(op), wasm::make_string(args)});
      answer = r ? (*r)->items.at(0).s : "trap:" + r.error().message();
    });
    return answer;
  }

  fs::path dir;
  std::shared_ptr<WasmExtensionRuntime> rt;
};

TEST_F(GuestBytes, EveryByteGoesBothWays) {
  const std::string file = (dir / "ws" / "data.bin").string();
  for (std::size_t size : {0, 1, 255, 65535, 65536, 65537, 3 * 1024 * 1024 + 5}) {
    ASSERT_EQ(run("write", std::to_string(size) + " " + file), "ok:") << size;
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(bytes.size(), size);
    std::size_t off = 0;
    for (std::size_t k = 0; k < size; ++k)
      off += static_cast<unsigned char>(bytes[k]) != static_cast<unsigned char>(k * 7 + 3);
    EXPECT_EQ(off, 0u) << size;
    EXPECT_EQ(run("read", file), "ok:" + std::to_string(size) + " 0") << size;
  }
  EXPECT_EQ(run("read", (dir / "ws" / "missing").string()),
            "err:No such file or directory (os error 2)");
}

TEST_F(GuestBytes, AListOverTheCopyBudgetTrapsBeforeTheWrite) {
  const fs::path file = dir / "ws" / "big.bin";
  // The list's pages are grown but not touched, by the guest or the host.
  EXPECT_EQ(run("over", std::to_string(wasm::kCopyBudget + 1) + " " + file.string()),
            "trap:too much data is being copied between the host and the guest: fuel allocated "
            "for hostcalls has been exhausted");
  EXPECT_FALSE(fs::exists(file));
}

} // namespace
} // namespace tarn::extension_wasm
