// The dev container connect flow.
#include "tarn/remote/container/connect.hpp"

#include <sys/stat.h>

#include "tarn/log.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/process/process.hpp"
#include "tarn/remote/container/build_context.hpp"
#include "tarn/remote/container/create.hpp"
#include "tarn/text/unicode.hpp"
#include "tarn/utf8.hpp"

namespace tarn::remote::container {
namespace {

// Parent in the lexical sense: none for an empty path or the root; "" for a bare name.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p) {
  // The root has to be tested for because parent_path() of "/" is "/" again, which would look like
  // a real parent.
  if (p.empty() || p == p.root_path())
    return std::nullopt;
  return p.parent_path();
}

struct Ran {
  std::string out;
  std::string err;
  int code = 0;
};

// Runs "docker" from the search path with empty input and both outputs collected. Error: the
// spawn's or the read's text.
std::expected<Ran, std::string> run_docker(std::vector<std::string> args) {
  process::Command cmd{.program = "docker", .args = std::move(args)};
  auto child = process::Child::spawn(cmd);
  if (!child)
    return std::unexpected(child.error().message());
  auto got = process::collect(std::move(*child));
  if (!got)
    return std::unexpected(os_error_text(got.error()));
  // An exit code other than zero is not an Error here, so callers have to look at `code`
  // themselves. -1 stands for a child that left no exit status, and so also counts as failed in a
  // test against zero.
  return Ran{std::move(got->stdout_bytes), std::move(got->stderr_bytes),
             got->status ? got->status->code : -1};
}

std::string user_of(const DevContainerConfig& config) {
  return config.remote_user.value_or(std::string(kDefaultRemoteUser));
}

// The request helper counts status 304 as success, so starting a container that is already running
// is no error.
std::expected<void, Error> start_container(const DockerConnection& docker, std::string_view id) {
  auto r = docker.request("POST", "/containers/" + std::string(id) + "/start");
  if (!r)
    return std::unexpected(Error("starting container", std::move(r.error())));
  return {};
}

// Needs a running container, because the command goes through exec. container_steps calls it after
// each start it makes, for a new container as well as a stopped one, but not when the container
// was found running.
std::expected<void, Error> run_post_start(const DockerConnection& docker, std::string_view id,
                                          const DevContainerConfig& config, std::string_view user) {
  if (config.post_start_command)
    return run_lifecycle_command(docker, id, *config.post_start_command, user, "postStartCommand");
  return {};
}

struct Existing {
  std::string id;
  std::string image;
  bool running = false;
};

// The container already holding the workspace's name, if any.
std::expected<std::optional<Existing>, Error> find_existing(const DockerConnection& docker,
                                                            const std::string& name) {
  auto r = docker.request("GET", "/containers/" + name + "/json");
  if (!r) {
    // A missing container is the normal first-connect case and becomes an empty optional. It is
    // recognised by the text that refusal() in docker.cpp builds, so the two wordings must change
    // together; if they drift apart, each first connect fails with an error.
    if (r.error().message().starts_with("Docker responded with status code 404:"))
      return std::nullopt;
    return std::unexpected(Error("inspecting container " + name, std::move(r.error())));
  }
  auto v = json::parse(*r);
  if (!v || !v->is_object())
    return std::unexpected(
        Error("inspecting container " + name,
              Error(v ? "Failed to deserialize JSON: expected an object" : v.error().message())));
  Existing e;
  const auto& o = v->get_ref<const json::Object&>();
  // A missing member and one of another type both read as an empty string, so an unexpected reply
  // shape does not throw.
  auto text = [](const json::Object& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->second.is_string() ? it->second.get<std::string>()
                                                     : std::string();
  };
  e.id = text(o, "Id");
  // Config.Image holds the image name the container was created with, whereas the top-level Image
  // member is the resolved image ID. Only the former can be compared with the name from the
  // configuration.
  if (auto it = o.find("Config"); it != o.end() && it->second.is_object())
    e.image = text(it->second.get_ref<const json::Object&>(), "Image");
  // Without a usable State the container counts as stopped. That costs at most a start request,
  // which the daemon answers with 304 if the container is already running.
  if (auto it = o.find("State"); it != o.end() && it->second.is_object()) {
    const auto& st = it->second.get_ref<const json::Object&>();
    if (auto r2 = st.find("Running"); r2 != st.end() && r2->second.is_boolean())
      e.running = r2->second.get<bool>();
  }
  // The Engine API takes a name wherever it takes an ID, so the name serves as the ID for the
  // requests that follow.
  if (e.id.empty())
    e.id = name;
  return e;
}

std::expected<ContainerTarget, Error> container_steps(DockerConnection docker,
                                                      const DevContainerConfig& config,
                                                      const std::string& image,
                                                      const std::filesystem::path& root) {
  const std::string user = user_of(config);
  // The name depends on the workspace root alone: an earlier container of this workspace is
  // reused when it runs the same image and replaced otherwise, so connecting again works.
  const std::string name = container_name(workspace_text(root));
  auto existing = find_existing(docker, name);
  if (!existing)
    return std::unexpected(std::move(existing.error()));
  // The names are compared as text. If the container was made from "img:1" and the configuration
  // now says "img:2", this branch is skipped and the container is replaced below.
  if (*existing && (*existing)->image == image) {
    const std::string id = (*existing)->id;
    if (!(*existing)->running) {
      if (auto ok = start_container(docker, id); !ok)
        return std::unexpected(std::move(ok.error()));
      if (auto ok = run_post_start(docker, id, config, user); !ok)
        return std::unexpected(std::move(ok.error()));
    }
    // A reused container skips feature setup and postCreateCommand, which belong to creation only.
    // `docker` is moved here, so no request may follow.
    return ContainerTarget{std::move(docker), id, user};
  }
  if (*existing) {
    // force=true lets the daemon remove a container that is still running. The removal has to
    // succeed before the create request, since container names are unique and the new one takes
    // the same name.
    auto removed = docker.request("DELETE", "/containers/" + name + "?force=true");
    if (!removed)
      return std::unexpected(Error("removing container " + name, std::move(removed.error())));
  }

  auto id = create_container(docker, config, image, root, user);
  if (!id)
    return std::unexpected(std::move(id.error()));
  // The steps from here depend on their order: exec works only in a running container, so the
  // start comes first. Features come next so that postCreateCommand can use them, and
  // postStartCommand runs last. Any error ends the sequence and leaves the container in place.
  if (auto ok = start_container(docker, *id); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = install_features(docker, *id, config, user); !ok)
    return std::unexpected(std::move(ok.error()));
  if (config.post_create_command) {
    if (auto ok = run_lifecycle_command(docker, *id, *config.post_create_command, user,
                                        "postCreateCommand");
        !ok)
      return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = run_post_start(docker, *id, config, user); !ok)
    return std::unexpected(std::move(ok.error()));
  return ContainerTarget{std::move(docker), std::move(*id), user};
}

} // namespace

// Goes up two levels: /w/.devcontainer/devcontainer.json gives /w, and
// .devcontainer/devcontainer.json gives an empty path. When there are not two levels to climb, as
// with a bare devcontainer.json or /devcontainer.json, the config path itself comes back.
std::filesystem::path workspace_root_of(const std::filesystem::path& config_path) {
  auto parent = parent_of(config_path);
  if (!parent)
    return config_path;
  auto grand = parent_of(*parent);
  if (!grand)
    return config_path;
  return *grand;
}

std::expected<ContainerTarget, Error> connect_devcontainer(const DevContainerConfig& config,
                                                           const std::filesystem::path& root) {
  // The sources have a fixed precedence: a compose file wins over `image`, and `image` wins over
  // `dockerfile`. The compose route returns before any daemon connection is opened here.
  if (config.docker_compose_file)
    return connect_compose(config, root, *config.docker_compose_file);
  auto docker = DockerConnection::local();
  if (!docker)
    return std::unexpected(Error("connecting to Docker daemon", std::move(docker.error())));
  std::string image;
  if (config.image) {
    image = *config.image;
  } else if (config.dockerfile) {
    // The build gives back the tag it stored the image under, so from here on a built image is
    // handled exactly like a named one.
    auto tag = build_devcontainer_image(*docker, config, root);
    if (!tag)
      return std::unexpected(std::move(tag.error()));
    image = std::move(*tag);
  } else {
    return std::unexpected(Error("devcontainer.json must specify either `image`, `dockerfile`, or "
                                 "`dockerComposeFile`"));
  }
  return container_steps(std::move(*docker), config, image, root);
}

std::expected<ContainerTarget, Error> connect_compose(const DevContainerConfig& config,
                                                      const std::filesystem::path& root,
                                                      std::string_view compose_file) {
  // The path operator drops everything on its left when the right side is absolute, so an absolute
  // compose file is used as given. A relative one is looked up in .devcontainer under the root.
  const std::filesystem::path file = root / ".devcontainer" / compose_file;
  // c_str() ends at the first NUL, so a path containing one would make stat() look at a different,
  // shorter path than the configuration names.
  if (holds_nul(file.native()))
    return std::unexpected(Error(std::string(kPathNulText)));
  struct stat st;
  // Any stat() failure ends here with this message, a directory that cannot be searched as much as
  // a missing file.
  if (::stat(file.c_str(), &st) != 0)
    return std::unexpected(Error("docker-compose file not found: " + file.string()));
  const std::string service = config.service.value_or(std::string(kDefaultComposeService));

  // -d makes compose return once the service is started instead of staying attached to its output,
  // which run_docker would otherwise wait for. Naming the service limits the start to it and the
  // services it depends on.
  auto up = run_docker({"compose", "-f", file.string(), "up", "-d", service});
  if (!up)
    return std::unexpected(Error("running docker compose up", Error(up.error())));
  // The child's output can hold any bytes, so it is made valid UTF-8 before it goes into the error
  // text.
  if (up->code != 0)
    return std::unexpected(Error("docker compose up failed: " + utf8_lossy(up->err)));

  auto ps = run_docker({"compose", "-f", file.string(), "ps", "-q", service});
  if (!ps)
    return std::unexpected(Error(ps.error()));
  const std::string out = utf8_lossy(ps->out);
  std::string id(text::trim_white_space(out));
  // The -q form prints bare container IDs, so after trimming, empty output means that compose
  // listed no container for the service.
  if (id.empty())
    return std::unexpected(Error("could not determine container ID for service '" + service + "'"));

  // Compose was driven through the command line; this connection exists only to be handed to the
  // caller in the target.
  auto docker = DockerConnection::local();
  if (!docker)
    return std::unexpected(std::move(docker.error()));
  return ContainerTarget{std::move(*docker), std::move(id), user_of(config)};
}

std::expected<std::string, Error> build_devcontainer_image(const DockerConnection& docker,
                                                           const DevContainerConfig& config,
                                                           const std::filesystem::path& root) {
  // The tag depends on the workspace path alone, so building the same workspace again moves the
  // same tag to the new image instead of adding another name.
  const std::string tag = devcontainer_image_tag(workspace_text(root));
  auto context = build_context_tar(root);
  if (!context)
    return std::unexpected(std::move(context.error()));

  // The classic builder with everything else at its default; no registry credentials.
  const std::pair<std::string_view, std::string> query[] = {
      {"dockerfile", config.dockerfile.value_or("")},
      {"t", tag},
      {"remote", ""},
      {"q", "false"},
      {"nocache", "false"},
      {"cachefrom", "[]"},
      {"pull", "false"},
      {"rm", "false"},
      {"forcerm", "false"},
      {"cpusetcpus", ""},
      {"buildargs", "{}"},
      {"squash", "false"},
      {"labels", "{}"},
      {"networkmode", ""},
      {"platform", ""},
      {"target", ""},
      {"version", "1"},
  };
  // Builds the query one pair at a time. The text ends in '?' only before the first pair, since
  // form_encode turns a '?' in a value into %3F, so each later pair gets its '&'. The value "[]"
  // for cachefrom is sent as cachefrom=%5B%5D.
  std::string target = "/build?";
  for (const auto& [k, v] : query) {
    if (target.back() != '?')
      target += '&';
    target += k;
    target += '=';
    target += form_encode(v);
  }

  // The line callback can only say stop or go on, so it leaves the reason for stopping here, to be
  // read after request_lines returns.
  std::optional<Error> failure;
  auto streamed = docker.request_lines(
      "POST", target, std::move(*context),
      {{"Content-Type", "application/x-tar"}, {"X-Registry-Config", ""}},
      [&](std::string_view line) {
        auto record = json::parse(line);
        if (!record) {
          failure = Error("docker build stream error: " + record.error().message());
          return false;
        }
        if (!record->is_object())
          return true;
        const auto& o = record->get_ref<const json::Object&>();
        // The daemon sends its success status before the build steps run, so a failing step shows
        // up only as an "error" member in the stream. Without this check a failed build would
        // return its tag as if the image existed.
        if (auto it = o.find("error"); it != o.end()) {
          failure = Error("docker build error: " + (it->second.is_string()
                                                        ? it->second.get<std::string>()
                                                        : json::to_string(it->second)));
          return false;
        }
        if (auto it = o.find("stream"); it != o.end() && it->second.is_string()) {
          std::string_view s = it->second.get_ref<const std::string&>();
          while (!s.empty() &&
                 (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
            s.remove_suffix(1);
          log::debug(kLogTarget, "{}", s);
        }
        return true;
      });
  // A stop asked for by the callback is not an error for request_lines, so both results need
  // checking: this one for the transport, `failure` for what the stream reported.
  if (!streamed)
    return std::unexpected(Error("docker build stream error: " + streamed.error().message()));
  if (failure)
    return std::unexpected(std::move(*failure));
  return tag;
}

std::expected<void, Error> install_features(const DockerConnection& docker,
                                            std::string_view container_id,
                                            const DevContainerConfig& config,
                                            std::string_view user) {
  // With no features configured nothing is sent. The first exec that returns an Error ends the
  // loop, and container_steps passes that Error on.
  for (const auto& [key, options] : config.features) {
    log::info(kLogTarget, "installing dev container feature: {}", key);
    auto r = exec_in_container(docker, container_id, kFeatureSetupCommand, user);
    if (!r)
      return std::unexpected(std::move(r.error()));
  }
  return {};
}

} // namespace tarn::remote::container
