// Reading and writing Debug Adapter Protocol messages. The "type" tag may stand anywhere in the
// object, so the scan buffers every other member (in document order, repeated keys included) and
// matches them to the tagged record once the tag is known.
#include "tarn/dap/message.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "tarn/json/convert.hpp"
#include "tarn/json/record.hpp"
#include "tarn/json/text_reader.hpp"

namespace tarn::dap {
namespace {

// The position of a name is the numeric value of its DapCommand: name_of indexes this table with
// the enum value, and an index found by find_name is cast straight back. "launch" stands at 1, so
// reading it gives static_cast<DapCommand>(1). A name inserted here but not at the same place in
// the enum shifts the meaning of those after it, and a list shorter than kDapCommandCount still
// compiles, with empty names at its end.
constexpr std::array<std::string_view, kDapCommandCount> kCommandNames = {
    "initialize",
    "launch",
    "attach",
    "disconnect",
    "terminate",
    "restart",
    "setBreakpoints",
    "setFunctionBreakpoints",
    "setExceptionBreakpoints",
    "dataBreakpointInfo",
    "setDataBreakpoints",
    "setInstructionBreakpoints",
    "configurationDone",
    "continue",
    "next",
    "stepIn",
    "stepOut",
    "stepBack",
    "reverseContinue",
    "restartFrame",
    "goto",
    "pause",
    "stackTrace",
    "scopes",
    "variables",
    "source",
    "threads",
    "terminateThreads",
    "modules",
    "loadedSources",
    "evaluate",
    "setExpression",
    "setVariable",
    "disassemble",
    "cancel",
    "completions",
    "exceptionInfo",
    "readMemory",
    "writeMemory",
};

// Order is bound to DapEventKind in the same way as the command table is to DapCommand: "stopped"
// at index 1 is the kind with value 1.
constexpr std::array<std::string_view, kDapEventKindCount> kEventNames = {
    "initialized",   "stopped",        "continued",   "exited",       "terminated", "thread",
    "output",        "breakpoint",     "module",      "loadedSource", "process",    "capabilities",
    "progressStart", "progressUpdate", "progressEnd", "invalidated",  "memory",
};

// The index has to agree with the order of the alternatives in DapMessage::v, because writing
// looks up kTags[v.index()], and with the switch in DapMessage::read, where 0 is a request, 1 a
// response and 2 an event.
constexpr std::array<std::string_view, 3> kTags = {"request", "response", "event"};

// Builds the error text with the names in table order. For the tag "foo" it gives: unknown variant
// `foo`, expected one of `request`, `response`, `event`.
template <std::size_t N>
std::string unknown_variant(std::string_view name, const std::array<std::string_view, N>& names) {
  std::string out = "unknown variant `";
  out.append(name);
  out += "`, expected one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i)
      out += ", ";
    out += '`';
    out.append(names[i]);
    out += '`';
  }
  return out;
}

// A linear scan for an exact, case-sensitive match, so "Stopped" does not find "stopped". The
// index returned is what callers cast to the enum.
template <std::size_t N>
std::optional<std::size_t> find_name(std::string_view name,
                                     const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name)
      return i;
  return std::nullopt;
}

// A name of a closed set: a string, or an object with the name as its one key and a null or empty
// object as its value.
template <class E, std::size_t N>
json::ValueResult read_name(const json::Value& v, E& out,
                            const std::array<std::string_view, N>& names) {
  // Stays null for the plain string form, so the check of the unit value further down applies to
  // the object form alone.
  const json::Value* unit = nullptr;
  // Points into v in both forms, so it is valid only while v is left unchanged.
  std::string_view name;
  if (v.is_string()) {
    name = v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    const auto& o = v.get_ref<const json::Object&>();
    // An empty object and one with two or more keys both fail here, before any name is looked up.
    if (o.size() != 1)
      return std::unexpected(json::invalid_value(v, "map with a single key"));
    name = o.begin()->first;
    unit = &o.begin()->second;
  } else {
    return std::unexpected(json::invalid_type(v, "string or map"));
  }
  const auto i = find_name(name, names);
  // The name is checked before its value, so {"foo": 1} reports the unknown variant and not the
  // wrong value type.
  if (!i)
    return std::unexpected(unknown_variant(name, names));
  // {"next": null} and {"next": {}} pass, while {"next": 1} and {"next": []} are rejected.
  if (unit && !unit->is_null() && !(unit->is_object() && unit->empty()))
    return std::unexpected(json::invalid_type(*unit, "unit"));
  // Assigned only after all checks, so a failed read leaves out as it was.
  out = static_cast<E>(*i);
  return {};
}

} // namespace

const std::array<std::string_view, kDapCommandCount>& dap_command_names() {
  return kCommandNames;
}
const std::array<std::string_view, kDapEventKindCount>& dap_event_names() {
  return kEventNames;
}
// The value indexes the table directly and so must be below kDapCommandCount.
std::string_view name_of(DapCommand c) {
  return kCommandNames[static_cast<std::size_t>(c)];
}
std::string_view name_of(DapEventKind k) {
  return kEventNames[static_cast<std::size_t>(k)];
}
// Accepts the bare name only and answers an unknown one with nullopt; read_name is the variant
// that also takes the object form and explains the failure.
std::optional<DapCommand> dap_command_from_name(std::string_view name) {
  auto i = find_name(name, kCommandNames);
  return i ? std::optional(static_cast<DapCommand>(*i)) : std::nullopt;
}
std::optional<DapEventKind> dap_event_from_name(std::string_view name) {
  auto i = find_name(name, kEventNames);
  return i ? std::optional(static_cast<DapEventKind>(*i)) : std::nullopt;
}

} // namespace tarn::dap

namespace tarn::json {

// Lets record specs read and write a DapCommand member. Both reads end in read_name, so text and
// parsed values accept the same two forms, but writing gives the plain string form even for a name
// that came in as an object.
template <> struct Codec<dap::DapCommand> {
  static ValueResult read_value(const Value& v, dap::DapCommand& out, std::string_view) {
    return dap::read_name(v, out, dap::dap_command_names());
  }
  static TextResult read_text(TextReader& r, dap::DapCommand& out, std::string_view n) {
    Value v;
    if (auto ok = r.parse_value(v); !ok)
      return ok;
    // read_value yields bare text; r.error turns it into the TextError this function returns, with
    // the reader already past the whole value.
    if (auto ok = read_value(v, out, n); !ok)
      return std::unexpected(r.error(std::move(ok.error())));
    return {};
  }
  static void write(Writer& w, dap::DapCommand x) { w.string(dap::name_of(x)); }
};

// The event counterpart of the command codec, differing only in the name table it passes to
// read_name.
template <> struct Codec<dap::DapEventKind> {
  static ValueResult read_value(const Value& v, dap::DapEventKind& out, std::string_view) {
    return dap::read_name(v, out, dap::dap_event_names());
  }
  static TextResult read_text(TextReader& r, dap::DapEventKind& out, std::string_view n) {
    Value v;
    if (auto ok = r.parse_value(v); !ok)
      return ok;
    if (auto ok = read_value(v, out, n); !ok)
      return std::unexpected(r.error(std::move(ok.error())));
    return {};
  }
  static void write(Writer& w, dap::DapEventKind x) { w.string(dap::name_of(x)); }
};

} // namespace tarn::json

namespace tarn::dap {

// Optional members and untyped values take their defaults also when a positional form ends early.
const json::RecordSpec<DapRequest>& record_spec(json::Tag<DapRequest>) {
  // Built on the first call and shared afterwards. The order of the calls is also the positional
  // order after the tag: ["request", 7, "next", {}] gives seq 7, command "next" and arguments {}.
  static const auto spec = json::RecordSpec<DapRequest>("DapRequest")
                               .required("seq", &DapRequest::seq)
                               .required("command", &DapRequest::command)
                               .with_default("arguments", &DapRequest::arguments);
  return spec;
}

// The command of a response is kept as text, unlike that of a request, so it is not matched
// against kCommandNames. In the positional form message comes before body, so a body can only be
// given as the sixth element after the tag.
const json::RecordSpec<DapResponse>& record_spec(json::Tag<DapResponse>) {
  static const auto spec = json::RecordSpec<DapResponse>("DapResponse")
                               .required("seq", &DapResponse::seq)
                               .required("request_seq", &DapResponse::request_seq)
                               .required("success", &DapResponse::success)
                               .required("command", &DapResponse::command)
                               .with_default("message", &DapResponse::message)
                               .with_default("body", &DapResponse::body);
  return spec;
}

// The event member goes through the DapEventKind codec, so an event name outside kEventNames fails
// the whole message.
const json::RecordSpec<DapEvent>& record_spec(json::Tag<DapEvent>) {
  static const auto spec = json::RecordSpec<DapEvent>("DapEvent")
                               .required("seq", &DapEvent::seq)
                               .required("event", &DapEvent::event)
                               .with_default("body", &DapEvent::body);
  return spec;
}

namespace {

using Members = std::vector<std::pair<std::string, json::Value>>;

// The positional form: the elements after the tag are the record's members in declared order.
template <class T> std::expected<T, std::string> from_elements(json::Value elements) {
  const auto& spec = record_spec(json::Tag<T>{});
  const std::size_t n = elements.size();
  // With too many elements the leading ones are still converted first, so a wrong element is
  // reported ahead of the wrong length. An event with 5 elements after the tag is cut to 3 and
  // read; if that succeeds, the error names the length 5 and expects "3 elements in sequence".
  if (n > spec.size()) {
    auto& a = elements.get_ref<json::Array&>();
    a.resize(spec.size());
    auto r = json::from_value<T>(elements);
    if (!r)
      return r;
    return std::unexpected(
        json::invalid_length(n, std::to_string(spec.size()) + " elements in sequence"));
  }
  return json::from_value<T>(elements);
}

// Lifts a record into DapMessage so that the three branches of the switch in DapMessage::read
// yield one type; an error passes through unchanged.
template <class T>
std::expected<DapMessage, std::string> tagged(std::expected<T, std::string>&& r) {
  if (!r)
    return std::unexpected(std::move(r.error()));
  return DapMessage{std::move(*r)};
}

// Reads the tag's value: a string naming one of the three kinds.
std::expected<std::size_t, json::TextError> read_tag(json::TextReader& r) {
  auto s = r.string_for("variant identifier");
  if (!s)
    return std::unexpected(std::move(s.error()));
  auto i = find_name(*s, kTags);
  if (!i)
    return std::unexpected(r.error(unknown_variant(*s, kTags)));
  return *i;
}

// Flattens a reader error into the string that DapMessage::read returns. Errors from matching
// members to a record do not come through here, since they are plain strings already.
std::string positioned(json::TextError e) {
  return e.message();
}

} // namespace

std::expected<DapMessage, std::string> DapMessage::read(std::string_view text) {
  json::TextReader r(text, json::Surrogates::lossy);
  // Looks at the first character after white space without consuming it, which is why both bracket
  // branches call eat themselves; -1 means the text has ended.
  const int c = r.peek_ws();
  std::optional<std::size_t> tag;
  Members members;
  json::Value elements = json::Value::array();
  const bool object_form = c == '{';
  if (c == '{') {
    // A successful enter is paired with leave once the last member is read. The error returns in
    // between skip leave, which is harmless because the reader is local to this call.
    if (auto ok = r.enter(); !ok)
      return std::unexpected(positioned(std::move(ok.error())));
    r.eat();
    bool first = true;
    while (true) {
      auto more = r.map_has_next_key(first);
      if (!more)
        return std::unexpected(positioned(std::move(more.error())));
      if (!*more)
        break;
      r.eat();
      auto key = r.parse_string();
      if (!key)
        return std::unexpected(positioned(std::move(key.error())));
      if (*key == "type") {
        // A second tag is refused as soon as its key is seen, before its value. Other repeated
        // keys are just buffered here and left to from_members.
        if (tag)
          return std::unexpected(positioned(r.error(json::duplicate_field("type"))));
        if (auto ok = r.colon(); !ok)
          return std::unexpected(positioned(std::move(ok.error())));
        auto t = read_tag(r);
        if (!t)
          return std::unexpected(positioned(std::move(t.error())));
        tag = *t;
        continue;
      }
      // The key is copied so the entry owns it, and the value is then parsed straight into the new
      // slot. Nothing may be added to members between the two steps, as back() has to be this
      // entry.
      members.emplace_back(std::string(*key), json::Value());
      if (auto ok = r.colon(); !ok)
        return std::unexpected(positioned(std::move(ok.error())));
      if (auto ok = r.parse_value(members.back().second); !ok)
        return std::unexpected(positioned(std::move(ok.error())));
    }
    // Can only be decided at the end of the object, since the tag may come last. Both {} and
    // {"seq":1} end here, whereas a malformed member is reported earlier.
    if (!tag)
      return std::unexpected(positioned(r.map_error(json::missing_field("type"))));
    r.leave();
    if (auto ok = r.end_map(); !ok)
      return std::unexpected(positioned(std::move(ok.error())));
  } else if (c == '[') {
    if (auto ok = r.enter(); !ok)
      return std::unexpected(positioned(std::move(ok.error())));
    r.eat();
    bool first = true;
    // In the positional form the tag has to be the first element, so it is read before the loop
    // and never enters elements; an empty array is reported as a missing "type".
    auto more = r.seq_has_next(first);
    if (!more)
      return std::unexpected(positioned(std::move(more.error())));
    if (!*more)
      return std::unexpected(positioned(r.seq_error(json::missing_field("type"))));
    auto t = read_tag(r);
    if (!t)
      return std::unexpected(positioned(std::move(t.error())));
    tag = *t;
    auto& a = elements.get_ref<json::Array&>();
    while (true) {
      more = r.seq_has_next(first);
      if (!more)
        return std::unexpected(positioned(std::move(more.error())));
      if (!*more)
        break;
      a.emplace_back();
      if (auto ok = r.parse_value(a.back()); !ok)
        return std::unexpected(positioned(std::move(ok.error())));
    }
    r.leave();
    if (auto ok = r.end_seq(); !ok)
      return std::unexpected(positioned(std::move(ok.error())));
  } else if (c == -1) {
    return std::unexpected(positioned(r.peek_error("EOF while parsing a value")));
  } else {
    return std::unexpected(positioned(r.invalid_type("internally tagged enum DapMessage")));
  }

  // Matching the buffered members comes before the check for trailing characters. The untyped
  // member ("arguments" or "body") is moved out of the buffer first and put back into the record
  // afterwards, so a large body is never copied; any value converts to it, and a second one is
  // still found by the duplicate check.
  const std::string_view untyped = *tag == 0 ? "arguments" : "body";
  // Stays null when the message has no such member, and write_members treats null as absent.
  json::Value payload;
  // For {"type":"event","body":1,"body":2} the payload becomes 1 and the buffer keeps body null
  // and body 2, so both keys are still there for from_members to see.
  if (object_form)
    for (auto& [k, v] : members)
      if (k == untyped) {
        payload = std::move(v);
        v = nullptr;
        break;
      }
  // Holds a default message until the switch runs; each of its branches overwrites it.
  std::expected<DapMessage, std::string> out;
  switch (*tag) {
  case 0:
    out = tagged(object_form ? json::from_members<DapRequest>(members)
                             : from_elements<DapRequest>(std::move(elements)));
    // Only the object form has its payload taken out beforehand. In the positional form the spec
    // has already filled this member, and assigning here would replace it with null.
    if (out && object_form)
      std::get<DapRequest>(out->v).arguments = std::move(payload);
    break;
  case 1:
    out = tagged(object_form ? json::from_members<DapResponse>(members)
                             : from_elements<DapResponse>(std::move(elements)));
    if (out && object_form)
      std::get<DapResponse>(out->v).body = std::move(payload);
    break;
  // Tag 2, the event: read_tag returns no index beyond the three names.
  default:
    out = tagged(object_form ? json::from_members<DapEvent>(members)
                             : from_elements<DapEvent>(std::move(elements)));
    if (out && object_form)
      std::get<DapEvent>(out->v).body = std::move(payload);
    break;
  }
  if (!out)
    return out;
  // Text after a complete message makes the read fail, even though the record itself was built.
  if (auto ok = r.end(); !ok)
    return std::unexpected(positioned(std::move(ok.error())));
  return out;
}

void write_dap_event_name_field(json::Writer& w, DapEventKind kind) {
  w.key("event").string(name_of(kind));
}

// Writes the body even when it is null; leaving out a null body is decided by the write_members
// overloads. The object must already be open in w.
void write_dap_body_field(json::Writer& w, const json::Value& body) {
  w.key("body").value(body);
}

namespace {

// Members are written in the order of the record spec. A null arguments value is left out, so an
// explicit null that was read is not written back.
void write_members(json::Writer& w, const DapRequest& x) {
  w.key("seq").signed_int(x.seq);
  w.key("command").string(name_of(x.command));
  if (!x.arguments.is_null())
    w.key("arguments").value(x.arguments);
}

void write_members(json::Writer& w, const DapResponse& x) {
  w.key("seq").signed_int(x.seq);
  w.key("request_seq").signed_int(x.request_seq);
  w.key("success").boolean(x.success);
  w.key("command").string(x.command);
  // Depends on whether a message is set, not on its text: an empty message is still written.
  if (x.message)
    w.key("message").string(*x.message);
  if (!x.body.is_null())
    write_dap_body_field(w, x.body);
}

void write_members(json::Writer& w, const DapEvent& x) {
  w.key("seq").signed_int(x.seq);
  write_dap_event_name_field(w, x.event);
  if (!x.body.is_null())
    write_dap_body_field(w, x.body);
}

} // namespace

// Writes the bare event without a "type" member, so the result is not input that DapMessage::read
// accepts.
void DapEvent::write(std::string& out) const {
  json::Writer w(out);
  w.begin_object();
  write_members(w, *this);
  w.end_object();
}

void DapMessage::write(std::string& out) const {
  json::Writer w(out);
  w.begin_object();
  // The tag comes first in the output, taken from the index of the alternative held: a DapEvent
  // has index 2 and gives "event". The visit then picks the write_members overload for that
  // record.
  w.key("type").string(kTags[v.index()]);
  std::visit([&](const auto& x) { write_members(w, x); }, v);
  w.end_object();
}

} // namespace tarn::dap
