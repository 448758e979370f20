// Record mapping: one member table read from parsed values and from text, and written back.
#include "tarn/json/record.hpp"

#include "demo_records.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tarn::json;
using demo::Inner;
using demo::Outer;

std::string text_error(std::string_view text) {
  auto r = from_text<Outer>(text);
  return r ? std::string("ok") : r.error().message();
}

std::string value_error(std::string_view text) {
  auto v = parse(text);
  if (!v)
    return "parse: " + v.error().message();
  auto r = from_value<Outer>(*v);
  return r ? std::string("ok") : r.error();
}

TEST(Record, ReadsFromTextAndValueAlike) {
  const std::string text = R"({"title":"x","size":5,"count":null,"tags":["a","b"],
      "items":[{"n":1},{"n":2,"label":"two"}],"flag":false,"ratio":85,"extra":{"b":1,"a":[null]},
      "delta":-3,"unknown":[[[{}]]]})";
  auto a = from_text<Outer>(text);
  ASSERT_TRUE(a) << a.error().message();
  auto b = from_value<Outer>(*parse(text));
  ASSERT_TRUE(b) << b.error();
  for (const Outer* o : {&*a, &*b}) {
    EXPECT_EQ(o->name, "x");
    EXPECT_EQ(o->size, 5u);
    EXPECT_FALSE(o->count);
    EXPECT_EQ(o->tags, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(o->items.size(), 2u);
    EXPECT_EQ(o->items[1].label, "two");
    EXPECT_FALSE(o->flag);
    EXPECT_EQ(o->ratio, 85.0);
    EXPECT_EQ(o->delta, -3);
    EXPECT_EQ(to_string(o->extra), R"({"a":[null],"b":1})");
  }
  EXPECT_EQ(to_json_string(*a),
            R"({"name":"x","size":5,"count":null,"tags":["a","b"],"items":[{"n":1},)"
            R"({"n":2,"label":"two"}],"flag":false,"ratio":85.0,"extra":{"a":[null],"b":1},)"
            R"("delta":-3})");
}

TEST(Record, DefaultsAndOptionalsWhenAbsent) {
  auto a = from_text<Outer>(R"({"name":"x"})");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->flag); // the given default
  EXPECT_FALSE(a->size);
  EXPECT_TRUE(a->tags.empty());
  // The array form has no optional elements; defaulted ones may be left off the end.
  EXPECT_EQ(text_error(R"(["x"])"),
            "invalid length 1, expected struct Outer with 9 elements at line 1 column 5");
  auto b = from_text<Outer>(R"(["x",null,null])");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(b->flag);
}

TEST(Record, CausesFromValues) {
  EXPECT_EQ(value_error("{}"), "missing field `name`");
  EXPECT_EQ(value_error(R"({"name":"a","title":"b"})"), "duplicate field `name`");
  EXPECT_EQ(value_error(R"({"name":"a","count":-1})"),
            "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(value_error(R"({"name":"a","size":1.5})"),
            "invalid type: floating point `1.5`, expected u64");
  // Byte order: "count" is visited before "name".
  EXPECT_EQ(value_error(R"({"name":5,"count":"x"})"), "invalid type: string \"x\", expected usize");
  EXPECT_EQ(value_error("true"), "invalid type: boolean `true`, expected struct Outer");
  EXPECT_EQ(value_error("[]"), "invalid length 0, expected struct Outer with 9 elements");
  EXPECT_EQ(value_error(R"(["a",1,2,[],[],true,1,null,1,1,1])"),
            "invalid length 11, expected fewer elements in array");
  EXPECT_EQ(value_error(R"({"name":"a","items":[{"label":"x"}]})"), "missing field `n`");
}

TEST(Record, CausesFromText) {
  EXPECT_EQ(text_error(R"({"name":"a"} x)"), "trailing characters at line 1 column 14");
  EXPECT_EQ(text_error("{\"name\":\"a\"} \n"), "ok");
  EXPECT_EQ(text_error(R"({"name":"a","name":"b"})"), "duplicate field `name` at line 1 column 18");
  EXPECT_EQ(text_error(R"({"name":"a","title":null})"),
            "duplicate field `name` at line 1 column 19");
  EXPECT_EQ(text_error(R"({"x":1,"x":2,"name":"a"})"), "ok");
  EXPECT_EQ(text_error(R"({"size":1})"), "missing field `name` at line 1 column 10");
  // Written order: "name" fails before "count" is looked at.
  EXPECT_EQ(text_error(R"({"name":5,"count":"x"})"),
            "invalid type: integer `5`, expected a string at line 1 column 9");
  EXPECT_EQ(text_error(R"({"name":"a","size":1234567890123456789012345})"),
            "invalid type: floating point `1.2345678901234568e+24`, expected u64 at line 1 "
            "column 44");
  EXPECT_EQ(text_error(R"(["a",1,2,[],[],true,1,null,1,1,1])"),
            "trailing characters at line 1 column 30");
  EXPECT_EQ(text_error("[]"), "invalid length 0, expected struct Outer with 9 elements at line 1 "
                              "column 2");
}

TEST(Record, SkippedMembersHaveNoDepthLimit) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(text_error(R"({"name":"a","zzz":)" + deep + "}"), "ok");
  const std::string limit = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(text_error(R"({"name":"a","extra":)" + limit + "}"),
            "recursion limit exceeded at line 1 column 147");
}

} // namespace

namespace {

struct Floats {
  float f = 0;
  double d = 0;
};

} // namespace

namespace {
const tarn::json::RecordSpec<Floats>& record_spec(tarn::json::Tag<Floats>) {
  static const auto spec =
      tarn::json::RecordSpec<Floats>("Floats").required("f", &Floats::f).required("d", &Floats::d);
  return spec;
}

TEST(Record, FloatMembersTakeAnyNumber) {
  auto a = tarn::json::from_text<Floats>(R"({"f":1e39,"d":-3})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(std::isinf(a->f) && a->f > 0); // beyond the 32-bit range: infinity
  EXPECT_EQ(a->d, -3.0);
  auto b = tarn::json::from_text<Floats>(R"({"f":-1e39,"d":18446744073709551615})");
  ASSERT_TRUE(b);
  EXPECT_TRUE(std::isinf(b->f) && b->f < 0);
  EXPECT_EQ(b->d, 18446744073709551615.0);
  auto c = tarn::json::from_text<Floats>(R"({"f":3.4028234e38,"d":0.5})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->f, std::numeric_limits<float>::max());
  auto e = tarn::json::from_text<Floats>(R"({"f":"1","d":0})");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "invalid type: string \"1\", expected f32 at line 1 column 8");
}

} // namespace

namespace {

// Lists of records of very different lengths one after another (each list is read in place, with
// room guessed from the list before): every list holds exactly its own elements.
TEST(Record, ListsOfChangingLengthKeepTheirOwnElements) {
  for (const std::size_t n : {50u, 3u, 0u, 200u, 1u, 200u, 7u}) {
    std::string text = R"({"name":"x","items":[)";
    for (std::size_t i = 0; i < n; ++i)
      text += (i ? "," : "") + std::string(R"({"n":)") + std::to_string(i) + R"(,"label":"item )" +
              std::to_string(i) + R"( of a list long enough to own memory"})";
    text += "]}";
    SCOPED_TRACE(n);
    auto r = from_text<Outer>(text);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->items.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(r->items[i].n, i);
      EXPECT_EQ(r->items[i].label,
                "item " + std::to_string(i) + " of a list long enough to own memory");
    }
  }
  // A bad element after good ones still fails where it stands.
  EXPECT_EQ(text_error(R"({"name":"x","items":[{"n":1},{"n":2},{"n":"3"}]})"),
            "invalid type: string \"3\", expected u32 at line 1 column 45");
}

} // namespace

namespace {

// A key is matched where it stands when it is the next declared one written plainly, and looked up
// otherwise: in any order or spelling the record read from text is the one read from the value.
TEST(Record, KeysNameTheirMembersInAnyOrderAndSpelling) {
  const char* const kTexts[] = {
      R"({"name":"a","size":1,"count":2,"tags":["t"],"flag":false,"delta":-4})",
      R"({"delta":-4,"flag":false,"tags":["t"],"count":2,"size":1,"name":"a"})",
      R"({"n\u0061me":"a","siz\u0065":1})",
      R"({"title":"a","size":1})",
      R"({"nam":0,"namex":0,"name":"a","sizes":0,"size":1,"":0})",
      R"({ "name" : "a" , "size" : 1 })",
      R"({"size":1,"title":"a","count":2})",
      R"({"name":"a","extra":{"name":"inner","size":"x"},"size":1})",
  };
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    auto from_txt = from_text<Outer>(text);
    ASSERT_TRUE(from_txt) << from_txt.error().message();
    auto from_val = from_value<Outer>(*parse(text));
    ASSERT_TRUE(from_val) << from_val.error();
    EXPECT_EQ(to_json_string(*from_txt), to_json_string(*from_val));
  }
  // A member named twice, the second time with an escape or by its alias, is still refused.
  EXPECT_EQ(text_error(R"({"name":"a","n\u0061me":"b"})"),
            "duplicate field `name` at line 1 column 23");
  EXPECT_EQ(text_error(R"({"title":"a","name":"b"})"),
            "duplicate field `name` at line 1 column 19");
  // A member given again where the member after the last one read is expected is refused right
  // after its key, before its colon is looked at.
  EXPECT_EQ(text_error(R"({"size":1,"name":"a","size":2})"),
            "duplicate field `size` at line 1 column 27");
  EXPECT_EQ(text_error(R"({"size":1,"name":"a","size"2})"),
            "duplicate field `size` at line 1 column 27");
}

} // namespace
