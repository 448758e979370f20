// The process-wide sink of the logging facade.
#include "tarn/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace tarn::log {
namespace {

std::mutex g_mutex;
std::shared_ptr<const Sink> g_sink;
// Lets enabled() answer without the mutex; write() still checks the sink, which may be gone by
// then.
std::atomic<bool> g_enabled{false};

} // namespace

void set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  g_enabled.store(g_sink != nullptr, std::memory_order_release);
}

bool enabled() {
  return g_enabled.load(std::memory_order_acquire);
}

void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(g_mutex);
    // The copy keeps the sink alive while it runs unlocked, so a sink may itself log or call
    // set_sink without deadlock.
    sink = g_sink;
  }
  if (sink)
    (*sink)(Record{level, target, message});
}

void panic(std::string_view message) {
  // The view need not end in a NUL, so its length bounds the print.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

} // namespace tarn::log
