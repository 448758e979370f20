// A core module for the engine tests.
#define EXPORT(name) __attribute__((export_name(name)))
__attribute__((import_module("host"), import_name("twice"))) int host_twice(int);

EXPORT("add") int add(int a, int b) { return a + b; }
EXPORT("boom") void boom(void) { __builtin_trap(); }
EXPORT("spin") int spin(int n) {
  // The volatile store is a side effect, so the compiler has to keep the endless loop.
  volatile int x = 0;
  for (;;)
    x += n;
  return x;
}
EXPORT("div") int div_(int a, int b) { return a / b; }
EXPORT("via_host") int via_host(int a) { return host_twice(a) + 1; }
// Started at 1, n counts away from the zero that ends the recursion, so the stack runs out first.
static int depth(int n) { return n == 0 ? 0 : 1 + depth(n + 1); }
EXPORT("recurse") int recurse(int n) { return depth(n); }
// Answers the previous size in 64 KiB pages, or -1 when the memory can't grow.
EXPORT("grow") int grow(int pages) { return __builtin_wasm_memory_grow(0, pages); }
__attribute__((import_module("host"), import_name("reenter"))) int host_reenter(int);
EXPORT("via_reenter") int via_reenter(int a) { return host_reenter(a) + 1; }
EXPORT("loop_reenter") int loop_reenter(int a) {
  for (;;)
    host_reenter(a);
  return 0;
}
