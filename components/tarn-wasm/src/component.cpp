// Resolution and instantiation of components, and calls of lifted functions.
#include "tarn/wasm/component.hpp"

#include <fmt/format.h>

namespace tarn::wasm {

using namespace binary;

// Builds the core store first and hands its error back unchanged, so a component store that
// reaches the caller has a usable core. The store lives on the heap because the host functions
// made during instantiation keep its raw address.
std::expected<std::unique_ptr<ComponentStore>, WasmError> ComponentStore::create() {
  auto core = CoreStore::create();
  if (!core)
    return std::unexpected(core.error());
  auto s = std::make_unique<ComponentStore>();
  s->core = std::move(*core);
  return s;
}

namespace {

// "ns:pkg/iface@1.2.3" -> ("ns:pkg/iface", "1.2.3")
std::pair<std::string_view, std::string_view> split_version(std::string_view name) {
  // Searches from the end, so the text after the last @ is the version. A name without one gives
  // an empty version, which semver_compatible treats as no match. Both views point into the
  // caller's string.
  auto at = name.rfind('@');
  if (at == std::string_view::npos)
    return {name, {}};
  return {name.substr(0, at), name.substr(at + 1)};
}

// Splits at each dot and keeps empty parts: "1.2.3" gives three views, and an empty string gives
// one empty view. The part count is therefore always the dot count plus one, which is what the
// size check in semver_compatible relies on.
std::vector<std::string_view> dotted(std::string_view v) {
  std::vector<std::string_view> out;
  while (true) {
    auto dot = v.find('.');
    // When no dot is left, the length is npos and substr takes the whole remainder, so the last
    // part needs no case of its own.
    out.push_back(v.substr(0, dot));
    if (dot == std::string_view::npos)
      return out;
    v.remove_prefix(dot + 1);
  }
}

} // namespace

bool semver_compatible(std::string_view wanted, std::string_view offered) {
  auto [wn, wv] = split_version(wanted);
  auto [on, ov] = split_version(offered);
  if (wn != on || wv.empty() || ov.empty())
    return false;
  auto w = dotted(wv), o = dotted(ov);
  // Requires three parts on both sides, which also makes the w[1] and o[1] below valid. Parts are
  // compared as text, not as numbers.
  if (w.size() != 3 || o.size() != 3 || w[0] != o[0])
    return false;
  // Under major version 0 the minor number marks breaking changes, so it has to agree as well.
  return w[0] != "0" || w[1] == o[1];
}

std::expected<void, WasmError>
Linker::define_instance(std::string name, std::map<std::string, HostFunction, std::less<>> funcs) {
  // The check comes before emplace because emplace would silently keep the old entry and drop the
  // new functions. Names are compared exactly here, so two versions of one interface can be
  // defined side by side.
  if (instances_.contains(name))
    return std::unexpected(WasmError::text(fmt::format("instance `{}` already defined", name)));
  instances_.emplace(std::move(name), HostInstance{std::move(funcs), {}});
  return {};
}

// Adds one function to an instance that define_instance has already made. The instance name must
// match exactly; the version fallback of find does not apply here.
std::expected<void, WasmError> Linker::define_function(std::string_view instance, std::string name,
                                                       HostFunction fn) {
  auto it = instances_.find(instance);
  if (it == instances_.end())
    return std::unexpected(WasmError::text(fmt::format("instance `{}` is not defined", instance)));
  // Functions and resources of an instance share one set of names, so both maps are checked.
  // define_resource makes the same check from the other side.
  if (it->second.funcs.contains(name) || it->second.resources.contains(name))
    return std::unexpected(
        WasmError::text(fmt::format("import of `{}` defined twice in `{}`", name, instance)));
  it->second.funcs.emplace(std::move(name), std::move(fn));
  return {};
}

std::expected<void, WasmError> Linker::define_resource(std::string_view instance, std::string name,
                                                       HostResource resource) {
  auto it = instances_.find(instance);
  if (it == instances_.end())
    return std::unexpected(WasmError::text(fmt::format("instance `{}` is not defined", instance)));
  if (it->second.funcs.contains(name) || it->second.resources.contains(name))
    return std::unexpected(
        WasmError::text(fmt::format("import of `{}` defined twice in `{}`", name, instance)));
  it->second.resources.emplace(std::move(name), std::move(resource));
  return {};
}

const HostInstance* Linker::find(std::string_view name) const {
  if (auto it = instances_.find(name); it != instances_.end())
    return &it->second;
  for (auto& [n, inst] : instances_)
    if (semver_compatible(n, name))
      return &inst;
  return nullptr;
}

// Stores a handle and returns its index, using the most recently freed slot first and growing the
// table only when no slot is free. With indices 1 to 3 live, dropping 2 and adding again returns
// 2, and the next add returns 4.
std::expected<std::uint32_t, WasmError> ComponentStore::add_handle(HandleEntry e) {
  if (!free_handles.empty()) {
    auto i = free_handles.back();
    free_handles.pop_back();
    handles[i] = std::move(e);
    return i;
  }
  // Index 0 is never used, so every slot past it holds a live handle here.
  if (handles.size() - 1 >= kMaxHandles)
    return std::unexpected(WasmError::trap_text(
        fmt::format("resource table limit of {} handles exceeded", kMaxHandles)));
  handles.push_back(std::move(e));
  return static_cast<std::uint32_t>(handles.size() - 1);
}

// The one lookup that checks a guest's index: it refuses 0, an index past the end, a freed slot
// and a handle of another resource. The pointer refers to the table's own entry, so callers copy
// out what they need before they remove the handle.
std::expected<HandleEntry*, WasmError> ComponentStore::handle(std::uint32_t index,
                                                              std::string_view resource) {
  if (index == 0 || index >= handles.size() || !handles[index])
    return std::unexpected(WasmError::text(fmt::format("unknown handle index {}", index)));
  if (handles[index]->resource != resource)
    return std::unexpected(
        WasmError::text(fmt::format("handle index {} used with the wrong type", index)));
  return &*handles[index];
}

// The index must name a live handle, which callers establish through handle() first. Freeing a
// slot twice would list it twice in free_handles, and two later handles would then share one
// index.
void ComponentStore::remove_handle(std::uint32_t index) {
  handles[index].reset();
  free_handles.push_back(index);
}

// A type of the type index space.
struct TypeEntry {
  // The kind decides which field below carries the type: val for value types, resource and
  // declared for resources, func for functions, exports for instances and components.
  enum class Kind : std::uint8_t { val, func, instance, component, resource } kind;
  ValTypePtr val;
  // Resources are told apart by this name alone: the handle table stores it with each entry, and
  // ComponentStore::handle compares it.
  std::string resource;  // resource types: the name it was declared under
  bool declared = false; // a resource declared by this instance type (not a `use` of another's)
  std::shared_ptr<const wasm::FuncType> func;
  // instance / component types: exports (and imports) by name
  std::shared_ptr<const std::map<std::string, std::pair<ExternKind, TypeEntry>, std::less<>>>
      exports;
};

// One entry of an index space; kind tells which of the other fields have a meaning. Aliases and
// exports put the same pointer into a further space instead of copying, so an item has to be
// complete before it is pushed.
struct Item {
  enum class Kind : std::uint8_t {
    core_func,
    core_table,
    core_memory,
    core_global,
    core_module,
    core_instance,
    core_type,
    func,
    type,
    instance,
    component
  } kind;
  // Stays at its default when the component is resolved without a store, since nothing is compiled
  // or instantiated then.
  Handle handle{}; // core things, when run
  // Filled by canon for lifted functions, while import fills host instead. Lowering accepts only
  // an item that has a host function.
  std::shared_ptr<LiftedFunc> func;
  const HostFunction* host = nullptr; // functions of linker instances
  TypeEntry type;
  std::map<std::string, ItemPtr, std::less<>> exports; // instances (component and core-inline)
  const Component* component = nullptr;                // component definitions
  // Becomes the parent of the scope made at instantiation, so outer aliases follow where the
  // component was written and not where it is instantiated. The scope must stay alive as long as
  // the component can be instantiated.
  struct Scope* scope = nullptr;                       // where the component was defined
};

namespace {

template <class T> using Result = std::expected<T, WasmError>;

WasmError err(std::string t) {
  return WasmError::text(std::move(t));
}

const char* sort_name(SortRef s) {
  if (s.sort == Sort::core) {
    switch (s.core_sort) {
    case CoreSort::func:
      return "core function";
    case CoreSort::table:
      return "core table";
    case CoreSort::memory:
      return "core memory";
    case CoreSort::global:
      return "core global";
    case CoreSort::tag:
      return "core tag";
    case CoreSort::type:
      return "core type";
    case CoreSort::module:
      return "core module";
    case CoreSort::instance:
      return "core instance";
    }
  }
  switch (s.sort) {
  case Sort::func:
    return "function";
  case Sort::value:
    return "value";
  case Sort::type:
    return "type";
  case Sort::component:
    return "component";
  case Sort::instance:
    return "instance";
  default:
    return "?";
  }
}

// Core sorts are shifted up by 0x100 so that, for example, core functions and component functions
// get separate keys in Scope::spaces and so count their indices separately.
int space_of(SortRef s) {
  return s.sort == Sort::core ? 0x100 + static_cast<int>(s.core_sort) : static_cast<int>(s.sort);
}

} // namespace

// The index spaces of one component, or of one instance or component type while it is resolved. An
// item's index is its position in the vector of its sort, so the order of pushes is what gives
// later definitions their indices.
struct Scope {
  // Null for the outermost component, which is where the walk of an outer alias has to stop.
  Scope* parent = nullptr;
  std::map<int, std::vector<ItemPtr>> spaces;
  std::map<std::string, ItemPtr, std::less<>> exports;
  // Every item pushed, in order, kept by the evaluation (see ~Evaluator).
  std::vector<ItemPtr>* made = nullptr;

  std::vector<ItemPtr>& space(SortRef s) { return spaces[space_of(s)]; }
  // Lookup with a range check. A definition can refer only to items already pushed, so a forward
  // reference fails here like any other index out of range.
  Result<ItemPtr> at(SortRef s, std::uint32_t i) {
    auto& v = space(s);
    if (i >= v.size())
      return std::unexpected(err(fmt::format("invalid {} index {}", sort_name(s), i)));
    return v[i];
  }
  // Returns the entry by value, so callers can change it, as resolve_decls does with declared,
  // without touching the item in the space.
  Result<TypeEntry> type(std::uint32_t i) {
    auto it = at({Sort::type}, i);
    if (!it)
      return std::unexpected(it.error());
    return (*it)->type;
  }
  void push(SortRef s, ItemPtr item) {
    // The extra reference in made keeps the item alive after its scope is gone and fixes the order
    // of release. It is taken before the move below empties the pointer.
    if (made)
      made->push_back(item);
    space(s).push_back(std::move(item));
  }
  void push_type(TypeEntry t) {
    auto item = std::make_shared<Item>(Item{Item::Kind::type});
    item->type = std::move(t);
    push({Sort::type}, std::move(item));
  }
};

namespace {


// Turns a reference from the binary into a value type: either a primitive code, or an index into
// the type space that must name a value type. A function, instance or resource type under that
// index is an error.
Result<ValTypePtr> resolve_val(Scope& s, ValTypeRef r) {
  if (!r.is_index) {
    switch (r.value) {
    case 0x7f:
      return prim(TypeKind::bool_);
    case 0x7e:
      return prim(TypeKind::s8);
    case 0x7d:
      return prim(TypeKind::u8);
    case 0x7c:
      return prim(TypeKind::s16);
    case 0x7b:
      return prim(TypeKind::u16);
    case 0x7a:
      return prim(TypeKind::s32);
    case 0x79:
      return prim(TypeKind::u32);
    case 0x78:
      return prim(TypeKind::s64);
    case 0x77:
      return prim(TypeKind::u64);
    case 0x76:
      return prim(TypeKind::f32);
    case 0x75:
      return prim(TypeKind::f64);
    case 0x74:
      return prim(TypeKind::char_);
    case 0x73:
      return prim(TypeKind::string);
    default:
      return std::unexpected(err("error-context values are not supported"));
    }
  }
  auto t = s.type(r.value);
  if (!t)
    return std::unexpected(t.error());
  if (t->kind != TypeEntry::Kind::val)
    return std::unexpected(err(fmt::format("type index {} is not a value type", r.value)));
  return t->val;
}

// An absent type becomes a null pointer and not an error. That is how a variant case without a
// payload, or a result without a value on one side, is represented.
Result<ValTypePtr> resolve_opt(Scope& s, const std::optional<ValTypeRef>& r) {
  if (!r)
    return ValTypePtr{};
  return resolve_val(s, *r);
}

Result<TypeEntry> resolve_type(Scope& s, const Type& t);

Result<void> alias_in(Scope& s, const Alias& a);

// Instance and component types: a scope of their own whose exports (and imports) are collected.
Result<TypeEntry> resolve_decls(Scope& outer, const Type& t) {
  Scope inner;
  // Lets outer aliases inside the type reach the enclosing component: count 0 is this scope, count
  // 1 the one around the type.
  inner.parent = &outer;
  inner.made = outer.made;
  auto names =
      std::make_shared<std::map<std::string, std::pair<ExternKind, TypeEntry>, std::less<>>>();
  for (auto& d : t.decls) {
    switch (d.kind) {
    case Decl::Kind::core_type:
      break;
    case Decl::Kind::type: {
      auto e = resolve_type(inner, *d.type);
      if (!e)
        return std::unexpected(e.error());
      inner.push_type(std::move(*e));
      break;
    }
    case Decl::Kind::alias:
      if (auto r = alias_in(inner, d.alias); !r)
        return std::unexpected(r.error());
      break;
    case Decl::Kind::import:
    case Decl::Kind::export_: {
      // Starts as a new resource named after the declaration, the right answer for a type bounded
      // as a sub-resource. The other cases below replace it, apart from a core module, for which
      // the kind stored beside the entry is what counts.
      TypeEntry e{TypeEntry::Kind::resource};
      e.resource = d.name;
      e.declared = true;
      if (d.desc.kind == ExternKind::type) {
        if (!d.desc.sub_resource) {
          auto bound = inner.type(d.desc.index);
          if (!bound)
            return std::unexpected(bound.error());
          e = *bound;
          // A type equal to an earlier one introduces nothing new. Clearing the flag makes
          // Evaluator::import skip the search for a host resource under this second name, while
          // the entry keeps the resource name of the original.
          e.declared = false;
        }
        // An imported or exported type takes the next type index, so later declarations can refer
        // to it. Leaving this out would shift the indices of the types that follow.
        inner.push_type(e);
      } else if (d.desc.kind != ExternKind::core_module) {
        auto ty = inner.type(d.desc.index);
        if (!ty)
          return std::unexpected(ty.error());
        e = *ty;
      }
      // A component type lists just its exports, so its imports take an index but are left out of
      // the map.
      if (d.kind == Decl::Kind::export_ || t.kind == Type::Kind::instance)
        (*names)[d.name] = {d.desc.kind, e};
      break;
    }
    }
  }
  TypeEntry out{t.kind == Type::Kind::instance ? TypeEntry::Kind::instance
                                               : TypeEntry::Kind::component};
  out.exports = std::move(names);
  return out;
}

// Builds the entry for one type definition. Functions and value types resolve their parts against
// types already in the scope; instance and component types go to resolve_decls, which calls back
// here for the types nested in them.
Result<TypeEntry> resolve_type(Scope& s, const Type& t) {
  switch (t.kind) {
  case Type::Kind::resource:
    return std::unexpected(err("resource types are not supported"));
  case Type::Kind::func: {
    auto f = std::make_shared<wasm::FuncType>();
    for (auto& [name, r] : t.func.params) {
      auto v = resolve_val(s, r);
      if (!v)
        return std::unexpected(v.error());
      f->params.emplace_back(name, *v);
    }
    if (t.func.result) {
      auto v = resolve_val(s, *t.func.result);
      if (!v)
        return std::unexpected(v.error());
      f->result = *v;
    }
    TypeEntry e{TypeEntry::Kind::func};
    e.func = std::move(f);
    return e;
  }
  case Type::Kind::instance:
  case Type::Kind::component:
    return resolve_decls(s, t);
  case Type::Kind::defval:
    break;
  }
  const DefValType& d = t.defval;
  ValType v{};
  switch (d.opcode) {
  case 0x72:
  // Records and variants have the same shape, a list of names with optional types. In a variant, a
  // case without a payload keeps a null type in its field.
  case 0x71: {
    v.kind = d.opcode == 0x72 ? TypeKind::record : TypeKind::variant;
    for (auto& [name, r] : d.labeled) {
      auto ft = resolve_opt(s, r);
      if (!ft)
        return std::unexpected(ft.error());
      v.fields.emplace_back(name, *ft);
    }
    break;
  }
  case 0x70:
  case 0x6b: {
    v.kind = d.opcode == 0x70 ? TypeKind::list : TypeKind::option;
    auto e = resolve_opt(s, d.a);
    if (!e)
      return std::unexpected(e.error());
    v.elem = *e;
    break;
  }
  case 0x6f:
    v.kind = TypeKind::tuple;
    for (auto& r : d.members) {
      auto m = resolve_val(s, r);
      if (!m)
        return std::unexpected(m.error());
      // Tuple members go into the same field list as record fields, with empty names, so their
      // order alone identifies them.
      v.fields.emplace_back("", *m);
    }
    break;
  case 0x6e:
  case 0x6d:
    v.kind = d.opcode == 0x6e ? TypeKind::flags : TypeKind::enum_;
    v.names = d.labels;
    break;
  case 0x6a: {
    v.kind = TypeKind::result;
    auto ok = resolve_opt(s, d.a);
    auto er = resolve_opt(s, d.b);
    if (!ok)
      return std::unexpected(ok.error());
    if (!er)
      return std::unexpected(er.error());
    v.elem = *ok;
    v.err = *er;
    break;
  }
  case 0x69:
  case 0x68: {
    auto rt = s.type(d.a ? d.a->value : 0);
    if (!rt)
      return std::unexpected(rt.error());
    // A handle type holds only the resource's name, so the index must lead to a resource entry.
    // own and borrow differ just in the kind, which later decides whether lifting takes the handle
    // out of the table.
    if (rt->kind != TypeEntry::Kind::resource)
      return std::unexpected(err("handle type does not name a resource"));
    v.kind = d.opcode == 0x69 ? TypeKind::own : TypeKind::borrow;
    v.resource = rt->resource;
    break;
  }
  default: {
    // Any other opcode is taken as a primitive code. A definition that merely names a primitive
    // thus yields the same kind of entry as an inline use, and an unknown opcode ends in the error
    // of resolve_val.
    auto p = resolve_val(s, ValTypeRef{false, d.opcode});
    if (!p)
      return std::unexpected(p.error());
    TypeEntry e{TypeEntry::Kind::val};
    e.val = *p;
    return e;
  }
  }
  TypeEntry e{TypeEntry::Kind::val};
  e.val = make_type(std::move(v));
  // Types refer to earlier ones, so a short file can nest them deeply or make them huge.
  if (e.val->depth > kMaxTypeDepth)
    return std::unexpected(
        err(fmt::format("type nesting too deep (more than {} levels)", kMaxTypeDepth)));
  // Size grows much faster than the file: tuples of ten members, each naming the tuple before,
  // pass ten billion bytes after ten levels when they start from u8. make_type marks such a size
  // with kTooLarge, and it is refused here before it can serve as a length.
  if (e.val->size == kTooLarge)
    return std::unexpected(err("type too large for 32-bit memory"));
  return e;
}

// Aliases that need no instance state: outer aliases, and export aliases of instances whose
// exports are known.
Result<void> alias_in(Scope& s, const Alias& a) {
  if (a.target == 0x02) {
    Scope* target = &s;
    // Count 0 stays in this scope, 1 is the parent, 2 the parent's parent. Running out of parents
    // is an error, because the count comes straight from the file.
    for (std::uint32_t k = 0; k < a.instance_or_count; ++k) {
      if (!target->parent)
        return std::unexpected(err("outer alias count out of range"));
      target = target->parent;
    }
    if (a.sort.sort == Sort::core && a.sort.core_sort == CoreSort::type) {
      // Core types are kept as bare placeholders that only hold their index, so a new placeholder
      // serves as well as the original and the index is not looked up.
      s.push(a.sort, std::make_shared<Item>(Item{Item::Kind::core_type}));
      return {};
    }
    auto item = target->at(a.sort, a.index);
    if (!item)
      return std::unexpected(item.error());
    s.push(a.sort, *item);
    return {};
  }
  if (a.target == 0x00) {
    auto inst = s.at({Sort::instance}, a.instance_or_count);
    if (!inst)
      return std::unexpected(inst.error());
    auto it = (*inst)->exports.find(a.name);
    if (it == (*inst)->exports.end())
      return std::unexpected(
          err(fmt::format("instance {} has no export named `{}`", a.instance_or_count, a.name)));
    s.push(a.sort, it->second);
    return {};
  }
  // Exports of core instances need the running core store. Evaluator::step sends those to
  // core_alias beforehand, so this is reached from declarations inside types or with an unknown
  // target.
  return std::unexpected(err("core export aliases are not allowed here"));
}

using ExportMap = std::map<std::string, ExportInfo, std::less<>>;
using ExportMemo = std::map<const Item*, std::shared_ptr<const ExportMap>>;

// What an export is; an instance's own exports are described when `expand` is set (once per
// instance, however often it is exported), and instances inside them by their kind only. Instances
// can export earlier instances to any depth, and many times over.
ExportInfo info_of(const Item& item, bool expand, ExportMemo& memo) {
  ExportInfo out{ExportInfo::Kind::other};
  switch (item.kind) {
  case Item::Kind::func:
    out.kind = ExportInfo::Kind::func;
    out.func = item.func;
    break;
  case Item::Kind::type:
    out.kind = ExportInfo::Kind::type;
    break;
  case Item::Kind::instance:
    out.kind = ExportInfo::Kind::instance;
    if (expand) {
      // The memo is keyed by the item's address, so the items have to outlive it. The inner calls
      // pass expand as false and add nothing to the memo, which bounds the work to one pass over
      // each instance's exports.
      auto& known = memo[&item];
      if (!known) {
        auto exports = std::make_shared<ExportMap>();
        for (auto& [n, e] : item.exports)
          exports->emplace(n, info_of(*e, false, memo));
        known = std::move(exports);
      }
      out.exports = known;
    }
    break;
  case Item::Kind::component:
    out.kind = ExportInfo::Kind::component;
    break;
  case Item::Kind::core_module:
    out.kind = ExportInfo::Kind::core_module;
    break;
  default:
    break;
  }
  return out;
}

const char* extern_kind_name(ExternKind k) {
  switch (k) {
  case ExternKind::core_module:
    return "core module";
  case ExternKind::func:
    return "function";
  case ExternKind::value:
    return "value";
  case ExternKind::type:
    return "type";
  case ExternKind::component:
    return "component";
  case ExternKind::instance:
    return "instance";
  }
  return "?";
}

// Sorts without an item kind of their own fall into a default: a core tag is labelled core_type,
// and a value is labelled instance.
Item::Kind item_kind(SortRef s) {
  if (s.sort == Sort::core) {
    switch (s.core_sort) {
    case CoreSort::func:
      return Item::Kind::core_func;
    case CoreSort::table:
      return Item::Kind::core_table;
    case CoreSort::memory:
      return Item::Kind::core_memory;
    case CoreSort::global:
      return Item::Kind::core_global;
    case CoreSort::module:
      return Item::Kind::core_module;
    case CoreSort::instance:
      return Item::Kind::core_instance;
    default:
      return Item::Kind::core_type;
    }
  }
  switch (s.sort) {
  case Sort::func:
    return Item::Kind::func;
  case Sort::type:
    return Item::Kind::type;
  case Sort::component:
    return Item::Kind::component;
  default:
    return Item::Kind::instance;
  }
}

// Gives the index space an import lands in. Only core modules belong to a core space; the other
// kinds map to the component sort of the same name.
SortRef sort_of(ExternKind k) {
  switch (k) {
  case ExternKind::core_module:
    return {Sort::core, CoreSort::module};
  case ExternKind::func:
    return {Sort::func};
  case ExternKind::value:
    return {Sort::value};
  case ExternKind::type:
    return {Sort::type};
  case ExternKind::component:
    return {Sort::component};
  case ExternKind::instance:
    return {Sort::instance};
  }
  return {Sort::type};
}

// Returns an empty string for equal signatures and otherwise a description of the first list that
// differs, parameters before results. Parameter names are left out of the comparison.
std::string same_signature(const wasm::FuncType& host, const wasm::FuncType& declared) {
  std::vector<ValTypePtr> hp, dp, hr, dr;
  for (auto& p : host.params)
    hp.push_back(p.second);
  for (auto& p : declared.params)
    dp.push_back(p.second);
  if (auto diff = compare_lists(hp, dp); !diff.empty())
    return diff;
  // An optional result becomes a list of zero or one types, so a result present on one side only
  // is found by the same list comparison as the parameters.
  if (host.result)
    hr.push_back(host.result);
  if (declared.result)
    dr.push_back(declared.result);
  return compare_lists(hr, dr);
}

Result<void> store_value(CallContext& cx, const ValType& t, const Value& v, std::uint32_t p) {
  return store(cx, t, v, p);
}

// The reading and writing context of a call through the given canonical options. A trap inside
// realloc is reported through `realloc_trapped`.
CallContext make_context(ComponentStore& store, std::optional<Handle> memory,
                         std::optional<Handle> realloc, StringEncoding encoding, CallLimits limits,
                         bool* realloc_trapped) {
  CoreStore& core = *store.core;
  CallContext cx;
  cx.encoding = encoding;
  if (memory) {
    Handle mem = *memory;
    // Keeps the handle and asks the core for the memory on each call. A stored span could go
    // stale, since guest code, including realloc itself, may grow the memory and move it.
    cx.memory = [&core, mem] { return core.memory(mem); };
  } else {
    cx.memory = [] { return std::span<std::uint8_t>{}; };
  }
  if (realloc) {
    Handle fn = *realloc;
    cx.realloc = [&core, fn, limits,
                  realloc_trapped](std::uint32_t a, std::uint32_t b, std::uint32_t align,
                                   std::uint32_t size) -> std::expected<std::uint32_t, WasmError> {
      // Core code has a single 32-bit integer type without a sign, so the casts keep the bits:
      // 0x80000000 goes in as a negative number and comes out of the reverse cast below unchanged.
      CoreVal argv[] = {static_cast<std::int32_t>(a), static_cast<std::int32_t>(b),
                        static_cast<std::int32_t>(align), static_cast<std::int32_t>(size)};
      auto r = core.call(fn, argv, limits);
      if (!r) {
        // Only a failed call sets the flag, not a wrong result type below. call_lifted uses the
        // difference to decide whether the store stays usable. The flag must outlive the context,
        // because the lambda keeps its address.
        if (realloc_trapped)
          *realloc_trapped = true;
        return std::unexpected(std::move(r).error());
      }
      if (r->size() != 1 || !std::holds_alternative<std::int32_t>((*r)[0]))
        return std::unexpected(WasmError::text("realloc returned an unexpected type"));
      return static_cast<std::uint32_t>(std::get<std::int32_t>((*r)[0]));
    };
  }
  return cx;
}

// Executes a component's definitions in order, filling the scope's index spaces. With a store it
// also compiles modules, creates core instances and registers host functions; without one it only
// checks and resolves, and handles stay at their defaults. One evaluator serves the whole tree of
// nested components, so its budgets and its map of imported resources are shared by them.
class Evaluator {
public:
  // Nested components run their definitions anew each time they are instantiated, so a small
  // file could ask for exponential work: the evaluation gets a few times the file's definitions.
  Evaluator(const Linker& linker, ComponentStore* store, const ModuleTable* modules,
            const Component& top)
      : linker_(linker), store_(store), modules_(modules), steps_(4 * definitions(top) + 10000),
        steps_left_(steps_) {}

  // Items refer to items made before them, and a file can chain them (instances exporting the
  // one before, instance types exporting the one before) to any length: released newest first, no
  // release reaches further than one link.
  ~Evaluator() {
    // Clearing the scopes first destroys no tracked item, since made_ still refers to each of
    // them. Popping from the back then releases the newest first; the vector's own destructor
    // promises no order.
    scopes_.clear();
    while (!made_.empty())
      made_.pop_back();
  }

  // Scopes of the evaluation keep what they push in its order of making.
  void track(Scope& s) { s.made = &made_; }

  // Runs the definitions of `c` in `scope`. `args` satisfy imports of nested components; the
  // outermost component's imports go to the linker.
  Result<void> run(const Component& c, Scope& scope,
                   const std::map<std::string, ItemPtr, std::less<>>* args) {
    for (auto& d : c.defs) {
      if (steps_left_ == 0)
        return std::unexpected(err(fmt::format(
            "nested components instantiated too often (more than {} definitions to evaluate)",
            steps_)));
      --steps_left_;
      if (auto r = step(d, scope, args); !r)
        return r;
    }
    return {};
  }

private:
  // Null when resolving without a store; the steps below test it to decide whether to touch the
  // core at all.
  CoreStore* core() { return store_ ? store_->core.get() : nullptr; }

  Result<void> step(const Definition& d, Scope& s,
                    const std::map<std::string, ItemPtr, std::less<>>* args) {
    switch (d.kind) {
    case Definition::Kind::core_module: {
      auto item = std::make_shared<Item>(Item{Item::Kind::core_module});
      if (core()) {
        const CompiledModule* compiled = nullptr;
        if (modules_)
          if (auto it = modules_->find(d.module.data()); it != modules_->end())
            compiled = it->second.get();
        auto h = compiled ? core()->adopt(*compiled) : core()->compile(d.module);
        if (!h)
          return std::unexpected(std::move(h).error());
        item->handle = *h;
      }
      s.push({Sort::core, CoreSort::module}, item);
      return {};
    }
    case Definition::Kind::core_type:
      s.push({Sort::core, CoreSort::type}, std::make_shared<Item>(Item{Item::Kind::core_type}));
      return {};
    case Definition::Kind::core_instance:
      return core_instance(d.core_instance, s);
    case Definition::Kind::component: {
      auto item = std::make_shared<Item>(Item{Item::Kind::component});
      // Only records the definition and its scope. Its body runs when an instance definition names
      // it, once for each such instance.
      item->component = d.component.get();
      item->scope = &s;
      s.push({Sort::component}, item);
      return {};
    }
    case Definition::Kind::instance:
      return instance(d.instance, s);
    case Definition::Kind::alias:
      if (d.alias.target == 0x01)
        return core_alias(d.alias, s);
      return alias_in(s, d.alias);
    case Definition::Kind::type: {
      auto e = resolve_type(s, *d.type);
      if (!e)
        return std::unexpected(e.error());
      s.push_type(std::move(*e));
      return {};
    }
    case Definition::Kind::canon:
      return canon(d.canon, s);
    case Definition::Kind::start:
      return std::unexpected(err("component start functions are not supported"));
    case Definition::Kind::import:
      return import(d.import, s, args);
    case Definition::Kind::export_: {
      auto item = s.at(d.export_.item.sort, d.export_.item.index);
      if (!item)
        return std::unexpected(item.error());
      // The export is recorded under its name and also pushed as a new item, because an export
      // takes the next index of its sort and later definitions may use that index.
      s.exports[d.export_.name] = *item;
      s.push(d.export_.item.sort, *item);
      return {};
    }
    }
    return {};
  }

  Result<void> core_instance(const CoreInstance& ci, Scope& s) {
    // Only real instantiations count toward the limit; a group of inline exports runs no code. The
    // count is kept without a store too, so checking a component and running it agree on this
    // limit.
    if (!ci.inline_exports && ++core_instances_ > kMaxCoreInstances)
      return std::unexpected(
          err(fmt::format("too many core module instances (more than {})", kMaxCoreInstances)));
    auto item = std::make_shared<Item>(Item{Item::Kind::core_instance});
    if (ci.inline_exports) {
      std::vector<std::pair<std::string, Handle>> fields;
      for (auto& [name, idx] : ci.exports) {
        auto e = s.at({Sort::core, idx.sort}, idx.index);
        if (!e)
          return std::unexpected(e.error());
        // The names are kept on the item as well as in the core object, so core_alias can return
        // the original item, even when there is no core store.
        item->exports[name] = *e;
        fields.emplace_back(name, (*e)->handle);
      }
      if (core()) {
        auto h = core()->make_object(fields);
        if (!h)
          return std::unexpected(h.error());
        item->handle = *h;
      }
    } else {
      // Instantiates a module with earlier core instances as its named imports. The arguments are
      // looked up in the instance space even without a store, so bad indices are reported either
      // way.
      auto mod = s.at({Sort::core, CoreSort::module}, ci.module);
      if (!mod)
        return std::unexpected(mod.error());
      std::vector<std::pair<std::string, Handle>> imports;
      for (auto& [name, idx] : ci.args) {
        auto a = s.at({Sort::core, CoreSort::instance}, idx);
        if (!a)
          return std::unexpected(a.error());
        imports.emplace_back(name, (*a)->handle);
      }
      if (core()) {
        auto h = core()->instantiate((*mod)->handle, imports, core()->limits(true));
        if (!h) {
          // Start code that traps may have left shared state half changed. The flag makes
          // call_lifted refuse to enter the store from then on; a failure to link, which is not a
          // trap, does not set it.
          if (h.error().trap)
            store_->trapped = true;
          return std::unexpected(std::move(h).error());
        }
        item->handle = *h;
      }
    }
    s.push({Sort::core, CoreSort::instance}, item);
    return {};
  }

  Result<void> core_alias(const Alias& a, Scope& s) {
    auto inst = s.at({Sort::core, CoreSort::instance}, a.instance_or_count);
    if (!inst)
      return std::unexpected(inst.error());
    auto item = std::make_shared<Item>(Item{item_kind(a.sort)});
    // Only inline instances carry an export map. For an instantiated module the core is asked for
    // the export by name, and without a store the new item stands with a default handle.
    if (auto it = (*inst)->exports.find(a.name); it != (*inst)->exports.end()) {
      item = it->second;
    } else if (core()) {
      auto h = core()->get((*inst)->handle, a.name);
      if (!h)
        return std::unexpected(err(
            fmt::format("core instance {} has no export named `{}`", a.instance_or_count, a.name)));
      item->handle = *h;
    }
    s.push(a.sort, item);
    return {};
  }

  // Dispatches on the operation: 0x03 makes a drop function, 0x01 lowers a host function, and 0x00
  // goes on below to lift a core function to a component function. A lifted function is only
  // described here; call_lifted runs it.
  Result<void> canon(const Canon& c, Scope& s) {
    if (c.op == 0x03)
      return resource_drop(c, s);
    if (c.op != 0x00 && c.op != 0x01)
      return std::unexpected(err("resources defined by a component are not supported"));
    if (c.op == 0x01)
      return lower(c, s);
    auto corefn = s.at({Sort::core, CoreSort::func}, c.func);
    if (!corefn)
      return std::unexpected(corefn.error());
    auto ty = s.type(c.type);
    if (!ty)
      return std::unexpected(ty.error());
    if (ty->kind != TypeEntry::Kind::func)
      return std::unexpected(err(fmt::format("type index {} is not a function type", c.type)));
    auto f = std::make_shared<LiftedFunc>();
    // The function type is copied, so a LiftedFunc can be used after the evaluator and its type
    // items are gone.
    f->type = *ty->func;
    f->core = (*corefn)->handle;
    f->encoding = static_cast<StringEncoding>(c.opts.string_encoding);
    // Looks up one optional canonical option and stores its handle. An option not given leaves the
    // output empty and is no error, while an index that does not exist is.
    auto opt = [&](std::optional<std::uint32_t> idx, CoreSort sort,
                   std::optional<Handle>& out) -> Result<void> {
      if (!idx)
        return {};
      auto e = s.at({Sort::core, sort}, *idx);
      if (!e)
        return std::unexpected(e.error());
      out = (*e)->handle;
      return {};
    };
    if (auto r = opt(c.opts.memory, CoreSort::memory, f->memory); !r)
      return r;
    if (auto r = opt(c.opts.realloc, CoreSort::func, f->realloc); !r)
      return r;
    if (auto r = opt(c.opts.post_return, CoreSort::func, f->post_return); !r)
      return r;
    auto item = std::make_shared<Item>(Item{Item::Kind::func});
    item->func = std::move(f);
    s.push({Sort::func}, item);
    return {};
  }

  // The core function that drops a handle of a host resource: a borrow ends its loan, an own
  // handle ends the host's value.
  Result<void> resource_drop(const Canon& c, Scope& s) {
    // For this operation the field func holds the index of the resource type, not of a function.
    auto ty = s.type(c.func);
    if (!ty)
      return std::unexpected(ty.error());
    if (ty->kind != TypeEntry::Kind::resource)
      return std::unexpected(err(fmt::format("type index {} is not a resource type", c.func)));
    auto item = std::make_shared<Item>(Item{Item::Kind::core_func});
    if (core()) {
      const HostResource* host = nullptr;
      // The host side is resolved once, at instantiation, by the resource's name. The pointer
      // leads into the linker, so the linker has to live as long as the guest can call this
      // function.
      if (auto it = resources_.find(ty->resource); it != resources_.end())
        host = it->second;
      ComponentStore* store = store_;
      std::string name = ty->resource;
      HostFunc h;
      h.params = {CoreType::i32};
      h.body = [store, host, name](
                   std::span<const CoreVal> a) -> std::expected<std::vector<CoreVal>, WasmError> {
        auto index = static_cast<std::uint32_t>(std::get<std::int32_t>(a[0]));
        auto e = store->handle(index, name);
        if (!e)
          return std::unexpected(std::move(e).error());
        // The entry is copied because removing the handle destroys it. Removal comes before the
        // host's drop, so the index is already dead if that callback uses the store.
        HandleEntry entry = **e;
        store->remove_handle(index);
        if (!entry.own) {
          // Balances the increment made when the borrow was handed to the guest; call_lifted fails
          // a call that ends with the count above zero. The test keeps an unsigned count from
          // wrapping below zero.
          if (store->borrows_in_call)
            --store->borrows_in_call;
        } else if (host && host->drop) {
          host->drop(*store, entry.rep);
        }
        return std::vector<CoreVal>{};
      };
      item->handle = core()->host_function(std::move(h));
    }
    s.push({Sort::core, CoreSort::func}, item);
    return {};
  }

  // A host function made callable from core code: arguments lifted from the guest, the result
  // lowered back, through the options of the lowering.
  Result<void> lower(const Canon& c, Scope& s) {
    auto fn = s.at({Sort::func}, c.func);
    if (!fn)
      return std::unexpected(fn.error());
    // Only functions imported from the linker have a host function. One that this component, or a
    // nested one, has lifted is refused.
    const HostFunction* hf = (*fn)->host;
    if (!hf)
      return std::unexpected(err("lowering component functions into core code is not supported"));
    std::optional<Handle> memory, realloc;
    if (c.opts.memory) {
      auto m = s.at({Sort::core, CoreSort::memory}, *c.opts.memory);
      if (!m)
        return std::unexpected(m.error());
      memory = (*m)->handle;
    }
    if (c.opts.realloc) {
      auto r = s.at({Sort::core, CoreSort::func}, *c.opts.realloc);
      if (!r)
        return std::unexpected(r.error());
      realloc = (*r)->handle;
    }
    auto item = std::make_shared<Item>(Item{Item::Kind::core_func});
    if (core()) {
      const wasm::FuncType& ft = hf->type;
      HostFunc h;
      std::size_t count = 0;
      for (auto& [_, t] : ft.params)
        count += t->flat.size();
      // Parameters that flatten to more than kMaxFlatParams core values travel through memory, and
      // the core function then takes one i32 pointer in their place.
      if (count > kMaxFlatParams)
        h.params = {CoreType::i32};
      else
        for (auto& [_, t] : ft.params)
          h.params.insert(h.params.end(), t->flat.begin(), t->flat.end());
      // A result with too many flat values is written to memory at an address the caller passes as
      // an extra last parameter, and the core function returns nothing itself. The same flag
      // steers the reading of arguments and the writing of the result below.
      bool retptr = ft.result && ft.result->flat.size() > kMaxFlatResults;
      if (retptr)
        h.params.push_back(CoreType::i32);
      else if (ft.result)
        h.results = ft.result->flat;
      auto encoding = static_cast<StringEncoding>(c.opts.string_encoding);
      ComponentStore* store = store_;
      const CallLimits limits = store->core->limits();
      // The body outlives this evaluation, so it captures the store and the linker's function by
      // pointer and the rest by value. Both the store and the linker must outlive the core
      // instances that import it.
      h.body = [store, hf, memory, realloc, encoding, retptr, limits](
                   std::span<const CoreVal> a) -> std::expected<std::vector<CoreVal>, WasmError> {
        // A host function reached from inside the guest's realloc while a result is lowered.
        if (!store->may_leave)
          return std::unexpected(WasmError::text("cannot leave component instance"));
        // The guest's realloc runs within the bound of the export call this host call serves.
        auto cx = make_context(*store, memory, realloc, encoding, limits, nullptr);
        cx.import_call = true;
        // Guest handles become the host's values: an own handle leaves the table, a borrow is
        // only read for the call. Own results enter the table.
        cx.lift_handle = [store](const ValType& t,
                                 std::uint32_t index) -> std::expected<std::uint64_t, WasmError> {
          auto e = store->handle(index, t.resource);
          if (!e)
            return std::unexpected(std::move(e).error());
          // The value is copied out first, because removing an own handle destroys the entry.
          // After the transfer the guest's index is dead, and using it again reports an unknown
          // handle.
          const std::uint64_t rep = (*e)->rep;
          if (t.kind == TypeKind::own) {
            if (!(*e)->own)
              return std::unexpected(WasmError::text("cannot lift own handle from a borrow"));
            store->remove_handle(index);
          }
          return rep;
        };
        cx.lower_handle = [store](const ValType& t,
                                  std::uint64_t rep) -> std::expected<std::uint32_t, WasmError> {
          auto index = store->add_handle({t.resource, rep, t.kind == TypeKind::own});
          if (index && t.kind == TypeKind::borrow)
            ++store->borrows_in_call;
          return index;
        };
        // The trailing result pointer is not one of the function's parameters, so it is cut off
        // before lifting.
        auto args = lift_params(cx, hf->type.params, retptr ? a.first(a.size() - 1) : a);
        if (!args)
          return std::unexpected(std::move(args).error());
        auto r = hf->body(*store, *args);
        cx.guest_ran(); // the host body may have called back into the guest
        if (!r)
          return std::unexpected(std::move(r).error());
        std::vector<CoreVal> out;
        if (!hf->type.result)
          return out;
        const ValType& rt = *hf->type.result;
        std::uint32_t p = 0;
        if (retptr) {
          p = static_cast<std::uint32_t>(std::get<std::int32_t>(a.back()));
          // The pointer comes from the guest and must fit the result type: with an alignment of 4,
          // address 10 leaves 2 and is refused.
          if (p % rt.align)
            return std::unexpected(WasmError::text("pointer not aligned"));
          // Added in 64 bits because a 32-bit sum could wrap: 0xFFFFFFF8 plus a size of 16 would
          // become 8 and pass, while here it is 4294967304. The size is read after the host body
          // ran, as the memory may have grown meanwhile.
          if (std::uint64_t(p) + rt.size > cx.bytes().size())
            return std::unexpected(WasmError::text("pointer out of bounds"));
        }
        // While the result is written, the guest's realloc may run but must not call back out to
        // the host; the check at the top of this body turns such a call into an error. The flag is
        // set again before the error test, so a failed lowering does not leave it cleared.
        store->may_leave = false;
        auto lowered = retptr ? store_value(cx, rt, *r, p) : lower_flat(cx, rt, *r, out);
        store->may_leave = true;
        if (!lowered)
          return std::unexpected(std::move(lowered).error());
        return out;
      };
      item->handle = core()->host_function(std::move(h));
    }
    s.push({Sort::core, CoreSort::func}, item);
    return {};
  }

  // Makes an instance either by grouping existing items under names, which runs nothing, or by
  // running a component's definitions in a new scope and taking over that scope's exports.
  Result<void> instance(const Instance& in, Scope& s) {
    auto item = std::make_shared<Item>(Item{Item::Kind::instance});
    if (in.inline_exports) {
      for (auto& [name, idx] : in.items) {
        auto e = s.at(idx.sort, idx.index);
        if (!e)
          return std::unexpected(e.error());
        item->exports[name] = *e;
      }
    } else {
      auto comp = s.at({Sort::component}, in.component);
      if (!comp)
        return std::unexpected(comp.error());
      // A component passed in as an import has no body recorded on its item, so there is nothing
      // to run.
      if (!(*comp)->component)
        return std::unexpected(err("imported components cannot be instantiated"));
      std::map<std::string, ItemPtr, std::less<>> args;
      // Arguments are looked up in the scope that instantiates, while the body below runs under
      // the scope where the component was defined.
      for (auto& [name, idx] : in.items) {
        auto e = s.at(idx.sort, idx.index);
        if (!e)
          return std::unexpected(e.error());
        args[name] = *e;
      }
      // Counts instantiations currently in progress, not their total, and so bounds the recursion
      // through run and step. A failure returns without counting down, which is harmless because
      // an error ends the whole evaluation.
      if (++depth_ > kMaxNesting)
        return std::unexpected(err("nesting too deep"));
      auto inner = std::make_unique<Scope>();
      inner->parent = (*comp)->scope;
      inner->made = &made_;
      if (auto r = run(*(*comp)->component, *inner, &args); !r)
        return r;
      --depth_;
      item->exports = inner->exports;
      // The scope is kept although its exports were copied: components defined in it still point
      // to it as their parent and may be exported and instantiated later.
      scopes_.push_back(std::move(inner));
    }
    s.push({Sort::instance}, item);
    return {};
  }

  // A nested component takes its imports from the arguments of its instantiation. The outermost
  // one has no arguments and builds each imported instance from the linker, checking it against
  // the declared instance type.
  Result<void> import(const Import& im, Scope& s,
                      const std::map<std::string, ItemPtr, std::less<>>* args) {
    if (args) {
      auto it = args->find(im.name);
      if (it == args->end())
        return std::unexpected(err(fmt::format("missing instantiation argument `{}`", im.name)));
      if (im.desc.kind == ExternKind::type) {
        // A type argument is pushed as a new item with the argument's type, so a resource keeps
        // its original name and its handles still match inside the nested component.
        s.push_type(it->second->type);
        return {};
      }
      s.push(sort_of(im.desc.kind), it->second);
      return {};
    }
    // Puts the general message first and the particular cause second, and marks the error as no
    // trap, since no guest code is involved.
    auto fail = [&](std::string cause) {
      return WasmError{{fmt::format("component imports {} `{}`, but a matching implementation "
                                    "was not found in the linker",
                                    extern_kind_name(im.desc.kind), im.name),
                        std::move(cause)},
                       false};
    };
    if (im.desc.kind != ExternKind::instance)
      return std::unexpected(
          fail(fmt::format("{} implementation is missing", extern_kind_name(im.desc.kind))));
    auto ty = s.type(im.desc.index);
    if (!ty)
      return std::unexpected(ty.error());
    if (ty->kind != TypeEntry::Kind::instance)
      return std::unexpected(
          err(fmt::format("type index {} is not an instance type", im.desc.index)));
    auto* defined = linker_.find(im.name);
    if (!defined)
      return std::unexpected(fail("instance implementation is missing"));
    auto item = std::make_shared<Item>(Item{Item::Kind::instance});
    // Walks what the component declares, not what the linker offers: extra host functions are
    // ignored, and a missing one is an error.
    for (auto& [name, ext] : *ty->exports) {
      auto& [kind, entry] = ext;
      if (kind == ExternKind::type) {
        if (entry.kind == TypeEntry::Kind::resource && entry.declared) {
          auto r = defined->resources.find(name);
          if (r == defined->resources.end())
            return std::unexpected(fail("resource implementation is missing"));
          // Remembered by name for resource_drop, which finds the host's drop callback here. The
          // import therefore has to be evaluated before the drop function is defined.
          resources_[name] = &r->second;
        }
        auto t = std::make_shared<Item>(Item{Item::Kind::type});
        t->type = entry;
        item->exports[name] = t;
        continue;
      }
      if (kind != ExternKind::func)
        return std::unexpected(
            fail(fmt::format("{} implementation is missing", extern_kind_name(kind))));
      auto hf = defined->funcs.find(name);
      if (hf == defined->funcs.end())
        return std::unexpected(fail("function implementation is missing"));
      if (entry.kind != TypeEntry::Kind::func)
        return std::unexpected(
            err(fmt::format("import `{}` of `{}` is not a function type", name, im.name)));
      // Checked at link time because the lowered function uses the host's own type to lift and
      // lower values. A mismatch let through would read the guest's arguments in the wrong layout.
      if (auto diff = same_signature(hf->second.type, *entry.func); !diff.empty())
        return std::unexpected(
            fail(fmt::format("type mismatch for function `{}`: {}", name, diff)));
      auto f = std::make_shared<Item>(Item{Item::Kind::func});
      f->host = &hf->second;
      item->exports[name] = f;
    }
    s.push({Sort::instance}, item);
    return {};
  }

  // Counts the definitions written in the file, each nested component once however often it is
  // instantiated. The explicit list of work avoids recursion on deeply nested input.
  static std::uint64_t definitions(const Component& top) {
    std::uint64_t n = 0;
    std::vector<const Component*> todo{&top};
    while (!todo.empty()) {
      const Component* c = todo.back();
      todo.pop_back();
      n += c->defs.size();
      for (auto& d : c->defs)
        if (d.kind == Definition::Kind::component && d.component)
          todo.push_back(d.component.get());
    }
    return n;
  }

  const Linker& linker_;
  ComponentStore* store_;
  const ModuleTable* modules_;
  const std::uint64_t steps_;
  std::uint64_t steps_left_;
  std::map<std::string, const HostResource*, std::less<>> resources_; // imported, by name
  std::size_t depth_ = 0;
  std::vector<std::unique_ptr<Scope>> scopes_;
  std::vector<ItemPtr> made_;
  std::size_t core_instances_ = 0;
};

} // namespace

// Evaluates a component and keeps only a description of its exports. A null store gives a check
// without running code; with a store, the same pass also instantiates the core modules. An error
// may leave core instances already created in the store.
std::expected<ComponentInstance, WasmError> ComponentInstance::resolve(const Component& c,
                                                                       const Linker& linker,
                                                                       ComponentStore* store,
                                                                       const ModuleTable* modules) {
  Evaluator ev(linker, store, modules, c);
  // The start functions of every core instance count in one bound of instantiation.
  std::optional<CoreStore::Bound> bound;
  if (store)
    bound.emplace(*store->core, store->core->limits(true));
  Scope top; // released before the evaluator
  ev.track(top);
  if (auto r = ev.run(c, top, nullptr); !r)
    return std::unexpected(std::move(r).error());
  ComponentInstance out;
  ExportMemo memo;
  // Only the exports of the outermost component are expanded. The descriptions hold shared
  // pointers of their own, so they stay valid when the scope and the evaluator are destroyed on
  // return.
  for (auto& [name, item] : top.exports)
    out.exports_.emplace(name, info_of(*item, true, memo));
  return out;
}

// Calls a lifted function: lowers the arguments into guest memory, runs the core function, lifts
// the result, then lets the guest clean up. A failure inside guest code marks the store as
// trapped, and later calls are refused at the check below.
std::expected<std::optional<Value>, WasmError> call_lifted(ComponentStore& store,
                                                           const LiftedFunc& f,
                                                           const std::vector<Value>& args,
                                                           CallLimits limits) {
  if (store.trapped)
    return std::unexpected(WasmError{{"cannot enter component instance"}, true});
  CoreStore& core = *store.core;
  CoreStore::Session session(core);
  // One bound for the whole call: the reallocs of its arguments, the call with every host
  // function and realloc inside it, and post-return.
  CoreStore::Bound bound(core, limits);
  // For failures after which the guest's state can no longer be relied on. Arguments that simply
  // cannot be lowered return a plain error instead, and the store stays usable.
  auto guest_failed = [&](WasmError e) {
    store.trapped = true;
    return std::unexpected(std::move(e));
  };
  bool realloc_trapped = false;
  auto cx = make_context(store, f.memory, f.realloc, f.encoding, limits, &realloc_trapped);
  ComponentStore* sp = &store;
  cx.lower_handle = [sp](const ValType& t,
                         std::uint64_t rep) -> std::expected<std::uint32_t, WasmError> {
    auto index = sp->add_handle({t.resource, rep, t.kind == TypeKind::own});
    if (index && t.kind == TypeKind::borrow)
      ++sp->borrows_in_call;
    return index;
  };
  cx.lift_handle = [sp](const ValType& t,
                        std::uint32_t index) -> std::expected<std::uint64_t, WasmError> {
    auto e = sp->handle(index, t.resource);
    if (!e)
      return std::unexpected(std::move(e).error());
    const std::uint64_t rep = (*e)->rep;
    if (t.kind == TypeKind::own)
      sp->remove_handle(index);
    return rep;
  };
  // Starts the count of borrows lent to the guest afresh, before the arguments are lowered,
  // because lowering them is what raises it. Passing two borrows makes it 2; if the guest drops
  // just one, 1 is left and the call fails below.
  store.borrows_in_call = 0;
  auto flat = lower_params(cx, f.type.params, args);
  if (!flat) {
    // Lowering can fail because of the host's values or because the guest's realloc failed. Only
    // the second has run guest code that broke off midway, so only that one closes the store.
    if (realloc_trapped)
      return guest_failed(std::move(flat).error());
    return std::unexpected(std::move(flat).error());
  }
  auto results = core.call(f.core, *flat, limits);
  cx.guest_ran();
  if (!results)
    return guest_failed(std::move(results).error());
  // Every borrow lent to the guest for this call must have been dropped by now.
  if (store.borrows_in_call) {
    store.borrows_in_call = 0;
    return guest_failed(WasmError{{"borrow handles still remain at the end of the call"}, true});
  }
  if (!f.type.result)
    return std::optional<Value>{};
  if (results->size() != 1 || !std::holds_alternative<std::int32_t>((*results)[0]))
    return std::unexpected(WasmError::text("core function returned an unexpected type"));
  auto ret = std::get<std::int32_t>((*results)[0]);
  // Lifting comes before post-return, since post-return may free the memory the result is read
  // from. The returned value must therefore be complete at this point.
  auto value = lift_result(cx, *f.type.result, static_cast<std::uint32_t>(ret));
  if (!value)
    return std::unexpected(std::move(value).error());
  if (f.post_return) {
    // Post-return receives the same raw core value the function returned, so the guest can find
    // what it allocated. It runs under the bound of the whole call, and its failure discards the
    // lifted value.
    CoreVal argv[] = {ret};
    if (auto r = core.call(*f.post_return, argv, limits); !r)
      return guest_failed(std::move(r).error());
  }
  return std::optional<Value>{std::move(*value)};
}

} // namespace tarn::wasm
