#include "run/startup.h"

#include <filesystem>

#include "run/data_folder.h"
#include "storage/schema.h"

namespace kestrin::run {

bool IsAutoArgument(std::string_view arg) {
  if (arg == "--auto") return true;
  if (arg.size() < 5) return false;
  std::string head(arg.substr(0, 5));
  for (char& c : head)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return head == "/auto";
}

StartResult Start(const StartOptions& options) {
  StartResult result;
  auto session = std::make_unique<Session>();
  session->data_dir = ResolveDataFolder(CurrentDataFolderInputs(options.data_dir));
  std::string error;
  if (!EnsurePrivateFolder(session->data_dir, &error)) {
    result.message = error;
    return result;
  }
  session->database_path = (std::filesystem::path(session->data_dir) / kDatabaseFileName).string();
  session->cookie_jar_path = (std::filesystem::path(session->data_dir) / kCookieJarFileName).string();

  if (!session->db.Open(session->database_path)) {
    result.message = "无法打开数据库 " + session->database_path + ": " + session->db.error();
    return result;
  }
  if (storage::IsEmptyDatabase(session->db)) {
    if (!storage::CreateSchema(session->db)) {
      result.message = "无法创建数据库 " + session->database_path + ": " + session->db.error();
      return result;
    }
    session->created = true;
  }
  storage::UpgradeResult upgrade = storage::SchemaUpgrade(session->db);
  if (!upgrade.ok) {
    result.message = upgrade.message;
    return result;
  }
  session->upgrade_changes = std::move(upgrade.changes);
  EnsurePrivateFile(session->cookie_jar_path, nullptr);

  LoadSettings(session->db, session->settings);
  for (const auto& arg : options.args)
    if (IsAutoArgument(arg)) session->settings.isauto = true;
  result.session = std::move(session);
  return result;
}

void Shutdown(Session& session) {
  if (session.db.is_open()) SaveSelections(session.db, session.settings);
}

}  // namespace kestrin::run
