// The small windows around the main window: the about box, the stay-on-top
// help window the editors fill, and the update check.
#pragma once

#include <QDialog>
#include <QString>
#include <QWidget>

#include <functional>

class QTimer;

class QLabel;
class QPlainTextEdit;

namespace kestrin::gui {

// "数据目录：" + the folder: how the windows name the data folder in use.
QString DataFolderText(const QString& data_dir);

class AboutBox : public QDialog {
  Q_OBJECT
 public:
  // data_dir: the data folder this program uses, named in the box.
  explicit AboutBox(const QString& data_dir, QWidget* parent = nullptr);
};

// Shows a notification-area balloon once the icon has its place in the tray:
// shown before that, the balloon has no icon to point at and lands at the
// screen's top-left corner. Looks every `interval_ms` while `tries` last,
// then gives up without a balloon. Deletes itself when done.
class PendingBalloon : public QObject {
  Q_OBJECT
 public:
  PendingBalloon(std::function<QRect()> icon_place, std::function<void()> show, int interval_ms,
                 int tries, QObject* parent);

 private:
  void Look();

  std::function<QRect()> icon_place_;
  std::function<void()> show_;
  int tries_;
  QTimer* timer_;
};

// Checks for a newer version. No update source is configured in this build,
// so a check only says so; it never downloads or runs anything.
class UpdateChecker {
 public:
  void SetRunningVersion(const QString& version) { version_ = version; }
  const QString& running_version() const { return version_; }
  bool has_source() const { return !source_.isEmpty(); }
  // What a check finds, as a sentence for the user.
  QString Check() const;
  // The help menu's check: shows the finding in a message box.
  void CheckManually(QWidget* parent) const;
  // The quiet check after a list collection: shows nothing; answers whether
  // an update was found (never, without a source). restart_arg is what a
  // restarted program would be given.
  bool CheckSilently(const QString& restart_arg) const;

 private:
  QString version_;
  QString source_;  // where updates would be announced; none configured
};

}  // namespace kestrin::gui
