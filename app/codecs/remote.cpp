/*
 * Renders remote connections and the outcome of a remote command as JSON objects; the connection
 * writer stands apart from its reply so that it can also write into a larger document.
 */
#include "codecs/remote.hpp"

#include "codecs/reply.hpp"

namespace tarn::app {

void write_remote_connection(json::Writer& w, const remote::RemoteConnectionInfo& c) {
  w.begin_object();
  w.key("id").unsigned_int(c.id);
  w.key("kind").string(remote::kind_name(c.kind));
  w.key("label").string(c.label);
  w.key("connected_secs").unsigned_int(c.connected_secs);
  w.end_object();
}

Reply json_reply_remote_connection(const remote::RemoteConnectionInfo& c) {
  return reply_with([&](json::Writer& w) { write_remote_connection(w, c); });
}

Reply json_reply_exec_output(const remote::ExecOutput& out) {
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    w.key("stdout").string(out.stdout_text());
    w.key("stderr").string(out.stderr_text());
    // Written as signed so that a negative exit code keeps its sign.
    w.key("exit_code").signed_int(out.exit_code);
    w.end_object();
  });
}

} // namespace tarn::app
