/*
 * Builds the demo summary dialog. It shows a heading naming the plan, the summary lines in a
 * selectable panel, and a hint. Below them is one button for each non-null action, followed by the
 * default Close button.
 */
#include "gui/demo_summary_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrin::gui {

DemoSummaryWindow::DemoSummaryWindow(const QString& plan, const QStringList& lines, Actions actions,
                                     QWidget* parent)
    : QDialog(parent), lines_(lines) {
  setWindowTitle(QStringLiteral("演示结果"));
  setObjectName(QStringLiteral("demoSummary"));
  auto* layout = new QVBoxLayout(this);
  // An empty plan name falls back to 演示方案.
  auto* head = new QLabel((plan.isEmpty() ? QStringLiteral("演示方案") : plan) + QStringLiteral("的文章已全部处理，自动运行已停止。"), this);
  head->setWordWrap(true);
  layout->addWidget(head);
  // Lines {"a", "b"} show as 演示结果:, then "  a" and "  b" on their own lines.
  auto* body = new QLabel(QStringLiteral("演示结果:\n  ") + lines.join(QStringLiteral("\n  ")), this);
  body->setObjectName(QStringLiteral("summary"));
  body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  body->setFrameShape(QFrame::StyledPanel);
  body->setMargin(8);
  layout->addWidget(body);
  auto* hint = new QLabel(QStringLiteral("文章列表和工作记录保留在主窗口中；下面的按钮打开发布的文章和演示用的三条规则。"
                                         "再次运行演示：帮助 → 演示方案。"),
                          this);
  hint->setWordWrap(true);
  layout->addWidget(hint);

  auto* buttons = new QHBoxLayout;
  // A null action adds no button; the object names let tests find the buttons.
  auto add = [this, buttons](const QString& text, const char* name, const std::function<void()>& action) {
    if (!action) return;
    auto* b = new QPushButton(text, this);
    b->setObjectName(QString::fromLatin1(name));
    // Without this, a focused action button would take Enter instead of the default Close.
    b->setAutoDefault(false);
    // The std::function is copied into the lambda, so it outlives the actions parameter.
    connect(b, &QPushButton::clicked, this, [action] { action(); });
    buttons->addWidget(b);
  };
  add(QStringLiteral("已发布文章"), "openPublished", actions.published);
  add(QStringLiteral("采集规则"), "openCollectRule", actions.collect);
  add(QStringLiteral("中间规则"), "openMiddleRule", actions.middle);
  add(QStringLiteral("发布规则"), "openPublishRule", actions.publish);
  buttons->addStretch();
  auto* close = new QPushButton(QStringLiteral("关闭"), this);
  close->setObjectName(QStringLiteral("close"));
  close->setDefault(true);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(close);
  layout->addLayout(buttons);
}

}  // namespace kestrin::gui
