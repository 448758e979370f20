// WIT reader for the subset the world uses.
#include "tarn/wasm/wit.hpp"

#include <fmt/format.h>

#include <cctype>

namespace tarn::wasm {
namespace {

// Parses WIT text by recursive descent into a WitPackage of interfaces, each with named types and
// ordered functions. tok_ holds the current token, an empty tok_ means the end of the text, and
// accept moves on only when the token matches. Names are resolved as they are met, so a type or
// interface must be declared before it is used. Errors come back as text with the token and
// usually its offset. extension_world parses the compiled-in text once and shares the result.
class Parser {
public:
  // Reads the first token at once, because every parsing method expects tok_ to be loaded already.
  explicit Parser(std::string_view text) : text_(text) { next(); }

  std::expected<WitPackage, std::string> package() {
    WitPackage pkg;
    if (!accept("package"))
      return fail("expected `package`");
    std::string ns = tok_;
    next();
    if (!accept(":"))
      return fail("expected `:`");
    pkg.name = ns + ":" + tok_;
    next();
    if (accept("@")) {
      pkg.version = version();
    }
    if (!accept(";"))
      return fail("expected `;`");
    while (!tok_.empty()) {
      if (accept("interface")) {
        std::string name = tok_;
        next();
        // The entry is created before its body is parsed, and a second block with the same name
        // adds to it.
        auto r = interface(pkg, pkg.interfaces[name]);
        if (!r)
          return std::unexpected(r.error());
      } else if (accept("world")) {
        next();
        // A world's contents are skipped by counting braces. The body runs once before the test,
        // so the opening brace raises depth to 1 before depth > 0 is checked; the loop ends after
        // the matching brace or at the end of the text.
        int depth = 0;
        do {
          if (tok_ == "{")
            ++depth;
          if (tok_ == "}")
            --depth;
          next();
        } while (depth > 0 && !tok_.empty());
      } else {
        return fail("expected `interface` or `world`");
      }
    }
    return pkg;
  }

private:
  std::expected<WitPackage, std::string> fail(std::string_view what) {
    return std::unexpected(fmt::format("wit: {} at `{}` (offset {})", what, tok_, start_));
  }

  // Gathers number and dot tokens back into one string: 0.1.0 arrives as five tokens. Stops at the
  // first other token, normally the semicolon.
  std::string version() {
    std::string v;
    while (!tok_.empty() && (std::isdigit(static_cast<unsigned char>(tok_[0])) || tok_ == ".")) {
      v += tok_;
      next();
    }
    return v;
  }

  std::expected<void, std::string> interface(const WitPackage& pkg, WitInterface& out) {
    if (!accept("{"))
      return err("expected `{`");
    while (!accept("}")) {
      if (tok_.empty())
        return err("unexpected end");
      if (accept("use")) {
        std::string from = tok_;
        next();
        if (!accept(".") || !accept("{"))
          return err("expected `.{`");
        // Only interfaces already in pkg can be found, so the source of a use must come earlier in
        // the text.
        auto src = pkg.interfaces.find(from);
        if (src == pkg.interfaces.end())
          return err("unknown interface " + from);
        while (!accept("}")) {
          auto it = src->second.types.find(tok_);
          if (it == src->second.types.end())
            return err("unknown type " + tok_);
          // Puts the shared type into this interface's own table, since type() looks names up in
          // the current scope only.
          out.types[tok_] = it->second;
          next();
          // The result is ignored on purpose: separators are optional here, which also permits a
          // trailing comma.
          accept(",");
        }
        accept(";");
      } else if (accept("record")) {
        std::string name = tok_;
        next();
        ValType t{TypeKind::record};
        if (!accept("{"))
          return err("expected `{`");
        while (!accept("}")) {
          std::string field = ident();
          // This check also ends the loop when the text runs out, because an empty token is not a
          // colon.
          if (!accept(":"))
            return err("expected `:`");
          auto ft = type(out);
          if (!ft)
            return std::unexpected(ft.error());
          t.fields.emplace_back(field, *ft);
          accept(",");
        }
        // Registered only after the closing brace, so a record cannot refer to itself and types
        // never form a cycle.
        out.types[name] = make_type(std::move(t));
      } else if (accept("enum")) {
        std::string name = tok_;
        next();
        ValType t{TypeKind::enum_};
        if (!accept("{"))
          return err("expected `{`");
        while (!accept("}")) {
          // Nothing else in this loop demands a particular token, so without this test a missing
          // brace would append empty names forever.
          if (tok_.empty())
            return err("unexpected end");
          t.names.push_back(ident());
          accept(",");
        }
        out.types[name] = make_type(std::move(t));
      } else if (accept("type")) {
        std::string name = tok_;
        next();
        if (!accept("="))
          return err("expected `=`");
        auto t = type(out);
        if (!t)
          return std::unexpected(t.error());
        // An alias shares the existing type object; the new name leaves no trace in the type
        // itself.
        out.types[name] = *t;
        accept(";");
      } else {
        // Whatever is not a keyword is read as a function. One named like a keyword needs the %
        // prefix, as %record does not match "record" and ident then drops the sign.
        std::string name = ident();
        if (!accept(":") || !accept("func") || !accept("("))
          return err("expected a function");
        FuncType f;
        while (!accept(")")) {
          std::string p = ident();
          if (!accept(":"))
            return err("expected `:`");
          auto pt = type(out);
          if (!pt)
            return std::unexpected(pt.error());
          f.params.emplace_back(p, *pt);
          accept(",");
        }
        // Without an arrow f.result stays null, which stands for a function with no result.
        if (accept("->")) {
          auto rt = type(out);
          if (!rt)
            return std::unexpected(rt.error());
          f.result = *rt;
        }
        accept(";");
        // The position in this vector is the function's index in the export table, so the order of
        // declarations matters.
        out.functions.emplace_back(name, std::move(f));
      }
    }
    return {};
  }

  // Gives the same text as fail, for methods that return no value.
  std::expected<void, std::string> err(std::string what) {
    return std::unexpected(fmt::format("wit: {} at `{}` (offset {})", what, tok_, start_));
  }

  std::string ident() {
    std::string s = tok_;
    if (!s.empty() && s[0] == '%')
      s.erase(0, 1);
    next();
    return s;
  }

  // depth counts the brackets written at this spot and bounds the recursion: list<option<u8>>
  // reaches 3. The nesting inside a named type is not counted.
  std::expected<ValTypePtr, std::string> type(const WitInterface& scope, std::uint32_t depth = 1) {
    if (depth > kMaxTypeDepth)
      return std::unexpected(fmt::format("wit: type nesting too deep at offset {}", start_));
    static const std::map<std::string, TypeKind, std::less<>> prims = {
        {"bool", TypeKind::bool_},   {"s8", TypeKind::s8},   {"u8", TypeKind::u8},
        {"s16", TypeKind::s16},      {"u16", TypeKind::u16}, {"s32", TypeKind::s32},
        {"u32", TypeKind::u32},      {"s64", TypeKind::s64}, {"u64", TypeKind::u64},
        {"f32", TypeKind::f32},      {"f64", TypeKind::f64}, {"char", TypeKind::char_},
        {"string", TypeKind::string}};
    std::string name = ident();
    // Built-in names are tried before the scope, so a declared type cannot replace one of them.
    if (auto p = prims.find(name); p != prims.end())
      return prim(p->second);
    // Parses the bracketed part once the constructor's name has been consumed. The lambda calls
    // type() again for each argument with depth + 1.
    auto one = [&](TypeKind k) -> std::expected<ValTypePtr, std::string> {
      if (!accept("<"))
        return std::unexpected("wit: expected `<`");
      ValType t{k};
      if (k == TypeKind::tuple) {
        // This loop consumes the closing bracket itself, which is why the tuple returns before the
        // shared check below.
        while (!accept(">")) {
          auto m = type(scope, depth + 1);
          if (!m)
            return m;
          t.fields.emplace_back("", *m);
          accept(",");
        }
        return make_type(std::move(t));
      }
      if (k == TypeKind::result) {
        // An underscore leaves elem null: result<_, string> sets only err, and result<string> sets
        // only elem.
        if (accept("_")) {
        } else {
          auto ok = type(scope, depth + 1);
          if (!ok)
            return ok;
          t.elem = *ok;
        }
        if (accept(",")) {
          auto e = type(scope, depth + 1);
          if (!e)
            return e;
          t.err = *e;
        }
      } else {
        auto e = type(scope, depth + 1);
        if (!e)
          return e;
        t.elem = *e;
      }
      if (!accept(">"))
        return std::unexpected("wit: expected `>`");
      return make_type(std::move(t));
    };
    if (name == "list")
      return one(TypeKind::list);
    if (name == "option")
      return one(TypeKind::option);
    if (name == "tuple")
      return one(TypeKind::tuple);
    if (name == "result")
      return one(TypeKind::result);
    auto it = scope.types.find(name);
    if (it == scope.types.end())
      return std::unexpected("wit: unknown type " + name);
    return it->second;
  }

  bool accept(std::string_view t) {
    if (tok_ != t)
      return false;
    last_ = tok_;
    next();
    return true;
  }

  void next() {
    for (;;) {
      while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])))
        ++pos_;
      if (text_.substr(pos_, 2) == "//") {
        while (pos_ < text_.size() && text_[pos_] != '\n')
          ++pos_;
        // Starts over, since a comment may be followed by more blanks or another comment.
        continue;
      }
      break;
    }
    start_ = pos_;
    if (pos_ >= text_.size()) {
      tok_.clear();
      return;
    }
    char c = text_[pos_];
    // Tested before words, because a word may begin with a hyphen and would take the first half of
    // the arrow.
    if (text_.substr(pos_, 2) == "->") {
      tok_ = "->";
      pos_ += 2;
      return;
    }
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '%' || c == '-') {
      std::size_t e = pos_ + 1;
      // Hyphens continue a word but not a token that starts with a digit: provide-hover is one
      // token, while 1-2 splits at the hyphen.
      bool digits = std::isdigit(static_cast<unsigned char>(c));
      while (e < text_.size() &&
             (std::isalnum(static_cast<unsigned char>(text_[e])) || (!digits && text_[e] == '-')))
        ++e;
      tok_ = std::string(text_.substr(pos_, e - pos_));
      pos_ = e;
      return;
    }
    tok_ = std::string(1, c);
    ++pos_;
  }

  std::string_view text_;
  // start_ is where tok_ begins, for error offsets; pos_ is just past it.
  std::size_t pos_ = 0, start_ = 0;
  std::string tok_, last_;
};

} // namespace

std::expected<WitPackage, std::string> parse_wit(std::string_view text) {
  return Parser(text).package();
}

const WitPackage& extension_world() {
  // Initialized on the first call, with concurrent callers waiting for it. If the parse throws,
  // the static stays uninitialized and the next call tries again.
  static const WitPackage world = [] {
    static constexpr std::string_view kWit =
#include "tarn_extension_wit.inc"
        ;
    auto r = parse_wit(kWit);
    if (!r)
      throw std::logic_error("the compiled-in world does not parse: " + r.error());
    return std::move(*r);
  }();
  return world;
}

} // namespace tarn::wasm
