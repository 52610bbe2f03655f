/*
 * A tool window whose Qt transient parent moves to whichever modal window is showing, and back to
 * its parent's window when none is. An application-wide event filter watches every widget's show
 * and hide events. For a modal top-level window it queues the re-check for the next pass of the
 * event loop. ShowHelp also re-checks right after show().
 */
#include "widgets/help_window.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

namespace kestrin::widgets {

HelpWindow::HelpWindow(QWidget* parent) : QWidget(parent, Qt::Tool) {
  setWindowTitle(QStringLiteral("帮助"));
  resize(420, 320);
  auto* close = new QDialogButtonBox(QDialogButtonBox::Close, this);
  close->setObjectName("close");
  connect(close, &QDialogButtonBox::rejected, this, &QWidget::close);
  auto* layout = new QVBoxLayout(this);
  title_ = new QLabel(this);
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  text_ = new QPlainTextEdit(this);
  text_->setReadOnly(true);
  layout->addWidget(title_);
  layout->addWidget(text_);
  layout->addWidget(close);
  // A filter on the application sees the events of every object, so every modal window opened
  // anywhere is noticed.
  QCoreApplication::instance()->installEventFilter(this);
}

bool HelpWindow::eventFilter(QObject* watched, QEvent* event) {
  if ((event->type() == QEvent::Show || event->type() == QEvent::Hide) && watched != this &&
      watched->isWidgetType()) {
    auto* w = static_cast<QWidget*>(watched);
    // Modality is registered after the show event: look once it has settled.
    if (w->isWindow() && w->isModal())
      QTimer::singleShot(0, this, &HelpWindow::FollowModalWindow);
  }
  // Returning false passes every event on to its target unchanged.
  return false;
}

void HelpWindow::FollowModalWindow() {
  QWindow* own = windowHandle();
  // Without a handle there is nothing to attach, and without a parent there is nothing to fall
  // back to.
  if (!own || !parentWidget()) return;
  QWidget* modal = QApplication::activeModalWidget();
  // After a modal window hides, activeModalWidget() names the next one still open, or null, which
  // sends the window back to its parent's top-level window.
  QWidget* owner = modal && modal != this && modal->isVisible() ? modal : parentWidget()->window();
  // Only Qt's view of the window changes: the window system keeps the window
  // stacked with its parent, below the modal window.
  if (QWindow* target = owner->windowHandle(); target && own->transientParent() != target)
    own->setTransientParent(target);
}

void HelpWindow::ShowHelp(const QString& title, const QString& text) {
  title_->setText(title);
  text_->setPlainText(text);
  show();
  FollowModalWindow();
  raise();
  activateWindow();
}

QString HelpWindow::title() const { return title_->text(); }
QString HelpWindow::text() const { return text_->toPlainText(); }

}  // namespace kestrin::widgets
