// The help window the editors and the main window fill with a title and a
// text.
#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QPlainTextEdit;

namespace kestrin::widgets {

// The help window stays above the window it belongs to (its parent) and
// nothing else: a modal window opened later goes above it. While a modal
// window shows, the help window counts as that window's own, so it is not
// blocked: it can still be read, scrolled and closed.
class HelpWindow : public QWidget {
  Q_OBJECT
 public:
  explicit HelpWindow(QWidget* parent = nullptr);
  // Fills the window and brings it to the front.
  void ShowHelp(const QString& title, const QString& text);
  QString title() const;
  QString text() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Attaches the window to the top modal window, or back to its parent.
  void FollowModalWindow();

  QLabel* title_;
  QPlainTextEdit* text_;
};

}  // namespace kestrin::widgets
