/*
 * A read-only line edit with a drop-down button that lets the user pick one rule from a two-level
 * tree of groups and rules. SetRows rebuilds the tree, and the chosen id in value_ survives the
 * rebuild. Clicking or activating a rule node goes through Choose, which hides the popup, shows
 * the rule's name and emits chosen. Group nodes carry id 0, so they can never be chosen.
 */
#include "editors/rule_chooser.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QScreen>
#include <QStyle>
#include <QToolButton>
#include <QTreeWidget>

namespace kestrin::editors {
namespace {
constexpr int kIdRole = Qt::UserRole + 1;  // rule id; 0 on group nodes
}

RuleChooser::RuleChooser(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  edit_ = new QLineEdit(this);
  edit_->setReadOnly(true);
  edit_->setPlaceholderText(QStringLiteral("（未选择）"));
  button_ = new QToolButton(this);
  button_->setArrowType(Qt::DownArrow);
  button_->setToolTip(QStringLiteral("选择规则"));
  layout->addWidget(edit_, 1);
  layout->addWidget(button_);
  setFocusProxy(edit_);

  popup_ = new QTreeWidget(this);
  popup_->setWindowFlags(Qt::Popup);
  popup_->setHeaderHidden(true);
  popup_->hide();
  connect(button_, &QToolButton::clicked, this, &RuleChooser::ShowPopup);
  // Clicks and activation (such as Enter) share one rule: a node with id 0 (a group) is ignored.
  connect(popup_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* node) {
    if (node && node->data(0, kIdRole).toLongLong() != 0) Choose(node->data(0, kIdRole).toLongLong());
  });
  connect(popup_, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* node) {
    if (node && node->data(0, kIdRole).toLongLong() != 0) Choose(node->data(0, kIdRole).toLongLong());
  });
}

// A new group node starts whenever group_id differs from the previous row's. The rows must
// therefore come grouped: group ids 1, 2, 1 would give two separate nodes for group 1.
void RuleChooser::SetRows(const std::vector<storage::ChooserRow>& rows) {
  popup_->clear();
  QTreeWidgetItem* group = nullptr;
  int64_t group_id = 0;
  for (const storage::ChooserRow& row : rows) {
    if (!group || row.group_id != group_id) {
      group = new QTreeWidgetItem(popup_, {QString::fromStdString(row.group_name)});
      group->setData(0, kIdRole, qint64{0});
      group->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
      group->setFlags(Qt::ItemIsEnabled);
      group_id = row.group_id;
    }
    auto* node = new QTreeWidgetItem(group, {QString::fromStdString(row.name)});
    node->setData(0, kIdRole, qint64{row.id});
    node->setIcon(0, style()->standardIcon(QStyle::SP_FileIcon));
  }
  popup_->expandAll();
  // Re-applying value_ updates the shown name after a rename, or clears it if the rule is gone,
  // while keeping the id.
  SetValue(value_);
}

QTreeWidgetItem* RuleChooser::RuleNode(int64_t id) const {
  // Only rule nodes are searched, one level below the groups, so id 0 and group ids never match.
  if (id == 0) return nullptr;
  for (int g = 0; g < popup_->topLevelItemCount(); ++g)
    for (int i = 0; i < popup_->topLevelItem(g)->childCount(); ++i)
      if (popup_->topLevelItem(g)->child(i)->data(0, kIdRole).toLongLong() == id)
        return popup_->topLevelItem(g)->child(i);
  return nullptr;
}

void RuleChooser::SetValue(int64_t id) {
  value_ = id;
  QTreeWidgetItem* node = RuleNode(id);
  edit_->setText(node ? node->text(0) : QString());
  edit_->setToolTip(node ? node->parent()->text(0) + QStringLiteral(" / ") + node->text(0) : QString());
}

QString RuleChooser::text() const { return edit_->text(); }

void RuleChooser::ShowPopup() {
  const QPoint below = mapToGlobal(QPoint(0, height()));
  int w = std::max(width(), 260);
  int h = 280;
  QPoint at = below;
  if (const QScreen* s = screen()) {
    const QRect free = s->availableGeometry();
    // If a 280-pixel popup would pass the screen bottom, it opens above the widget instead, but
    // never higher than the screen top.
    if (at.y() + h > free.bottom()) at.setY(std::max(free.top(), mapToGlobal(QPoint(0, 0)).y() - h));
    if (at.x() + w > free.right()) at.setX(std::max(free.left(), free.right() - w));
  }
  popup_->setGeometry(QRect(at, QSize(w, h)));
  if (QTreeWidgetItem* node = RuleNode(value_)) popup_->setCurrentItem(node);
  popup_->show();
  popup_->setFocus();
}

bool RuleChooser::Choose(int64_t id) {
  // An id that is not in the tree leaves the value unchanged, emits nothing and returns false.
  if (!RuleNode(id)) return false;
  popup_->hide();
  SetValue(id);
  emit chosen(id);
  return true;
}

}  // namespace kestrin::editors
