// Reply writers of the remote commands.
#pragma once

#include "tarn/app/call.hpp"
#include "tarn/json/write.hpp"
#include "tarn/remote/manager.hpp"

namespace tarn::app {

// {"id":…,"kind":…,"label":…,"connected_secs":…}
void write_remote_connection(json::Writer& w, const remote::RemoteConnectionInfo& c);
Reply json_reply_remote_connection(const remote::RemoteConnectionInfo& c);
// {"stdout":…,"stderr":…,"exit_code":…}
Reply json_reply_exec_output(const remote::ExecOutput& out);

} // namespace tarn::app
