// The guest of the host-function benchmark: execute-command("storage", n) runs n
// extension-storage-set/get pairs (64-byte keys cycling over 1,000 keys, 1 KiB values);
// execute-command("diagnostics", n) publishes n diagnostics in one call. Answers a count as text.
#define HOST(name)                                                                                 \
  __attribute__((import_module("tarn:extension/host-api@0.1.0"), import_name(name)))
#define TX_CUSTOM_REALLOC
// The last pointer of set and get is where the host writes the result; publishing has no result
// and so no such pointer.
HOST("extension-storage-set") void h_set(const char*, int, const char*, int, void* ret);
HOST("extension-storage-get") void h_get(const char*, int, void* ret);
HOST("publish-diagnostics") void h_publish(const char*, int, const void*, int);

// Answers from the host are read at once, so a wrapping arena is enough.
static unsigned char arena[1 << 20];
static size_t arena_top;
EXPORT("cabi_realloc") void* cabi_realloc(void* old, size_t old_size, size_t align, size_t size) {
  (void)old;
  (void)old_size;
  // Rounds the offset up to the alignment, which must be a power of two: offset 13 with alignment
  // 8 becomes 20 & ~7 = 16.
  arena_top = (arena_top + align - 1) & ~(align - 1);
  // With 1 KiB values the arena wraps after about a thousand gets and overwrites the oldest ones.
  if (arena_top + size > sizeof arena)
    arena_top = 0;
  void* p = arena + arena_top;
  arena_top += size;
  return p;
}

// Field order and padding are the layout the host reads from guest memory, 52 bytes an entry with
// 4-byte pointers. The option tags take one byte in that layout; an int works because wasm is
// little-endian and the bytes after the tag are padding.
struct diagnostic {
  int range[4];
  const char* msg;
  int msg_n;
  unsigned char severity;
  int source_disc;
  const char* source;
  int source_n;
  int code_disc;
  const char* code;
  int code_n;
};
static struct diagnostic diags[10000];
static char key[64];
static char value[1024];
static _Alignas(8) unsigned char area[16];
static char out[24];

static unsigned num(const char* p, int n) {
  unsigned v = 0;
  for (int i = 0; i < n; ++i)
    v = v * 10 + (unsigned)(p[i] - '0');
  return v;
}

void* tx_execute_command(int op_p, int op_n, int args_p, int args_n) {
  static _Alignas(4) struct {
    unsigned char disc;
    const char* p;
    int n;
  } r;
  // Parsed before the loops, because the argument text may lie in the arena that later answers
  // overwrite.
  const unsigned n = num((const char*)args_p, args_n);
  unsigned count = 0;
  // The command is told apart by length: "storage" has 7 letters, and any other length publishes
  // diagnostics.
  if (op_n == 7) { // storage
    for (int i = 0; i < 64; ++i)
      key[i] = 'k';
    for (int i = 0; i < 1024; ++i)
      value[i] = (char)('a' + i % 26);
    for (unsigned i = 0; i < n; ++i) {
      unsigned k = i % 1000;
      // Three digits replace the first letters: k = 427 gives "427" followed by 61 times 'k'. From
      // i = 1000 on the keys repeat, so sets replace existing values and the store stays at 1,000
      // keys.
      key[0] = (char)('0' + k / 100);
      key[1] = (char)('0' + k / 10 % 10);
      key[2] = (char)('0' + k % 10);
      h_set(key, 64, value, 1024, area);
      h_get(key, 64, area);
      // The first byte of get's result is the option tag, 1 when a value was found, so count
      // reaches n if no get came back empty.
      count += area[0];
    }
  } else { // diagnostics
    // Start and end characters are not set and stay zero from static storage, as do the fields of
    // the absent code.
    for (unsigned i = 0; i < n && i < 10000; ++i) {
      diags[i].range[0] = (int)i;
      diags[i].range[2] = (int)i;
      diags[i].msg = "unused variable";
      diags[i].msg_n = 15;
      diags[i].severity = (unsigned char)(i % 4);
      diags[i].source_disc = 1;
      diags[i].source = "bench";
      diags[i].source_n = 5;
      diags[i].code_disc = 0;
    }
    h_publish("file:///w/a.ts", 14, diags, (int)n);
    count = n;
  }
  int len = 0;
  char tmp[12];
  int t = 0;
  // Digits come out last first and are turned round below; do-while makes a count of 0 answer "0".
  // Twelve bytes are enough for the ten digits of a 32-bit value.
  do {
    tmp[t++] = (char)('0' + count % 10);
    count /= 10;
  } while (count);
  while (t)
    out[len++] = tmp[--t];
  r.disc = 0;
  r.p = out;
  r.n = len;
  return &r;
}
