// Reply writers of the extension host commands: the platform status, the bootstrap result, the
// diagnostics summary, lists and status, and the bisection view.
#pragma once

#include <vector>

#include "tarn/app/call.hpp"
#include "tarn/extension_host/bisect.hpp"
#include "tarn/extension_host/diagnostics.hpp"
#include "tarn/extension_host/platform.hpp"

namespace tarn::app {

// Seven keys, in byte order.
Reply json_reply_platform_status(const extension_host::PlatformStatus& status);
// Nine keys, in byte order.
Reply json_reply_bootstrap(const extension_host::Bootstrapped& bootstrapped);

Reply json_reply_startup_summary(const extension_host::StartupSummary& summary);
Reply json_reply_extension_runtime_stats(
    const std::vector<extension_host::ExtensionRuntimeStats>& stats);
Reply json_reply_runtime_status(const std::vector<extension_host::ExtensionRuntimeRecord>& records);
Reply json_reply_bisect_state(const extension_host::BisectView& view);

} // namespace tarn::app
