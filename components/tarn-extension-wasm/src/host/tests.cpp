// Host functions: tests. Controllers with their items and runs with their results live in the
// host state; the end of a run is the one trace in the log.
#include "group_values.hpp"
#include "tarn/extension_wasm/host/host_api.hpp"
#include "tarn/extension_wasm/host/log_text.hpp"
#include "tarn/log.hpp"

namespace tarn::extension_wasm {
namespace {

// Adds one result to a run. A result for an unknown run is dropped without a sign to the caller,
// so the reporting methods below need no check of their own.
void append(std::unordered_map<std::uint64_t, TestRun>& runs, std::uint64_t run,
            TestResult result) {
  if (auto it = runs.find(run); it != runs.end())
    it->second.results.push_back(std::move(result));
}

} // namespace

// A new controller starts without items; test_controller_add_items fills it later under the handle
// returned here.
std::uint64_t WasmHostState::test_controller_create(std::string id, std::string label) {
  const std::uint64_t handle = issue_id(next_test_controller_id);
  test_controllers[handle] = TestController{std::move(id), std::move(label), {}};
  return handle;
}

// Removes the controller together with its items. Runs created for it stay in test_runs with their
// results.
void WasmHostState::test_controller_dispose(std::uint64_t id) {
  test_controllers.erase(id);
}

// Appends behind the items already kept, in the given order and without looking for duplicates.
// For an unknown controller the items are discarded.
void WasmHostState::test_controller_add_items(std::uint64_t id, std::vector<wasm::Value> items) {
  auto it = test_controllers.find(id);
  if (it == test_controllers.end())
    return;
  auto& kept = it->second.items;
  // The move iterators make insert move each value out of the argument instead of copying it.
  kept.insert(kept.end(), std::make_move_iterator(items.begin()),
              std::make_move_iterator(items.end()));
}

// The controller handle is stored as given, without a check that such a controller exists. The run
// starts with no results.
std::uint64_t WasmHostState::test_run_create(std::uint64_t controller,
                                             std::optional<std::string> name) {
  const std::uint64_t id = issue_id(next_test_run_id);
  test_runs[id] = TestRun{{}, std::move(name), controller};
  return id;
}

// The initializer order is duration, test id, message, state. A started test has neither a
// duration nor a message yet.
void WasmHostState::test_run_started(std::uint64_t run, std::string test_id) {
  append(test_runs, run,
         {std::nullopt, std::move(test_id), std::nullopt, TestResultState::started});
}

// Adds a record of its own and leaves the started record of the same test in place.
void WasmHostState::test_run_passed(std::uint64_t run, std::string test_id,
                                    std::optional<std::uint64_t> duration) {
  append(test_runs, run, {duration, std::move(test_id), std::nullopt, TestResultState::passed});
}

// The message is always set here and in test_run_errored; the two differ only in the state they
// record.
void WasmHostState::test_run_failed(std::uint64_t run, std::string test_id, std::string message,
                                    std::optional<std::uint64_t> duration) {
  append(test_runs, run,
         {duration, std::move(test_id), std::move(message), TestResultState::failed});
}

void WasmHostState::test_run_errored(std::uint64_t run, std::string test_id, std::string message,
                                     std::optional<std::uint64_t> duration) {
  append(test_runs, run,
         {duration, std::move(test_id), std::move(message), TestResultState::errored});
}

void WasmHostState::test_run_skipped(std::uint64_t run, std::string test_id) {
  append(test_runs, run,
         {std::nullopt, std::move(test_id), std::nullopt, TestResultState::skipped});
}

// Only logs, and the run stays in test_runs, so results reported afterwards are still added. The
// number counts records, not tests: one test that started and then passed counts as 2. An unknown
// run logs nothing.
void WasmHostState::test_run_end(std::uint64_t run) const {
  if (auto it = test_runs.find(run); it != test_runs.end())
    log::info(kHostLogTarget, "[wasm-ext] test run {} ended: {} results", run,
              it->second.results.size());
}

// As the table keeps the addresses of these functions, they have to be static. Their arguments are
// read by position, so the indexes must follow the parameter order of each host function.
void add_test_host_code(HostCodeTable& table) {
  using namespace values;
  static const HostCode controller_create = [](WasmHostState& h, Args& a) {
    return ok(u64(h.test_controller_create(std::move(a[0].s), std::move(a[1].s))));
  };
  static const HostCode controller_dispose = [](WasmHostState& h, Args& a) {
    h.test_controller_dispose(a[0].u);
    return unit();
  };
  // Answers ok for an unknown controller as well, since the method reports nothing back.
  static const HostCode add_items = [](WasmHostState& h, Args& a) {
    h.test_controller_add_items(a[0].u, std::move(a[1].items));
    return ok();
  };
  // The second argument is the optional name of the run; the answer is the handle that the
  // reporting functions below take first.
  static const HostCode run_create = [](WasmHostState& h, Args& a) {
    return ok(u64(h.test_run_create(a[0].u, take_opt_string(a[1]))));
  };
  static const HostCode started = [](WasmHostState& h, Args& a) {
    h.test_run_started(a[0].u, std::move(a[1].s));
    return unit();
  };
  static const HostCode passed = [](WasmHostState& h, Args& a) {
    h.test_run_passed(a[0].u, std::move(a[1].s), opt_u64(a[2]));
    return unit();
  };
  // The optional duration is argument 3 here but argument 2 in passed, because the message comes
  // before it.
  static const HostCode failed = [](WasmHostState& h, Args& a) {
    h.test_run_failed(a[0].u, std::move(a[1].s), std::move(a[2].s), opt_u64(a[3]));
    return unit();
  };
  static const HostCode errored = [](WasmHostState& h, Args& a) {
    h.test_run_errored(a[0].u, std::move(a[1].s), std::move(a[2].s), opt_u64(a[3]));
    return unit();
  };
  static const HostCode skipped = [](WasmHostState& h, Args& a) {
    h.test_run_skipped(a[0].u, std::move(a[1].s));
    return unit();
  };
  static const HostCode end = [](WasmHostState& h, Args& a) {
    h.test_run_end(a[0].u);
    return unit();
  };
  table.insert_or_assign("test-controller-create", &controller_create);
  table.insert_or_assign("test-controller-dispose", &controller_dispose);
  table.insert_or_assign("test-controller-add-items", &add_items);
  table.insert_or_assign("test-run-create", &run_create);
  table.insert_or_assign("test-run-started", &started);
  table.insert_or_assign("test-run-passed", &passed);
  table.insert_or_assign("test-run-failed", &failed);
  table.insert_or_assign("test-run-errored", &errored);
  table.insert_or_assign("test-run-skipped", &skipped);
  table.insert_or_assign("test-run-end", &end);
}

} // namespace tarn::extension_wasm
