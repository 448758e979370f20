// Core wasm on V8: engine bring-up, isolates with a watchdog, compile/instantiate/call, host
// functions, trap texts. C++ exceptions never cross V8 frames: host bodies are called under catch.
#include "tarn/wasm/core_store.hpp"

#include <libplatform/libplatform.h>
#include <v8.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

namespace tarn::wasm {
namespace {

using Clock = std::chrono::steady_clock;

// One V8 platform for the process; never torn down (isolates come and go).
void ensure_v8() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Limits per extension: 1 GiB of linear memory (16384 pages), tables of 1,000,000 entries.
    v8::V8::SetFlagsFromString("--wasm-max-mem-pages=16384 --wasm-max-table-size=1000000");
    v8::V8::InitializeICUDefaultLocation("");
    v8::V8::InitializeExternalStartupData("");
    static std::unique_ptr<v8::Platform> platform = v8::platform::NewDefaultPlatform();
    v8::V8::InitializePlatform(platform.get());
    v8::V8::Initialize();
  });
}

// The engine's trap messages mapped to the texts extensions and tests see.
std::string trap_description(const std::string& engine) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"unreachable", "wasm `unreachable` instruction executed"},
      {"memory access out of bounds", "out of bounds memory access"},
      {"divide by zero", "integer divide by zero"},
      {"remainder by zero", "integer divide by zero"},
      {"divide result unrepresentable", "integer overflow"},
      {"float unrepresentable in integer range", "invalid conversion to integer"},
      {"null function or function signature mismatch", "indirect call type mismatch"},
      {"function signature mismatch", "indirect call type mismatch"},
      {"table index is out of bounds", "undefined element: out of bounds table access"},
      {"invalid index into function table", "undefined element: out of bounds table access"},
      {"Maximum call stack size exceeded", "call stack exhausted"},
  };
  for (auto [from, to] : table)
    if (engine == from)
      return std::string(to);
  return engine;
}

std::chrono::milliseconds env_limit(const char* name, std::chrono::milliseconds fallback) {
  if (const char* v = std::getenv(name)) {
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    // Capped so that deadlines in the clock's nanoseconds cannot overflow.
    if (end != v && *end == 0 && ms > 0)
      return std::chrono::milliseconds(std::min(ms, 1000000000LL));
  }
  return fallback;
}

} // namespace

std::chrono::milliseconds CoreStore::call_limit() {
  return env_limit("TARN_WASM_CALL_LIMIT_MS", std::chrono::seconds(5));
}
std::chrono::milliseconds CoreStore::long_call_limit() {
  return env_limit("TARN_WASM_CALL_LIMIT_MS", std::chrono::seconds(30));
}
std::chrono::milliseconds CoreStore::wall_limit() {
  return env_limit("TARN_WASM_WALL_LIMIT_MS", std::chrono::seconds(120));
}
std::chrono::milliseconds CoreStore::long_wall_limit() {
  return env_limit("TARN_WASM_WALL_LIMIT_MS", std::chrono::seconds(300));
}

// Keeps the bound of the call in progress and stops guest code that runs past it. Guest time is
// counted while guest code runs, at any depth; host functions stop the count (and are never
// interrupted: a bound they outlive is found spent when guest code is to run again). Every change
// happens under the mutex, and so does the terminate, so it can only hit the bound that is open.
class Watchdog {
public:
  explicit Watchdog(v8::Isolate* isolate) : isolate_(isolate) {
    thread_ = std::thread([this] { run(); });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Opens a bound; false when one is open already (an entry made inside it counts in it).
  bool open(CallLimits limits) {
    std::lock_guard lock(mu_);
    if (open_)
      return false;
    const auto now = Clock::now();
    open_ = true;
    running_ = fired_ = false;
    guest_left_ = limits.guest;
    wall_end_ = now + limits.wall;
    // The thread looks again within a second; wake it early only for a bound that may end
    // sooner, so that ordinary calls cost no thread switch.
    if (now + std::min<Clock::duration>(limits.guest, limits.wall) + kPoll < planned_)
      cv_.notify_all();
    return true;
  }
  void close() {
    std::lock_guard lock(mu_);
    open_ = running_ = false;
  }
  // Guest code is about to run (an entry, or a host function returning into it); false when the
  // bound is spent, and then nothing may run.
  bool enter() {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (fired_ || guest_left_ <= Clock::duration::zero() || now >= wall_end_)
      return false;
    running_ = true;
    since_ = now;
    return true;
  }
  // Guest code stopped (its entry returned, or it called a host function); false when the
  // watchdog already stopped it.
  bool leave() {
    std::lock_guard lock(mu_);
    if (running_) {
      guest_left_ -= Clock::now() - since_;
      running_ = false;
    }
    return !fired_;
  }

private:
  // How late past its limit guest code may be stopped at worst.
  static constexpr Clock::duration kPoll = std::chrono::milliseconds(10);

  // What is left of the open bound can only run out in real time, so the thread looks again by
  // the moment it could have run out (every kPoll once that is nearer): entries into guest code,
  // however many host calls a guest makes, never need to wake it.
  void run() {
    pthread_setname_np(pthread_self(), "wasm-watchdog");
    std::unique_lock lock(mu_);
    while (!stop_) {
      const auto now = Clock::now();
      auto next = now + std::chrono::seconds(1);
      if (open_ && !fired_) {
        const auto guest = guest_left_ - (running_ ? now - since_ : Clock::duration::zero());
        const auto left = std::min(guest, wall_end_ - now);
        if (running_ && left <= Clock::duration::zero()) {
          fired_ = true;
          isolate_->TerminateExecution();
          continue;
        }
        next = std::min(next, now + std::max(left, kPoll));
      }
      planned_ = next;
      cv_.wait_until(lock, planned_);
    }
  }

  v8::Isolate* isolate_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  bool stop_ = false, open_ = false, running_ = false, fired_ = false;
  Clock::duration guest_left_{};
  Clock::time_point wall_end_{}, since_{}, planned_{};
};

struct CoreStore::Impl {
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator;
  v8::Isolate* isolate = nullptr;
  v8::Global<v8::Context> context;
  std::vector<v8::Global<v8::Value>> values;
  std::vector<std::unique_ptr<HostFunc>> host_funcs;
  std::unique_ptr<Watchdog> watchdog;
  int depth = 0; // nesting of guest entries (host -> guest re-entry)
  std::atomic<std::thread::id> session_thread{}; // the thread whose session holds the isolate
  bool in_session() const {
    return session_thread.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  std::optional<WasmError> host_error; // a host function's failure, carried across V8 frames
  CallLimits export_limits = CoreStore::export_limits(), long_limits = CoreStore::long_limits();

  ~Impl() {
    watchdog.reset();
    {
      v8::Locker locker(isolate);
      v8::Isolate::Scope scope(isolate);
      values.clear();
      context.Reset();
    }
    isolate->Dispose();
  }

  Handle keep(v8::Local<v8::Value> v) {
    values.emplace_back(isolate, v);
    return Handle(static_cast<std::uint32_t>(values.size() - 1));
  }
  v8::Local<v8::Value> at(Handle h) {
    auto i = static_cast<std::uint32_t>(h);
    if (i >= values.size())
      return v8::Undefined(isolate);
    return values[i].Get(isolate);
  }

  // The pending error of a failed V8 operation.
  WasmError failure(v8::TryCatch& tc, bool timed_out) {
    if (host_error) {
      WasmError e = std::move(*host_error);
      host_error.reset();
      return e;
    }
    if (timed_out || tc.HasTerminated())
      return time_limit_trap();
    auto ctx = context.Get(isolate);
    v8::Local<v8::Value> ex = tc.Exception();
    std::string name, message;
    if (!ex.IsEmpty() && ex->IsObject()) {
      auto obj = ex.As<v8::Object>();
      v8::Local<v8::Value> v;
      if (obj->Get(ctx, v8::String::NewFromUtf8Literal(isolate, "message")).ToLocal(&v))
        message = *v8::String::Utf8Value(isolate, v);
      if (obj->Get(ctx, v8::String::NewFromUtf8Literal(isolate, "name")).ToLocal(&v))
        name = *v8::String::Utf8Value(isolate, v);
    } else if (!ex.IsEmpty()) {
      message = *v8::String::Utf8Value(isolate, ex);
    }
    if (name == "RuntimeError" || (name == "RangeError" && message.starts_with("Maximum call")))
      return WasmError::trap_text(trap_description(message));
    return WasmError::text(message.empty() ? "wasm engine error" : message);
  }

  // Runs `run_guest` (one V8 call into guest code) as a guest entry: within the open bound, or
  // within one of `limits` opened for it alone. A spent bound refuses the entry before anything
  // runs. A host function that failed inside fails the entry even when the guest went on after
  // it (an exception handler can catch what the host throws). After the outermost entry, a
  // terminate meant for this call is cleared, whether or not it hit guest code.
  template <class T, class F>
  std::expected<v8::Local<T>, WasmError> enter_guest(CallLimits limits, F&& run_guest) {
    const bool outer = depth == 0;
    const bool own = outer && watchdog->open(limits); // a nested entry is inside its bound
    if (!watchdog->enter()) {
      if (own)
        watchdog->close();
      return std::unexpected(time_limit_trap());
    }
    v8::TryCatch tc(isolate);
    ++depth;
    v8::MaybeLocal<T> r = run_guest();
    --depth;
    const bool fired = !watchdog->leave();
    if (own)
      watchdog->close();
    v8::Local<T> out;
    std::optional<WasmError> error;
    if (!r.ToLocal(&out) || host_error)
      error = failure(tc, fired);
    if (outer && (fired || error))
      isolate->CancelTerminateExecution();
    if (error)
      return std::unexpected(std::move(*error));
    return out;
  }

  static WasmError time_limit_trap() {
    return WasmError::trap_text("execution time limit exceeded");
  }

  // Ends the guest's call from inside a host function: the thrown error unwinds it at once, and
  // the terminate (which no guest handler can catch) stops it should it catch the error.
  void fail_host_call(WasmError e) {
    host_error = std::move(e);
    isolate->ThrowError(v8::String::NewFromUtf8Literal(isolate, "host function failed"));
    isolate->TerminateExecution();
  }
};

CoreStore::Bound::Bound(CoreStore& store, CallLimits limits)
    : impl_(*store.impl_), own_(impl_.watchdog->open(limits)) {}

CoreStore::Bound::~Bound() {
  if (own_)
    impl_.watchdog->close();
}

namespace {

v8::Local<v8::Value> to_js(v8::Isolate* iso, const CoreVal& v) {
  return std::visit(
      [&](auto x) -> v8::Local<v8::Value> {
        using T = decltype(x);
        if constexpr (std::is_same_v<T, std::int32_t>)
          return v8::Integer::New(iso, x);
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return v8::BigInt::New(iso, x);
        else
          return v8::Number::New(iso, static_cast<double>(x));
      },
      v);
}

CoreVal from_js(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, CoreType t) {
  switch (t) {
  case CoreType::i32:
    return static_cast<std::int32_t>(v->Int32Value(ctx).FromMaybe(0));
  case CoreType::i64:
    if (v->IsBigInt())
      return v.As<v8::BigInt>()->Int64Value();
    return std::int64_t{0};
  case CoreType::f32:
    return static_cast<float>(v->NumberValue(ctx).FromMaybe(0));
  case CoreType::f64:
    return v->NumberValue(ctx).FromMaybe(0);
  }
  return std::int32_t{0};
}

CoreVal from_js_any(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  if (v->IsBigInt())
    return v.As<v8::BigInt>()->Int64Value();
  if (v->IsInt32())
    return v->Int32Value(ctx).FromMaybe(0);
  return v->NumberValue(ctx).FromMaybe(0);
}

// Locks and enters the isolate unless a session of this thread already holds it.
struct Lock {
  std::optional<v8::Locker> locker;
  std::optional<v8::Isolate::Scope> iscope;
  explicit Lock(CoreStore::Impl& s) {
    if (!s.in_session()) {
      locker.emplace(s.isolate);
      iscope.emplace(s.isolate);
    }
  }
};

// Enters the isolate and its context for one operation.
struct Enter {
  Lock lock;
  v8::HandleScope hscope;
  v8::Local<v8::Context> ctx;
  std::optional<v8::Context::Scope> cscope;
  explicit Enter(CoreStore::Impl& s) : lock(s), hscope(s.isolate), ctx(s.context.Get(s.isolate)) {
    if (lock.locker)
      cscope.emplace(ctx);
  }
};

// What a session holds while it lives.
struct SessionState {
  v8::Locker locker;
  v8::Isolate::Scope iscope;
  v8::HandleScope hscope;
  v8::Local<v8::Context> ctx;
  v8::Context::Scope cscope;
  explicit SessionState(CoreStore::Impl& s)
      : locker(s.isolate), iscope(s.isolate), hscope(s.isolate), ctx(s.context.Get(s.isolate)),
        cscope(ctx) {}
};

} // namespace

CoreStore::Session::Session(CoreStore& store) : impl_(*store.impl_) {
  static_assert(sizeof(SessionState) <= sizeof(state_) &&
                alignof(SessionState) <= alignof(std::max_align_t));
  if (impl_.in_session())
    return; // nested: the outer session holds the isolate
  new (state_) SessionState(impl_);
  impl_.session_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  active_ = true;
}

CoreStore::Session::~Session() {
  if (!active_)
    return;
  impl_.session_thread.store(std::thread::id{}, std::memory_order_relaxed);
  std::launder(reinterpret_cast<SessionState*>(state_))->~SessionState();
}

CoreStore::CoreStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CallLimits CoreStore::limits(bool long_call) const {
  return long_call ? impl_->long_limits : impl_->export_limits;
}
CoreStore::~CoreStore() = default;

std::expected<std::unique_ptr<CoreStore>, WasmError> CoreStore::create() {
  ensure_v8();
  auto impl = std::make_unique<Impl>();
  impl->allocator.reset(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = impl->allocator.get();
  impl->isolate = v8::Isolate::New(params);
  {
    v8::Locker locker(impl->isolate);
    v8::Isolate::Scope scope(impl->isolate);
    v8::HandleScope hs(impl->isolate);
    impl->context.Reset(impl->isolate, v8::Context::New(impl->isolate));
  }
  impl->watchdog = std::make_unique<Watchdog>(impl->isolate);
  return std::unique_ptr<CoreStore>(new CoreStore(std::move(impl)));
}

struct CompiledModule {
  v8::CompiledWasmModule module;
};

namespace {

// Compiles `modules` in the isolate entered now, whose context is `ctx`.
std::expected<std::vector<CompiledModulePtr>, WasmError>
compile_each(v8::Isolate* isolate, v8::Local<v8::Context> ctx,
             std::span<const std::span<const std::uint8_t>> modules) {
  std::vector<CompiledModulePtr> out;
  for (auto bytes : modules) {
    v8::TryCatch tc(isolate);
    v8::Local<v8::WasmModuleObject> mod;
    if (!v8::WasmModuleObject::Compile(isolate, {bytes.data(), bytes.size()}).ToLocal(&mod)) {
      std::string message = "wasm engine error";
      v8::Local<v8::Value> text;
      if (tc.HasCaught() && tc.Exception()->IsObject() &&
          tc.Exception()
              .As<v8::Object>()
              ->Get(ctx, v8::String::NewFromUtf8Literal(isolate, "message"))
              .ToLocal(&text))
        message = *v8::String::Utf8Value(isolate, text);
      return std::unexpected(WasmError::text(std::move(message)));
    }
    out.push_back(std::make_shared<const CompiledModule>(CompiledModule{mod->GetCompiledModule()}));
  }
  return out;
}

} // namespace

std::expected<std::vector<CompiledModulePtr>, WasmError>
CoreStore::compile_modules(std::span<const std::span<const std::uint8_t>> modules) {
  Enter e(*impl_);
  return compile_each(impl_->isolate, e.ctx, modules);
}

std::expected<std::vector<CompiledModulePtr>, WasmError>
CoreStore::compile_apart(std::span<const std::span<const std::uint8_t>> modules) {
  if (modules.empty())
    return std::vector<CompiledModulePtr>{};
  ensure_v8();
  // An isolate of its own, gone afterwards: the compiled code stays, shared by the stores that
  // instantiate it, and nothing else of the compilation is kept.
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator(
      v8::ArrayBuffer::Allocator::NewDefaultAllocator());
  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = allocator.get();
  v8::Isolate* isolate = v8::Isolate::New(params);
  std::expected<std::vector<CompiledModulePtr>, WasmError> out;
  {
    v8::Locker locker(isolate);
    v8::Isolate::Scope iscope(isolate);
    v8::HandleScope hscope(isolate);
    auto ctx = v8::Context::New(isolate);
    v8::Context::Scope cscope(ctx);
    out = compile_each(isolate, ctx, modules);
  }
  isolate->Dispose();
  return out;
}

std::expected<Handle, WasmError> CoreStore::adopt(const CompiledModule& module) {
  Enter e(*impl_);
  v8::TryCatch tc(impl_->isolate);
  v8::Local<v8::WasmModuleObject> mod;
  if (!v8::WasmModuleObject::FromCompiledModule(impl_->isolate, module.module).ToLocal(&mod))
    return std::unexpected(impl_->failure(tc, false));
  return impl_->keep(mod);
}

std::expected<Handle, WasmError> CoreStore::compile(std::span<const std::uint8_t> bytes) {
  Enter e(*impl_);
  v8::TryCatch tc(impl_->isolate);
  auto m = v8::WasmModuleObject::Compile(impl_->isolate, {bytes.data(), bytes.size()});
  v8::Local<v8::WasmModuleObject> mod;
  if (!m.ToLocal(&mod))
    return std::unexpected(impl_->failure(tc, false));
  return impl_->keep(mod);
}

std::expected<Handle, WasmError>
CoreStore::make_object(const std::vector<std::pair<std::string, Handle>>& fields) {
  Enter e(*impl_);
  auto obj = v8::Object::New(impl_->isolate);
  for (auto& [name, h] : fields) {
    v8::Local<v8::String> key;
    if (!v8::String::NewFromUtf8(impl_->isolate, name.data(), v8::NewStringType::kNormal,
                                 static_cast<int>(name.size()))
             .ToLocal(&key) ||
        obj->Set(e.ctx, key, impl_->at(h)).IsNothing())
      return std::unexpected(WasmError::text("cannot build import object"));
  }
  return impl_->keep(obj);
}

std::expected<Handle, WasmError> CoreStore::get(Handle object, std::string_view name) {
  Enter e(*impl_);
  auto v = impl_->at(object);
  v8::Local<v8::String> key;
  v8::Local<v8::Value> out;
  if (!v->IsObject() ||
      !v8::String::NewFromUtf8(impl_->isolate, name.data(), v8::NewStringType::kNormal,
                               static_cast<int>(name.size()))
           .ToLocal(&key) ||
      !v.As<v8::Object>()->Get(e.ctx, key).ToLocal(&out) || out->IsUndefined())
    return std::unexpected(WasmError::text("missing export `" + std::string(name) + "`"));
  return impl_->keep(out);
}

std::expected<Handle, WasmError>
CoreStore::instantiate(Handle module, const std::vector<std::pair<std::string, Handle>>& imports,
                       CallLimits limits) {
  auto imports_obj = make_object(imports);
  if (!imports_obj)
    return std::unexpected(imports_obj.error());
  Enter e(*impl_);
  auto* iso = impl_->isolate;
  v8::TryCatch tc(iso);
  v8::Local<v8::Value> wa, ctor;
  if (!e.ctx->Global()
           ->Get(e.ctx, v8::String::NewFromUtf8Literal(iso, "WebAssembly"))
           .ToLocal(&wa) ||
      !wa.As<v8::Object>()
           ->Get(e.ctx, v8::String::NewFromUtf8Literal(iso, "Instance"))
           .ToLocal(&ctor))
    return std::unexpected(WasmError::text("wasm engine error: no WebAssembly.Instance"));
  v8::Local<v8::Value> argv[] = {impl_->at(module), impl_->at(*imports_obj)};
  auto inst = impl_->enter_guest<v8::Object>(
      limits, [&] { return ctor.As<v8::Function>()->NewInstance(e.ctx, 2, argv); });
  if (!inst)
    return std::unexpected(std::move(inst).error());
  v8::Local<v8::Value> exports;
  if (!(*inst)->Get(e.ctx, v8::String::NewFromUtf8Literal(iso, "exports")).ToLocal(&exports))
    return std::unexpected(WasmError::text("wasm engine error: no exports"));
  return impl_->keep(exports);
}

Handle CoreStore::host_function(HostFunc fn) {
  Enter e(*impl_);
  impl_->host_funcs.push_back(std::make_unique<HostFunc>(std::move(fn)));
  auto data = v8::External::New(impl_->isolate, this);
  auto idx = v8::Integer::NewFromUnsigned(impl_->isolate,
                                          static_cast<std::uint32_t>(impl_->host_funcs.size() - 1));
  auto pair = v8::Array::New(impl_->isolate, 2);
  pair->Set(e.ctx, 0, data).Check();
  pair->Set(e.ctx, 1, idx).Check();
  auto callback = [](const v8::FunctionCallbackInfo<v8::Value>& info) {
    auto* iso = info.GetIsolate();
    auto ctx = iso->GetCurrentContext();
    auto arr = info.Data().As<v8::Array>();
    auto* self =
        static_cast<CoreStore*>(arr->Get(ctx, 0).ToLocalChecked().As<v8::External>()->Value());
    auto i = arr->Get(ctx, 1).ToLocalChecked()->Uint32Value(ctx).FromMaybe(0);
    Impl& impl = *self->impl_;
    HostFunc& fn = *impl.host_funcs[i];
    std::vector<CoreVal> args;
    for (std::size_t k = 0; k < fn.params.size(); ++k)
      args.push_back(from_js(ctx,
                             k < static_cast<std::size_t>(info.Length())
                                 ? info[static_cast<int>(k)]
                                 : v8::Undefined(iso).As<v8::Value>(),
                             fn.params[k]));
    // Guest time stops here; the host function is never interrupted, and a bound it outlives
    // fails the call when it returns. After a failed host call, or once the watchdog stopped
    // the guest, nothing more runs.
    if (!impl.watchdog->leave()) {
      impl.fail_host_call(Impl::time_limit_trap());
      return;
    }
    if (impl.host_error) {
      impl.fail_host_call(std::move(*impl.host_error));
      return;
    }
    std::expected<std::vector<CoreVal>, WasmError> r;
    try {
      r = fn.body(args);
    } catch (const std::exception& ex) {
      r = std::unexpected(WasmError::text(ex.what()));
    } catch (...) {
      r = std::unexpected(WasmError::text("host function failed"));
    }
    if (!r) {
      impl.fail_host_call(std::move(r.error()));
      return;
    }
    if (!impl.watchdog->enter()) {
      impl.fail_host_call(Impl::time_limit_trap());
      return;
    }
    if (r->size() == 1) {
      info.GetReturnValue().Set(to_js(iso, (*r)[0]));
    } else if (r->size() > 1) {
      auto out = v8::Array::New(iso, static_cast<int>(r->size()));
      for (std::size_t k = 0; k < r->size(); ++k)
        out->Set(ctx, static_cast<std::uint32_t>(k), to_js(iso, (*r)[k])).Check();
      info.GetReturnValue().Set(out);
    }
  };
  auto f = v8::FunctionTemplate::New(impl_->isolate, callback, pair)->GetFunction(e.ctx);
  return impl_->keep(f.ToLocalChecked());
}

bool CoreStore::is_function(Handle h) {
  Enter e(*impl_);
  return impl_->at(h)->IsFunction();
}

bool CoreStore::is_memory(Handle h) {
  Enter e(*impl_);
  return impl_->at(h)->IsWasmMemoryObject();
}

std::expected<std::vector<CoreVal>, WasmError>
CoreStore::call(Handle function, std::span<const CoreVal> args, CallLimits limits) {
  Enter e(*impl_);
  auto* iso = impl_->isolate;
  auto f = impl_->at(function);
  if (!f->IsFunction())
    return std::unexpected(WasmError::text("not a function"));
  // Core calls carry few arguments: on the stack up to 16, on the heap beyond.
  std::array<v8::Local<v8::Value>, 16> small;
  std::vector<v8::Local<v8::Value>> large;
  v8::Local<v8::Value>* argv = small.data();
  if (args.size() > small.size()) {
    large.resize(args.size());
    argv = large.data();
  }
  for (std::size_t k = 0; k < args.size(); ++k)
    argv[k] = to_js(iso, args[k]);
  auto r = impl_->enter_guest<v8::Value>(limits, [&] {
    return f.As<v8::Function>()->Call(e.ctx, v8::Undefined(iso), static_cast<int>(args.size()),
                                      argv);
  });
  if (!r)
    return std::unexpected(std::move(r).error());
  v8::Local<v8::Value> out = *r;
  std::vector<CoreVal> results;
  if (out->IsUndefined())
    return results;
  if (out->IsArray()) {
    auto arr = out.As<v8::Array>();
    for (std::uint32_t k = 0; k < arr->Length(); ++k)
      results.push_back(from_js_any(e.ctx, arr->Get(e.ctx, k).ToLocalChecked()));
  } else {
    results.push_back(from_js_any(e.ctx, out));
  }
  return results;
}

std::span<std::uint8_t> CoreStore::memory(Handle mem) {
  Enter e(*impl_);
  auto v = impl_->at(mem);
  if (!v->IsWasmMemoryObject())
    return {};
  auto buf = v.As<v8::WasmMemoryObject>()->Buffer();
  return {static_cast<std::uint8_t*>(buf->Data()), buf->ByteLength()};
}

} // namespace tarn::wasm
