// Reply writers of the git commands' record lists.
#include "codecs/git_reply.hpp"

#include "codecs/reply.hpp"

namespace tarn::app {

Reply json_reply_git_commits(const std::vector<git::GitLogEntry>& entries) {
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& e : entries) {
      w.begin_object();
      w.key("hash").string(e.hash);
      w.key("message").string(e.message);
      w.key("author").string(e.author);
      w.key("date").string(e.date);
      // An absent list leaves the key out, while a list that is present but empty still gives
      // "parent_hashes":[], so a reader can tell the two apart.
      if (e.parent_hashes) {
        w.key("parent_hashes").begin_array();
        for (const auto& p : *e.parent_hashes)
          w.string(p);
        w.end_array();
      }
      if (e.email)
        w.key("email").string(*e.email);
      // Tests whether a count is present, not whether it is above zero: a stored 0 is written as
      // "files_changed":0.
      if (e.files_changed)
        w.key("files_changed").unsigned_int(*e.files_changed);
      if (e.insertions)
        w.key("insertions").unsigned_int(*e.insertions);
      if (e.deletions)
        w.key("deletions").unsigned_int(*e.deletions);
      w.end_object();
    }
    w.end_array();
  });
}

} // namespace tarn::app
