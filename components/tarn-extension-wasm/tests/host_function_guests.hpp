// Test guests of the host functions, one per group, as C sources for the component builder. Each
// guest's `execute-command` export runs the scripted sequence of host imports named by its command
// id and answers what the imports answered, as text. The sequences can also be run from
// `activate` by appending a `tx_activate` that calls `run`.
#pragma once

namespace tarn::extension_wasm::testing {

// Shared by every guest: the imports' return-area shapes and the transcript writer.
inline constexpr const char* kGuestPrelude = R"c(
#define HOST(name) __attribute__((import_module("tarn:extension/host-api@0.1.0"), import_name(name)))
typedef struct { const char* p; int n; } Str;                       /* string, list */
typedef struct { unsigned char disc; const char* p; int n; } Str3;  /* option<string>, result<string|_, string> */
typedef struct { unsigned char disc; _Alignas(8) union { unsigned long long v; Str e; } u; } ResU64;
void* memcpy(void* d, const void* s, unsigned long n) {
  volatile unsigned char* a = d; const unsigned char* b = s;
  while (n--) *a++ = *b++;
  return d;
}
void* memset(void* d, int c, unsigned long n) {
  volatile unsigned char* a = d;
  while (n--) *a++ = (unsigned char)c;
  return d;
}
static char out[16384];
static int out_len;
static int slen(const char* s) { int n = 0; while (s[n]) ++n; return n; }
static void put(const char* p, int n) { for (int i = 0; i < n && out_len < (int)sizeof out; ++i) out[out_len++] = p[i]; }
static void say(const char* s) { put(s, slen(s)); }
static void num(unsigned long long v) { char b[24]; int n = 0; do { b[n++] = (char)('0' + v % 10); v /= 10; } while (v); while (n) put(&b[--n], 1); }
static int is(const char* p, int n, const char* s) { int k = slen(s); if (k != n) return 0; for (int i = 0; i < n; ++i) if (p[i] != s[i]) return 0; return 1; }
static int starts(const char* p, int n, const char* s) { int k = slen(s); if (k > n) return 0; for (int i = 0; i < k; ++i) if (p[i] != s[i]) return 0; return 1; }
static void opt(const Str3* r) { if (r->disc) { say("some("); put(r->p, r->n); say(")"); } else say("none"); }
static void res_unit(const Str3* r) { if (r->disc) { say("err("); put(r->p, r->n); say(")"); } else say("ok"); }
static void res_str(const Str3* r) { say(r->disc ? "err(" : "ok("); put(r->p, r->n); say(")"); }
static void res_u64(const ResU64* r) { if (r->disc) { say("err("); put(r->u.e.p, r->u.e.n); say(")"); } else { say("ok("); num(r->u.v); say(")"); } }
static Str S(const char* s) { Str r = { s, slen(s) }; return r; }
static Str3 NONE = { 0, 0, 0 };
static Str3 SOME(const char* s) { Str3 r = { 1, s, slen(s) }; return r; }
static void run(const char* id, int n, const char* args, int an);
void* tx_execute_command(int id, int n, int args, int an) {
  static Str3 r;
  out_len = 0;
  run((const char*)id, n, (const char*)args, an);
  r.disc = 0; r.p = out; r.n = out_len;
  return &r;
}
)c";

// Input, dialogs, snippets, status-bar messages and items, window state.
inline constexpr const char* kWindowGuest = R"c(
typedef struct { Str label; Str3 description, detail; unsigned char picked, always; } Item;
HOST("set-status-bar-message") long long h_message(const char*, int, int, int);
HOST("clear-status-bar-message") void h_clear(long long);
HOST("show-quick-pick") void h_pick(Item*, int, int, const char*, int, int, const char*, int, int, int, int, int, Str*);
HOST("show-input-box") void h_input(int, const char*, int, int, const char*, int, int, const char*, int, int, const char*, int, int, int, void*);
HOST("get-window-state") int h_window(void);
HOST("open-external-uri") void h_open_uri(const char*, int, void*);
HOST("set-status-bar-item") void h_item(const char*, int, const char*, int, int, const char*, int, int, const char*, int, int, int);
HOST("remove-status-bar-item") void h_remove_item(const char*, int);
HOST("insert-snippet") void h_snippet(const char*, int, const char*, int, int, int, int, int, int, void*);
HOST("show-open-dialog") void h_open_dialog(int, const char*, int, int, const char*, int, int, const char*, int, int, int, int, void*, int, Str*);
HOST("show-save-dialog") void h_save_dialog(int, const char*, int, int, const char*, int, int, const char*, int, void*, int, Str3*);
HOST("log-info") void h_info(const char*, int);
HOST("log-error") void h_error(const char*, int);
static Item items[3];
static void pick(int count) {
  Str r;
  h_pick(items, count, 1, "t", 1, 0, 0, 0, 0, 0, 0, 0, &r);
  Item* got = (Item*)r.p;
  num(r.n);
  for (int i = 0; i < r.n; ++i) {
    say(i ? "," : ":"); put(got[i].label.p, got[i].label.n);
    say(got[i].picked ? "*" : "-"); opt(&got[i].description);
  }
}
static void input(Str3 prompt, Str3 value) {
  Str3 r;
  h_input(0, 0, 0, prompt.disc, prompt.p, prompt.n, 0, 0, 0, value.disc, value.p, value.n, 1, 1, &r);
  opt(&r);
}
static void run(const char* id, int n, const char* args, int an) {
  static _Alignas(4) unsigned char area[32];
  if (is(id, n, "status")) {
    num(h_message("a", 1, 0, 0)); say(",");
    num(h_message("b", 1, 1, 5000)); say(",");
    h_clear(1); h_clear(1); h_clear(42);
    num(h_message("c", 1, 0, 0));
  } else if (is(id, n, "pick")) {
    items[0].label = S("A"); items[0].picked = 1; items[0].description = SOME("first");
    items[1].label = S("B"); items[1].picked = 0;
    items[2].label = S("C"); items[2].picked = 1; items[2].always = 1;
    pick(3); say("|");
    items[0].picked = items[2].picked = 0;
    pick(3); say("|");
    pick(0);
  } else if (is(id, n, "input")) {
    input(NONE, NONE); say(",");
    input(SOME("P\n\"q\""), SOME("")); say(",");
    input(SOME("plain"), SOME("v"));
  } else if (is(id, n, "window")) {
    Str3* r = (Str3*)area;
    say("focused="); num(h_window());
    h_open_uri("", 0, area); say(",open="); num(r->disc); say(":"); num(*(unsigned char*)(area + 4));
    h_open_uri("https://x/\x1b", 11, area);
  } else if (is(id, n, "items")) {
    h_item("a", 1, "one", 3, 0, 0, 0, 1, "cmd", 3, 1, -5);
    h_item("b", 1, "two", 3, 1, "tip", 3, 0, 0, 0, 2, 7);
    h_item("a", 1, "three", 5, 0, 0, 0, 0, 0, 0, 0, 0);
    h_remove_item("zzz", 3);
    h_item("", 0, "empty", 5, 0, 0, 0, 0, 0, 0, 0, 0);
    h_remove_item("", 0);
    say("items");
  } else if (is(id, n, "snippet")) {
    h_snippet("file:///x", 9, "a\tb", 3, 1, 0, 1, 2, 3, area); res_unit((Str3*)area); say(",");
    h_snippet("", 0, "", 0, 0, 0, 0, 0, 0, area); res_unit((Str3*)area);
  } else if (is(id, n, "dialogs")) {
    static Str exts[2];
    static struct { Str name; Str exts; } filters[1];
    exts[0] = S("rs"); exts[1] = S("toml");
    filters[0].name = S("Rust"); filters[0].exts.p = (const char*)exts; filters[0].exts.n = 2;
    Str r;
    h_open_dialog(1, "t", 1, 1, "/ws", 3, 0, 0, 0, 1, 1, 1, filters, 1, &r); num(r.n); say(",");
    Str3 s;
    h_save_dialog(0, 0, 0, 1, "/ws/a", 5, 0, 0, 0, filters, 1, &s); opt(&s);
  } else if (is(id, n, "logs")) {
    h_info("", 0); h_info("hi", 2); h_error("bad", 3);
    say("logged");
  } else if (is(id, n, "bad-range")) {
    h_snippet("u", 1, "s", 1, 2, 0, 0, 0, 0, area);
  } else if (is(id, n, "bad-filter")) {
    static struct { Str name; Str exts; } filters[1];
    filters[0].name = S("x"); filters[0].exts.p = (const char*)0x7ffffff0; filters[0].exts.n = 4;
    Str r;
    h_open_dialog(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, filters, 1, &r);
  } else if (is(id, n, "bad-return")) {
    h_input(0, 0, 0, 0, 0, 0, 0, 0, 0, 1, "v", 1, 0, 0, area + 1);
  } else if (is(id, n, "bad-utf8")) {
    h_message("\xff", 1, 0, 0);
  }
}
)c";

// Progress and source control.
inline constexpr const char* kProgressScmGuest = R"c(
typedef struct { Str uri; unsigned char state; _Alignas(4) unsigned char decorated; _Alignas(4) unsigned char strike; unsigned char faded; Str3 tooltip, color, badge; } Resource;
_Static_assert(sizeof(Resource) == 56, "scm resource");
typedef struct { Str name; Resource* items; int n; } Group;
HOST("with-progress") void h_with(int, int, const char*, int, int, const char*, int);
HOST("report-progress") void h_report(const char*, int, int, double, int, const char*, int);
HOST("complete-progress") void h_complete(const char*, int);
HOST("scm-create-resource-group") void h_group(long long, const char*, int, const char*, int, ResU64*);
HOST("scm-dispose-resource-group") void h_dispose_group(long long);
HOST("scm-get-input-box-value") void h_get_input(long long, Str*);
HOST("scm-set-input-box-value") void h_set_input(long long, const char*, int);
HOST("scm-set-resource-groups") void h_groups(long long, Group*, int, Str3*);
static Resource resources[2];
static Group groups[2];
static void run(const char* id, int n, const char* args, int an) {
  static ResU64 r;
  static Str3 u;
  if (is(id, n, "progress")) {
    h_report("t", 1, 1, 3.0, 1, "early", 5);
    h_with(1, 1, "title", 5, 1, "t", 1);
    h_report("t", 1, 1, 0.5, 0, 0, 0);
    h_report("t", 1, 1, 0.5, 0, 0, 0);
    h_report("t", 1, 0, 0, 1, "", 0);
    h_with(2, 0, 0, 0, 0, "u", 1);
    h_complete("u", 1); h_complete("never", 5);
    say("progress");
  } else if (is(id, n, "progress-again")) {
    h_with(0, 0, 0, 0, 0, "t", 1);
    say("again");
  } else if (is(id, n, "scm")) {
    h_group(99, "g", 1, "G", 1, &r); res_u64(&r); say(",");
    h_group(0, "", 0, "", 0, &r); res_u64(&r); say(",");
    h_dispose_group(1); h_dispose_group(1000);
    Str s;
    h_get_input(1, &s); say("["); put(s.p, s.n); say("],");
    h_set_input(7, "x", 1);
    h_get_input(7, &s); say("["); put(s.p, s.n); say("],");
    resources[0].uri = S("file:///a"); resources[0].state = 11;
    resources[1].uri = S("file:///b"); resources[1].state = 0; resources[1].decorated = 1;
    resources[1].tooltip = SOME("t");
    groups[0].name = S("changes"); groups[0].items = resources; groups[0].n = 2;
    groups[1].name = S("empty"); groups[1].items = 0; groups[1].n = 0;
    h_groups(1, groups, 2, &u); res_unit(&u);
  } else if (is(id, n, "input-box")) {
    Str s;
    h_set_input(1, "message", 7);
    h_get_input(1, &s); put(s.p, s.n);
  } else if (is(id, n, "bad-state")) {
    resources[0].uri = S("file:///a"); resources[0].state = 12;
    groups[0].name = S("changes"); groups[0].items = resources; groups[0].n = 1;
    h_groups(1, groups, 1, &u);
  } else if (is(id, n, "bad-location")) {
    h_with(3, 0, 0, 0, 0, "t", 1);
  } else if (is(id, n, "bad-increment")) {
    h_report("t", 1, 2, 1.0, 0, 0, 0);
  }
}
)c";

// Task providers, tasks, debug adapters, sessions and breakpoints.
inline constexpr const char* kTasksDebugGuest = R"c(
typedef struct { Str id; unsigned char enabled; Str3 condition, hit, log; Str uri; int line; unsigned char has_char; int character; } Breakpoint;
HOST("register-task-provider") void h_task_provider(const char*, int, ResU64*);
HOST("unregister-task-provider") void h_unregister_task_provider(long long);
HOST("execute-task") void h_execute_task(const char*, int, const char*, int, const char*, int, int, const char*, int, int, int, int, const char*, int, Str*, int, ResU64*);
HOST("terminate-task-execution") void h_terminate(long long, Str3*);
HOST("fetch-tasks") void h_fetch(int, const char*, int, Str*);
HOST("register-debug-adapter-descriptor") void h_adapter(const char*, int, const char*, int, Str*, int, ResU64*);
HOST("unregister-debug-adapter-descriptor") void h_unregister_adapter(long long);
HOST("start-debug-session") void h_start(const char*, int, const char*, int, const char*, int, Str*, int, Str*, int, int, const char*, int, int, ResU64*);
HOST("stop-debug-session") void h_stop(long long, Str3*);
HOST("add-breakpoints") void h_add_bps(Breakpoint*, int, Str3*);
HOST("remove-breakpoints") void h_remove_bps(Str*, int, Str3*);
HOST("get-breakpoints") void h_get_bps(Str*);
HOST("unwatch-files") void h_unwatch(long long);
static Str list[4];
static Breakpoint bps[2];
static void run(const char* id, int n, const char* args, int an) {
  static ResU64 r;
  static Str3 u;
  Str l;
  if (is(id, n, "tasks")) {
    h_task_provider("shell", 5, &r); res_u64(&r); say(",");
    h_task_provider("npm", 3, &r); res_u64(&r); say(",");
    h_unregister_task_provider(1); h_unregister_task_provider(77);
    list[0] = S("a1"); list[1] = S("a2");
    h_execute_task("i", 1, "build\nall", 9, "src", 3, 1, "d", 1, 1, 2, 1, "make", 4, list, 2, &r); res_u64(&r); say(",");
    h_terminate(5, &u); res_unit(&u); say(",");
    h_fetch(1, "x", 1, &l); num(l.n); say(",");
    h_fetch(0, 0, 0, &l); num(l.n);
  } else if (is(id, n, "debug")) {
    h_adapter("a", 1, "b", 1, list, 0, &r); res_u64(&r); say(",");
    list[0] = S("x");
    h_adapter("a", 1, "b", 1, list, 1, &r); res_u64(&r); say(",");
    list[1] = S("y");
    h_adapter("a", 1, "b", 1, list, 2, &r); res_u64(&r); say(",");
    h_unregister_adapter(1); h_unregister_adapter(99);
    static Str env[2];
    env[0] = S("K"); env[1] = S("V");
    h_start("Launch", 6, "launch", 6, "node", 4, list, 2, env, 1, 1, "main.js", 7, 1, &r); res_u64(&r); say(",");
    h_stop(3, &u); res_unit(&u); say(",");
    bps[0].id = S("1"); bps[0].enabled = 1; bps[0].uri = S("file:///a"); bps[0].line = 3;
    bps[1].id = S("2"); bps[1].condition = SOME("x > 1"); bps[1].uri = S("file:///b"); bps[1].has_char = 1; bps[1].character = 4;
    h_add_bps(bps, 2, &u); res_unit(&u); say(",");
    h_add_bps(bps, 0, &u); res_unit(&u); say(",");
    h_get_bps(&l); num(l.n); say(",");
    list[0] = S("never");
    h_remove_bps(list, 1, &u); res_unit(&u); say(",");
    h_remove_bps(list, 0, &u); res_unit(&u);
    h_unwatch(4);
  } else if (is(id, n, "bad-kind")) {
    h_execute_task("i", 1, "n", 1, "s", 1, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, &r);
  } else if (is(id, n, "bad-breakpoint")) {
    bps[0].id = S("1"); bps[0].uri = S("u"); bps[0].has_char = 0;
    bps[1].id = S("2"); bps[1].uri = S("u"); bps[1].has_char = 2;
    h_add_bps(bps, 2, &u);
  } else if (is(id, n, "bad-ids")) {
    list[0] = S("ok"); list[1].p = "\xc3"; list[1].n = 1;
    h_remove_bps(list, 2, &u);
  } else if (is(id, n, "bad-return")) {
    static _Alignas(8) unsigned char area[32];
    h_task_provider("late", 4, (ResU64*)(area + 4));
  }
}
)c";

// Environment.
inline constexpr const char* kEnvGuest = R"c(
HOST("env-app-name") void h_app_name(Str*);
HOST("env-app-root") void h_app_root(Str*);
HOST("env-language") void h_language(Str*);
HOST("env-machine-id") void h_machine_id(Str*);
HOST("env-session-id") void h_session(Str*);
HOST("env-clipboard-read-text") void h_clip_read(Str3*);
HOST("env-clipboard-write-text") void h_clip_write(const char*, int, Str3*);
HOST("env-shell") void h_shell(Str3*);
HOST("env-remote-name") void h_remote(Str3*);
static void run(const char* id, int n, const char* args, int an) {
  Str s;
  Str3 o;
  if (is(id, n, "env")) {
    h_app_name(&s); put(s.p, s.n); say("|");
    h_language(&s); put(s.p, s.n); say("|");
    h_app_root(&s); put(s.p, s.n); say("|");
    h_machine_id(&s); put(s.p, s.n); say("|");
    h_shell(&o); opt(&o); say("|");
    h_remote(&o); opt(&o); say("|");
    h_clip_write("\xc3\xa9", 2, &o); res_unit(&o); say("|");
    h_clip_read(&o); res_str(&o); say("|");
    h_session(&s); put(s.p, s.n); say("|");
    h_session(&s); put(s.p, s.n);
  }
}
)c";

// Commands.
inline constexpr const char* kCommandsGuest = R"c(
HOST("execute-command") void h_execute(const char*, int, const char*, int, Str3*);
HOST("execute-built-in-command") void h_built_in(const char*, int, const char*, int, Str3*);
HOST("get-all-commands") void h_all(int, Str*);
HOST("register-command") void h_register(const char*, int);
HOST("register-text-editor-command") void h_register_editor(const char*, int);
HOST("unregister-command") void h_unregister(const char*, int);
HOST("show-text-document") void h_show(const char*, int);
static void run(const char* id, int n, const char* args, int an) {
  Str3 r;
  Str l;
  if (starts(id, n, "exec:")) {
    h_execute(id + 5, n - 5, args, an, &r); res_str(&r);
  } else if (is(id, n, "built-in")) {
    h_built_in(args, an, "{\"a\":[1,\n2]}", 12, &r); res_str(&r);
  } else if (is(id, n, "registry")) {
    h_register("my.cmd", 6); h_register("my.cmd", 6); h_register_editor("ed", 2);
    h_unregister("never", 5); h_show("file:///nowhere", 15);
    h_all(1, &l); num(l.n); say(",");
    h_all(0, &l); num(l.n); say(",");
    h_execute("my.cmd", 6, "{}", 2, &r); res_str(&r);
  }
}
)c";

// Editor navigation and workspace edits.
inline constexpr const char* kEditorGuest = R"c(
typedef struct { int sl, sc, el, ec; Str text; } TextEdit;
typedef struct { Str uri; TextEdit* edits; int n; } DocEdit;
HOST("apply-workspace-edit") void h_apply(DocEdit*, int, Str3*);
HOST("show-text-document-at") void h_show_at(const char*, int, int, int, int, int, int, Str3*);
HOST("diff-editor-open") void h_diff(const char*, int, const char*, int, const char*, int, Str3*);
HOST("close-active-editor") void h_close(Str3*);
HOST("get-document-text") void h_text(const char*, int, Str3*);
static TextEdit edits[2];
static DocEdit docs[1];
static void run(const char* id, int n, const char* args, int an) {
  Str3 r;
  if (is(id, n, "editor")) {
    edits[0].text = S("X"); edits[1].sl = 5; edits[1].el = 1; edits[1].text = S("Y");
    docs[0].uri = S("file:///a.txt"); docs[0].edits = edits; docs[0].n = 2;
    h_apply(docs, 1, &r); res_unit(&r); say(",");
    h_apply(docs, 0, &r); res_unit(&r); say(",");
    h_text("file:///a.txt", 13, &r); opt(&r); say(",");
    h_show_at("", 0, 0, 0, 9, 9, 1, &r); res_unit(&r); say(",");
    h_diff("", 0, "", 0, "", 0, &r); res_unit(&r); say(",");
    h_diff("a", 1, "b", 1, "t", 1, &r); res_unit(&r); say(",");
    h_close(&r); res_unit(&r);
  } else if (is(id, n, "bad-edit")) {
    edits[0].text = S("X"); edits[1].text.p = (const char*)0x7ffffff0; edits[1].text.n = 64;
    docs[0].uri = S("file:///a.txt"); docs[0].edits = edits; docs[0].n = 2;
    h_apply(docs, 1, &r);
  }
}
)c";

// Decoration types and decorations.
inline constexpr const char* kDecorationsGuest = R"c(
typedef struct { Str3 f[6]; } Attachment;
typedef struct { Str3 f[18]; unsigned char has_before; Attachment before; unsigned char has_after; Attachment after; } Render;
typedef struct { int sl, sc, el, ec; Str3 hover; unsigned char has_render; Render render; } DecoOptions;
_Static_assert(sizeof(Render) == 368, "render options");
_Static_assert(sizeof(DecoOptions) == 400, "decoration options");
HOST("create-decoration-type") long long h_create(void*);
HOST("delete-decoration-type") void h_delete(long long);
HOST("set-decorations") void h_set(const char*, int, long long, DecoOptions*, int, Str3*);
static _Alignas(4) unsigned char raw[2 * sizeof(Render)];
static Render render;
static DecoOptions decos[2];
static void run(const char* id, int n, const char* args, int an) {
  Str3 r;
  if (is(id, n, "decorations")) {
    num(h_create(&render)); say(",");
    render.f[0] = SOME("#fff"); render.f[15] = SOME("/icon.svg");
    render.has_after = 1; render.after.f[0] = SOME("after");
    num(h_create(&render)); say(",");
    h_delete(1); h_delete(1); h_delete(55);
    num(h_create(&render)); say(",");
    h_set("file:///a", 9, 1, decos, 0, &r); res_unit(&r); say(",");
    decos[0].hover = SOME("hover"); decos[0].has_render = 1; decos[0].render.f[2] = SOME("solid");
    h_set("", 0, 0, decos, 2, &r); res_unit(&r);
  } else if (is(id, n, "bad-align")) {
    h_create(raw + 2);
  } else if (is(id, n, "bad-attachment")) {
    render.has_before = 1; render.before.f[3].disc = 2;
    h_create(&render);
  } else if (is(id, n, "bad-hover")) {
    decos[1].hover.disc = 2;
    h_set("u", 1, 1, decos, 2, &r);
  } else if (is(id, n, "bad-list")) {
    h_set("u", 1, 1, (DecoOptions*)0x7ffff000, 3, &r);
  }
}
)c";

// Language configurations, the language list and a document's language.
inline constexpr const char* kLanguagesGuest = R"c(
typedef struct { Str open, close; } Bracket;
typedef struct { Str before; Str3 after; int indent; Str3 append, remove; } OnEnter;
typedef struct { Str language; unsigned char has_comments; Str3 line, block_start, block_end; Bracket* brackets; int nb; Str3 word; unsigned char has_indent; Str inc, dec; OnEnter* rules; int nr; } Config;
_Static_assert(sizeof(Config) == 96, "language configuration");
HOST("register-language-configuration") void h_register(Config*, ResU64*);
HOST("unregister-language-configuration") void h_unregister(long long);
HOST("get-languages") void h_languages(Str*);
HOST("change-document-language") void h_change(const char*, int, const char*, int, Str3*);
HOST("get-document-language") void h_language(const char*, int, Str3*);
static Config cfg;
static Bracket brackets[2];
static OnEnter rules[1];
static void languages(void) {
  Str l;
  h_languages(&l);
  const Str* ids = (const Str*)l.p;
  for (int i = 0; i < l.n; ++i) { if (i) say(" "); put(ids[i].p, ids[i].n); }
}
static void run(const char* id, int n, const char* args, int an) {
  static ResU64 r;
  Str3 u;
  if (is(id, n, "languages")) {
    languages(); say(",");
    h_register(&cfg, &r); res_u64(&r); say(",");
    cfg.language = S("rust"); cfg.has_comments = 1; cfg.line = SOME("//");
    brackets[0].open = S("("); brackets[0].close = S(")");
    brackets[1].open = S("{"); brackets[1].close = S("}");
    cfg.brackets = brackets; cfg.nb = 2; cfg.word = SOME("\\w+");
    cfg.has_indent = 1; cfg.inc = S("{$"); cfg.dec = S("^}");
    rules[0].before = S("//"); rules[0].indent = 7; rules[0].append = SOME("// ");
    cfg.rules = rules; cfg.nr = 1;
    h_register(&cfg, &r); res_u64(&r); say(",");
    h_unregister(1); h_unregister(0); h_unregister(1);
    h_register(&cfg, &r); res_u64(&r); say(",");
    languages(); say(",");
    h_change("file:///a.txt", 13, "", 0, &u); res_unit(&u); say(",");
    h_language("file:///a.txt", 13, &u); opt(&u); say(",");
    h_change("FILE:///a.txt", 13, "x", 1, &u); res_unit(&u); say(",");
    h_change("file:///none", 12, "x", 1, &u); res_unit(&u); say(",");
    h_language("file:///a.txt", 13, &u); opt(&u);
  } else if (is(id, n, "bad-comments")) {
    cfg.has_comments = 2;
    h_register(&cfg, &r);
  } else if (is(id, n, "bad-rule")) {
    rules[0].before = S("x"); rules[0].remove.disc = 5;
    cfg.rules = rules; cfg.nr = 1;
    h_register(&cfg, &r);
  } else if (is(id, n, "bad-record")) {
    h_register((Config*)0x7fffffe0, &r);
  }
}
)c";

} // namespace tarn::extension_wasm::testing
