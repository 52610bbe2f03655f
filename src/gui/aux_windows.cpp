/*
 * Builds the small windows. AboutBox shows the name, version, a blurb and the data folder.
 * PendingBalloon polls a timer until the tray icon has a place, then shows the balloon once or
 * gives up, deleting itself either way. UpdateChecker only reports the running version and whether
 * an update source is configured.
 */
#include "gui/aux_windows.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QTimer>
#include <QWindow>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "gui/app_info.h"

namespace kestrin::gui {

QString DataFolderText(const QString& data_dir) { return QStringLiteral("数据目录：") + data_dir; }

AboutBox::AboutBox(const QString& data_dir, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("关于 KS"));
  auto* layout = new QVBoxLayout(this);
  auto* name = new QLabel(QString::fromUtf8(kProductName), this);
  name->setObjectName("productName");
  QFont big = name->font();
  big.setPointSizeF(big.pointSizeF() * 1.6);
  big.setBold(true);
  name->setFont(big);
  auto* version = new QLabel(QStringLiteral("版本 ") + QString::fromUtf8(kVersion), this);
  version->setObjectName("version");
  auto* blurb = new QLabel(QStringLiteral("网页文章采集与发布工具"), this);
  auto* folder = new QLabel(DataFolderText(data_dir), this);
  folder->setObjectName("dataFolder");
  // Selectable so the user can copy the folder path.
  folder->setTextInteractionFlags(Qt::TextSelectableByMouse);
  folder->setWordWrap(true);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(name);
  layout->addWidget(version);
  layout->addWidget(blurb);
  layout->addWidget(folder);
  layout->addWidget(buttons);
}

PendingBalloon::PendingBalloon(std::function<QRect()> icon_place, std::function<void()> show,
                               int interval_ms, int tries, QObject* parent)
    : QObject(parent), icon_place_(std::move(icon_place)), show_(std::move(show)), tries_(tries) {
  timer_ = new QTimer(this);
  timer_->setInterval(interval_ms);
  connect(timer_, &QTimer::timeout, this, &PendingBalloon::Look);
  // The first look comes one interval after construction, not at once.
  timer_->start();
}

void PendingBalloon::Look() {
  if (!icon_place_().isEmpty()) {
    timer_->stop();
    show_();
    // deleteLater rather than delete, because Look is running inside the timer's signal of this
    // object.
    deleteLater();
  } else if (--tries_ <= 0) {
    timer_->stop();
    deleteLater();
  }
}

QString UpdateChecker::Check() const {
  if (!has_source())
    return QStringLiteral("当前版本 %1。没有配置更新来源，无法检查是否有新版本。").arg(version_);
  return QStringLiteral("当前版本 %1。").arg(version_);
}

void UpdateChecker::CheckManually(QWidget* parent) const {
  QMessageBox::information(parent, QStringLiteral("检查更新"), Check());
}

// Always false; nothing is checked and the argument is unused.
bool UpdateChecker::CheckSilently(const QString& /*restart_arg*/) const { return false; }

}  // namespace kestrin::gui
