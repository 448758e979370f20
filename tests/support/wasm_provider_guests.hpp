// C sources of the test extensions the language-feature and forwarding tests load. Their records
// mirror the canonical ABI layout (wasm32, natural alignment); see make_component.mjs for the
// tx_<export> convention.
#pragma once

namespace tarn::test::guests {

// Shared C helpers: records of the world and a small text builder.
inline constexpr const char* kPrelude = R"c(
void* memcpy(void* d, const void* s, unsigned long n) {
  volatile char* a = d; const char* b = s;
  while (n--) *a++ = *b++;
  return d;
}
void* memset(void* d, int c, unsigned long n) {
  volatile char* a = d;
  while (n--) *a++ = (char)c;
  return d;
}
typedef struct { const char* p; int n; } str;
typedef struct { unsigned char some; const char* p; int n; } opt_str;
typedef struct { unsigned char some; unsigned v; } opt_u32;
typedef struct { void* p; int n; } list;
typedef struct { unsigned line, character; } pos;
typedef struct { pos start, end; } range;
typedef struct { str uri; range r; } location;
typedef struct { str name; opt_str detail; unsigned kind; range r, sel; } symbol;
static int tx_len(const char* s) { int n = 0; while (s[n]) ++n; return n; }
static str S(const char* s) { str r = {s, tx_len(s)}; return r; }
static opt_str SOME(const char* s) { opt_str r = {1, s, tx_len(s)}; return r; }
static range R(unsigned a, unsigned b, unsigned c, unsigned d) {
  range r = {{a, b}, {c, d}}; return r;
}
static char tx_text[4096];
static int tx_text_n;
static void put(const char* p, int n) { for (int i = 0; i < n; ++i) tx_text[tx_text_n++] = p[i]; }
static void puts0(const char* s) { put(s, tx_len(s)); }
static void putu(unsigned v) {
  char d[12]; int k = 0;
  do { d[k++] = '0' + v % 10; v /= 10; } while (v);
  while (k) tx_text[tx_text_n++] = d[--k];
}
static int eq(const char* p, int n, const char* s) {
  if (n != tx_len(s)) return 0;
  for (int i = 0; i < n; ++i) if (p[i] != s[i]) return 0;
  return 1;
}
)c";

// Answers every feature; its execute-command reports what the host state and the events saw.
inline constexpr const char* kAlpha = R"c(
__attribute__((import_module("tarn:extension/host-api@0.1.0"), import_name("get-document-text")))
void host_get_document_text(const char* p, int n, void* ret);
__attribute__((import_module("tarn:extension/host-api@0.1.0"),
               import_name("get-active-text-editor-uri")))
void host_get_active_uri(void* ret);
__attribute__((import_module("tarn:extension/host-api@0.1.0"),
               import_name("get-workspace-folders")))
void host_get_workspace_folders(void* ret);

static char events[1024]; static int events_n;
static void note(const char* what, const char* p, int n) {
  int i = 0;
  while (what[i]) events[events_n++] = what[i++];
  for (i = 0; i < n; ++i) events[events_n++] = p[i];
  events[events_n++] = ';';
}

void* tx_provide_definition(int a0, int a1, int a2, int a3, int a4, int a5, int a6) {
  static location l[2];
  static _Alignas(4) list out;
  l[0].uri = S("file:///a.rs"); l[0].r = R(1, 2, 3, 4);
  l[1].uri = S("file:///b.rs"); l[1].r = R(5, 6, 7, 8);
  out.p = l; out.n = 2;
  return &out;
}
void* tx_provide_references(int a0, int a1, int a2, int a3, int a4, int a5, int a6) {
  static location l[1];
  static list out;
  l[0].uri = S("file:///ref.rs"); l[0].r = R(0, 0, 0, 4294967295u);
  out.p = l; out.n = 1;
  return &out;
}
typedef struct { str label; opt_u32 kind; opt_str detail, documentation, insert, sort, filter; } item;
void* tx_provide_completion(int a0, int a1, int a2, int a3, int a4, int a5, int a6) {
  static item it[2];
  static struct { unsigned char some; list items; unsigned char incomplete; } out;
  it[0].label = S("abc");
  it[1].label = S("def"); it[1].kind.some = 1; it[1].kind.v = 3; it[1].detail = SOME("d");
  it[1].documentation = SOME("doc"); it[1].insert = SOME("def()"); it[1].sort = SOME("b");
  it[1].filter = SOME("f");
  out.some = 1; out.items.p = it; out.items.n = 2; out.incomplete = 0;
  return &out;
}
void* tx_provide_hover(int a0, int a1, int a2, int a3, int a4, int a5, int a6) {
  static str contents[1];
  static struct { unsigned char some; list contents; unsigned char has_range; range r; } out;
  contents[0] = S("alpha hover");
  out.some = 1; out.contents.p = contents; out.contents.n = 1; out.has_range = 1;
  out.r = R(2, 0, 2, 4);
  return &out;
}
void* tx_provide_semantic_tokens(int a0, int a1, int a2, int a3, int a4) {
  static struct { unsigned char some; list data; opt_str id; } out;
  out.some = 1; out.data.p = 0; out.data.n = 0;
  return &out;
}
typedef struct { range r; double red, green, blue, alpha; } color;
void* tx_provide_document_colors(int a0, int a1, int a2, int a3, int a4) {
  static color c[2];
  static list out;
  c[0].r = R(0, 0, 0, 7); c[0].red = 1; c[0].green = 0.5; c[0].blue = 0; c[0].alpha = 1;
  c[1].r = R(1, 0, 1, 7); c[1].red = __builtin_nan(""); c[1].green = __builtin_inf();
  c[1].blue = 0.25; c[1].alpha = -__builtin_inf();
  out.p = c; out.n = 2;
  return &out;
}
void* tx_provide_document_symbols(int a0, int a1, int a2, int a3, int a4) {
  static symbol s[1];
  static list out;
  s[0].name = S("main"); s[0].kind = 4000000000u; s[0].r = R(0, 0, 9, 1); s[0].sel = R(0, 3, 0, 7);
  out.p = s; out.n = 1;
  return &out;
}
void* tx_execute_command(const char* id, int id_n, const char* args, int args_n) {
  static struct { unsigned char err; str s; } out;
  static _Alignas(4) struct { unsigned char some; const char* p; int n; } text;
  static _Alignas(4) list folders;
  tx_text_n = 0;
  if (eq(id, id_n, "doc")) {
    host_get_document_text(args, args_n, &text);
    if (text.some) put(text.p, text.n); else puts0("<none>");
  } else if (eq(id, id_n, "active")) {
    host_get_active_uri(&text);
    if (text.some) put(text.p, text.n); else puts0("<none>");
  } else if (eq(id, id_n, "folders")) {
    host_get_workspace_folders(&folders);
    str* f = (str*)folders.p;
    for (int i = 0; i < folders.n; ++i) { if (i) puts0(","); put(f[i].p, f[i].n); }
  } else if (eq(id, id_n, "events")) {
    put(events, events_n);
  } else {
    puts0("done:"); put(args, args_n);
  }
  out.err = 0; out.s.p = tx_text; out.s.n = tx_text_n;
  return &out;
}
void tx_on_document_opened(const char* u, int un, int a2, int a3, int a4) { note("opened=", u, un); }
void tx_on_document_changed(const char* u, int un, int a2, int a3, int a4, void* e, int en) {
  tx_text_n = 0; putu(en); note("changed=", tx_text, tx_text_n);
}
void tx_on_document_saved(const char* u, int un, int a2, int a3, int a4, int reason) {
  tx_text_n = 0; putu(reason); note("saved=", tx_text, tx_text_n);
}
void tx_on_configuration_changed(const char* s, int n) { note("config=", s, n); }
void tx_on_active_editor_changed(int some, const char* u, int n) {
  if (some) note("active=", u, n); else note("active=", "-", 1);
}
void* tx_get_name(void) { static str s; s = S("alpha"); return &s; }
void* tx_get_display_name(void) { static str s; s = S("Alpha"); return &s; }
void* tx_get_version(void) { static str s; s = S("1.2.3"); return &s; }
void* tx_get_publisher(void) { static str s; s = S("tests"); return &s; }
void* tx_get_activation_events(void) {
  static str e[2]; static list out;
  e[0] = S("onLanguage:rust"); e[1] = S("*"); out.p = e; out.n = 2; return &out;
}
void* tx_get_commands(void) {
  static struct { str id, title; } c[1]; static list out;
  c[0].id = S("alpha.run"); c[0].title = S("Run \"it\""); out.p = c; out.n = 1; return &out;
}
void* tx_get_languages(void) {
  static str l[1]; static list out; l[0] = S("rust"); out.p = l; out.n = 1; return &out;
}
void* tx_get_semantic_tokens_legend(void) {
  static str types[2], mods[1];
  static struct { unsigned char some; list types, mods; } out;
  types[0] = S("keyword"); types[1] = S("type"); mods[0] = S("static");
  out.some = 1; out.types.p = types; out.types.n = 2; out.mods.p = mods; out.mods.n = 1;
  return &out;
}
)c";

// A second answering extension with answers that differ from alpha's.
inline constexpr const char* kBeta = R"c(
void* tx_provide_definition(int a0, int a1, int a2, int a3, int a4, int a5, int a6) {
  static location l[1];
  static list out;
  l[0].uri = S("file:///c.rs"); l[0].r = R(9, 9, 9, 10);
  out.p = l; out.n = 1;
  return &out;
}
void* tx_provide_completion(int a0, int a1, int a2, int a3, int a4, int a5, int a6) {
  static struct { unsigned char some; list items; unsigned char incomplete; } out;
  out.some = 1; out.items.n = 0; out.incomplete = 1;
  return &out;
}
void* tx_provide_hover(int a0, int a1, int a2, int a3, int a4, int a5, int a6) {
  static struct { unsigned char some; list contents; unsigned char has_range; range r; } out;
  out.some = 1; out.contents.n = 0;
  return &out;
}
void* tx_provide_semantic_tokens(int a0, int a1, int a2, int a3, int a4) {
  static unsigned data[3] = {1, 2, 3};
  static struct { unsigned char some; list data; opt_str id; } out;
  out.some = 1; out.data.p = data; out.data.n = 3; out.id = SOME("r1");
  return &out;
}
void* tx_execute_command(const char* id, int id_n, const char* args, int args_n) {
  static struct { unsigned char err; str s; } out;
  out.err = 1; out.s = S("unknown command");
  return &out;
}
)c";

// Traps in every export the tests ask.
inline constexpr const char* kTrapper = R"c(
void* tx_provide_definition(int a0, int a1, int a2, int a3, int a4, int a5, int a6) { __builtin_trap(); }
void* tx_provide_references(int a0, int a1, int a2, int a3, int a4, int a5, int a6) { __builtin_trap(); }
void* tx_provide_declaration(int a0, int a1, int a2, int a3, int a4, int a5, int a6) { __builtin_trap(); }
void* tx_provide_completion(int a0, int a1, int a2, int a3, int a4, int a5, int a6) { __builtin_trap(); }
void* tx_provide_hover(int a0, int a1, int a2, int a3, int a4, int a5, int a6) { __builtin_trap(); }
void* tx_provide_semantic_tokens(int a0, int a1, int a2, int a3, int a4) { __builtin_trap(); }
void* tx_execute_command(const char* a, int b, const char* c, int d) { __builtin_trap(); }
void tx_on_document_saved(int a0, int a1, int a2, int a3, int a4, int a5) { __builtin_trap(); }
void* tx_get_name(void) { __builtin_trap(); }
)c";

// Loops for ever in provide-definition: the call limit cuts it off.
inline constexpr const char* kLooper = R"c(
volatile int tx_spin = 1;
void* tx_provide_definition(int a0, int a1, int a2, int a3, int a4, int a5, int a6) {
  while (tx_spin) {}
  return 0;
}
)c";

// Answers the remaining features: signature help, rename, formatting, code actions, lenses, inlay
// hints, folding and selection ranges, links, highlights and workspace symbols.
inline constexpr const char* kGamma = R"c(
typedef struct { range r; str text; } text_edit;
void* tx_provide_signature_help(int a0, int a1, int a2, int a3, int a4, int a5, int a6) {
  static struct { str label; opt_str doc; } params[2];
  static struct { str label; opt_str doc; list params; } sigs[1];
  static struct { unsigned char some; list sigs; unsigned active_sig, active_param; } out;
  params[0].label = S("a"); params[0].doc = SOME("hidden");
  params[1].label = S("b");
  sigs[0].label = S("f(a, b)"); sigs[0].params.p = params; sigs[0].params.n = 2;
  out.some = 1; out.sigs.p = sigs; out.sigs.n = 1; out.active_sig = 0; out.active_param = 1;
  return &out;
}
void* tx_provide_rename(int a0, int a1, int a2, int a3, int a4, int a5, int a6, const char* n,
                        int nn) {
  static text_edit edits[1];
  static struct { str uri; list edits; } docs[1];
  static struct { unsigned char some; list docs; } out;
  edits[0].r = R(1, 0, 1, 3); edits[0].text.p = n; edits[0].text.n = nn;
  docs[0].uri = S("file:///r.rs"); docs[0].edits.p = edits; docs[0].edits.n = 1;
  out.some = 1; out.docs.p = docs; out.docs.n = 1;
  return &out;
}
void* tx_provide_range_formatting(int a0, int a1, int a2, int a3, int a4, int sl, int sc, int el,
                                  int ec, int tab, int spaces) {
  static text_edit edits[1];
  static list out;
  tx_text_n = 0; putu(tab); puts0(spaces ? " spaces" : " tabs");
  edits[0].r = R(sl, sc, el, ec); edits[0].text.p = tx_text; edits[0].text.n = tx_text_n;
  out.p = edits; out.n = 1;
  return &out;
}
typedef struct {
  str title; opt_str kind; list diagnostics; unsigned char preferred;
  struct { unsigned char some; list docs; } edit;
} action;
void* tx_provide_code_actions(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7,
                              int a8, void* d, int dn) {
  static action a[2];
  static list out;
  a[0].title = S("Fix"); a[0].kind = SOME("quickfix"); a[0].preferred = 1;
  a[0].edit.some = 1;
  a[1].title = dn == 0 ? S("no diagnostics") : S("diagnostics");
  out.p = a; out.n = 2;
  return &out;
}
void* tx_provide_code_lenses(int a0, int a1, int a2, int a3, int a4) {
  static struct { range r; opt_str id, title; } l[2];
  static list out;
  l[0].r = R(0, 0, 0, 1); l[0].id = SOME("run"); l[0].title = SOME("Run");
  l[1].r = R(2, 0, 2, 1);
  out.p = l; out.n = 2;
  return &out;
}
void* tx_provide_inlay_hints(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7,
                             int a8) {
  static struct { pos p; str label; opt_u32 kind; unsigned char left, right; } h[2];
  static list out;
  h[0].p.line = 3; h[0].p.character = 9; h[0].label = S(": i32"); h[0].kind.some = 1;
  h[0].kind.v = 1; h[0].left = 1;
  h[1].p.line = 4; h[1].label = S(""); h[1].right = 1;
  out.p = h; out.n = 2;
  return &out;
}
void* tx_provide_folding_ranges(int a0, int a1, int a2, int a3, int a4) {
  static struct { unsigned start, end; opt_u32 kind; } f[2];
  static list out;
  f[0].start = 1; f[0].end = 5; f[1].start = 7; f[1].end = 9; f[1].kind.some = 1; f[1].kind.v = 2;
  out.p = f; out.n = 2;
  return &out;
}
void* tx_provide_selection_ranges(int a0, int a1, int a2, int a3, int a4, pos* p, int n) {
  static range r[8];
  static list out;
  for (int i = 0; i < n && i < 8; ++i)
    r[i] = R(p[i].line, p[i].character, p[i].line, p[i].character + 1);
  out.p = r; out.n = n < 8 ? n : 8;
  return &out;
}
void* tx_provide_document_links(int a0, int a1, int a2, int a3, int a4) {
  static struct { range r; opt_str target; } l[2];
  static list out;
  l[0].r = R(0, 1, 0, 5); l[0].target = SOME("https://example.org/");
  l[1].r = R(1, 1, 1, 5);
  out.p = l; out.n = 2;
  return &out;
}
void* tx_provide_document_highlights(int a0, int a1, int a2, int a3, int a4, int a5, int a6) {
  static struct { range r; unsigned kind; } h[1];
  static list out;
  h[0].r = R(a5, a6, a5, a6 + 2); h[0].kind = 4000000000u;
  out.p = h; out.n = 1;
  return &out;
}
void* tx_provide_workspace_symbols(const char* q, int qn) {
  static symbol s[1];
  static list out;
  s[0].name.p = q; s[0].name.n = qn; s[0].detail = SOME("ws"); s[0].kind = 12;
  s[0].r = R(0, 0, 0, 1); s[0].sel = R(0, 0, 0, 1);
  out.p = s; out.n = 1;
  return &out;
}
)c";

} // namespace tarn::test::guests
