// JSON-RPC message reading: the whole text is read first, with the top-level members kept in
// document order (repeated keys included), then the three forms are tried in order. A form fits
// only when none of its own keys is repeated.
#include "tarn/lsp/jsonrpc.hpp"

#include <limits>
#include <vector>

#include "tarn/json/record.hpp"
#include "tarn/json/text_reader.hpp"
#include "tarn/json/write.hpp"
#include "tarn/lsp/framing.hpp"

namespace tarn::json {

template <> struct Codec<lsp::RequestId> {
  static ValueResult read_value(const Value& v, lsp::RequestId& out, std::string_view) {
    if (auto n = to_signed(v, std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max(), "i64")) {
      out = *n;
      return {};
    }
    if (v.is_string()) {
      out = v.get<std::string>();
      return {};
    }
    return std::unexpected(std::string(lsp::kNoVariant));
  }
  static TextResult read_text(TextReader& r, lsp::RequestId& out, std::string_view n) {
    Value v;
    if (auto ok = r.parse_value(v); !ok)
      return ok;
    if (auto ok = read_value(v, out, n); !ok)
      return std::unexpected(r.error(std::move(ok.error())));
    return {};
  }
  static void write(Writer& w, const lsp::RequestId& x) {
    if (const auto* n = std::get_if<std::int64_t>(&x))
      w.signed_int(*n);
    else
      w.string(std::get<std::string>(x));
  }
};

} // namespace tarn::json

namespace tarn::lsp {

// The error object reads from an object, or from an array of exactly code, message and data.
const json::RecordSpec<JsonRpcError>& record_spec(json::Tag<JsonRpcError>) {
  static const auto spec = json::RecordSpec<JsonRpcError>("JsonRpcError")
                               .required("code", &JsonRpcError::code)
                               .required("message", &JsonRpcError::message)
                               .optional("data", &JsonRpcError::data)
                               .omit_when_absent();
  return spec;
}

const json::RecordSpec<JsonRpcRequest>& record_spec(json::Tag<JsonRpcRequest>) {
  static const auto spec = json::RecordSpec<JsonRpcRequest>("JsonRpcRequest")
                               .required("jsonrpc", &JsonRpcRequest::jsonrpc)
                               .required("id", &JsonRpcRequest::id)
                               .required("method", &JsonRpcRequest::method)
                               .optional("params", &JsonRpcRequest::params)
                               .omit_when_absent();
  return spec;
}

const json::RecordSpec<JsonRpcResponse>& record_spec(json::Tag<JsonRpcResponse>) {
  static const auto spec = json::RecordSpec<JsonRpcResponse>("JsonRpcResponse")
                               .required("jsonrpc", &JsonRpcResponse::jsonrpc)
                               .required("id", &JsonRpcResponse::id)
                               .optional("result", &JsonRpcResponse::result)
                               .omit_when_absent()
                               .optional("error", &JsonRpcResponse::error)
                               .omit_when_absent();
  return spec;
}

const json::RecordSpec<JsonRpcNotification>& record_spec(json::Tag<JsonRpcNotification>) {
  static const auto spec = json::RecordSpec<JsonRpcNotification>("JsonRpcNotification")
                               .required("jsonrpc", &JsonRpcNotification::jsonrpc)
                               .required("method", &JsonRpcNotification::method)
                               .optional("params", &JsonRpcNotification::params)
                               .omit_when_absent();
  return spec;
}

namespace {

using Members = std::vector<std::pair<std::string, json::Value>>;

// An "error" object: its value with the last of repeated keys, and whether one of the error's own
// keys was repeated.
json::TextResult read_error_object(json::TextReader& r, json::Value& out, bool& repeated) {
  if (auto ok = r.enter(); !ok)
    return ok;
  r.eat();
  out = json::Value::object();
  auto& o = out.get_ref<json::Object&>();
  bool first = true;
  while (true) {
    auto more = r.map_has_next_key(first);
    if (!more)
      return std::unexpected(std::move(more.error()));
    if (!*more)
      break;
    r.eat();
    auto key = r.parse_string();
    if (!key)
      return std::unexpected(std::move(key.error()));
    auto [it, inserted] = o.try_emplace(std::string(*key));
    if (!inserted && (it->first == "code" || it->first == "message" || it->first == "data"))
      repeated = true;
    if (auto ok = r.colon(); !ok)
      return ok;
    it->second = nullptr;
    if (auto ok = r.parse_value(it->second); !ok)
      return ok;
  }
  r.leave();
  return r.end_map();
}

// The top-level object's members in document order.
json::TextResult read_members(json::TextReader& r, Members& members) {
  if (auto ok = r.enter(); !ok)
    return ok;
  r.eat();
  bool first = true;
  while (true) {
    auto more = r.map_has_next_key(first);
    if (!more)
      return std::unexpected(std::move(more.error()));
    if (!*more)
      break;
    r.eat();
    auto key = r.parse_string();
    if (!key)
      return std::unexpected(std::move(key.error()));
    members.emplace_back(std::string(*key), json::Value());
    if (auto ok = r.colon(); !ok)
      return ok;
    auto& [k, value] = members.back();
    if (k == "error" && r.peek_ws() == '{') {
      bool repeated = false;
      if (auto ok = read_error_object(r, value, repeated); !ok)
        return ok;
      if (repeated)
        value = false; // fits no error form
    } else if (auto ok = r.parse_value(value); !ok) {
      return ok;
    }
  }
  r.leave();
  return r.end_map();
}

template <class T> std::optional<JsonRpcMessage> attempt(const Members& members) {
  auto r = json::from_members<T>(members);
  if (!r)
    return std::nullopt;
  return JsonRpcMessage{std::move(*r)};
}

} // namespace

std::expected<JsonRpcMessage, std::string> JsonRpcMessage::read(std::string_view text) {
  json::TextReader r(text, json::Surrogates::lossy);
  Members members;
  bool object = false;
  if (r.peek_ws() == '{') {
    object = true;
    if (auto ok = read_members(r, members); !ok)
      return std::unexpected(ok.error().message());
  } else {
    json::Value ignored;
    if (auto ok = r.parse_value(ignored); !ok)
      return std::unexpected(ok.error().message());
  }
  if (auto ok = r.end(); !ok)
    return std::unexpected(ok.error().message());
  if (!object)
    return std::unexpected(std::string(kNoVariant));
  // "params" and "result" take any value, so they never decide which form fits: they are moved
  // out of the buffer before the attempts (left as null) and put into the record that fits, so a
  // large payload is never copied. A repeated key still fails the forms that name it.
  json::Value params, result;
  bool params_taken = false, result_taken = false;
  for (auto& [k, v] : members) {
    if (k == "params" && !params_taken) {
      params = std::move(v);
      v = nullptr;
      params_taken = true;
    } else if (k == "result" && !result_taken) {
      result = std::move(v);
      v = nullptr;
      result_taken = true;
    }
  }
  auto put = [](std::optional<json::Value>& slot, json::Value& value) {
    if (!value.is_null())
      slot = std::move(value);
  };
  if (auto m = attempt<JsonRpcRequest>(members)) {
    put(std::get<JsonRpcRequest>(m->v).params, params);
    return std::move(*m);
  }
  if (auto m = attempt<JsonRpcResponse>(members)) {
    put(std::get<JsonRpcResponse>(m->v).result, result);
    return std::move(*m);
  }
  if (auto m = attempt<JsonRpcNotification>(members)) {
    put(std::get<JsonRpcNotification>(m->v).params, params);
    return std::move(*m);
  }
  return std::unexpected(std::string(kNoVariant));
}

void JsonRpcMessage::write(std::string& out) const {
  json::Writer w(out);
  std::visit([&](const auto& x) { json::write_record(w, x); }, v);
}

std::string JsonRpcMessage::to_framed_bytes() const {
  std::string body;
  body.reserve(128);
  write(body);
  return framing::frame(body);
}

} // namespace tarn::lsp
