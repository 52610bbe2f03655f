// The demo's summary ("演示结果"): shown when the demo's queue is done and
// automatic work has been stopped, so that a newcomer who looked away still
// sees what happened and where to look next: the published articles and the
// three rules that did it.
#pragma once

#include <QDialog>
#include <QStringList>

#include <functional>

class QLabel;

namespace kestrin::gui {

class DemoSummaryWindow : public QDialog {
  Q_OBJECT
 public:
  // What the buttons open (each may be null: its button is left out).
  struct Actions {
    std::function<void()> published;   // 已发布文章
    std::function<void()> collect;     // the demo's collection rule in its editor
    std::function<void()> middle;      // ... middle rule
    std::function<void()> publish;     // ... publish rule
  };
  // `plan`: the demo plan's name (演示方案, 演示方案2, ...).
  DemoSummaryWindow(const QString& plan, const QStringList& lines, Actions actions, QWidget* parent = nullptr);

  // The summary's lines as shown.
  QStringList lines() const { return lines_; }

 private:
  QStringList lines_;
};

}  // namespace kestrin::gui
