// A scripted extension for the host-function groups: execute-command(op, args) performs the host
// call named by `op` with the '|'-separated `args` and answers what the host answered, as text.
#define HOST(name)                                                                                 \
  __attribute__((import_module("tarn:extension/host-api@0.1.0"), import_name(name)))
typedef unsigned long long u64;
// Bytes by pointer and length, without a closing NUL. With 4-byte pointers this is the layout of a
// component-model string, so arrays of str go to the host as lists of strings.
typedef struct {
  const char* p;
  int n;
} str;

HOST("get-extension-id") void h_id(void* ret);
HOST("get-extension-global-storage-path") void h_global_storage(void* ret);
HOST("env-is-new-app-install") int h_new_install(void);
HOST("is-extension-active") int h_active(const char*, int);
HOST("get-extension-exports") void h_exports(const char*, int, void* ret);
HOST("extension-storage-get") void h_storage_get(const char*, int, void* ret);
HOST("extension-storage-set") void h_storage_set(const char*, int, const char*, int, void* ret);
HOST("extension-storage-delete") void h_storage_delete(const char*, int, void* ret);
HOST("extension-secrets-get") void h_secrets_get(const char*, int, void* ret);
HOST("extension-secrets-store") void h_secrets_store(const char*, int, const char*, int, void* ret);
HOST("extension-secrets-delete") void h_secrets_delete(const char*, int, void* ret);
HOST("notebook-open-document") void h_nb_open(const char*, int, void* ret);
HOST("notebook-close-document") void h_nb_close(u64, void* ret);
HOST("notebook-get-cells") void h_nb_cells(u64, void* ret);
HOST("notebook-execute-cell") void h_nb_execute(u64, int, void* ret);
HOST("notebook-insert-cell")
void h_nb_insert(u64, int, int, const char*, int, const char*, int, void* ret);
HOST("scm-create-source-control")
void h_scm_create(const char*, int, const char*, int, int, const char*, int, void* ret);
HOST("scm-create-resource-group")
void h_scm_group(u64, const char*, int, const char*, int, void* ret);
HOST("scm-dispose") void h_scm_dispose(u64);
HOST("scm-set-count") void h_scm_count(u64, int);
HOST("scm-set-commit-template") void h_scm_template(u64, const char*, int);
HOST("test-controller-create") void h_tc_create(const char*, int, const char*, int, void* ret);
HOST("test-controller-dispose") void h_tc_dispose(u64);
HOST("test-controller-add-items") void h_tc_add(u64, const void*, int, void* ret);
HOST("test-run-create") void h_run_create(u64, int, const char*, int, void* ret);
HOST("test-run-started") void h_run_started(u64, const char*, int);
HOST("test-run-passed") void h_run_passed(u64, const char*, int, int, u64);
HOST("test-run-failed") void h_run_failed(u64, const char*, int, const char*, int, int, u64);
HOST("test-run-skipped") void h_run_skipped(u64, const char*, int);
HOST("test-run-end") void h_run_end(u64);
HOST("watch-files") void h_watch(const char*, int, void* ret);
HOST("create-file-system-watcher") void h_watcher(const char*, int, void* ret);
HOST("telemetry-send-event") void h_telemetry(const char*, int, const void*, int);
HOST("show-warn-message-with-actions")
void h_warn_actions(const char*, int, const void*, int, void* ret);
HOST("show-error-message") void h_error_message(const char*, int);
HOST("output-channel-append-line") void h_append_line(const char*, int, const char*, int);
HOST("output-channel-append") void h_append(const char*, int, const char*, int);
HOST("output-channel-clear") void h_channel_clear(const char*, int);
HOST("get-active-text-editor-uri") void h_active_uri(void* ret);
HOST("get-visible-text-editors") void h_visible(void* ret);
HOST("get-active-text-editor-view-column") void h_view_column(void* ret);
HOST("get-active-text-editor-selection") void h_selection(void* ret);
HOST("get-active-text-editor-language-id") void h_editor_language(void* ret);
HOST("reveal-range") void h_reveal(const char*, int, int, int, int, int, int, void* ret);
HOST("publish-diagnostics") void h_publish(const char*, int, const void*, int);
HOST("clear-diagnostics") void h_clear_diagnostics(const char*, int);
HOST("clear-all-diagnostics") void h_clear_all(void);
HOST("on-did-create-files") void h_created(const void*, int);
HOST("on-did-rename-files") void h_renamed(const void*, int, const void*, int);
HOST("get-workspace-state") void h_ws_get(const char*, int, void* ret);
HOST("set-workspace-state") void h_ws_set(const char*, int, const char*, int, void* ret);
HOST("get-global-state") void h_gl_get(const char*, int, void* ret);
HOST("set-global-state") void h_gl_set(const char*, int, const char*, int, void* ret);

// Struct copies compile to these (no libc here).
void* memcpy(void* d, const void* s, unsigned long n) {
  // Volatile keeps the compiler from recognising the loop as a copy and replacing it with a call
  // to memcpy, which would be this function calling itself. The loop in memset has the same need.
  volatile char* o = d;
  const char* i = s;
  while (n--)
    *o++ = *i++;
  return d;
}
void* memset(void* d, int c, unsigned long n) {
  volatile char* o = d;
  while (n--)
    *o++ = (char)c;
  return d;
}

// Answer text of the current call, with len bytes used. Both entry points hand the host a pointer
// to it, so it must outlive them.
static char out[4096];
static int len;
// Bytes beyond the 4096th are dropped without a sign, so a long answer arrives cut.
static void put(const char* p, int n) {
  for (int i = 0; i < n && len < (int)sizeof out; ++i)
    out[len++] = p[i];
}
static void puts_(const char* s) {
  int n = 0;
  while (s[n])
    ++n;
  put(s, n);
}
// Digits are produced lowest first and emitted from the back: 120 fills b with 0, 2, 1. The do
// loop gives zero its one digit, and the largest u64 needs 20 of the 24 bytes.
static void put_u64(u64 v) {
  char b[24];
  int n = 0;
  do {
    b[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n)
    put(&b[--n], 1);
}
// Text and length must both match: against "id", "i" fails inside the loop and "idx" fails at the
// end, where i is 2 and s.n is 3.
static int eq(str s, const char* t) {
  int i = 0;
  for (; t[i]; ++i)
    if (i >= s.n || s.p[i] != t[i])
      return 0;
  return i == s.n;
}
// Expects decimal digits and does not check them. "12" gives 1 * 10 + 2, an empty string gives 0,
// and larger values wrap modulo 2^64.
static u64 num(str s) {
  u64 v = 0;
  for (int i = 0; i < s.n; ++i)
    v = v * 10 + (u64)(s.p[i] - '0');
  return v;
}

// Overlays what the host writes to area, so the offsets must follow the component-model layout:
// disc at 0, p at 4, n at 8.
typedef struct {
  unsigned char disc;
  const char* p;
  int n;
} opt_str; // option<string>
typedef struct {
  unsigned char disc;
  const char* p;
  int n;
} res_unit; // result<_, string>
// The u64 raises the alignment to 8, so the payload starts at offset 8 for the error string too,
// unlike res_unit, where it starts at 4.
typedef struct {
  unsigned char disc;
  union {
    u64 v;
    str s;
  } u;
} res_u64; // result<u64, string>
typedef struct {
  unsigned char disc;
  unsigned char inner;
  const char* p;
  int n;
} res_opt_str; // result<option<string>, string>
typedef struct {
  const str* items;
  int n;
} str_list;

// A nonzero discriminant means a value is present here, but an error in put_unit and put_res_u64.
static void put_opt(opt_str* o) {
  if (o->disc) {
    puts_("some(");
    put(o->p, o->n);
    puts_(")");
  } else
    puts_("none");
}
static void put_unit(res_unit* r) {
  if (r->disc) {
    puts_("err(");
    put(r->p, r->n);
    puts_(")");
  } else
    puts_("ok");
}
static void put_res_u64(res_u64* r) {
  if (r->disc) {
    puts_("err(");
    put(r->u.s.p, r->u.s.n);
    puts_(")");
  } else {
    puts_("ok(");
    put_u64(r->u.v);
    puts_(")");
  }
}

// The host reads an array of these by offset, so field order and widths are part of the interface.
// The same holds for test_item; in both, a _disc of 0 means the field after it is absent.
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
struct test_item {
  str id, label;
  int uri_disc;
  str uri;
  unsigned char can_resolve;
  int description_disc;
  str description;
  int sort_disc;
  str sort;
  const str* tags;
  int tags_n;
  int range_disc;
  int range[4];
};

// Return buffer shared by the host calls. The next call that returns through it overwrites it, so
// an answer must be printed first; the alignment of 8 is for u64 payloads.
static _Alignas(8) unsigned char area[64];
// Slices into the caller's text, not copies. Only the first nargs are set for the current op and
// later entries keep old values, so a command must supply the arguments its op reads.
static str args[8];
static int nargs;

// Compares op with each name in turn, makes the host call and appends the answer to out. It does
// not reset len, which lets step collect several answers; ops whose host call returns nothing add
// no text.
static void run(str op) {
  str* a = args;
  if (eq(op, "id")) {
    str* s = (str*)area;
    h_id(area);
    put(s->p, s->n);
  } else if (eq(op, "global-storage")) {
    str* s = (str*)area;
    h_global_storage(area);
    put(s->p, s->n);
  } else if (eq(op, "fixed")) {
    put_u64((u64)h_new_install());
    put_u64((u64)h_active(a[0].p, a[0].n));
    h_exports(a[0].p, a[0].n, area);
    puts_(" ");
    put_opt((opt_str*)area);
  } else if (eq(op, "storage-get")) {
    h_storage_get(a[0].p, a[0].n, area);
    put_opt((opt_str*)area);
  } else if (eq(op, "storage-set")) {
    h_storage_set(a[0].p, a[0].n, a[1].p, a[1].n, area);
    put_unit((res_unit*)area);
  } else if (eq(op, "storage-delete")) {
    h_storage_delete(a[0].p, a[0].n, area);
    put_unit((res_unit*)area);
  } else if (eq(op, "secrets-get")) {
    res_opt_str* r = (res_opt_str*)area;
    h_secrets_get(a[0].p, a[0].n, area);
    // The payload starts at offset 4 in either case, since its strings align to 4. On success it
    // is a whole option with its own discriminant, so the answer reads ok(some(...)) or ok(none).
    if (r->disc) {
      puts_("err(");
      put(((str*)(area + 4))->p, ((str*)(area + 4))->n);
      puts_(")");
    } else {
      puts_("ok(");
      put_opt((opt_str*)(area + 4));
      puts_(")");
    }
  } else if (eq(op, "secrets-store")) {
    h_secrets_store(a[0].p, a[0].n, a[1].p, a[1].n, area);
    put_unit((res_unit*)area);
  } else if (eq(op, "secrets-delete")) {
    h_secrets_delete(a[0].p, a[0].n, area);
    put_unit((res_unit*)area);
  } else if (eq(op, "notebook-open")) {
    h_nb_open(a[0].p, a[0].n, area);
    put_res_u64((res_u64*)area);
  } else if (eq(op, "notebook-close")) {
    h_nb_close(num(a[0]), area);
    put_unit((res_unit*)area);
  } else if (eq(op, "notebook-cells")) {
    h_nb_cells(num(a[0]), area);
    put_u64((u64)((str_list*)area)->n);
  } else if (eq(op, "notebook-execute")) {
    h_nb_execute(num(a[0]), (int)num(a[1]), area);
    if (area[0])
      puts_("err");
    else {
      puts_("ok(items=");
      // The star is a dereference, not a product: the list's length is read at offset 8, after the
      // discriminant at 0 and the list pointer at 4.
      put_u64((u64) * (int*)(area + 8));
      puts_(")");
    }
  } else if (eq(op, "notebook-insert")) {
    h_nb_insert(num(a[0]), 0, 1, "js", 2, "x", 1, area);
    put_unit((res_unit*)area);
  } else if (eq(op, "scm-create")) {
    // A third argument, even an empty one, is sent as a present option with discriminant 1; with
    // two arguments the option is absent.
    if (nargs > 2)
      h_scm_create(a[0].p, a[0].n, a[1].p, a[1].n, 1, a[2].p, a[2].n, area);
    else
      h_scm_create(a[0].p, a[0].n, a[1].p, a[1].n, 0, 0, 0, area);
    put_res_u64((res_u64*)area);
  } else if (eq(op, "scm-create-bad")) {
    // Discriminant 2 is neither absent (0) nor present (1), so the host receives a malformed
    // option here.
    h_scm_create("a", 1, "b", 1, 2, 0, 0, area);
    put_res_u64((res_u64*)area);
  } else if (eq(op, "scm-group")) {
    h_scm_group(num(a[0]), a[1].p, a[1].n, a[2].p, a[2].n, area);
    put_res_u64((res_u64*)area);
  } else if (eq(op, "scm-dispose"))
    h_scm_dispose(num(a[0]));
  else if (eq(op, "scm-count"))
    h_scm_count(num(a[0]), (int)num(a[1]));
  else if (eq(op, "scm-template"))
    h_scm_template(num(a[0]), a[1].p, a[1].n);
  else if (eq(op, "controller-create")) {
    h_tc_create(a[0].p, a[0].n, a[1].p, a[1].n, area);
    put_res_u64((res_u64*)area);
  } else if (eq(op, "controller-dispose"))
    h_tc_dispose(num(a[0]));
  else if (eq(op, "controller-add")) {
    static str tags[1];
    static struct test_item items[2];
    tags[0] = a[1];
    for (int i = 0; i < 2; ++i) {
      // Zeroing leaves uri, description, sort and range absent and clears what an earlier command
      // left in the static array.
      struct test_item z = {0};
      items[i] = z;
      items[i].id = i ? a[2] : a[1];
      items[i].label = a[1];
      items[i].tags = tags;
      items[i].tags_n = 1;
    }
    if (nargs > 3) {
      // 0x1000 entries of 8 bytes from 0xFFFFFF00 end beyond 4 GiB, so the range is invalid
      // however far the memory has grown. The first item stays well formed.
      items[1].tags = (const str*)0xFFFFFF00;
      items[1].tags_n = 0x1000;
    } // outside memory
    h_tc_add(num(a[0]), items, 2, area);
    put_unit((res_unit*)area);
  } else if (eq(op, "run-create")) {
    if (nargs > 1)
      h_run_create(num(a[0]), 1, a[1].p, a[1].n, area);
    else
      h_run_create(num(a[0]), 0, 0, 0, area);
    put_res_u64((res_u64*)area);
  } else if (eq(op, "run-started"))
    h_run_started(num(a[0]), a[1].p, a[1].n);
  else if (eq(op, "run-passed"))
    h_run_passed(num(a[0]), a[1].p, a[1].n, nargs > 2, nargs > 2 ? num(a[2]) : 0);
  else if (eq(op, "run-failed"))
    h_run_failed(num(a[0]), a[1].p, a[1].n, a[2].p, a[2].n, 1, 5);
  else if (eq(op, "run-skipped"))
    h_run_skipped(num(a[0]), a[1].p, a[1].n);
  else if (eq(op, "run-end"))
    h_run_end(num(a[0]));
  else if (eq(op, "watch")) {
    h_watch(a[0].p, a[0].n, area);
    put_res_u64((res_u64*)area);
    puts_(" ");
    h_watcher(a[0].p, a[0].n, area);
    put_res_u64((res_u64*)area);
  } else if (eq(op, "telemetry"))
    h_telemetry(a[0].p, a[0].n, &args[1], (nargs - 1) / 2);
  else if (eq(op, "warn-actions")) {
    static struct {
      str title;
      int close;
    } items[4];
    for (int i = 1; i < nargs; ++i) {
      items[i - 1].title = a[i];
      items[i - 1].close = 1;
    }
    h_warn_actions(a[0].p, a[0].n, items, nargs - 1, area);
    put_opt((opt_str*)area);
  } else if (eq(op, "error-message"))
    h_error_message(a[0].p, a[0].n);
  else if (eq(op, "append-line"))
    h_append_line(a[0].p, a[0].n, a[1].p, a[1].n);
  else if (eq(op, "append"))
    h_append(a[0].p, a[0].n, a[1].p, a[1].n);
  else if (eq(op, "channel-clear"))
    h_channel_clear(a[0].p, a[0].n);
  else if (eq(op, "editors")) {
    // Six host calls run in turn, with area printed after each one. For the selection and the
    // language id only their presence is shown.
    h_active_uri(area);
    put_opt((opt_str*)area);
    puts_(" [");
    h_visible(area);
    str_list* l = (str_list*)area;
    for (int i = 0; i < l->n; ++i) {
      if (i)
        puts_(", ");
      put(l->items[i].p, l->items[i].n);
    }
    puts_("] ");
    h_view_column(area);
    if (area[0]) {
      puts_("some(");
      put_u64((u64) * (int*)(area + 4));
      puts_(")");
    } else
      puts_("none");
    h_selection(area);
    puts_(area[0] ? " some" : " none");
    h_editor_language(area);
    puts_(area[0] ? " some " : " none ");
    h_reveal("x", 1, 0, 0, 9, 9, 77, area);
    put_unit((res_unit*)area);
  } else if (eq(op, "publish")) {
    static struct diagnostic d[8];
    int n = (int)num(a[1]);
    for (int i = 0; i < n && i < 8; ++i) {
      struct diagnostic z = {0};
      d[i] = z;
      // Element 5, for example, gets the range 0, 0, 5, 0 and severity 5 % 4 = 1. Only element 0
      // has a source, and code is absent in all.
      d[i].range[2] = i;
      d[i].msg = a[2].p;
      d[i].msg_n = a[2].n;
      d[i].severity = (unsigned char)(i % 4);
      if (i == 0) {
        d[i].source_disc = 1;
        d[i].source = "src";
        d[i].source_n = 3;
      }
    }
    h_publish(a[0].p, a[0].n, d, n);
  } else if (eq(op, "clear-diagnostics"))
    h_clear_diagnostics(a[0].p, a[0].n);
  else if (eq(op, "clear-all"))
    h_clear_all();
  else if (eq(op, "created"))
    h_created(args, nargs);
  else if (eq(op, "renamed"))
    h_renamed(args, 2, &args[2], 1);
  else if (eq(op, "ws-get")) {
    h_ws_get(a[0].p, a[0].n, area);
    put_opt((opt_str*)area);
  } else if (eq(op, "ws-set")) {
    h_ws_set(a[0].p, a[0].n, a[1].p, a[1].n, area);
    put_unit((res_unit*)area);
  } else if (eq(op, "gl-get")) {
    h_gl_get(a[0].p, a[0].n, area);
    put_opt((opt_str*)area);
  } else if (eq(op, "gl-set")) {
    h_gl_set(a[0].p, a[0].n, a[1].p, a[1].n, area);
    put_unit((res_unit*)area);
  } else
    puts_("unknown op");
}

// Runs one op per call; args are split at '|' (an empty args text gives one empty argument). An
// op written "<id>/<op>" runs only in the extension loaded as <id>; the others answer "-".
void* tx_execute_command(int op_p, int op_n, int args_p, int args_n) {
  // Static because the host reads it after the function has returned. Its disc is set to 0 for
  // success even for an unknown op, which is reported as ordinary text.
  static _Alignas(4) struct {
    int disc;
    const char* p;
    int n;
  } r;
  const char* p = (const char*)args_p;
  nargs = 0;
  int start = 0;
  // Running to i == args_n closes the last argument, which has no separator after it: "a||b" gives
  // lengths 1, 0, 1. After eight arguments the loop stops and the remaining text is ignored.
  for (int i = 0; i <= args_n && nargs < 8; ++i)
    if (i == args_n || p[i] == '|') {
      args[nargs].p = p + start;
      args[nargs].n = i - start;
      ++nargs;
      start = i + 1;
    }
  len = 0;
  str op = {(const char*)op_p, op_n};
  // Only the first slash counts. For "probe/watch" i is 5, so want is "probe" and op becomes
  // "watch" with n = 11 - 6 = 5.
  for (int i = 0; i < op.n; ++i)
    if (op.p[i] == '/') {
      str* self = (str*)area;
      h_id(area);
      str want = {op.p, i};
      int same = self->n == want.n;
      for (int k = 0; same && k < want.n; ++k)
        same = self->p[k] == want.p[k];
      op.p += i + 1;
      op.n -= i + 1;
      if (!same) {
        puts_("-");
        // A negative length marks the op as meant for another extension, so run is skipped below
        // and the answer stays "-".
        op.n = -1;
      }
      break;
    }
  if (op.n >= 0)
    run(op);
  r.disc = 0;
  r.p = out;
  r.n = len;
  return &r;
}

// An extension loaded as "probe" runs a fixed script while activating and refuses activation
// with the answers, so a driver sees them in the load command's error.
static void step(const char* op, const char* a) {
  // Splits a as tx_execute_command splits its arguments, but for NUL-terminated text and without
  // resetting len, so successive answers pile up in out, each closed by a semicolon.
  int n = 0;
  while (a[n])
    ++n;
  nargs = 0;
  int start = 0;
  for (int i = 0; i <= n && nargs < 8; ++i)
    if (i == n || a[i] == '|') {
      args[nargs].p = a + start;
      args[nargs].n = i - start;
      ++nargs;
      start = i + 1;
    }
  str s = {op, 0};
  while (op[s.n])
    ++s.n;
  run(s);
  puts_(";");
}
void* tx_activate(void) {
  static _Alignas(4) struct {
    unsigned char disc;
    const char* p;
    int n;
  } r;
  len = 0;
  // Writes the extension's own id to out, where it is compared byte by byte and, for the probe,
  // stays as the first entry of the answers.
  run((str){"id", 2});
  if (!(len == 5 && out[0] == 'p' && out[1] == 'r' && out[2] == 'o' && out[3] == 'b' &&
        out[4] == 'e')) {
    r.disc = 0;
    return &r;
  }
  puts_(";");
  step("global-storage", "");
  step("storage-set", "k|v");
  // The closing separator yields a second, empty argument, so the secret "s" is stored with an
  // empty value.
  step("secrets-store", "s|");
  // The script writes "s" only as a secret and "k" only as a storage value, so these reads show
  // whether the two stores share keys.
  step("storage-get", "s");
  step("secrets-get", "s");
  step("secrets-get", "k");
  step("notebook-open", "a");
  // Handles in the script are fixed text, not taken from the answers before them, so the order of
  // steps matters.
  step("notebook-close", "1");
  step("notebook-open", "b");
  step("notebook-open", "c");
  step("scm-create", "git|Git");
  // The same id is created twice, then once more after a dispose, so the answers show how the host
  // treats a repeated id before and after it.
  step("controller-create", "c|C");
  step("controller-create", "c|C");
  step("controller-dispose", "1");
  step("controller-create", "c|C");
  step("run-create", "1");
  step("watch", "*");
  step("warn-actions", "m|First|Second");
  step("editors", "");
  r.disc = 1;
  r.p = out;
  r.n = len;
  return &r;
}
