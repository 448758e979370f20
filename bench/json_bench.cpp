// JSON reading speed on a 10 MB document shaped like language-server traffic (completion lists,
// diagnostics, semantic-token number arrays), side by side with nlohmann::json and RapidJSON:
// text -> generic value, and text -> typed records. All rows share one process and so one
// allocator, set as the executable sets it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>

#include "tarn/allocator.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/record.hpp"
#include "tarn/json/write.hpp"

namespace lsp {

struct Position {
  std::uint32_t line = 0;
  std::uint32_t character = 0;
};
struct Range {
  Position start;
  Position end;
};
struct TextEdit {
  Range range;
  std::string new_text;
};
// One entry of a completion list. The generator gives documentation to one item in four, so that
// member is really absent in most items, while detail and the edit are present in each.
struct CompletionItem {
  std::string label;
  std::uint32_t kind = 0;
  std::optional<std::string> detail;
  std::optional<std::string> documentation;
  std::optional<TextEdit> text_edit;
  std::vector<std::string> commit_characters;
  // A generic value inside a typed record: the document puts an object with a fraction and an
  // integer here, so the typed read has to build part of its result as a tree.
  tarn::json::Value data;
};
struct CompletionList {
  bool is_incomplete = false;
  std::vector<CompletionItem> items;
};
struct Diagnostic {
  Range range;
  std::uint32_t severity = 0;
  std::optional<std::string> code;
  std::string message;
  std::vector<std::string> tags;
};
struct PublishDiagnostics {
  std::string uri;
  std::vector<Diagnostic> diagnostics;
};
struct SemanticTokens {
  std::optional<std::string> result_id;
  std::vector<std::uint32_t> data;
};
// One record stands for the three kinds of message in the document. Each message fills one of
// completion, diagnostics and tokens, and the diagnostics kind has a method where the other two
// have an id, so these members are optional.
struct Message {
  std::string jsonrpc;
  std::optional<std::uint64_t> id;
  std::optional<std::string> method;
  std::optional<CompletionList> completion;
  std::optional<PublishDiagnostics> diagnostics;
  std::optional<SemanticTokens> tokens;
};
struct Traffic {
  std::vector<Message> messages;
};

using tarn::json::RecordSpec;
using tarn::json::Tag;

// Ties the JSON keys to the members. The overload is chosen by the Tag argument, and
// argument-dependent lookup finds it in this namespace because Tag carries a type from here. The
// static is built on the first call and lives to the end of the program, so the returned reference
// stays valid. The overloads below follow the same pattern.
const RecordSpec<Position>& record_spec(Tag<Position>) {
  static const auto s = RecordSpec<Position>("Position")
                            .required("line", &Position::line)
                            .required("character", &Position::character);
  return s;
}
const RecordSpec<Range>& record_spec(Tag<Range>) {
  static const auto s =
      RecordSpec<Range>("Range").required("start", &Range::start).required("end", &Range::end);
  return s;
}
// The key is spelled as in the document, newText, while the member is new_text; the strings here
// have to match what document() writes.
const RecordSpec<TextEdit>& record_spec(Tag<TextEdit>) {
  static const auto s = RecordSpec<TextEdit>("TextEdit")
                            .required("range", &TextEdit::range)
                            .required("newText", &TextEdit::new_text);
  return s;
}
// label and kind are required, and the generator writes both for each item. commitCharacters and
// data go into plain members with no optional around them, hence with_default.
const RecordSpec<CompletionItem>& record_spec(Tag<CompletionItem>) {
  using C = CompletionItem;
  static const auto s = RecordSpec<C>("CompletionItem")
                            .required("label", &C::label)
                            .required("kind", &C::kind)
                            .optional("detail", &C::detail)
                            .optional("documentation", &C::documentation)
                            .optional("textEdit", &C::text_edit)
                            .with_default("commitCharacters", &C::commit_characters)
                            .with_default("data", &C::data);
  return s;
}
const RecordSpec<CompletionList>& record_spec(Tag<CompletionList>) {
  static const auto s = RecordSpec<CompletionList>("CompletionList")
                            .required("isIncomplete", &CompletionList::is_incomplete)
                            .required("items", &CompletionList::items);
  return s;
}
// The generator writes tags as an empty array, so this list is read but stays empty.
const RecordSpec<Diagnostic>& record_spec(Tag<Diagnostic>) {
  using D = Diagnostic;
  static const auto s = RecordSpec<D>("Diagnostic")
                            .required("range", &D::range)
                            .required("severity", &D::severity)
                            .optional("code", &D::code)
                            .required("message", &D::message)
                            .with_default("tags", &D::tags);
  return s;
}
const RecordSpec<PublishDiagnostics>& record_spec(Tag<PublishDiagnostics>) {
  static const auto s = RecordSpec<PublishDiagnostics>("PublishDiagnostics")
                            .required("uri", &PublishDiagnostics::uri)
                            .required("diagnostics", &PublishDiagnostics::diagnostics);
  return s;
}
const RecordSpec<SemanticTokens>& record_spec(Tag<SemanticTokens>) {
  static const auto s = RecordSpec<SemanticTokens>("SemanticTokens")
                            .optional("resultId", &SemanticTokens::result_id)
                            .required("data", &SemanticTokens::data);
  return s;
}
const RecordSpec<Message>& record_spec(Tag<Message>) {
  using M = Message;
  static const auto s = RecordSpec<M>("Message")
                            .required("jsonrpc", &M::jsonrpc)
                            .optional("id", &M::id)
                            .optional("method", &M::method)
                            .optional("completion", &M::completion)
                            .optional("diagnostics", &M::diagnostics)
                            .optional("tokens", &M::tokens);
  return s;
}
// The root of the typed read: from here the specs nest through Message down to Position, so one
// from_text call on this type reaches the whole document.
const RecordSpec<Traffic>& record_spec(Tag<Traffic>) {
  static const auto s = RecordSpec<Traffic>("Traffic").required("messages", &Traffic::messages);
  return s;
}

// A record that declares none of the document's keys: the whole document is skipped, its syntax
// checked as a read would check it.
struct Unrelated {
  // The document's single top-level key is "messages", so this stays empty and the read still
  // succeeds.
  std::optional<std::string> name;
};
const RecordSpec<Unrelated>& record_spec(Tag<Unrelated>) {
  static const auto s = RecordSpec<Unrelated>("Unrelated").optional("name", &Unrelated::name);
  return s;
}

// Records that declare few of the document's keys: per completion item only its label, per
// message only its completion list, so most members (ranges, texts, data, whole diagnostics and
// token lists) are skipped, each checked for its syntax.
struct LabelOnly {
  std::string label;
};
const RecordSpec<LabelOnly>& record_spec(Tag<LabelOnly>) {
  static const auto s = RecordSpec<LabelOnly>("LabelOnly").required("label", &LabelOnly::label);
  return s;
}
struct LabelList {
  std::vector<LabelOnly> items;
};
const RecordSpec<LabelList>& record_spec(Tag<LabelList>) {
  static const auto s = RecordSpec<LabelList>("LabelList").required("items", &LabelList::items);
  return s;
}
// The member is optional because two of the three message kinds have no completion key.
struct SparseMessage {
  std::optional<LabelList> completion;
};
const RecordSpec<SparseMessage>& record_spec(Tag<SparseMessage>) {
  static const auto s =
      RecordSpec<SparseMessage>("SparseMessage").optional("completion", &SparseMessage::completion);
  return s;
}
// Uses the same "messages" key as Traffic, so both types read the same text and their rows can be
// compared directly.
struct SparseTraffic {
  std::vector<SparseMessage> messages;
};
const RecordSpec<SparseTraffic>& record_spec(Tag<SparseTraffic>) {
  static const auto s =
      RecordSpec<SparseTraffic>("SparseTraffic").required("messages", &SparseTraffic::messages);
  return s;
}

} // namespace lsp

namespace {

// Picks a text at random. The list mixes plain words with quotes, a tab and a line break, which
// are escaped in JSON, and with letters outside ASCII, so the readers cannot treat each string as
// a plain run of bytes.
std::string word(std::mt19937& rng) {
  static const char* kWords[] = {"value",
                                 "result",
                                 "handler",
                                 "request",
                                 "Vec<String>",
                                 "Option<&str>",
                                 "fn(&mut self) -> usize",
                                 "HashMap",
                                 "iter",
                                 "collect",
                                 "naïve",
                                 "path/to/file.rs",
                                 "\"quoted\"",
                                 "tab\there",
                                 "line\nbreak",
                                 "λ"};
  // The count comes from the array itself, so a text added to the list is drawn without a change
  // here.
  return kWords[rng() % (sizeof kWords / sizeof kWords[0])];
}

// About `target` bytes of messages: completions, diagnostics and semantic tokens in turn.
const std::string& document() {
  // Built on the first call and then shared by the rows, which ask for it before their loops, so
  // building it is not timed. The seed is fixed, so repeated runs of one build read the same text.
  static const std::string doc = [] {
    std::mt19937 rng(42);
    std::string out;
    tarn::json::Writer w(out);
    w.begin_object().key("messages").begin_array();
    std::uint64_t id = 1;
    // 10 << 20 is 10,485,760 bytes. The size is looked at between messages, so the text ends up
    // longer by part of the last message and the closing brackets.
    const std::size_t target = 10u << 20;
    // Writes a "range" member into the object that is open at the moment of the call, so it has to
    // be called inside an object and between two members. Both ends are on the given line.
    auto range = [&](std::uint32_t line) {
      w.key("range").begin_object();
      w.key("start")
          .begin_object()
          .key("line")
          .unsigned_int(line)
          .key("character")
          .unsigned_int(rng() % 80)
          .end_object();
      w.key("end")
          .begin_object()
          .key("line")
          .unsigned_int(line)
          .key("character")
          .unsigned_int(rng() % 120)
          .end_object();
      w.end_object();
    };
    while (out.size() < target) {
      // The kind follows from the running id: 1 gives diagnostics, 2 tokens, 3 completions, 4
      // diagnostics again. The text therefore holds the three in nearly equal number.
      const auto kind = id % 3;
      w.begin_object().key("jsonrpc").string("2.0");
      if (kind == 0) {
        w.key("id")
            .unsigned_int(id)
            .key("completion")
            .begin_object()
            .key("isIncomplete")
            .boolean(false);
        w.key("items").begin_array();
        // Sixty items per list. The index is added to each label, which keeps the labels of one
        // list apart even when the same word is drawn twice.
        for (int i = 0; i < 60; ++i) {
          w.begin_object()
              .key("label")
              .string(word(rng) + std::to_string(i))
              .key("kind")
              .unsigned_int(rng() % 25);
          w.key("detail").string(word(rng) + " " + word(rng));
          if (i % 4 == 0)
            w.key("documentation")
                .string("Returns the " + word(rng) + " of the " + word(rng) + ".");
          w.key("textEdit").begin_object();
          range(rng() % 5000);
          w.key("newText").string(word(rng)).end_object();
          w.key("commitCharacters").begin_array().string(".").string("(").end_array();
          // Dividing by 7 mostly gives fractions that do not end, such as 100 / 7 = 14.2857..., so
          // the readers meet numbers with many digits beside the short integers.
          w.key("data")
              .begin_object()
              .key("score")
              .floating((rng() % 1000) / 7.0)
              .key("resolveId")
              .unsigned_int(rng())
              .end_object();
          w.end_object();
        }
        w.end_array().end_object();
      } else if (kind == 1) {
        // "diagnostics" occurs twice, one inside the other: the outer object is read as
        // PublishDiagnostics and the inner array as its list.
        w.key("method").string("textDocument/publishDiagnostics").key("diagnostics").begin_object();
        w.key("uri")
            .string("file:///work/src/module" + std::to_string(id) + ".rs")
            .key("diagnostics")
            .begin_array();
        for (int i = 0; i < 40; ++i) {
          w.begin_object();
          range(rng() % 5000);
          // The remainder is 0 to 3, so the severity lies between 1 and 4.
          w.key("severity")
              .unsigned_int(1 + rng() % 4)
              .key("code")
              .string("E0" + std::to_string(rng() % 999));
          w.key("message").string("mismatched types: expected `" + word(rng) + "`, found `" +
                                  word(rng) + "`");
          w.key("tags").begin_array().end_array().end_object();
        }
        w.end_array().end_object();
      } else {
        w.key("id")
            .unsigned_int(id)
            .key("tokens")
            .begin_object()
            .key("resultId")
            .string(std::to_string(id));
        w.key("data").begin_array();
        // The 2,500 numbers form 500 groups of five. The first of a group is 0 to 2 and the others
        // are 0 to 199, so the array consists of short integers.
        for (int i = 0; i < 2500; ++i)
          w.unsigned_int(rng() % (i % 5 == 0 ? 3 : 200));
        w.end_array().end_object();
      }
      w.end_object();
      ++id;
    }
    // Closes the "messages" array and the root object opened before the loop; without this the
    // text would not be complete JSON.
    w.end_array().end_object();
    return out;
  }();
  return doc;
}

// Builds a generic tree from the text. Its direct counterpart is BM_NlohmannParse, which also ends
// with a tree of its library's own values.
void BM_TarnParseValue(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto v = tarn::json::parse(doc);
    if (!v)
      state.SkipWithError(v.error().message().c_str());
    // Makes the result count as used, so the compiler cannot drop the work that produced it.
    benchmark::DoNotOptimize(v);
  }
  // The bytes of text read over all iterations, from which the library works out a rate. The
  // reading rows count the same document, so their rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_TarnParseValue)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_NlohmannParse(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    // There is no check as in the other rows, because this call reports bad input by throwing.
    auto v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RapidJsonParse(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    // A new Document in each iteration starts with an empty memory pool; one kept across
    // iterations would hold on to earlier memory and change what is measured.
    rapidjson::Document d;
    // The form with pointer and length leaves the shared text unchanged. Parsing in place would
    // overwrite it for the following iterations and rows.
    d.Parse(doc.data(), doc.size());
    if (d.HasParseError())
      state.SkipWithError("rapidjson parse error");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_RapidJsonParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Reads the text into Traffic by way of the specs above, so the result holds typed members and
// vectors, with a generic value just in the data member of the items.
void BM_TarnTextToRecord(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto t = tarn::json::from_text<lsp::Traffic>(doc);
    if (!t)
      state.SkipWithError(t.error().message().c_str());
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_TarnTextToRecord)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Shows what passing over text costs: none of the document is stored, so the time is that of
// scanning and checking it.
void BM_TarnTextSkipped(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto t = tarn::json::from_text<lsp::Unrelated>(doc);
    if (!t)
      state.SkipWithError(t.error().message().c_str());
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_TarnTextSkipped)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Lies between the full typed read and the skipped one: labels are stored, and the members around
// them are passed over.
void BM_TarnTextToSparseRecord(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto t = tarn::json::from_text<lsp::SparseTraffic>(doc);
    if (!t)
      state.SkipWithError(t.error().message().c_str());
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_TarnTextToSparseRecord)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_TarnValueToRecord(benchmark::State& state) {
  const auto& doc = document();
  // Parsed once before the loop, so the row times just the step from tree to record.
  const auto v = *tarn::json::parse(doc);
  for (auto _ : state) {
    auto t = tarn::json::from_value<lsp::Traffic>(v);
    if (!t)
      state.SkipWithError(t.error().c_str());
    benchmark::DoNotOptimize(t);
  }
  // A tree has no length in bytes, so the size of the text it came from is used. This puts the
  // rate on the same scale as the rows that read text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_TarnValueToRecord)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The opposite direction: the record is read once before the loop, and writing it is what is
// timed.
void BM_TarnWriteRecord(benchmark::State& state) {
  const auto& doc = document();
  const auto t = *tarn::json::from_text<lsp::Traffic>(doc);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = tarn::json::to_json_string(t);
    // The rate counts the bytes written, since the output need not be as long as the document. The
    // same record is written each time, so the last length stands for all iterations.
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_TarnWriteRecord)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The typed read and RapidJSON's DOM, and the generic read and nlohmann::json, each pair taken
// in turns within one iteration (who goes first alternates), so that the machine's drift (its
// load, the kernel's page clearing) falls on both alike; "speedup" is the peer's total time over
// ours. Each side's time includes dropping what it read, as in the rows above.
template <class Ours, class Theirs>
void in_turns(benchmark::State& state, Ours&& ours, Theirs&& theirs) {
  using Clock = std::chrono::steady_clock;
  // The callable's local results are destroyed when fn returns, before the second clock reading,
  // which is how the cost of freeing them gets into the time.
  const auto seconds = [](auto&& fn) {
    const auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  double our_s = 0, their_s = 0;
  // Flipped at the end of each iteration, so neither side keeps the advantage or the cost of
  // running second, such as caches and memory left by the other.
  bool ours_first = true;
  for (auto _ : state) {
    double mine = 0;
    if (ours_first) {
      mine = seconds(ours);
      their_s += seconds(theirs);
    } else {
      their_s += seconds(theirs);
      mine = seconds(ours);
    }
    ours_first = !ours_first;
    our_s += mine;
    // The row's time is ours alone, and so is the rate based on it; the peer shows up in the two
    // counters. This needs UseManualTime where the row is registered.
    state.SetIterationTime(mine);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
  state.counters["peer_ms"] = 1000 * their_s / static_cast<double>(state.iterations());
  // With ten iterations, 0.5 s for ours and 0.8 s for the peer, the speedup is 1.6 and peer_ms is
  // 80. A value above 1 means ours took less time.
  state.counters["speedup"] = their_s / our_s;
}

// The two sides end with different things: ours with filled records, RapidJSON with a tree that a
// program would still have to walk.
void BM_TextToRecordVsRapidJson(benchmark::State& state) {
  const auto& doc = document();
  in_turns(
      state,
      [&] {
        auto t = tarn::json::from_text<lsp::Traffic>(doc);
        if (!t)
          state.SkipWithError(t.error().message().c_str());
        benchmark::DoNotOptimize(t);
      },
      [&] {
        rapidjson::Document d;
        d.Parse(doc.data(), doc.size());
        if (d.HasParseError())
          state.SkipWithError("rapidjson parse error");
        benchmark::DoNotOptimize(d);
      });
}
BENCHMARK(BM_TextToRecordVsRapidJson)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(4.0);

// Both sides end with a generic tree, so this pair compares like with like.
void BM_ParseValueVsNlohmann(benchmark::State& state) {
  const auto& doc = document();
  in_turns(
      state,
      [&] {
        auto v = tarn::json::parse(doc);
        if (!v)
          state.SkipWithError(v.error().message().c_str());
        benchmark::DoNotOptimize(v);
      },
      [&] {
        auto v = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(v);
      });
}
BENCHMARK(BM_ParseValueVsNlohmann)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(4.0);

} // namespace

// Every row runs under the allocator settings the executable starts with.
int main(int argc, char** argv) {
  // Comes first, so that the allocations of the library and of the document are already made under
  // these settings.
  tarn::tune_allocator();
  // Takes the flags the library knows out of argv. What remains is unknown to it, and the next
  // step reports that and stops before a row has run.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
