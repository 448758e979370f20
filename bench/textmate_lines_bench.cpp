// textmate_tokenize_lines through its handler on generated JSON-like text (1 MB and 2 MB) with a
// grammar of about 30 rules using repository includes and "$self", and the same text with a
// hostile grammar of twelve "$self" includes in front. No other program tokenizes by these rules,
// so there is no peer. Goals: the 2 MB input takes at most 2.2x the 1 MB time ("size_ratio"), and
// the hostile grammar runs at least 0.2x the plain grammar's speed ("hostile_speed"). A line that
// a catastrophic expression would search to the limit at every position answers in about a second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "tarn/app/command_table.hpp"
#include "tarn/app/run.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// About 30 rules: a top level that includes repository entries, entries that include each other
// and "$self", and plain match rules.
std::string plain_grammar(const std::string& front = "") {
  return R"g({"scopeName":"source.jsonish","patterns":[)g" + front + R"g(
    {"include":"#value"},{"include":"#punctuation"},{"match":"\\s+"}],
  "repository":{
    "value":{"patterns":[{"include":"#constant"},{"include":"#number"},{"include":"#string"},
                         {"include":"#object"},{"include":"#array"},{"include":"#comment"}]},
    "constant":{"patterns":[{"match":"\\btrue\\b","name":"constant.language.true"},
                            {"match":"\\bfalse\\b","name":"constant.language.false"},
                            {"match":"\\bnull\\b","name":"constant.language.null"}]},
    "number":{"patterns":[{"match":"-?0x[0-9a-fA-F]+","name":"constant.numeric.hex"},
                          {"match":"-?(?:0|[1-9][0-9]*)\\.[0-9]+(?:[eE][+-]?[0-9]+)?","name":"constant.numeric.float"},
                          {"match":"-?(?:0|[1-9][0-9]*)(?:[eE][+-]?[0-9]+)?","name":"constant.numeric.integer"}]},
    "string":{"patterns":[{"include":"#key"},{"include":"#escape"},
                          {"match":"\"(?:[^\"\\\\]|\\\\.)*\"","name":"string.quoted.double"},
                          {"match":"'(?:[^'\\\\]|\\\\.)*'","name":"string.quoted.single"}]},
    "key":{"match":"\"[A-Za-z_][A-Za-z0-9_]*\"(?=\\s*:)","name":"support.type.property-name"},
    "escape":{"match":"\\\\(?:[\"\\\\/bfnrt]|u[0-9a-fA-F]{4})","name":"constant.character.escape"},
    "object":{"patterns":[{"match":"\\{","name":"punctuation.definition.dictionary.begin"},
                          {"match":"\\}","name":"punctuation.definition.dictionary.end"},
                          {"begin":"(?=:)","end":"(?=,|\\})","name":"meta.value"}]},
    "array":{"patterns":[{"match":"\\[","name":"punctuation.definition.array.begin"},
                         {"match":"\\]","name":"punctuation.definition.array.end"}]},
    "comment":{"patterns":[{"match":"//.*$","name":"comment.line"},
                           {"match":"/\\*.*?\\*/","name":"comment.block"},
                           {"match":"#.*$","name":"comment.line.number-sign"}]},
    "punctuation":{"patterns":[{"match":":","name":"punctuation.separator.key-value"},
                               {"match":",","name":"punctuation.separator.value"},
                               {"include":"#nested"}]},
    "nested":{"patterns":[{"include":"$self"},{"match":"@","name":"keyword.other.at"}]},
    "unused":{"match":"[A-Za-z_]+","name":"variable.other"}
  }})g";
}

std::string hostile_grammar() {
  std::string front;
  for (int i = 0; i < 12; ++i)
    front += R"({"include":"$self"},)";
  return plain_grammar(front);
}

// JSON-like lines: keys, strings with escapes, numbers, constants, nesting and comments.
std::string make_text(std::size_t size) {
  std::string s;
  s.reserve(size + 200);
  unsigned n = 0;
  while (s.size() < size) {
    ++n;
    s += "  {\"name\": \"item" + std::to_string(n) + "\\n\", \"value\": " + std::to_string(n * 37) +
         ".5e-3, \"hex\": 0x" + std::to_string(n % 9000 + 1000) +
         ", \"ok\": " + (n % 2 ? "true" : "null") +
         ", \"tags\": ['a', \"b\\u00e9\", [1, 2, {}]]}, // note " + std::to_string(n) + " é\n";
  }
  s.resize(s.rfind('\n', size) + 1);
  return s;
}

class Handlers {
public:
  Handlers() { tarn::app::register_modules(table_, app_); }
  std::size_t run(const tarn::json::Value& args) {
    tarn::desktop::IncomingCall in;
    in.command = "textmate_tokenize_lines";
    in.payload = args;
    tarn::app::Call call(app_, std::move(in));
    auto r = table_.find("textmate_tokenize_lines")->handler(call);
    return r ? r->size() : 0;
  }

private:
  std::unique_ptr<tarn::desktop::Backend> backend_ = tarn::desktop::make_headless_backend();
  tarn::app::App app_{*backend_};
  tarn::app::CommandTable table_;
};

tarn::json::Value args(const std::string& grammar, const std::string& source) {
  return tarn::json::Value(tarn::json::Object{{"grammarJson", grammar}, {"source", source}});
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Iteration time: the plain grammar on 1 MB. Counters compare 2 MB and the hostile grammar.
void BM_TokenizeLines(benchmark::State& state) {
  Handlers h;
  const auto one = make_text(1000 * 1000), two = make_text(2000 * 1000);
  const auto a1 = args(plain_grammar(), one), a2 = args(plain_grammar(), two);
  const auto ah = args(hostile_grammar(), one);
  double t1 = 0, t2 = 0, th = 0;
  std::size_t reply = 0;
  for (auto _ : state) {
    auto c0 = Clock::now();
    reply = h.run(a1);
    auto c1 = Clock::now();
    benchmark::DoNotOptimize(h.run(a2));
    auto c2 = Clock::now();
    benchmark::DoNotOptimize(h.run(ah));
    auto c3 = Clock::now();
    t1 += seconds(c0, c1);
    t2 += seconds(c1, c2);
    th += seconds(c2, c3);
    state.SetIterationTime(seconds(c0, c1));
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["MBps_1MB"] = one.size() / 1e6 * it / t1;
  state.counters["MBps_2MB"] = two.size() / 1e6 * it / t2;
  state.counters["MBps_hostile"] = one.size() / 1e6 * it / th;
  state.counters["size_ratio"] = t2 / t1;
  state.counters["hostile_speed"] = t1 / th;
  state.counters["reply_bytes"] = static_cast<double>(reply);
}
BENCHMARK(BM_TokenizeLines)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A catastrophic expression, `(a|a)*bd`, over one line of 20,000 letters "a" then "d": ten
// searches of the line reach the backtracking limit and the rest of the line is gap text. Goal:
// about a second.
void BM_CatastrophicLine(benchmark::State& state) {
  Handlers h;
  const auto a = args(R"({"scopeName":"s","patterns":[{"match":"(a|a)*bd","name":"x"}]})",
                      std::string(20'000, 'a') + "d");
  for (auto _ : state) {
    const auto c0 = Clock::now();
    benchmark::DoNotOptimize(h.run(a));
    state.SetIterationTime(seconds(c0, Clock::now()));
  }
}
BENCHMARK(BM_CatastrophicLine)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
