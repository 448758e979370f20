// The data-directory command get_user_data_dir and the directory resolution start-up shares.
#include "commands/data_dirs.hpp"

#include <system_error>

#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/app/context.hpp"
#include "tarn/db/utf8.hpp"
#include "tarn/dirs/known_folders.hpp"

namespace tarn::app {

// Builds the data path in steps, each resolver extending the one beneath it and passing its
// failure upward. The resolvers only compute paths; the folder is made in the command, so code
// that calls a resolver directly cannot count on it existing.
std::string app_identifier() {
  return app_config().identifier;
}

std::expected<std::filesystem::path, std::string> resolve_app_data_dir() {
  auto roaming = dirs::roaming_app_data();
  if (!roaming)
    return std::unexpected(std::string("unknown path"));
  return *roaming / app_identifier();
}

std::expected<std::filesystem::path, std::string> resolve_user_data_dir() {
  auto app_dir = resolve_app_data_dir();
  if (!app_dir)
    return std::unexpected("failed to resolve app data dir: " + app_dir.error());
  return *app_dir / "UserData";
}

namespace commands {
namespace {

Reply get_user_data_dir(Call&) {
  auto dir = TARN_TRY(resolve_user_data_dir());
  // Holds the outcome of whichever branch runs last. A folder already there leaves it clear, so
  // repeated calls succeed.
  std::error_code ec;
  // Something other than a folder under that name: mkdir's own answer, "File exists".
  if (std::filesystem::exists(dir, ec) && !std::filesystem::is_directory(dir, ec))
    ec = std::make_error_code(std::errc::file_exists);
  else
    std::filesystem::create_directories(dir, ec);
  // A plain file in the way gives "failed to create UserData dir: File exists (os error 17)" on
  // Linux.
  if (ec)
    return std::unexpected("failed to create UserData dir: " + ec.message() + " (os error " +
                           std::to_string(ec.value()) + ")");
  // Linux paths may hold bytes that are not UTF-8; after the lossy conversion such a reply may no
  // longer name the folder exactly.
  return reply_string(db::utf8_lossy(dir.string()));
}

} // namespace

void register_data_dirs(CommandTable& table, App&) {
  table.sync("get_user_data_dir", get_user_data_dir);
}

} // namespace commands
} // namespace tarn::app
