// kestrin: the desktop program. Starts the session (data folder, database,
// settings), then shows the main window or only its notification-area icon.
#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "editors/web_view.h"
#include "gui/app_info.h"
#include "gui/app_setup.h"
#include "gui/main_window.h"
#include "gui/window_beacon.h"
#include "gui/window_start.h"
#include "run/data_folder.h"
#include "run/database_choice.h"
#include "run/instance_lock.h"
#include "run/startup.h"
#include "storage/database.h"

int main(int argc, char** argv) {
  kestrin::editors::PrepareBrowserEngine();
  QApplication app(argc, argv);
  kestrin::gui::SetApplicationNames();
  kestrin::gui::InstallQtTranslation(app);
  kestrin::gui::UseChineseLocale();
  // The window closes the program itself; a hidden window (notification
  // area) must not end it.
  QApplication::setQuitOnLastWindowClosed(false);

  kestrin::run::StartOptions options;
  bool database_given = false;
  const QStringList args = QApplication::arguments();
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--data-dir") && i + 1 < args.size()) {
      options.data_dir = args[++i].toStdString();
    } else if (args[i].startsWith(QLatin1String("--data-dir="))) {
      options.data_dir = args[i].mid(11).toStdString();
    } else if (args[i] == QLatin1String("--db") && i + 1 < args.size()) {
      options.database = args[++i].toStdString();
      database_given = true;
    } else if (args[i].startsWith(QLatin1String("--db="))) {
      options.database = args[i].mid(5).toStdString();
      database_given = true;
    } else if (args[i] == QLatin1String("--version")) {
      std::printf("%s\n", kestrin::gui::kVersion);
      return 0;
    } else {
      options.args.push_back(args[i].toStdString());
    }
  }

  // A server named on start wins over the data folder's remembered choice.
  if (!database_given)
    if (const char* env = std::getenv("KESTRIN_DB"); env && *env) options.database = env;
  if (!options.database.empty()) {
    if (const std::string problem = kestrin::run::ServerNameProblem(options.database); !problem.empty()) {
      QMessageBox::critical(nullptr, QString::fromUtf8(kestrin::gui::kProductName),
                            QString::fromStdString("--db 或 KESTRIN_DB 无效（" +
                                                   kestrin::storage::MaskedDatabaseName(options.database) +
                                                   "）：" + problem));
      return 2;
    }
  }

  // One program per data folder, for the window's whole life; taken before
  // the database is opened, so a second start changes nothing.
  const std::string folder =
      kestrin::run::ResolveDataFolder(kestrin::run::CurrentDataFolderInputs(options.data_dir));
  std::string folder_error;
  kestrin::run::EnsurePrivateFolder(folder, &folder_error);
  kestrin::run::InstanceLockResult lock = kestrin::run::LockDataFolder(folder, "kestrin");
  if (!lock.lock) {
    // The window already holds the folder: bring it forward, as a user who
    // starts the program again expects.
    if (lock.held_by_other && kestrin::gui::AskRunningWindowToShow(folder)) return 0;
    QMessageBox::critical(nullptr, QString::fromUtf8(kestrin::gui::kProductName),
                          QString::fromStdString(lock.message));
    return lock.held_by_other ? 4 : 1;
  }

  kestrin::gui::WindowStart start = kestrin::gui::StartWindowSession(options);
  if (!start.session) {
    if (!start.message.empty())
      QMessageBox::critical(nullptr, QString::fromUtf8(kestrin::gui::kProductName),
                            QString::fromStdString(start.message));
    return 1;
  }
  // The window's grids read through a connection of their own, so they never
  // wait on a statement of the run thread.
  kestrin::storage::Database view_db;
  if (!view_db.Open(start.session->database_path, kestrin::storage::Database::Mode::kReadWrite)) {
    QMessageBox::critical(nullptr, QString::fromUtf8(kestrin::gui::kProductName),
                          QString::fromStdString("无法打开数据库 " +
                                                 kestrin::storage::MaskedDatabaseName(start.session->database_path) +
                                                 ": " + view_db.error()));
    return 1;
  }
  // The window installs the collection stages itself (CollectServices).
  kestrin::gui::MainWindow window(*start.session, view_db, {});
  window.StartUp();
  kestrin::gui::WindowBeacon beacon(folder, [&window] { window.BringToFront(); });
  return app.exec();
}
