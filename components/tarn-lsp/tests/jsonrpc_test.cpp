// JSON-RPC messages: the order of the three attempts, repeated keys, id forms, the error record,
// syntax errors with positions, and byte-exact writing.
#include <gtest/gtest.h>

#include <string>

#include "tarn/lsp/jsonrpc.hpp"

namespace tarn::lsp {
namespace {

// Reads one message and returns a label for the form it was read as, followed by that message
// written back, so each table row checks reader and writer together. A failed read gives "err:"
// and the error text instead.
std::string kind_and_text(std::string_view text) {
  auto m = JsonRpcMessage::read(text);
  if (!m)
    return "err:" + m.error();
  // Indexed by the position of the alternative held in `v`, so these labels must stay in the
  // variant's order: request, response, notification. Reordering the alternatives would mislabel
  // the rows.
  const char* kinds[] = {"request:", "response:", "notification:"};
  std::string out = kinds[m->v.index()];
  // write() appends to `out`, which is why the label put there first survives.
  m->write(out);
  return out;
}

// A text that fits several forms takes the first that accepts it: request, then response, then
// notification. With "method" given twice and id 1, the request is refused, but the response
// ignores "method" and is chosen. With "id" given twice, both forms that need an id are refused
// and the notification, which ignores it, is left. The id 9223372036854775808 is one above the
// signed 64-bit maximum, so it also falls through to a notification when there is a method, and to
// no form at all when there is only a result.
TEST(JsonRpc, ReadTable) {
  // The outcome for well-formed JSON that none of the three forms accepts. Broken JSON gives a
  // syntax error with its position instead: in the trailing-characters row the object fills
  // columns 1 to 30, a space is column 31, and the stray brace is reported at column 32.
  const std::string none = "err:" + std::string(kNoVariant);
  const std::pair<std::string, std::string> cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":null})", R"(response:{"jsonrpc":"2.0","id":7})"},
      {R"({"jsonrpc":"2.0","id":7})", R"(response:{"jsonrpc":"2.0","id":7})"},
      {R"({"jsonrpc":"2.0","id":"abc","result":{"x":1}})",
       R"(response:{"jsonrpc":"2.0","id":"abc","result":{"x":1}})"},
      {R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"uri":"x"}})",
       R"(notification:{"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"uri":"x"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"m","params":{}})",
       R"(request:{"jsonrpc":"2.0","id":3,"method":"m","params":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"m","result":1,"error":{"code":1,"message":"x"}})",
       R"(request:{"jsonrpc":"2.0","id":3,"method":"m"})"},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}})", none},
      {R"({"jsonrpc":"2.0","id":null,"method":"m"})",
       R"(notification:{"jsonrpc":"2.0","method":"m"})"},
      {R"({"jsonrpc":"2.0","id":7.0,"method":"m"})",
       R"(notification:{"jsonrpc":"2.0","method":"m"})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"m"})",
       R"(notification:{"jsonrpc":"2.0","method":"m"})"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"x","data":null}})",
       R"(response:{"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"x"}})"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"x","data":{"b":1,"a":2}},"result":5})",
       R"(response:{"jsonrpc":"2.0","id":1,"result":5,"error":{"code":-32601,"message":"x","data":{"a":2,"b":1}}})"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601}})", none},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"a","message":"b"}})", none},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"a","other":1,"other":2}})",
       R"(response:{"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"a"}})"},
      {R"({"jsonrpc":"2.0","id":1,"error":[-32601,"x",null]})",
       R"(response:{"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"x"}})"},
      {R"({"jsonrpc":"2.0","id":1,"error":[-32601,"x"]})", none},
      {R"({"jsonrpc":"2.0","id":1,"error":[-32601,"x",null,4]})", none},
      {R"({"jsonrpc":"2.0","id":1,"error":5})", none},
      {R"({"jsonrpc":1,"id":1,"method":"m"})", none},
      {R"({"jsonrpc":"1.0","id":1,"result":true})",
       R"(response:{"jsonrpc":"1.0","id":1,"result":true})"},
      {R"({"id":1,"result":true})", none},
      {R"({"jsonrpc":"2.0","id":9223372036854775808,"result":1})", none},
      {R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"m"})",
       R"(notification:{"jsonrpc":"2.0","method":"m"})"},
      {R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":1})",
       R"(response:{"jsonrpc":"2.0","id":-9223372036854775808,"result":1})"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"m"})",
       R"(notification:{"jsonrpc":"2.0","method":"m"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"a","method":"b"})",
       R"(response:{"jsonrpc":"2.0","id":1})"},
      {R"({"jsonrpc":"2.0","method":"m","params":null})",
       R"(notification:{"jsonrpc":"2.0","method":"m"})"},
      {R"({"jsonrpc":"2.0","method":"m","params":{"k":"\u0001é"}})",
       "notification:{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"k\":\"\\u0001\xC3\xA9\"}"
       "}"},
      // A lone surrogate (a string cut mid-character by the server) reads as U+FFFD.
      {R"({"jsonrpc":"2.0","id":4,"result":{"label":"a\ud800b"}})",
       "response:{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{\"label\":\"a\xEF\xBF\xBD"
       "b\"}}"},
      {"[1,2]", none},
      {"\"x\"", none},
      {"", "err:EOF while parsing a value at line 1 column 0"},
      {R"({"jsonrpc":"2.0")", "err:EOF while parsing an object at line 1 column 16"},
      {R"({"jsonrpc":"2.0","method":"m"} {})", "err:trailing characters at line 1 column 32"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\"} \r\n\t",
       R"(notification:{"jsonrpc":"2.0","method":"m"})"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(kind_and_text(in), want) << in;

  // The brackets are balanced, so nesting depth is the only thing that can make this read fail.
  // The test checks only the start of the error, leaving the exact column open.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = JsonRpcMessage::read(R"({"jsonrpc":"2.0","method":"m","params":)" + deep + "}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("recursion limit exceeded at line 1")) << r.error();
}

TEST(JsonRpc, WritesFrames) {
  // The params are given as b, then a, but are expected in key order, a before b.
  JsonRpcMessage req{JsonRpcRequest{"2.0", std::int64_t{1}, "initialize",
                                    json::Value::object({{"b", 1}, {"a", 2}})}};
  // The length counts the bytes of the JSON body alone, 69 here, without the header or its blank
  // line.
  EXPECT_EQ(req.to_framed_bytes(),
            "Content-Length: 69\r\n\r\n"
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"a":2,"b":1}})");
  std::string out;
  JsonRpcMessage{JsonRpcNotification{"2.0", "exit", std::nullopt}}.write(out);
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","method":"exit"})");
  // Without this, write() would add the next message after the previous one.
  out.clear();
  JsonRpcMessage{JsonRpcResponse{"2.0", std::string("x"), std::nullopt,
                                 JsonRpcError{-32601, "m", std::nullopt}}}
      .write(out);
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"m"}})");
  out.clear();
  // A result holding a JSON null is written as "result":null, while an empty optional leaves the
  // key out, as in the error response above. Reading does not keep that difference: the table's
  // first row reads a null result and writes none.
  JsonRpcMessage{JsonRpcResponse{"2.0", std::int64_t{-2}, json::Value(), std::nullopt}}.write(out);
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":-2,"result":null})");
}

} // namespace
} // namespace tarn::lsp
