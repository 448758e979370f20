// The git commands. Each runs as a task on the blocking pool: decode the arguments in order,
// check "path" with the path guard (its text is the answer), refuse name operands that begin
// with "-" (git would read them as options), call the git component, and answer JSON or
// "Git error: " + the error's text. Nothing is kept between calls.
#include <optional>
#include <string>

#include "codecs/decode.hpp"
#include "codecs/git_reply.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/git/config.hpp"
#include "tarn/git/guard.hpp"
#include "tarn/git/log.hpp"
#include "tarn/git/refs.hpp"
#include "tarn/git/remote.hpp"
#include "tarn/git/status.hpp"
#include "tarn/http/url.hpp"
#include "tarn/workspace/files/path_guard.hpp"

namespace tarn::app::commands {
namespace {

using git::GitError;
using Check = std::expected<void, std::string>;

// The single place where the "Git error: " prefix is added. Guard refusals and unknown stash
// actions do not pass through here, so their texts have no prefix.
std::string git_error(const GitError& e) {
  return "Git error: " + e.message();
}

// A git component result with its error turned into the command's answer text.
template <class T> Decoded<T> answer_of(git::Result<T> r) {
  // Inside a command this is wrapped in TARN_TRY, which then ends the command with the prefixed
  // text on failure or yields the plain value.
  if (!r)
    return std::unexpected(git_error(r.error()));
  // A void result has no value to move out, so that branch must not even be compiled for it.
  // Taking the result by value allows the move instead of a copy.
  if constexpr (!std::is_void_v<T>)
    return std::move(*r);
  else
    return {};
}

Check check_path(const std::string& path) {
  return workspace::validate_user_path(path);
}

// Branch, remote, tag, commit and tree-ish names must not begin with "-".
Check check_name(const std::string& name) {
  // A name such as "-f" is turned away before git starts. The refusal is built as a GitError so
  // that it reads like the git component's own errors.
  if (name.starts_with("-"))
    return std::unexpected(git_error(GitError::flag_not_allowed(name)));
  return {};
}
// An absent name passes, since there is nothing for git to misread.
Check check_opt_name(const std::optional<std::string>& name) {
  return name ? check_name(*name) : Check{};
}

// Writes only the array value; the caller must have written the key before it. An empty list gives
// [].
void write_string_array(json::Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& s : items)
    w.string(s);
  w.end_array();
}

// ---- status and staging

Reply git_status(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  TARN_TRY(check_path(path));
  // Kept as a result and not unwrapped, because a failed branch lookup should not hide the
  // changes. The answer then shows "HEAD" as the branch, while a failing status call still fails
  // the command.
  auto branch = git::current_branch(path);
  auto changes = TARN_TRY(answer_of(git::status(path)));
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    w.key("branch").string(branch ? *branch : "HEAD");
    w.key("changes").begin_array();
    for (const auto& c : changes) {
      w.begin_object();
      w.key("path").string(c.path);
      w.key("status").string(git::status_word(c.status));
      w.key("staged").boolean(c.staged);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  });
}

Reply git_is_repo(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  TARN_TRY(check_path(path));
  // A folder outside any repository is a false answer and not an error.
  return reply_bool(git::is_repo(path));
}

Reply git_add(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto files = TARN_TRY(decode_arg_string_list(call, "files"));
  TARN_TRY(check_path(path));
  // Only success or failure matters here, so the command answers null.
  TARN_TRY(answer_of(git::add(path, files)));
  return reply_null();
}

Reply git_commit(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto message = TARN_TRY(decode_arg_string(call, "message"));
  TARN_TRY(check_path(path));
  // The answer is the text returned by the git component for the commit.
  return reply_string(TARN_TRY(answer_of(git::commit(path, message))));
}

Reply git_restore(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto files = TARN_TRY(decode_arg_string_list(call, "files"));
  auto source = TARN_TRY(decode_arg_opt_string(call, "source"));
  auto staged = TARN_TRY(decode_arg_bool(call, "staged"));
  auto worktree = TARN_TRY(decode_arg_bool(call, "worktree"));
  TARN_TRY(check_path(path));
  // The two flags and the optional source are handed on as given; no default is chosen here when
  // both flags are false.
  TARN_TRY(answer_of(git::restore(path, files, source, staged, worktree)));
  return reply_null();
}

Reply git_reset(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto files = TARN_TRY(decode_arg_string_list(call, "files"));
  TARN_TRY(check_path(path));
  TARN_TRY(answer_of(git::reset(path, files)));
  return reply_null();
}

Reply git_clean(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto files = TARN_TRY(decode_arg_string_list(call, "files"));
  auto dirs = TARN_TRY(decode_arg_bool(call, "dirs"));
  TARN_TRY(check_path(path));
  // The dirs flag is passed on together with the file list; the git component builds the command
  // from them.
  TARN_TRY(answer_of(git::clean(path, files, dirs)));
  return reply_null();
}

// ---- guarded pass-through, content, init

Reply git_run(Call& call) {
  // The one command whose whole argument list comes from the caller. It therefore goes through
  // run_checked and not run_git, and a refused list comes back as a Git error. It runs under the
  // user configuration, where git_diff picks the pinned one.
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto args = TARN_TRY(decode_arg_string_list(call, "args"));
  TARN_TRY(check_path(path));
  return reply_string(TARN_TRY(answer_of(git::run_checked(path, args, git::Config::user))));
}

Reply git_diff(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto file = TARN_TRY(decode_arg_opt_string(call, "file"));
  auto staged = TARN_TRY(decode_arg_bool(call, "staged"));
  TARN_TRY(check_path(path));
  // The explicit return type gives the three ways of running a diff one common result, so errors
  // are handled once, after the lambda.
  git::Result<std::string> out = [&]() -> git::Result<std::string> {
    // Without a file the whole tree is compared: the arguments are "diff", or "diff --staged" when
    // staged is set.
    if (!file) {
      git::Args args{"diff"};
      if (staged)
        args.push_back("--staged");
      return git::run_checked(path, args, git::Config::pinned);
    }
    // A staged diff of one file has its own function in the git component; only the unstaged case
    // is built here.
    if (staged)
      return git::diff_staged_file(path, *file);
    // The "--" ends git's options and revisions, so a file called "-x" or one named like a branch
    // is still read as a path.
    return git::run_git(path, {"diff", "--", *file});
  }();
  return reply_string(TARN_TRY(answer_of(std::move(out))));
}

Reply git_show(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto file = TARN_TRY(decode_arg_string(call, "file"));
  TARN_TRY(check_path(path));
  // Answered as bytes because a committed file can be binary or in an encoding other than UTF-8.
  return reply_bytes(TARN_TRY(answer_of(git::show_file_at_head(path, file))));
}

// Addresses that parse as URLs must use a network scheme; other texts (scp-style addresses,
// paths) reach git unchecked. Git always receives the text as typed.
Reply git_clone(Call& call) {
  auto url = TARN_TRY(decode_arg_string(call, "url"));
  auto destination = TARN_TRY(decode_arg_string(call, "path"));
  // Text that does not parse skips the scheme test. A parsed URL with the scheme "file" answers
  // "git clone: blocked URL scheme 'file'" and git is not started.
  if (auto parsed = http::Url::parse(url)) {
    const std::string& scheme = parsed->scheme;
    if (scheme != "http" && scheme != "https" && scheme != "ssh" && scheme != "git")
      return std::unexpected("git clone: blocked URL scheme '" + scheme + "'");
  }
  TARN_TRY(answer_of(git::clone(url, destination)));
  return reply_null();
}

Reply git_init(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  TARN_TRY(check_path(path));
  // The path argument is the folder the command runs for, so init needs no operand of its own.
  TARN_TRY(answer_of(git::run_git(path, {"init"})));
  return reply_null();
}

// ---- history and blame

Reply git_log(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto limit = TARN_TRY(decode_arg_opt_u32(call, "limit"));
  TARN_TRY(check_path(path));
  // Only an absent limit becomes 50; an explicit 0 is passed on as 0.
  return json_reply_git_commits(TARN_TRY(answer_of(git::log(path, limit.value_or(50)))));
}

// Takes the same arguments and default as git_log and writes the reply with the same function;
// only the log call differs.
Reply git_log_graph(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto limit = TARN_TRY(decode_arg_opt_u32(call, "limit"));
  TARN_TRY(check_path(path));
  return json_reply_git_commits(TARN_TRY(answer_of(git::log_detailed(path, limit.value_or(50)))));
}

Reply git_blame(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto file = TARN_TRY(decode_arg_string(call, "file"));
  TARN_TRY(check_path(path));
  // The whole blame is collected before writing starts, so a failure answers an error and never
  // half an array.
  auto lines = TARN_TRY(answer_of(git::blame(path, file)));
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& l : lines) {
      w.begin_object();
      w.key("commit_hash").string(l.commit_hash);
      w.key("author").string(l.author);
      w.key("date").string(l.date);
      w.key("line_number").unsigned_int(l.line_number);
      w.key("line_text").string(l.line_text);
      w.end_object();
    }
    w.end_array();
  });
}

// ---- configuration and submodules

Reply git_get_config(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto key = TARN_TRY(decode_arg_string(call, "key"));
  TARN_TRY(check_path(path));
  // Not passed through answer_of: without a value the command answers null, so the caller sees an
  // unset key as null and gets no Git error from the lookup.
  auto value = git::get_config(path, key);
  return value ? reply_string(*value) : reply_null();
}

Reply git_set_config(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto key = TARN_TRY(decode_arg_string(call, "key"));
  auto value = TARN_TRY(decode_arg_string(call, "value"));
  TARN_TRY(check_path(path));
  // Key and value travel as separate arguments, and the command answers null once the git
  // component reports success.
  TARN_TRY(answer_of(git::set_config(path, key, value)));
  return reply_null();
}

Reply git_list_submodules(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  TARN_TRY(check_path(path));
  // A repository without entries answers an empty array.
  auto subs = TARN_TRY(answer_of(git::list_submodules(path)));
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& s : subs) {
      w.begin_object();
      w.key("name").string(s.name);
      w.key("path").string(s.path);
      w.key("url").string(s.url);
      w.key("commit").string(s.commit);
      w.end_object();
    }
    w.end_array();
  });
}

// A command that runs one fixed argument list and answers null.
template <const char* const* Words, std::size_t N> Reply fixed_run(Call& call) {
  // The words are template arguments, so each instance is a plain function that can go straight
  // into the command table. N has to equal the number of words in the array: a smaller N drops the
  // last words, and a larger one reads past the end.
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  TARN_TRY(check_path(path));
  TARN_TRY(answer_of(git::run_git(path, git::Args(Words, Words + N))));
  return reply_null();
}
// These arrays stand at namespace scope because a template argument needs an object with static
// storage. When words are added or removed, the number at the registration has to change with
// them.
constexpr const char* kSubmoduleInit[] = {"submodule", "init"};
// With --init, git also sets up submodules that were not initialised before, and --recursive
// carries on into nested ones. This command thus works without running the init command first.
constexpr const char* kSubmoduleUpdate[] = {"submodule", "update", "--init", "--recursive"};
constexpr const char* kFetchAll[] = {"fetch", "--all"};

// ---- branches and checkout

Reply git_branches(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  TARN_TRY(check_path(path));
  // Gives the short form with name, current and remote; git_list_branches adds tracking details
  // and uses different key names.
  auto entries = TARN_TRY(answer_of(git::branches(path)));
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& e : entries) {
      w.begin_object();
      w.key("name").string(e.name);
      w.key("current").boolean(e.current);
      w.key("remote").boolean(e.remote);
      w.end_object();
    }
    w.end_array();
  });
}

Reply git_list_branches(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  TARN_TRY(check_path(path));
  auto list = TARN_TRY(answer_of(git::list_branches(path, true)));
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& b : list) {
      w.begin_object();
      w.key("name").string(b.name);
      w.key("is_remote").boolean(b.is_remote);
      w.key("is_current").boolean(b.is_current);
      w.key("upstream");
      // The key is written in either case, so the caller can rely on it being there and reads null
      // as "no upstream". Leaving the value out after the key would break the JSON.
      b.upstream ? w.string(*b.upstream) : w.null();
      w.key("ahead").unsigned_int(b.ahead);
      w.key("behind").unsigned_int(b.behind);
      w.key("last_commit").string(b.last_commit);
      w.end_object();
    }
    w.end_array();
  });
}

Reply git_create_branch(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto name = TARN_TRY(decode_arg_string(call, "name"));
  auto start = TARN_TRY(decode_arg_opt_string(call, "startPoint"));
  TARN_TRY(check_path(path));
  TARN_TRY(check_name(name));
  // The start point is checked like the name, as it is also an operand. When it is absent, nullopt
  // is passed on and the git component decides what the branch starts from.
  TARN_TRY(check_opt_name(start));
  TARN_TRY(answer_of(git::create_branch(path, name, start)));
  return reply_null();
}

// "branch", <flag>, name: delete and force-delete.
Reply delete_branch_with(Call& call, const char* flag) {
  // The flag comes only from the two commands below, never from the caller, so the name is the
  // only operand that needs the dash check.
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto name = TARN_TRY(decode_arg_string(call, "name"));
  TARN_TRY(check_path(path));
  TARN_TRY(check_name(name));
  TARN_TRY(answer_of(git::run_git(path, {"branch", flag, name})));
  return reply_null();
}
// With -d git refuses to delete a branch that is not fully merged, and that refusal comes back as
// a Git error.
Reply git_delete_branch(Call& call) {
  return delete_branch_with(call, "-d");
}
// With -D git deletes the branch even when it holds unmerged commits.
Reply git_delete_branch_force(Call& call) {
  return delete_branch_with(call, "-D");
}

// With -m git refuses a new name that is already taken. Both names are checked first, because each
// stands where git would accept an option.
Reply git_rename_branch(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto old_name = TARN_TRY(decode_arg_string(call, "oldName"));
  auto new_name = TARN_TRY(decode_arg_string(call, "newName"));
  TARN_TRY(check_path(path));
  TARN_TRY(check_name(old_name));
  TARN_TRY(check_name(new_name));
  TARN_TRY(answer_of(git::run_git(path, {"branch", "-m", old_name, new_name})));
  return reply_null();
}

Reply git_checkout(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto branch = TARN_TRY(decode_arg_string(call, "branch"));
  TARN_TRY(check_path(path));
  // Without this check a branch text of "-f" would become the option that throws away local
  // changes.
  TARN_TRY(check_name(branch));
  TARN_TRY(answer_of(git::run_git(path, {"checkout", branch})));
  return reply_null();
}

Reply git_checkout_file(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto treeish = TARN_TRY(decode_arg_string(call, "treeish"));
  auto files = TARN_TRY(decode_arg_string_list(call, "files"));
  TARN_TRY(check_path(path));
  // The tree-ish is a name operand and follows the dash rule; the files are handed separately to
  // the git component.
  TARN_TRY(check_name(treeish));
  TARN_TRY(answer_of(git::checkout_file(path, treeish, files)));
  return reply_null();
}

// ---- tags and stash

Reply git_tag(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto name = TARN_TRY(decode_arg_string(call, "name"));
  auto message = TARN_TRY(decode_arg_opt_string(call, "message"));
  TARN_TRY(check_path(path));
  TARN_TRY(check_name(name));
  // The optional message goes on as given, so whether the tag carries a message is settled in the
  // git component.
  TARN_TRY(answer_of(git::create_tag(path, name, message)));
  return reply_null();
}

Reply git_list_tags(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  TARN_TRY(check_path(path));
  auto tags = TARN_TRY(answer_of(git::list_tags(path)));
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& t : tags) {
      w.begin_object();
      w.key("name").string(t.name);
      w.key("hash").string(t.hash);
      w.key("message");
      // A tag without a message gives null, which stays distinct from an empty text.
      t.message ? w.string(*t.message) : w.null();
      w.end_object();
    }
    w.end_array();
  });
}

Reply git_stash(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto word = TARN_TRY(decode_arg_string(call, "action"));
  auto message = TARN_TRY(decode_arg_opt_string(call, "message"));
  TARN_TRY(check_path(path));
  // The word is translated before git runs, so an unknown action has no effect on the repository.
  // Its message carries no "Git error: " prefix because git never took part.
  auto action = git::stash_action(word);
  if (!action)
    return std::unexpected("Unknown stash action: " + word);
  return reply_string(TARN_TRY(answer_of(git::stash(path, *action, message))));
}

Reply git_stash_list_parsed(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  TARN_TRY(check_path(path));
  // The index of each entry is the number that git_stash_apply and git_stash_drop_index take.
  auto entries = TARN_TRY(answer_of(git::stash_list(path)));
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& e : entries) {
      w.begin_object();
      w.key("index").unsigned_int(e.index);
      w.key("branch").string(e.branch);
      w.key("message").string(e.message);
      w.key("date").string(e.date);
      w.end_object();
    }
    w.end_array();
  });
}

Reply git_stash_apply(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto index = TARN_TRY(decode_arg_opt_u32(call, "index"));
  TARN_TRY(check_path(path));
  // An absent index means entry 0, which in git is the newest stash. Apply leaves the entry in the
  // list, so the command can be repeated.
  TARN_TRY(
      answer_of(git::run_git(path, {"stash", "apply", git::stash_selector(index.value_or(0))})));
  return reply_null();
}

Reply git_stash_drop_index(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  // Here the index is decoded as required, unlike in apply, so a drop never falls back to the
  // newest entry. Git renumbers after a drop: once entry 1 is gone, the former entry 2 is entry 1,
  // and a list fetched earlier is out of date.
  auto index = TARN_TRY(decode_arg_u32(call, "index"));
  TARN_TRY(check_path(path));
  TARN_TRY(answer_of(git::run_git(path, {"stash", "drop", git::stash_selector(index)})));
  return reply_null();
}

// ---- remotes, synchronisation, merge

Reply git_remote_list(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  TARN_TRY(check_path(path));
  // Each entry carries one address and its type, while git_get_remotes puts the fetch and push
  // addresses of a remote into one object.
  auto entries = TARN_TRY(answer_of(git::remote_list(path)));
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& e : entries) {
      w.begin_object();
      w.key("name").string(e.name);
      w.key("url").string(e.url);
      w.key("type").string(e.type);
      w.end_object();
    }
    w.end_array();
  });
}

Reply git_get_remotes(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  TARN_TRY(check_path(path));
  // One object per remote, with the fetch and push addresses side by side, since git lets them
  // differ.
  auto remotes = TARN_TRY(answer_of(git::get_remotes(path)));
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& r : remotes) {
      w.begin_object();
      w.key("name").string(r.name);
      w.key("url").string(r.url);
      w.key("fetch_url").string(r.fetch_url);
      w.key("push_url").string(r.push_url);
      w.end_object();
    }
    w.end_array();
  });
}

Reply git_fetch(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto remote = TARN_TRY(decode_arg_opt_string(call, "remote"));
  TARN_TRY(check_path(path));
  TARN_TRY(check_opt_name(remote));
  // An absent remote is passed on as absent, and the answer is the text returned by the fetch.
  return reply_string(TARN_TRY(answer_of(git::fetch(path, remote))));
}

// Thin pull and push: "pull"/"push" [remote] [branch].
template <git::Result<std::string> (*Op)(std::string_view, const std::optional<std::string>&,
                                         const std::optional<std::string>&)>
Reply thin_sync(Call& call) {
  // The operation is a template argument, so pull and push share the decoding and checks yet
  // remain separate functions for the table. Absent names are passed on as absent; filling in
  // "origin" and the current branch happens only in the detailed commands.
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto remote = TARN_TRY(decode_arg_opt_string(call, "remote"));
  auto branch = TARN_TRY(decode_arg_opt_string(call, "branch"));
  TARN_TRY(check_path(path));
  TARN_TRY(check_opt_name(remote));
  TARN_TRY(check_opt_name(branch));
  return reply_string(TARN_TRY(answer_of(Op(path, remote, branch))));
}

// The remote and branch of a detailed pull or push: "origin" and the current branch by default.
struct SyncTarget {
  std::string path, remote, branch;
  // The meaning depends on the command: rebase for a pull, force for a push.
  bool flag = false;
};
// Decodes and checks the arguments that the detailed pull and push share; flag_key names the
// boolean that differs. With neither remote nor branch given and "main" checked out, the target
// becomes "origin" and "main".
Decoded<SyncTarget> sync_target(Call& call, std::string_view flag_key) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto remote = TARN_TRY(decode_arg_opt_string(call, "remote"));
  auto branch = TARN_TRY(decode_arg_opt_string(call, "branch"));
  auto flag = TARN_TRY(decode_arg_bool(call, flag_key));
  TARN_TRY(check_path(path));
  TARN_TRY(check_opt_name(remote));
  TARN_TRY(check_opt_name(branch));
  // Asked only after the path has passed its check, because the lookup uses that path. A failure
  // here ends the command, unlike in git_status, since without a branch there is nothing to pull
  // or push.
  if (!branch)
    branch = TARN_TRY(answer_of(git::current_branch(path)));
  return SyncTarget{path, remote.value_or("origin"), *branch, flag};
}

Reply git_pull_detailed(Call& call) {
  auto t = TARN_TRY(sync_target(call, "rebase"));
  // Two kinds of failure reach the caller: an error from the git component ends the command, while
  // a result with success false is a normal reply carrying its conflicts.
  auto r = TARN_TRY(answer_of(git::pull_detailed(t.path, t.remote, t.branch, t.flag)));
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    w.key("success").boolean(r.success);
    w.key("conflicts");
    write_string_array(w, r.conflicts);
    w.key("fast_forward").boolean(r.fast_forward);
    w.key("merge_commit");
    // The key stays in the reply with null when the result holds no merge commit.
    r.merge_commit ? w.string(*r.merge_commit) : w.null();
    w.end_object();
  });
}

Reply git_push_detailed(Call& call) {
  auto t = TARN_TRY(sync_target(call, "force"));
  auto r = TARN_TRY(answer_of(git::push_detailed(t.path, t.remote, t.branch, t.flag)));
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    w.key("success").boolean(r.success);
    w.key("rejected");
    // Rejected entries are part of a normal reply, so the caller has to look at success and this
    // list and not only at whether the command failed.
    write_string_array(w, r.rejected);
    w.key("new_branch").boolean(r.new_branch);
    w.end_object();
  });
}

// Merge and rebase have the same signature and result type, so one body serves both. Conflicts are
// reported as data in the reply; only an error from the operation itself becomes a Git error.
template <git::Result<git::GitMergeResult> (*Op)(std::string_view, const std::string&)>
Reply merge_command(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto branch = TARN_TRY(decode_arg_string(call, "branch"));
  TARN_TRY(check_path(path));
  TARN_TRY(check_name(branch));
  auto r = TARN_TRY(answer_of(Op(path, branch)));
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    w.key("success").boolean(r.success);
    w.key("conflicts");
    write_string_array(w, r.conflicts);
    w.end_object();
  });
}

Reply git_cherry_pick(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto commit = TARN_TRY(decode_arg_string(call, "commit"));
  TARN_TRY(check_path(path));
  TARN_TRY(check_name(commit));
  // Runs git directly and answers null or an error, so there is no conflict list as in
  // merge_command.
  TARN_TRY(answer_of(git::run_git(path, {"cherry-pick", commit})));
  return reply_null();
}

} // namespace

// Binds the names the caller uses to the handlers; changing a string here breaks that caller. The
// handlers share no state, and the app argument is not needed.
void register_git(CommandTable& table, App&) {
  table.async("git_status", git_status);
  table.async("git_is_repo", git_is_repo);
  table.async("git_add", git_add);
  table.async("git_commit", git_commit);
  table.async("git_restore", git_restore);
  table.async("git_reset", git_reset);
  table.async("git_clean", git_clean);
  table.async("git_run", git_run);
  table.async("git_diff", git_diff);
  table.async("git_show", git_show);
  table.async("git_clone", git_clone);
  table.async("git_init", git_init);
  table.async("git_log", git_log);
  table.async("git_log_graph", git_log_graph);
  table.async("git_blame", git_blame);
  table.async("git_get_config", git_get_config);
  table.async("git_set_config", git_set_config);
  table.async("git_list_submodules", git_list_submodules);
  // The number is the word count of the array: "submodule" and "init" make 2, and the update list
  // below has 4.
  table.async("git_submodule_init", fixed_run<kSubmoduleInit, 2>);
  table.async("git_submodule_update", fixed_run<kSubmoduleUpdate, 4>);
  table.async("git_branches", git_branches);
  table.async("git_list_branches", git_list_branches);
  table.async("git_create_branch", git_create_branch);
  table.async("git_delete_branch", git_delete_branch);
  table.async("git_delete_branch_force", git_delete_branch_force);
  table.async("git_rename_branch", git_rename_branch);
  table.async("git_checkout", git_checkout);
  table.async("git_checkout_file", git_checkout_file);
  table.async("git_tag", git_tag);
  table.async("git_list_tags", git_list_tags);
  table.async("git_stash", git_stash);
  table.async("git_stash_list_parsed", git_stash_list_parsed);
  table.async("git_stash_apply", git_stash_apply);
  table.async("git_stash_drop_index", git_stash_drop_index);
  table.async("git_remote_list", git_remote_list);
  table.async("git_get_remotes", git_get_remotes);
  table.async("git_fetch", git_fetch);
  table.async("git_fetch_all", fixed_run<kFetchAll, 2>);
  // Pull and push reuse one handler with a different operation bound at compile time, and merge
  // and rebase below do the same.
  table.async("git_pull", thin_sync<git::pull>);
  table.async("git_push", thin_sync<git::push>);
  table.async("git_pull_detailed", git_pull_detailed);
  table.async("git_push_detailed", git_push_detailed);
  table.async("git_merge", merge_command<git::merge>);
  table.async("git_rebase", merge_command<git::rebase>);
  table.async("git_cherry_pick", git_cherry_pick);
}

} // namespace tarn::app::commands
