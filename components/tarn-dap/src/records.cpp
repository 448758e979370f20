// Member tables of the body records. Optional members take their defaults also when a positional
// form ends early; "namedVariables" and "indexedVariables" are written as null when absent, every
// other absent member is left out.
#include "tarn/dap/records.hpp"

#include "tarn/json/read.hpp"

namespace tarn::dap {

// The order of the calls is both the positional order and the order in which members are written,
// so moving one changes both. Each omit_when_absent applies to the member declared just before it.
// With no required member, an empty object is a valid Source.
const json::RecordSpec<Source>& record_spec(json::Tag<Source>) {
  static const auto spec = json::RecordSpec<Source>("Source")
                               .with_default("name", &Source::name)
                               .omit_when_absent()
                               .with_default("path", &Source::path)
                               .omit_when_absent()
                               .with_default("sourceReference", &Source::source_reference)
                               .omit_when_absent()
                               .with_default("presentationHint", &Source::presentation_hint)
                               .omit_when_absent()
                               .with_default("origin", &Source::origin)
                               .omit_when_absent();
  return spec;
}

// Only the line is required, so {"line": 12} is a complete entry, and writing it gives no more
// than that one member back.
const json::RecordSpec<SourceBreakpoint>& record_spec(json::Tag<SourceBreakpoint>) {
  using B = SourceBreakpoint;
  static const auto spec = json::RecordSpec<B>("SourceBreakpoint")
                               .required("line", &B::line)
                               .with_default("column", &B::column)
                               .omit_when_absent()
                               .with_default("condition", &B::condition)
                               .omit_when_absent()
                               .with_default("hitCondition", &B::hit_condition)
                               .omit_when_absent()
                               .with_default("logMessage", &B::log_message)
                               .omit_when_absent();
  return spec;
}

// The optional id stands before the required verified. The object form may leave id out, as in
// {"verified": false}, but a positional list has to fill its place, since verified is the second
// element.
const json::RecordSpec<Breakpoint>& record_spec(json::Tag<Breakpoint>) {
  using B = Breakpoint;
  static const auto spec = json::RecordSpec<B>("Breakpoint")
                               .with_default("id", &B::id)
                               .omit_when_absent()
                               .required("verified", &B::verified)
                               .with_default("message", &B::message)
                               .omit_when_absent()
                               .with_default("source", &B::source)
                               .omit_when_absent()
                               .with_default("line", &B::line)
                               .omit_when_absent()
                               .with_default("column", &B::column)
                               .omit_when_absent()
                               .with_default("endLine", &B::end_line)
                               .omit_when_absent()
                               .with_default("endColumn", &B::end_column)
                               .omit_when_absent();
  return spec;
}

// The optional source sits between required members, so a positional frame needs an element for it
// before line and column, and at least five elements in all. The members after column may be
// missing from the end.
const json::RecordSpec<StackFrame>& record_spec(json::Tag<StackFrame>) {
  using F = StackFrame;
  static const auto spec = json::RecordSpec<F>("StackFrame")
                               .required("id", &F::id)
                               .required("name", &F::name)
                               .with_default("source", &F::source)
                               .omit_when_absent()
                               .required("line", &F::line)
                               .required("column", &F::column)
                               .with_default("endLine", &F::end_line)
                               .omit_when_absent()
                               .with_default("endColumn", &F::end_column)
                               .omit_when_absent()
                               .with_default("moduleId", &F::module_id)
                               .omit_when_absent()
                               .with_default("presentationHint", &F::presentation_hint)
                               .omit_when_absent();
  return spec;
}

// The required expensive is the sixth member, so a positional scope needs at least six elements
// although only three members are required. The two counts carry no omit_when_absent on purpose of
// the null they write; adding it would change the output.
const json::RecordSpec<Scope>& record_spec(json::Tag<Scope>) {
  using S = Scope;
  static const auto spec = json::RecordSpec<S>("Scope")
                               .required("name", &S::name)
                               .with_default("presentationHint", &S::presentation_hint)
                               .omit_when_absent()
                               .required("variablesReference", &S::variables_reference)
                               .with_default("namedVariables", &S::named_variables)
                               .with_default("indexedVariables", &S::indexed_variables)
                               .required("expensive", &S::expensive)
                               .with_default("source", &S::source)
                               .omit_when_absent()
                               .with_default("line", &S::line)
                               .omit_when_absent()
                               .with_default("column", &S::column)
                               .omit_when_absent()
                               .with_default("endLine", &S::end_line)
                               .omit_when_absent()
                               .with_default("endColumn", &S::end_column)
                               .omit_when_absent();
  return spec;
}

// All members may be missing on reading. Here lazy alone has no omit_when_absent, so it is written
// for each hint, including one that was read without it and holds the default.
const json::RecordSpec<VariablePresentationHint>& record_spec(json::Tag<VariablePresentationHint>) {
  using H = VariablePresentationHint;
  static const auto spec = json::RecordSpec<H>("VariablePresentationHint")
                               .with_default("kind", &H::kind)
                               .omit_when_absent()
                               .with_default("attributes", &H::attributes)
                               .omit_when_absent()
                               .with_default("visibility", &H::visibility)
                               .omit_when_absent()
                               .with_default("lazy", &H::lazy);
  return spec;
}

// As with Scope, the required variablesReference comes sixth, behind three optional members, so a
// positional variable needs at least six elements. Name and value are the other two required
// members.
const json::RecordSpec<Variable>& record_spec(json::Tag<Variable>) {
  using V = Variable;
  static const auto spec = json::RecordSpec<V>("Variable")
                               .required("name", &V::name)
                               .required("value", &V::value)
                               .with_default("type", &V::type)
                               .omit_when_absent()
                               .with_default("presentationHint", &V::presentation_hint)
                               .omit_when_absent()
                               .with_default("evaluateName", &V::evaluate_name)
                               .omit_when_absent()
                               .required("variablesReference", &V::variables_reference)
                               .with_default("namedVariables", &V::named_variables)
                               .with_default("indexedVariables", &V::indexed_variables)
                               .with_default("memoryReference", &V::memory_reference)
                               .omit_when_absent();
  return spec;
}

// Both members are required, so a positional thread has exactly two elements, the id and then the
// name.
const json::RecordSpec<Thread>& record_spec(json::Tag<Thread>) {
  static const auto spec = json::RecordSpec<Thread>("Thread")
                               .required("id", &Thread::id)
                               .required("name", &Thread::name);
  return spec;
}

namespace {

// A record as a JSON value (objects in key order), from its declared-order text.
template <class T> json::Value to_value(const T& x) {
  // Goes through text so that the record spec alone decides which members appear: absent ones are
  // already left out, or null, when the text is parsed. A Thread with id 1 and name "main" becomes
  // {"id":1,"name":"main"}. The cost is one write and one parse for each record.
  auto v = json::parse(json::to_json_string(x));
  // If the text does not parse, the result is a null value and the caller gets no error.
  return v ? std::move(*v) : json::Value();
}

template <class T> json::Value list_value(std::vector<T> list) {
  // Starting from an array makes an empty list come out as [] and not as null.
  json::Value out = json::Value::array();
  // Refers to the array inside out, so out must not be assigned anew while a is in use.
  auto& a = out.get_ref<json::Array&>();
  a.reserve(list.size());
  for (const auto& x : list)
    a.push_back(to_value(x));
  return out;
}

} // namespace

// The result has two layers: an error for a value that does not convert and, on success, an
// optional that may be empty. Callers have to test both before using the Source.
ReadResult<std::optional<Source>> Source::read(const json::Value& v) {
  return json::from_value<std::optional<Source>>(v);
}

// Puts the source into an object the caller owns, under the fixed key "source"; a value already
// under that key is replaced and the other members stay.
void Source::write(const Source& s, json::Value& object) {
  object["source"] = to_value(s);
}

// Has the same two layers as Source::read, so success alone does not mean that there is a hint.
ReadResult<std::optional<VariablePresentationHint>>
VariablePresentationHint::read(const json::Value& v) {
  return json::from_value<std::optional<VariablePresentationHint>>(v);
}

ReadResult<std::optional<std::vector<SourceBreakpoint>>>
SourceBreakpoint::read_list(const json::Value* v) {
  // A null pointer stands for a list that was not given. It is a success holding an empty
  // optional, which callers can tell from a given but empty array, read as an empty vector.
  if (!v)
    return std::nullopt;
  auto list = json::from_value<std::vector<SourceBreakpoint>>(*v);
  // A failed conversion returns the error alone, never the entries read up to that point.
  if (!list)
    return std::unexpected(std::move(list.error()));
  return std::optional(std::move(*list));
}

// Takes the list by value and moves it on, so a caller that is done with its vector can move it in
// and avoid a copy.
json::Value SourceBreakpoint::write_list(std::vector<SourceBreakpoint> list) {
  return list_value(std::move(list));
}

// Defines the pair of list functions for one record type. Unlike SourceBreakpoint::read_list it
// takes a reference, so there is no absent case and the caller must have a value to pass. The
// class T has to declare both members with these signatures.
#define TARN_DAP_LIST(T)                                                                           \
  ReadResult<std::vector<T>> T::read_list(const json::Value& v) {                                  \
    return json::from_value<std::vector<T>>(v);                                                    \
  }                                                                                                \
  json::Value T::write_list(std::vector<T> list) {                                                 \
    return list_value(std::move(list));                                                            \
  }

// A type added to these lines also needs its own record_spec overload, because both the reading
// and the writing of its elements depend on the member table.
TARN_DAP_LIST(Breakpoint)
TARN_DAP_LIST(StackFrame)
TARN_DAP_LIST(Scope)
TARN_DAP_LIST(Variable)
TARN_DAP_LIST(Thread)

#undef TARN_DAP_LIST

} // namespace tarn::dap
