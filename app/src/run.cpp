// Start-up and the run loop. The order of start-up is fixed: plugins, the modules' state objects,
// the "tarn-asset" scheme, the setup hook, the menu-event handler, the invoke handler, then the
// application context (built on a thread with an 8 MiB stack) and the event loop, at whose start
// the configured windows are created, the setup hook runs and Ready arrives.
#include "tarn/app/run.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tarn/app/app.hpp"
#include "tarn/app/asset_scheme.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/app/context.hpp"
#include "tarn/app/dispatcher.hpp"
#include "tarn/app/driver_hooks.hpp"
#include "tarn/app/menu.hpp"
#include "tarn/app/plugins.hpp"
#include "tarn/browser/tools.hpp"
#include "tarn/extension_host/supervisor.hpp"
#include "tarn/process/process.hpp"
#include "tarn/ui/assets.hpp"
#include "tarn/whole_file.hpp"

namespace tarn::app {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Builds the application context on a thread of its own with an 8 MiB stack.
AppContext build_context_thread() {
  struct Job {
    std::optional<AppContext> context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 0x800000);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        pthread_setname_np(pthread_self(), "tarn-context");
        static_cast<Job*>(p)->context = app_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.context)
    fail("failed to build the application context");
  return std::move(*job.context);
}

// How long the end after a signal waits for the commands in flight.
constexpr auto kSignalEndBound = std::chrono::seconds(5);

// The core's end, by whichever path comes first; a second caller waits for the first one's exit.
// The children end with the core anyway (their parent-death signal); this also reaches what they
// started, in their process groups or outside them (a debuggee). Then no browser writes into its
// profile any more. Waiting for the browsers' tool calls is left to the normal end, which a
// signal's bound can still cut short.
[[noreturn]] void end_process(int code, bool wait_for_browsers) {
  static std::mutex ending;
  if (wait_for_browsers)
    drop_driver_contexts();
  ending.lock(); // never unlocked: the process ends below
  process::end_children();
  extension_host::remove_host_init_folders();
  browser::remove_profile_folders();
  remove_open_temporaries(); // writes still in flight leave no temporary file behind
  std::fflush(stdout);
  std::_Exit(code);
}

[[noreturn]] void perf_boot_exit() {
  std::this_thread::sleep_for(std::chrono::seconds(5));
  end_process(0, false);
}

// SIGTERM, SIGINT, SIGHUP: the loop ends as at end of input or when the last window closes, with
// status 128 + n; commands in flight get kSignalEndBound, and a second signal ends at once.
void on_end_signal(desktop::Backend& loop, int sig) {
  static std::atomic<bool> signalled{false};
  if (signalled.exchange(true))
    end_process(128 + sig, false);
  loop.finish(128 + sig);
  std::thread([sig] {
    ::pthread_setname_np(::pthread_self(), "tarn-end");
    std::this_thread::sleep_for(kSignalEndBound);
    end_process(128 + sig, false);
  }).detach();
}

// The run-loop callback; only Ready is acted on.
void on_ready(Clock::time_point boot_start) {
  if (!std::getenv("TARN_PERF_BOOT"))
    return;
  const auto now = Clock::now();
  const auto ms =
      now < boot_start
          ? 0
          : std::chrono::duration_cast<std::chrono::milliseconds>(now - boot_start).count();
  std::fprintf(stderr, "TARN_BOOT_MS=%llu\n", static_cast<unsigned long long>(ms));
  std::fflush(stderr);
  std::thread(perf_boot_exit).detach();
}

desktop::WindowSpec window_spec(const WindowConfig& w) {
  desktop::WindowSpec spec;
  spec.label = w.label;
  // A relative address names a page of the embedded interface.
  spec.url = w.url.find(':') == std::string::npos ? std::string() : w.url;
  spec.title = w.title;
  spec.width = w.width;
  spec.height = w.height;
  spec.min_width = w.min_width;
  spec.min_height = w.min_height;
  spec.decorations = w.decorations;
  spec.transparent = w.transparent;
  spec.visible = w.visible;
  spec.shadow = w.shadow;
  return spec;
}

} // namespace

int run(int argc, char** argv) {
  const Clock::time_point boot_start = Clock::now();
  // A write to a pipe whose reader is gone (a child that ended) is an error, not the core's end.
  process::ignore_sigpipe();
  bool headless = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--headless") == 0)
      headless = true;

  std::unique_ptr<desktop::Backend> backend;
  if (headless) {
    backend = desktop::make_headless_backend();
  } else {
    auto gtk = desktop::make_gtk_backend();
    if (!gtk)
      fail("tarn: " + gtk.error() + "; run with --headless for the JSON-lines driver");
    backend = std::move(*gtk);
  }

  // Everything below lives for the whole process: nothing is torn down when the loop ends.
  auto* app = new App(*backend, headless);
  auto* plugins = new Plugins();
  add_dialog_plugin(*plugins);
  add_shell_plugin(*plugins);
  add_core_plugins(*plugins);

  auto* table = new CommandTable();
  register_modules(*table, *app); // each module registers its state objects, in start-up order

  backend->register_scheme(std::string(kAssetScheme), spawn_asset_responder);
  backend->set_menu_handler([app](const std::string& id) { on_menu_event(*app, id); });

  auto* context = new AppContext(build_context_thread());
  backend->set_invoke_handler([app, table, plugins, context](desktop::IncomingCall call) {
    // Only the JSON-lines driver has hooks; a web view never reaches them.
    if (app->headless() && handle_driver_hook(*app, call))
      return;
    const GateVerdict verdict = gate(context->permissions, call);
    switch (verdict.route) {
    case GateVerdict::Route::refused:
      call.responder.err(verdict.error);
      return;
    case GateVerdict::Route::plugin:
      plugins->invoke(*app, verdict, std::move(call));
      return;
    case GateVerdict::Route::dispatcher:
      dispatch(*app, *table, std::move(call));
      return;
    }
  });
  backend->set_embedded_pages(
      std::string(kEmbeddedScheme), [](const std::string& path) { return ui::read_embedded(path); },
      embedded_csp());

  desktop::Backend* loop = backend.release();
  loop->on_end_signal([loop](int sig) { on_end_signal(*loop, sig); });
  const int code = loop->run([app, context, loop, boot_start] {
    for (const auto& w : context->config.windows) {
      if (!w.create)
        continue;
      if (auto r = loop->create_window(window_spec(w)); !r)
        fail("Failed to setup app: " + r.error());
    }
    setup_app(*app);
    on_ready(boot_start);
  });
  end_process(code, true);
}

} // namespace tarn::app
