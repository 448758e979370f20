// Whole-file writes respect their target, through every command that writes a file, with the core
// running as an ordinary user (root passes every permission check): a file the user may not write
// is refused with the system's text in each command's own error form and left as it was; a file
// that a rename would change (a second hard link, a folder the user may not write, a mount on it)
// is written in place and keeps what it is; an ordinary file is replaced as before.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "as_user.hpp"
#include "driver.hpp"
#include "fake_gateway.hpp"
#include "scratch.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Object;
using json::Value;

const std::string kDenied = "Permission denied (os error 13)";

const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// A home for the core that the user owns.
fs::path nobody_home(const TempDir& t) {
  const fs::path home = t / "home";
  fs::create_directories(home / ".local/share");
  give_to_nobody(home, true);
  return home;
}

class TargetWrites : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "files of another owner and a second user need root";
    ::chmod(t_.path().c_str(), 0755);
  }

  // One writer: writes "new\n" over the file `name` (holding "old\n") in `folder`; the command's
  // answer, or "ok" where it reports success.
  using Writer = std::function<std::string(Driver&, const fs::path& folder, const fs::path& file)>;

  TempDir t_;
  FakeGateway gw_;
};

// The output of the last tool node of a workflow run: the tool's answer, or "error: " + its
// failure.
std::string tool_node(Driver& d, const std::string& gateway, const fs::path& root,
                      const std::vector<std::pair<std::string, Value>>& nodes) {
  Value list = Value::array();
  for (std::size_t i = 0; i < nodes.size(); ++i)
    list.push_back(
        Object{{"id", "n" + std::to_string(i)},
               {"kind", "tool"},
               {"config", Object{{"name", nodes[i].first}, {"arguments", nodes[i].second}}}});
  const Value wf{{"id", "writes"}, {"name", "Writes"}, {"nodes", list}};
  if (auto saved = d.call("workflow_save", Object{{"workflow", wf}}); !saved)
    return "workflow_save: " + saved.error();
  auto r = d.call("workflow_run", Object{{"args", Object{{"gatewayUrl", gateway},
                                                         {"accessKey", "key"},
                                                         {"userToken", "tok"},
                                                         {"deviceId", "dev"},
                                                         {"model", "m1"},
                                                         {"workspaceRoot", root.string()},
                                                         {"workflowId", "writes"}}}});
  if (!r)
    return "workflow_run: " + r.error();
  const Value& last = (*r)["node_results"][nodes.size() - 1];
  return last["output"].get<std::string>();
}

TEST_F(TargetWrites, EveryWriterRespectsTheTarget) {
  const std::map<std::string, Writer> writers = {
      {"write_file",
       [](Driver& d, const fs::path&, const fs::path& f) {
         auto r = d.call("write_file", Object{{"path", f.string()}, {"content", "new\n"}});
         return r ? std::string("ok") : r.error();
       }},
      {"write_file_bytes",
       [](Driver& d, const fs::path&, const fs::path& f) {
         auto r =
             d.call("write_file_bytes",
                    Object{{"path", f.string()}, {"content", Value::array({110, 101, 119, 10})}});
         return r ? std::string("ok") : r.error();
       }},
      {"replace_apply",
       [](Driver& d, const fs::path& folder, const fs::path&) {
         auto r =
             d.call("search_workspace_replace_apply",
                    Object{{"root", folder.string()}, {"query", "old"}, {"replacement", "new"}});
         if (!r)
           return r.error();
         if ((*r)["files_modified"] == 1 && (*r)["errors"] == Value::array())
           return std::string("ok");
         return (*r)["errors"].size() == 1 ? (*r)["errors"][0][1].get<std::string>()
                                           : json::to_string(*r);
       }},
      {"apply_edit",
       [this](Driver& d, const fs::path& folder, const fs::path& f) {
         const std::string out = tool_node(
             d, gw_.url(), folder,
             {{"read_file", Object{{"path", f.filename().string()}}},
              {"apply_edit", Object{{"path", f.filename().string()}, {"content", "new\n"}}}});
         return out.starts_with("đã ghi ") ? std::string("ok") : out;
       }},
      {"apply_patch",
       [this](Driver& d, const fs::path& folder, const fs::path& f) {
         const std::string out =
             tool_node(d, gw_.url(), folder,
                       {{"apply_patch", Object{{"path", f.filename().string()},
                                               {"patch", "@@ -1 +1 @@\n-old\n+new"}}}});
         return out.starts_with("đã vá ") ? std::string("ok") : out;
       }},
  };
  // The answer a refused write gives, per writer.
  auto refused = [](const std::string& writer, const fs::path& f) {
    if (writer == "write_file" || writer == "write_file_bytes")
      return f.string() + ": I/O error at " + f.string() + ": " + kDenied;
    if (writer == "apply_edit" || writer == "apply_patch")
      return "error: " + kDenied;
    return kDenied;
  };
  struct Kind {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool second_link;
    bool folder_writable;
    bool written;
    bool in_place;
  };
  const Kind kinds[] = {
      {"own", kNobody, 0644, false, true, true, false},
      {"read-only", kNobody, 0444, false, true, false, true},
      {"other-owner", 0, 0644, false, true, false, true},
      {"two-links", kNobody, 0644, true, true, true, true},
      {"locked-folder", kNobody, 0644, false, false, true, true},
  };
  Driver d(DriverOptions{.home = nobody_home(t_), .launcher = kAsNobody});
  for (const auto& [writer, write] : writers) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(writer + " on " + k.name);
      const fs::path folder = t_ / (writer + "-" + k.name);
      fs::create_directories(folder);
      if (k.folder_writable)
        give_to_nobody(folder);
      const fs::path f = folder / "f.txt";
      write_file(f, "old\n");
      ::chown(f.c_str(), k.owner, k.owner);
      ::chmod(f.c_str(), k.mode);
      if (k.second_link)
        fs::create_hard_link(f, t_ / (writer + "-second-name"));
      const struct stat before = stat_of(f);

      EXPECT_EQ(write(d, folder, f), k.written ? "ok" : refused(writer, f));
      const struct stat after = stat_of(f);
      EXPECT_EQ(read_file(f), k.written ? "new\n" : "old\n");
      EXPECT_EQ(after.st_ino == before.st_ino, k.in_place);
      EXPECT_EQ(after.st_uid, k.owner);
      EXPECT_EQ(after.st_mode & 07777, k.mode);
      EXPECT_EQ(after.st_nlink, before.st_nlink);
      if (k.second_link) {
        EXPECT_EQ(read_file(t_ / (writer + "-second-name")), "new\n");
      }
      EXPECT_EQ(names_in(folder), std::vector<std::string>{"f.txt"});
    }
  }
  EXPECT_EQ(d.close(), 0);
}

// A bind-mounted file (a rename over it answers "Device or resource busy") is written in place,
// through the mount, and the mount stays. The core runs in a private mount namespace where the
// mount is made before it drops to the ordinary user.
TEST_F(TargetWrites, ABindMountedFileIsWrittenThroughTheMount) {
  const fs::path ws = t_ / "ws";
  fs::create_directories(ws);
  give_to_nobody(ws);
  write_file(ws / "source.txt", "old\n");
  write_file(ws / "mounted.txt", "underneath\n");
  give_to_nobody(ws, true);
  DriverOptions o{.home = nobody_home(t_)};
  o.launcher = {"unshare",
                "--mount",
                "--propagation",
                "private",
                "sh",
                "-c",
                "mount --bind \"$0\" \"$1\" && shift && exec setpriv --reuid=65534 "
                "--regid=65534 --clear-groups \"$@\"",
                (ws / "source.txt").string(),
                (ws / "mounted.txt").string()};
  Driver d(o);
  auto r =
      d.call("write_file", Object{{"path", (ws / "mounted.txt").string()}, {"content", "new\n"}});
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(ws / "source.txt"), "new\n");
  EXPECT_EQ(read_file(ws / "mounted.txt"), "underneath\n"); // outside the core's namespace
  const fs::path inside =
      fs::path("/proc/" + std::to_string(d.pid()) + "/root") / ws.relative_path();
  EXPECT_EQ(read_file(inside / "mounted.txt"), "new\n");
  EXPECT_EQ(names_in(ws), (std::vector<std::string>{"mounted.txt", "source.txt"}));
  EXPECT_EQ(d.close(), 0);
}

} // namespace
} // namespace tarn::test
