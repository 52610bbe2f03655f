/*
 * Opens the database session for the window and handles what the user must answer along the way.
 * StartWindowSession calls run::Start repeatedly, passing AskServerPassword as the password
 * prompt. When a server fails, it shows AskAfterServerFailure and then retries, switches to the
 * local KS.db or gives up. A session opened on the local file after a server failure has automatic
 * work switched off.
 */
#include "gui/window_start.h"

#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <string.h>

#include "gui/app_info.h"

namespace kestrin::gui {

std::optional<std::string> AskServerPassword(QWidget* parent, const std::string& shown) {
  QInputDialog dialog(parent);
  dialog.setObjectName("serverPassword");
  dialog.setWindowTitle(QStringLiteral("数据库密码"));
  // The name may break after its separators, so a long one never makes the
  // dialog wider than a small screen.
  QString name = QString::fromStdString(shown);
  // A zero-width space after each separator gives the label places to wrap a long name without
  // showing any extra character.
  for (const QChar c : {QChar('/'), QChar('@'), QChar('?'), QChar('&')})
    name.replace(c, QString(c) + QChar(0x200B));
  dialog.setLabelText(QStringLiteral("数据库服务器\n%1\n需要密码。密码只在本次运行中使用，不会保存。").arg(name));
  if (auto* label = dialog.findChild<QLabel*>()) {
    label->setWordWrap(true);
    // With word wrap on, the minimum width keeps the label from shrinking to a narrow column.
    label->setMinimumWidth(dialog.fontMetrics().averageCharWidth() * 40);
  }
  dialog.setTextEchoMode(QLineEdit::Password);
  dialog.setOkButtonText(QStringLiteral("连接"));
  dialog.setCancelButtonText(QStringLiteral("取消"));
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  QString typed = dialog.textValue();
  // The field and the local copy are blanked once the password is taken. An empty entry counts the
  // same as cancelling.
  dialog.setTextValue(QString());
  if (typed.isEmpty()) return std::nullopt;
  std::string password = typed.toStdString();
  typed.fill(QChar(0));
  return password;
}

ServerFailureAnswer AskAfterServerFailure(QWidget* parent, const QString& message) {
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kProductName),
                  message + QStringLiteral("\n\n可以重试，或本次改用本机数据文件夹中的 KS.db（其中的规则、方案和文章"
                                           "队列与服务器上的不同；不会自动开始工作，以免重复发布）。"),
                  QMessageBox::NoButton, parent);
  box.setObjectName("serverFailure");
  QPushButton* retry = box.addButton(QStringLiteral("重试"), QMessageBox::AcceptRole);
  retry->setObjectName("retry");
  QPushButton* local = box.addButton(QStringLiteral("本次使用 KS.db"), QMessageBox::ActionRole);
  local->setObjectName("useLocal");
  QPushButton* quit = box.addButton(QStringLiteral("退出"), QMessageBox::RejectRole);
  quit->setObjectName("quit");
  box.setDefaultButton(retry);
  box.setEscapeButton(quit);
  box.exec();
  // Escape or closing the box maps to the quit button, so anything but 重试 or the local choice ends
  // in kQuit.
  if (box.clickedButton() == retry) return ServerFailureAnswer::kRetry;
  if (box.clickedButton() == local) return ServerFailureAnswer::kUseLocal;
  return ServerFailureAnswer::kQuit;
}

WindowStart StartWindowSession(run::StartOptions options, QWidget* parent) {
  WindowStart started;
  options.ask_password = [parent](const std::string& shown) { return AskServerPassword(parent, shown); };
  for (;;) {
    run::StartResult start = run::Start(options);
    if (start.session) {
      started.session = std::move(start.session);
      if (started.used_local_instead) {
        // The server's other machines work on a queue this file does not
        // hold: nothing runs until the user starts it.
        started.session->settings.isauto = false;
      }
      return started;
    }
    // Only a server failure leads to the question below. Any other failure goes back to the caller
    // with its message and no session.
    if (!start.server_failed) {
      started.message = start.message;
      return started;
    }
    switch (AskAfterServerFailure(parent, QString::fromStdString(start.message))) {
      case ServerFailureAnswer::kRetry:
        continue;
      case ServerFailureAnswer::kUseLocal:
        // Clearing the named database and setting local_database makes the next run::Start open
        // the local file. used_local_instead stays true through any later retries.
        options.database.clear();
        options.local_database = true;
        started.used_local_instead = true;
        continue;
      case ServerFailureAnswer::kQuit:
        return started;
    }
  }
}

}  // namespace kestrin::gui
