#include "run/startup.h"

#include <filesystem>
#include <optional>
#include <string>

#include "run/data_folder.h"
#include "run/database_choice.h"
#include "storage/schema.h"
#include "storage/server_password.h"

namespace kestrin::run {
namespace {

// The start's message for a database that cannot be opened for writing or
// written: the cause first, then the file.
std::string WriteFailure(const storage::Database& db, const std::string& path) {
  const int code = db.error_code();
  if (storage::IsLockError(code)) return "数据库正被其他程序使用：" + path;
  std::string cause = storage::FailureCause(code);
  if (cause == "数据库文件只读" || cause == "没有写入权限")
    return "数据库文件不可写（只读文件、只读文件系统或没有权限）：" + path;
  if (!cause.empty() && cause != "数据库文件已损坏" && cause != "无法打开数据库文件")
    return cause + "，无法写入数据库：" + path + " (" + db.error() + ")";
  return "无法打开数据库 " + path + ": " + db.error();
}

// A write that changes nothing, in a write transaction: a file that can be
// read but not written, or that another program holds locked, is found at
// the start rather than at the first mark.
bool ProbeWrite(storage::Database& db) {
  storage::Transaction tx(db, true);
  if (!tx.active()) return false;
  std::optional<int64_t> version = db.QueryInt("pragma user_version");
  if (!version) return false;
  if (!db.Execute("pragma user_version=" + std::to_string(*version))) return false;
  return tx.Commit();
}

}  // namespace

namespace {

// The start's message for a server that could not be reached: what went
// wrong in words of its own where libpq's text says it, then libpq's text.
std::string ServerFailure(const storage::Database& db, const std::string& shown, bool asked) {
  const std::string& text = db.error();
  std::string cause;
  if (storage::WantsPassword(db.error_code()))
    cause = asked ? "服务器要求密码，没有输入密码"
                  : "服务器要求密码，而 PGPASSFILE 或 ~/.pgpass 中没有它的密码（在终端上运行 kestrin-cli 时可以输入密码）";
  else if (text.find("password authentication failed") != std::string::npos)
    cause = "密码不对";
  else if (text.find("Connection refused") != std::string::npos || text.find("No such file or directory") != std::string::npos)
    cause = "服务器没有运行，或主机、端口不对";
  else if (text.find("could not translate host name") != std::string::npos)
    cause = "找不到这个主机";
  else if (text.find("timeout") != std::string::npos || text.find("timed out") != std::string::npos)
    cause = "连接超时";
  else if (text.find("does not exist") != std::string::npos)
    cause = "服务器上没有这个数据库或用户";
  else if (text.find("no pg_hba.conf entry") != std::string::npos)
    cause = "服务器不允许本机以这个用户连接 (pg_hba.conf)";
  // libpq's text in one line: its lines and tabs as single spaces.
  std::string flat;
  for (char c : text) {
    const bool space = c == '\n' || c == '\t' || c == ' ';
    if (space && (flat.empty() || flat.back() == ' ')) continue;
    flat += space ? ' ' : c;
  }
  while (!flat.empty() && flat.back() == ' ') flat.pop_back();
  std::string message = "无法连接数据库 " + shown + "：";
  message += cause.empty() ? flat : cause + "（" + flat + "）";
  return message;
}

}  // namespace

bool OpenServerAsking(storage::Database& db, const std::string& server, storage::Database::Mode mode,
                      const PasswordQuestion& ask, std::string* failure) {
  bool opened = db.Open(server, mode);
  bool asked = false;
  if (!opened && storage::WantsPassword(db.error_code()) && ask) {
    asked = true;
    if (std::optional<std::string> typed = ask(storage::MaskedDatabaseName(server))) {
      storage::KeepServerPassword(server, std::move(*typed));
      opened = db.Open(server, mode);
      // A password that did not open the server is not tried again.
      if (!opened) storage::ForgetServerPassword(server);
    }
  }
  if (!opened && failure) *failure = ServerFailure(db, storage::MaskedDatabaseName(server), asked);
  return opened;
}

namespace {

// The rest of a start whose database is a server: no file checks; the schema
// is created or upgraded once under the server's lock (commands that only
// read find it as it is).
// The settings of an opened session, with --auto among the arguments.
StartResult Opened(const StartOptions& options, std::unique_ptr<Session> session) {
  storage::LoadSettings(session->db, session->settings);
  for (const auto& arg : options.args)
    if (IsAutoArgument(arg)) session->settings.isauto = true;
  StartResult result;
  result.session = std::move(session);
  return result;
}

StartResult StartOnServer(const StartOptions& options, const std::string& server, std::unique_ptr<Session> session) {
  StartResult result;
  session->database_path = server;
  const std::string shown = storage::MaskedDatabaseName(server);
  const auto mode = options.read_only ? storage::Database::Mode::kReadOnly : storage::Database::Mode::kReadWrite;
  if (!OpenServerAsking(session->db, server, mode, options.ask_password, &result.message)) {
    result.server_failed = true;
    return result;
  }
  if (options.read_only) {
    session->read_only = true;
  } else {
    storage::UpgradeResult upgrade = storage::PrepareServerSchema(session->db);
    if (!upgrade.ok) {
      result.message = upgrade.message + " (" + shown + ")";
      result.server_failed = true;
      return result;
    }
    session->created = upgrade.created;
    session->upgrade_changes = std::move(upgrade.changes);
    EnsurePrivateFile(session->cookie_jar_path, nullptr);
  }
  return Opened(options, std::move(session));
}

}  // namespace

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
  for (const char* name : {kDatabaseFileName, kCookieJarFileName}) {
    if (!CheckDataFileLink(session->data_dir, name, &error)) {
      result.message = error;
      return result;
    }
  }

  if (!options.database.empty()) {
    session->database_source = DatabaseSource::kGiven;
    return StartOnServer(options, options.database, std::move(session));
  }
  if (!options.local_database) {
    DatabaseChoice choice = ReadDatabaseChoice(session->data_dir);
    if (!choice.error.empty()) {
      result.message = choice.error;
      result.server_failed = true;
      return result;
    }
    if (!choice.server.empty()) {
      session->database_source = DatabaseSource::kRemembered;
      return StartOnServer(options, choice.server, std::move(session));
    }
  }

  std::error_code ec;
  if (options.read_only && std::filesystem::exists(session->database_path, ec)) {
    // Reading only: what an older file lacks is read as its default.
    if (!session->db.Open(session->database_path, storage::Database::Mode::kReadOnly)) {
      result.message = "无法打开数据库 " + session->database_path + ": " + session->db.error();
      return result;
    }
    session->read_only = true;
    storage::LoadSettings(session->db, session->settings);
    for (const auto& arg : options.args)
      if (IsAutoArgument(arg)) session->settings.isauto = true;
    result.session = std::move(session);
    return result;
  }

  if (!session->db.Open(session->database_path)) {
    result.message = WriteFailure(session->db, session->database_path);
    return result;
  }
  if (!ProbeWrite(session->db)) {
    result.message = WriteFailure(session->db, session->database_path);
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

  return Opened(options, std::move(session));
}

void Shutdown(Session& session) {
  if (!session.db.is_open() || session.read_only) return;
  storage::SaveSelections(session.db, session.settings);
  // The server dropped the connection while the run did not use it (a
  // restart): once more over a new one, without waiting for it.
  if (session.db.connection_lost() && session.db.ReconnectServer())
    storage::SaveSelections(session.db, session.settings);
}

}  // namespace kestrin::run
