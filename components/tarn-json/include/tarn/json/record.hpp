// Record mapping: one member table per record type drives reading from a parsed value, reading from
// JSON text and writing.
//
//   struct Point { std::uint32_t x = 0; std::optional<std::string> label; };
//   const json::RecordSpec<Point>& record_spec(json::Tag<Point>) {
//     static const auto spec = json::RecordSpec<Point>("Point")
//                                  .required("x", &Point::x)
//                                  .optional("label", &Point::label)
//                                  .omit_when_absent();
//     return spec;
//   }
//
// record_spec is found by argument-dependent lookup, so declare it in the record's namespace.
// Member kinds:
//   required      absent: "missing field `key`"; null: invalid type
//   optional      std::optional member; null or absent: no value
//   with_default  absent (or missing from a short array): the given default
// Modifiers apply to the member added last: alias("other") (another key for the same member),
// omit_when_absent() (an optional without value writes no key instead of null).
// Integer members name their type in causes ("u32", "u64", ...); pass "usize" for machine-word
// counts, whose C++ type is the same as u64's.
//
// Readers:
//   from_value<T>(value)  -> T or the cause (no position); members in byte order of their keys.
//   from_text<T>(text)    -> T or TextError (cause and position); members in written order; a
//                            declared key given twice fails with "duplicate field `key`".
//   from_members<T>(list) -> T or the cause; members in the list's order, repeated keys kept.
// Writers: write_record(writer, x) and to_json_string(x): members in declared order.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarn/json/convert.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/text_reader.hpp"
#include "tarn/json/value.hpp"
#include "tarn/json/write.hpp"

namespace tarn::json {

template <class T> struct Tag {};
template <class T> class RecordSpec;

inline constexpr std::string_view kUsize = "usize";

namespace detail {

template <class T>
concept HasRecordSpec = requires {
  { record_spec(Tag<T>{}) } -> std::convertible_to<const RecordSpec<T>&>;
};

template <class I> constexpr std::string_view integer_name() {
  if constexpr (std::is_unsigned_v<I>) {
    if constexpr (sizeof(I) == 1)
      return "u8";
    else if constexpr (sizeof(I) == 2)
      return "u16";
    else if constexpr (sizeof(I) == 4)
      return "u32";
    else
      return "u64";
  } else {
    if constexpr (sizeof(I) == 1)
      return "i8";
    else if constexpr (sizeof(I) == 2)
      return "i16";
    else if constexpr (sizeof(I) == 4)
      return "i32";
    else
      return "i64";
  }
}

// The integer types read as JSON numbers (bool and char are not).
template <class I>
concept PlainInteger = std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>;

} // namespace detail

using TextResult = std::expected<void, TextError>;
using ValueResult = std::expected<void, std::string>;

// How one C++ type is read and written. `name` is the integer type name a member asked for (empty:
// the type's own), handed down through optionals, lists and maps.
template <class T> struct Codec;

template <> struct Codec<std::string> {
  static ValueResult read_value(const Value& v, std::string& out, std::string_view) {
    if (!v.is_string())
      return std::unexpected(invalid_type(v, "a string"));
    out = v.get_ref<const std::string&>();
    return {};
  }
  static TextResult read_text(TextReader& r, std::string& out, std::string_view) {
    auto s = r.string_for("a string");
    if (!s)
      return std::unexpected(std::move(s.error()));
    // A member read for the first time (the common case) needs new room anyway: it is built at
    // its size in one step. Text that fits the room the string has is copied straight in, without
    // assign()'s checks against the string's own storage (the text is never inside it).
    const std::size_t n = s->size();
    if (n > out.capacity()) {
      out = std::string(*s);
    } else {
      out.resize_and_overwrite(n, [&](char* to, std::size_t) {
        std::memcpy(to, s->data(), n);
        return n;
      });
    }
    return {};
  }
  static void write(Writer& w, const std::string& x) { w.string(x); }
};

template <> struct Codec<bool> {
  static ValueResult read_value(const Value& v, bool& out, std::string_view) {
    if (!v.is_boolean())
      return std::unexpected(invalid_type(v, "a boolean"));
    out = v.get<bool>();
    return {};
  }
  static TextResult read_text(TextReader& r, bool& out, std::string_view) {
    auto b = r.bool_for("a boolean");
    if (!b)
      return std::unexpected(std::move(b.error()));
    out = *b;
    return {};
  }
  static void write(Writer& w, bool x) { w.boolean(x); }
};

template <class I>
requires detail::PlainInteger<I>
struct Codec<I> {
  static std::string_view name_of(std::string_view name) {
    return name.empty() ? detail::integer_name<I>() : name;
  }
  static ValueResult read_value(const Value& v, I& out, std::string_view name) {
    if constexpr (std::is_unsigned_v<I>) {
      auto n = to_unsigned(v, std::numeric_limits<I>::max(), name_of(name));
      if (!n)
        return std::unexpected(std::move(n.error()));
      out = static_cast<I>(*n);
    } else {
      auto n =
          to_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), name_of(name));
      if (!n)
        return std::unexpected(std::move(n.error()));
      out = static_cast<I>(*n);
    }
    return {};
  }
  // A plain unsigned integer in range is read here; everything else (and every error) out of line,
  // so that this stays small enough to inline into lists and records.
  [[gnu::always_inline]] static TextResult read_text(TextReader& r, I& out, std::string_view name) {
    const int c = r.peek_ws();
    std::uint64_t n;
    if (c >= '0' && c <= '9' && r.plain_unsigned(n)) {
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        out = static_cast<I>(n);
        return {};
      }
      return too_large(r, n, name);
    }
    return read_other(r, out, name);
  }
  [[gnu::noinline]] static TextResult too_large(TextReader& r, std::uint64_t n,
                                                std::string_view name) {
    return std::unexpected(r.error(invalid_value(Value(n), name_of(name))));
  }
  [[gnu::noinline]] static TextResult read_other(TextReader& r, I& out, std::string_view name) {
    Value v;
    if (auto ok = r.number_for(name_of(name), v); !ok)
      return ok;
    if (auto ok = read_value(v, out, name); !ok)
      return std::unexpected(r.error(std::move(ok.error())));
    return {};
  }
  static void write(Writer& w, I x) {
    if constexpr (std::is_unsigned_v<I>)
      w.unsigned_int(x);
    else
      w.signed_int(x);
  }
};

template <std::floating_point F> struct Codec<F> {
  static constexpr std::string_view kName = sizeof(F) == 4 ? "f32" : "f64";
  static ValueResult read_value(const Value& v, F& out, std::string_view) {
    auto d = to_double(v, kName);
    if (!d)
      return std::unexpected(std::move(d.error()));
    if constexpr (sizeof(F) == 4) {
      // Nearest float; beyond the largest one (and its rounding margin) the member holds
      // infinity. The explicit check keeps the conversion defined.
      if (std::abs(*d) >= 0x1.ffffffp127) {
        out = std::signbit(*d) ? -std::numeric_limits<F>::infinity()
                               : std::numeric_limits<F>::infinity();
        return {};
      }
    }
    out = static_cast<F>(*d);
    return {};
  }
  static TextResult read_text(TextReader& r, F& out, std::string_view name) {
    Value v;
    if (auto ok = r.number_for(kName, v); !ok)
      return ok;
    if (auto ok = read_value(v, out, name); !ok)
      return std::unexpected(r.error(std::move(ok.error())));
    return {};
  }
  static void write(Writer& w, F x) { w.floating(static_cast<double>(x)); }
};

template <> struct Codec<Value> {
  static ValueResult read_value(const Value& v, Value& out, std::string_view) {
    out = v;
    return {};
  }
  static TextResult read_text(TextReader& r, Value& out, std::string_view) {
    return r.parse_value(out);
  }
  static void write(Writer& w, const Value& x) { w.value(x); }
};

template <class U> struct Codec<std::optional<U>> {
  static ValueResult read_value(const Value& v, std::optional<U>& out, std::string_view name) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    out.emplace();
    return Codec<U>::read_value(v, *out, name);
  }
  static TextResult read_text(TextReader& r, std::optional<U>& out, std::string_view name) {
    if (r.peek_ws() == 'n') {
      r.eat();
      out.reset();
      return r.parse_ident("ull");
    }
    out.emplace();
    return Codec<U>::read_text(r, *out, name);
  }
  static void write(Writer& w, const std::optional<U>& x) {
    if (x)
      Codec<U>::write(w, *x);
    else
      w.null();
  }
};

namespace detail {

// Room for the plain elements of one list, lent from a per-thread pool of this element type and
// given back when it goes out of scope (one per open list, so nested lists of one type each get
// their own). Its contents are left as they are: the elements are trivially copyable and every
// one is written before it is read. Buffers that grew large are let go instead of kept.
template <class U> class ScratchList {
public:
  ScratchList() {
    auto& p = pool();
    if (!p.empty()) {
      buf_ = std::move(p.back());
      p.pop_back();
    }
  }
  ~ScratchList() {
    if (buf_.room * sizeof(U) <= kKeepBytes)
      pool().push_back(std::move(buf_));
  }
  ScratchList(const ScratchList&) = delete;
  ScratchList& operator=(const ScratchList&) = delete;

  U* data() { return buf_.data.get(); }
  std::size_t size() const { return n_; }
  // Room for at least `more` elements after the ones taken.
  [[gnu::always_inline]] U* room(std::size_t more) {
    if (buf_.room - n_ < more) [[unlikely]]
      grow();
    return buf_.data.get() + n_;
  }
  // Room for a run of at most eight, for TextReader::plain_unsigned_run.
  [[gnu::always_inline]] U* room() { return room(8); }
  [[gnu::always_inline]] void commit(std::size_t n) { n_ += n; }

private:
  struct Buffer {
    std::unique_ptr<U[]> data;
    std::size_t room = 0;
  };
  static constexpr std::size_t kKeepBytes = std::size_t{1} << 20;
  static std::vector<Buffer>& pool() {
    thread_local std::vector<Buffer> p;
    return p;
  }
  [[gnu::noinline]] void grow() {
    const std::size_t room = std::max<std::size_t>(2 * buf_.room, 64);
    auto bigger = std::make_unique_for_overwrite<U[]>(room);
    if (n_ != 0)
      std::memcpy(bigger.get(), buf_.data.get(), n_ * sizeof(U));
    buf_.data = std::move(bigger);
    buf_.room = room;
  }
  Buffer buf_;
  std::size_t n_ = 0;
};

} // namespace detail

template <class U> struct Codec<std::vector<U>> {
  static ValueResult read_value(const Value& v, std::vector<U>& out, std::string_view name) {
    if (!v.is_array())
      return std::unexpected(invalid_type(v, "a sequence"));
    const auto& a = v.get_ref<const Array&>();
    out.clear();
    out.resize(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
      if (auto ok = Codec<U>::read_value(a[i], out[i], name); !ok)
        return ok;
    return {};
  }
  static TextResult read_text(TextReader& r, std::vector<U>& out, std::string_view name) {
    const int c = r.peek_ws();
    if (c == -1)
      return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (c != '[')
      return std::unexpected(r.invalid_type("a sequence"));
    if (auto ok = r.enter(); !ok)
      return ok;
    r.eat();
    bool first = true;
    if constexpr (!std::is_trivially_copyable_v<U>) {
      // Elements that own memory are read in place, into room for as many as the previous list
      // of this type held (lists of one kind tend to be alike; a guess capped so that a small list
      // after a huge one stays cheap); room left over is given back.
      thread_local std::size_t last_size = 0;
      out.clear();
      out.reserve(std::min<std::size_t>(last_size, 1024));
      while (true) {
        auto more = r.seq_has_next(first);
        if (!more)
          return std::unexpected(std::move(more.error()));
        if (!*more)
          break;
        out.emplace_back();
        if (auto ok = Codec<U>::read_text(r, out.back(), name); !ok)
          return ok;
      }
      last_size = out.size();
      if (out.capacity() > out.size() + out.size() / 4 + 4)
        out.shrink_to_fit();
    } else {
      // Plain elements gather in a buffer kept for the next list of this type, so the member
      // itself is allocated once at its final size.
      detail::ScratchList<U> buf;
      while (true) {
        if constexpr (detail::PlainInteger<U>)
          r.template plain_unsigned_run<U>(
              first, static_cast<std::uint64_t>(std::numeric_limits<U>::max()), buf);
        auto more = r.seq_has_next(first);
        if (!more)
          return std::unexpected(std::move(more.error()));
        if (!*more)
          break;
        U* at = buf.room(1);
        *at = U{};
        if (auto ok = Codec<U>::read_text(r, *at, name); !ok)
          return ok;
        buf.commit(1);
      }
      out.assign(buf.data(), buf.data() + buf.size());
    }
    r.leave();
    return r.end_seq();
  }
  static void write(Writer& w, const std::vector<U>& x) {
    w.begin_array();
    for (const auto& e : x)
      Codec<U>::write(w, e);
    w.end_array();
  }
};

namespace detail {

template <class Map> struct MapCodec {
  using U = typename Map::mapped_type;
  static ValueResult read_value(const Value& v, Map& out, std::string_view name) {
    if (!v.is_object())
      return std::unexpected(invalid_type(v, "a map"));
    out.clear();
    for (const auto& [k, e] : v.get_ref<const Object&>()) {
      U u{};
      if (auto ok = Codec<U>::read_value(e, u, name); !ok)
        return ok;
      out.insert_or_assign(k, std::move(u));
    }
    return {};
  }
  static TextResult read_text(TextReader& r, Map& out, std::string_view name) {
    const int c = r.peek_ws();
    if (c == -1)
      return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (c != '{')
      return std::unexpected(r.invalid_type("a map"));
    if (auto ok = r.enter(); !ok)
      return ok;
    r.eat();
    out.clear();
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
      std::string k(*key);
      if (auto ok = r.colon(); !ok)
        return ok;
      U u{};
      if (auto ok = Codec<U>::read_text(r, u, name); !ok)
        return ok;
      out.insert_or_assign(std::move(k), std::move(u));
    }
    r.leave();
    return r.end_map();
  }
  static void write(Writer& w, const Map& x) {
    w.begin_object();
    for (const auto& [k, e] : x) {
      w.key(k);
      Codec<U>::write(w, e);
    }
    w.end_object();
  }
};

} // namespace detail

template <class U>
struct Codec<std::map<std::string, U>> : detail::MapCodec<std::map<std::string, U>> {};
template <class U>
struct Codec<std::unordered_map<std::string, U>>
    : detail::MapCodec<std::unordered_map<std::string, U>> {};

// ---------------------------------------------------------------------------------------------
// Member tables.

namespace detail {

enum class MemberKind { required, optional, defaulted };

template <class T> struct MemberBase {
  std::string key;
  std::vector<std::string> aliases;
  MemberKind kind = MemberKind::required;
  bool omit_when_absent = false;
  std::string_view int_name;

  virtual ~MemberBase() = default;
  virtual ValueResult read_value(const Value& v, T& out) const = 0;
  virtual TextResult read_text(TextReader& r, T& out) const = 0;
  virtual void write(Writer& w, const T& x) const = 0;
  virtual bool absent(const T& x) const = 0;
  // Fills a member that was not given: its default, or no value for an optional one.
  virtual void fill_missing(T& out) const = 0;

  bool matches(std::string_view k) const {
    if (k == key)
      return true;
    for (const auto& a : aliases)
      if (k == a)
        return true;
    return false;
  }
};

template <class T, class M> struct Member final : MemberBase<T> {
  M T::*ptr;
  std::optional<M> def; // for defaulted members

  explicit Member(M T::*p) : ptr(p) {}
  ValueResult read_value(const Value& v, T& out) const override {
    return Codec<M>::read_value(v, out.*ptr, this->int_name);
  }
  TextResult read_text(TextReader& r, T& out) const override {
    return Codec<M>::read_text(r, out.*ptr, this->int_name);
  }
  void write(Writer& w, const T& x) const override { Codec<M>::write(w, x.*ptr); }
  bool absent(const T& x) const override {
    if constexpr (requires { (x.*ptr).has_value(); })
      return !(x.*ptr).has_value();
    else
      return false;
  }
  void fill_missing(T& out) const override {
    if (def)
      out.*ptr = *def;
    else
      out.*ptr = M{};
  }
};

} // namespace detail

template <class T> class RecordSpec {
public:
  // `name` as causes give it: "struct {name}".
  explicit RecordSpec(std::string_view name)
      : name_(name), expected_("struct " + std::string(name)) {}

  template <class M>
  RecordSpec& required(std::string_view key, M T::*member, std::string_view int_name = {}) {
    return add<M>(key, member, detail::MemberKind::required, int_name);
  }
  template <class M>
  RecordSpec& optional(std::string_view key, std::optional<M> T::*member,
                       std::string_view int_name = {}) {
    return add<std::optional<M>>(key, member, detail::MemberKind::optional, int_name);
  }
  // Absent: a value-initialised member.
  template <class M>
  RecordSpec& with_default(std::string_view key, M T::*member, std::string_view int_name = {}) {
    return add<M>(key, member, detail::MemberKind::defaulted, int_name);
  }
  template <class M, class D>
  requires std::constructible_from<M, D> RecordSpec&
  with_default(std::string_view key, M T::*member, D def, std::string_view int_name = {}) {
    add<M>(key, member, detail::MemberKind::defaulted, int_name);
    static_cast<detail::Member<T, M>&>(*members_.back()).def.emplace(std::move(def));
    return *this;
  }
  RecordSpec& alias(std::string_view other) {
    members_.back()->aliases.emplace_back(other);
    index_names();
    return *this;
  }
  RecordSpec& omit_when_absent() {
    members_.back()->omit_when_absent = true;
    return *this;
  }

  const std::string& name() const { return name_; }
  // "struct {name}"
  const std::string& expected() const { return expected_; }
  std::size_t size() const { return members_.size(); }
  const detail::MemberBase<T>& member(std::size_t i) const { return *plain_[i]; }
  // Index of the member with this key or alias, or size().
  std::size_t find(std::string_view key) const {
    for (const auto& n : names_)
      if (n.key.size() == key.size() &&
          TextReader::same_bytes(n.key.data(), key.data(), key.size()))
        return n.member;
    return members_.size();
  }
  // The same, trying first the member `next` (the one declared after the member read last):
  // members mostly come in declared order.
  std::size_t find(std::string_view key, std::size_t next) const {
    if (names_unique_ && next < keys_.size()) {
      const std::string_view k = keys_[next];
      if (k.size() == key.size() && TextReader::same_bytes(k.data(), key.data(), key.size()))
        return next;
    }
    return find(key);
  }
  // The member's key with its quotes and the colon after it, as a key written without escapes
  // reads; empty where that shortcut must not be taken (a key that needs escapes, or names that
  // are not unique, where find() decides which member a key names), and for i == size().
  std::string_view key_colon(std::size_t i) const { return key_colon_[i]; }
  std::string with_elements() const {
    const std::size_t n = members_.size();
    return expected_ + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  }

private:
  template <class M, class Ptr>
  RecordSpec& add(std::string_view key, Ptr member, detail::MemberKind kind,
                  std::string_view int_name) {
    auto m = std::make_shared<detail::Member<T, M>>(member);
    m->key = std::string(key);
    m->kind = kind;
    m->int_name = int_name;
    members_.push_back(std::move(m));
    index_names();
    return *this;
  }

  // Every key and alias with its member, in declared order (the order find() answers in).
  void index_names() {
    keys_.clear();
    plain_.clear();
    for (const auto& m : members_) {
      keys_.push_back(m->key);
      plain_.push_back(m.get());
    }
    names_.clear();
    for (std::size_t i = 0; i < members_.size(); ++i) {
      names_.push_back({members_[i]->key, i});
      for (const auto& a : members_[i]->aliases)
        names_.push_back({a, i});
    }
    names_unique_ = true;
    for (std::size_t i = 0; i < names_.size(); ++i)
      for (std::size_t j = i + 1; j < names_.size(); ++j)
        if (names_[i].key == names_[j].key)
          names_unique_ = false;
    key_colon_.clear();
    for (const auto& m : members_) {
      const bool plain = std::all_of(m->key.begin(), m->key.end(), [](char c) {
        return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
      });
      key_colon_.push_back(names_unique_ && plain ? '"' + m->key + "\":" : std::string());
    }
    key_colon_.emplace_back(); // past the last member
  }

  struct Name {
    std::string_view key; // points into the member's own strings
    std::size_t member;
  };

  std::string name_;
  std::string expected_;
  std::vector<std::shared_ptr<detail::MemberBase<T>>> members_;
  std::vector<Name> names_;
  // Each member's key and the member itself, side by side, for the readers' hot loops.
  std::vector<std::string_view> keys_;
  std::vector<const detail::MemberBase<T>*> plain_;
  std::vector<std::string> key_colon_;
  bool names_unique_ = true;
};

namespace detail {

// Which members were seen while reading one object.
class SeenSet {
public:
  [[gnu::always_inline]] explicit SeenSet(std::size_t n) : n_(n) {
    if (n > 64)
      many_ = std::make_unique<bool[]>(n);
  }
  [[gnu::always_inline]] bool test(std::size_t i) const {
    return many_ ? many_[i] : (bits_ >> i) & 1u;
  }
  [[gnu::always_inline]] void set(std::size_t i) {
    if (many_)
      many_[i] = true;
    else
      bits_ |= std::uint64_t{1} << i;
  }
  // Every member seen (false when unsure, for the caller to look member by member).
  [[gnu::always_inline]] bool all() const {
    return !many_ && bits_ == (n_ == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n_) - 1);
  }

private:
  std::uint64_t bits_ = 0;
  std::size_t n_;
  std::unique_ptr<bool[]> many_;
};

template <class T>
ValueResult read_record_value(const RecordSpec<T>& spec, const Value& v, T& out) {
  if (v.is_object()) {
    SeenSet seen(spec.size());
    for (const auto& [k, e] : v.get_ref<const Object&>()) { // byte order of the keys
      const auto i = spec.find(k);
      if (i == spec.size())
        continue;
      if (seen.test(i)) // a key and its alias both given
        return std::unexpected(duplicate_field(spec.member(i).key));
      seen.set(i);
      if (auto ok = spec.member(i).read_value(e, out); !ok)
        return ok;
    }
    for (std::size_t i = 0; i < spec.size(); ++i) {
      if (seen.test(i))
        continue;
      const auto& m = spec.member(i);
      if (m.kind == MemberKind::required)
        return std::unexpected(missing_field(m.key));
      m.fill_missing(out);
    }
    return {};
  }
  if (v.is_array()) {
    const auto& a = v.get_ref<const Array&>();
    for (std::size_t i = 0; i < spec.size(); ++i) {
      const auto& m = spec.member(i);
      if (i < a.size()) {
        if (auto ok = m.read_value(a[i], out); !ok)
          return ok;
      } else if (m.kind == MemberKind::defaulted) {
        m.fill_missing(out);
      } else {
        return std::unexpected(invalid_length(i, spec.with_elements()));
      }
    }
    if (a.size() > spec.size())
      return std::unexpected(invalid_length(a.size(), "fewer elements in array"));
    return {};
  }
  return std::unexpected(invalid_type(v, spec.expected()));
}

template <class T> TextResult read_record_object(const RecordSpec<T>& spec, TextReader& r, T& out) {
  SeenSet seen(spec.size());
  bool first = true;
  std::size_t next = 0;
  while (true) {
    std::size_t i = next;
    // Members mostly come in declared order, their keys written plainly and compactly: the
    // separator, key and colon are then matched in one step. (A member seen before takes the full
    // steps, which refuse it right after its key.)
    const std::string_view key_colon = spec.key_colon(next);
    if (key_colon.empty() || seen.test(next) || !r.eat_member_key(first, key_colon)) {
      int more = r.next_key_quick(first);
      if (more < 0) [[unlikely]] {
        auto has = r.map_has_next_key(first);
        if (!has)
          return std::unexpected(std::move(has.error()));
        more = *has ? 1 : 0;
      }
      if (more == 0)
        break;
      r.eat();
      auto key = r.parse_string();
      if (!key)
        return std::unexpected(std::move(key.error()));
      i = spec.find(*key, next);
      if (i == spec.size()) {
        if (auto ok = r.colon(); !ok)
          return ok;
        if (auto ok = r.skip_value(); !ok)
          return ok;
        continue;
      }
      if (seen.test(i))
        return std::unexpected(r.map_error(duplicate_field(spec.member(i).key)));
      if (!r.colon_quick()) [[unlikely]] {
        if (auto ok = r.colon(); !ok)
          return ok;
      }
    }
    seen.set(i);
    next = i + 1;
    if (auto ok = spec.member(i).read_text(r, out); !ok) [[unlikely]]
      return ok;
  }
  if (seen.all())
    return {};
  for (std::size_t i = 0; i < spec.size(); ++i) {
    if (seen.test(i))
      continue;
    const auto& m = spec.member(i);
    if (m.kind == MemberKind::required)
      return std::unexpected(r.map_error(missing_field(m.key)));
    m.fill_missing(out);
  }
  return {};
}

template <class T> TextResult read_record_array(const RecordSpec<T>& spec, TextReader& r, T& out) {
  bool first = true;
  bool ended = false;
  for (std::size_t i = 0; i < spec.size(); ++i) {
    const auto& m = spec.member(i);
    if (!ended) {
      auto more = r.seq_has_next(first);
      if (!more)
        return std::unexpected(std::move(more.error()));
      ended = !*more;
    }
    if (!ended) {
      if (auto ok = m.read_text(r, out); !ok)
        return ok;
    } else if (m.kind == MemberKind::defaulted) {
      m.fill_missing(out);
    } else {
      return std::unexpected(r.seq_error(invalid_length(i, spec.with_elements())));
    }
  }
  return {};
}

} // namespace detail

template <class T>
requires detail::HasRecordSpec<T>
struct Codec<T> {
  static ValueResult read_value(const Value& v, T& out, std::string_view) {
    return detail::read_record_value(record_spec(Tag<T>{}), v, out);
  }
  static TextResult read_text(TextReader& r, T& out, std::string_view) {
    const RecordSpec<T>& spec = record_spec(Tag<T>{});
    const int c = r.peek_ws();
    if (c == -1)
      return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (c != '[' && c != '{')
      return std::unexpected(r.invalid_type(spec.expected()));
    if (auto ok = r.enter(); !ok)
      return ok;
    r.eat();
    if (c == '[') {
      if (auto ok = detail::read_record_array(spec, r, out); !ok)
        return ok;
      r.leave();
      return r.end_seq(); // elements beyond the record's: "trailing characters"
    }
    if (auto ok = detail::read_record_object(spec, r, out); !ok)
      return ok;
    r.leave();
    return r.end_map();
  }
  static void write(Writer& w, const T& x) {
    const RecordSpec<T>& spec = record_spec(Tag<T>{});
    w.begin_object();
    for (std::size_t i = 0; i < spec.size(); ++i) {
      const auto& m = spec.member(i);
      if (m.omit_when_absent && m.absent(x))
        continue;
      w.key(m.key);
      m.write(w, x);
    }
    w.end_object();
  }
};

// A record (or list, optional, map, text, number, Value) from a parsed value; the cause carries no
// position.
template <class T> std::expected<T, std::string> from_value(const Value& v) {
  T out{};
  if (auto ok = Codec<T>::read_value(v, out, {}); !ok)
    return std::unexpected(std::move(ok.error()));
  return out;
}

// A record from an object's members kept in document order, repeated keys included (a message
// whose members were buffered while its tag was looked for). Unknown keys are skipped; a member of
// the record given twice fails with "duplicate field `key`" before its value is looked at; the
// first member that does not convert ends the read; then required members are checked in declared
// order. No position.
template <class T>
std::expected<T, std::string>
from_members(const std::vector<std::pair<std::string, Value>>& members) {
  const RecordSpec<T>& spec = record_spec(Tag<T>{});
  T out{};
  detail::SeenSet seen(spec.size());
  for (const auto& [k, e] : members) {
    const auto i = spec.find(k);
    if (i == spec.size())
      continue;
    if (seen.test(i))
      return std::unexpected(duplicate_field(spec.member(i).key));
    seen.set(i);
    if (auto ok = spec.member(i).read_value(e, out); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  for (std::size_t i = 0; i < spec.size(); ++i) {
    if (seen.test(i))
      continue;
    const auto& m = spec.member(i);
    if (m.kind == detail::MemberKind::required)
      return std::unexpected(missing_field(m.key));
    m.fill_missing(out);
  }
  return out;
}

// The same from JSON text: one value and nothing but whitespace after it.
template <class T>
std::expected<T, TextError> from_text(std::string_view text,
                                      Surrogates surrogates = Surrogates::strict) {
  TextReader r(text, surrogates);
  T out{};
  if (auto ok = Codec<T>::read_text(r, out, {}); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = r.end(); !ok)
    return std::unexpected(std::move(ok.error()));
  return out;
}

// Writes a record (or any mapped type) as one JSON value.
template <class T> void write_record(Writer& w, const T& x) {
  Codec<T>::write(w, x);
}

template <class T> std::string to_json_string(const T& x) {
  std::string out;
  out.reserve(128);
  Writer w(out);
  Codec<T>::write(w, x);
  return out;
}

} // namespace tarn::json
