/*
 * Builds the dialog for one rule kind. On the left is a GroupTree of the kind's groups and rules
 * with a 新建规则 button. On the right is a box naming the selected rule, its group and its id, above
 * a note that item editing comes later. Every tree signal leads into ShowSelected, the only writer
 * of the two labels. The connections are made before tree_->Load(), so any selection signal Load
 * emits already reaches them. Collection rules get an extra 测试工具 button that opens the rule
 * tester.
 */
#include "editors/rule_tree_window.h"

#include <QDialogButtonBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

#include "editors/group_tree.h"
#include "widgets/dialogs.h"
#include "storage/database.h"

namespace kestrin::editors {
namespace {

// Noun used in the group box title and in EditorLaterText; kPlan, and any value the switch does
// not list, falls through to 方案.
QString RuleNoun(storage::TreeKind kind) {
  switch (kind) {
    case storage::TreeKind::kCj: return QStringLiteral("采集规则");
    case storage::TreeKind::kKey: return QStringLiteral("中间规则");
    case storage::TreeKind::kPost: return QStringLiteral("发布规则");
    case storage::TreeKind::kPlan: break;
  }
  return QStringLiteral("方案");
}

}  // namespace

// Same fall-through as RuleNoun: kPlan and unlisted values get 方案设定.
QString KindCaption(storage::TreeKind kind) {
  switch (kind) {
    case storage::TreeKind::kCj: return QStringLiteral("采集配置");
    case storage::TreeKind::kKey: return QStringLiteral("中间配置");
    case storage::TreeKind::kPost: return QStringLiteral("发布配置");
    case storage::TreeKind::kPlan: break;
  }
  return QStringLiteral("方案设定");
}

RuleTreeWindow::RuleTreeWindow(storage::Database& db, storage::TreeKind kind, int& remembered,
                               QWidget* parent)
    : QDialog(parent), db_(db), kind_(kind) {
  setWindowTitle(KindCaption(kind));
  setObjectName(QStringLiteral("RuleTreeWindow"));
  resize(760, 540);

  auto* left = new QWidget(this);
  auto* left_layout = new QVBoxLayout(left);
  left_layout->setContentsMargins(0, 0, 0, 0);
  tree_ = new GroupTree(db, kind, remembered, left);
  // Only kCj and kKey get their own object name; every other kind is named T_post.
  tree_->setObjectName(kind == storage::TreeKind::kCj    ? QStringLiteral("T_cj")
                       : kind == storage::TreeKind::kKey ? QStringLiteral("T_key")
                                                         : QStringLiteral("T_post"));
  auto* add = new QPushButton(QStringLiteral("新建规则"), left);
  add->setObjectName(QStringLiteral("newRule"));
  // The button goes straight to the tree, which adds the rule itself; the right side changes only
  // through the tree's signals.
  connect(add, &QPushButton::clicked, tree_, &GroupTree::AddItem);
  left_layout->addWidget(tree_, 1);
  left_layout->addWidget(add);

  auto* right = new QGroupBox(QStringLiteral("选中的") + RuleNoun(kind), this);
  auto* right_layout = new QVBoxLayout(right);
  name_ = new QLabel(right);
  name_->setObjectName(QStringLiteral("ruleName"));
  name_->setStyleSheet(QStringLiteral("color: blue; font-weight: bold;"));
  name_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  group_ = new QLabel(right);
  group_->setObjectName(QStringLiteral("ruleGroup"));
  auto* note = new QLabel(EditorLaterText() +
                              QStringLiteral("\n\n单击鼠标右键显示操作菜单：添加规则、复制规则、"
                                             "添加组、重命名和删除；把规则拖到另一个分组即可移动它。"
                                             "所有改动立即保存。"),
                          right);
  note->setObjectName(QStringLiteral("note"));
  note->setWordWrap(true);
  right_layout->addWidget(new QLabel(QStringLiteral("名称："), right));
  right_layout->addWidget(name_);
  right_layout->addWidget(group_);
  right_layout->addSpacing(12);
  right_layout->addWidget(note);
  right_layout->addStretch();

  auto* splitter = new QSplitter(Qt::Horizontal, this);
  splitter->addWidget(left);
  splitter->addWidget(right);
  splitter->setStretchFactor(1, 1);
  splitter->setSizes({280, 460});
  splitter->setChildrenCollapsible(false);

  auto* buttons = new QDialogButtonBox(this);
  if (kind_ == storage::TreeKind::kCj) {
    // Until the collection rule editor exists, its rule tester opens here.
    auto* tester = buttons->addButton(QStringLiteral("测试工具"), QDialogButtonBox::ActionRole);
    tester->setObjectName(QStringLiteral("tester"));
    // The lambda reads tester_fetch_ when clicked, so a fetch given to SetTesterFetch after
    // construction is still used.
    connect(tester, &QPushButton::clicked, this, [this] { OpenRuleTester(this, tester_fetch_); });
  }
  auto* close = buttons->addButton(QStringLiteral("关闭"), QDialogButtonBox::RejectRole);
  close->setObjectName(QStringLiteral("close"));
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(splitter, 1);
  layout->addWidget(buttons);

  // A double click shows the same note as the right side instead of opening an editor.
  tree_->item_double_clicked = [this](int64_t) { widgets::Inform(this, EditorLaterText()); };
  connect(tree_, &GroupTree::itemSelected, this, &RuleTreeWindow::ShowSelected);
  // After a rename the labels are redrawn from the tree node, so the new name shows.
  connect(tree_, &GroupTree::itemRenamed, this, [this](qint64 id) { ShowSelected(id); });
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* node) {
    // Moving to no node, or to a node whose NodeId is 0, resets the labels to （未选择） instead of
    // leaving the last rule shown.
    if (!node || GroupTree::NodeId(node) == 0) ShowSelected(0);
  });
  tree_->Load();
  // If loading left nothing selected, the placeholder is set here so the labels are never blank.
  if (tree_->SelectedId() == 0) ShowSelected(0);
}

QString RuleTreeWindow::EditorLaterText() const {
  return RuleNoun(kind_) + QStringLiteral("的编辑窗口将在后续版本提供。在此之前，这里可以管理") +
         RuleNoun(kind_) + QStringLiteral("的分组：新建、复制、改名、移动和删除。");
}

// ItemNode resolves the id to its tree node, and an id it cannot resolve clears the labels. For id
// 42 in a group named A, the second label reads 分组：A    编号：42.
void RuleTreeWindow::ShowSelected(qint64 id) {
  QTreeWidgetItem* node = tree_->ItemNode(id);
  if (!node) {
    name_->setText(QStringLiteral("（未选择）"));
    group_->clear();
    return;
  }
  name_->setText(node->text(0));
  group_->setText(QStringLiteral("分组：") + node->parent()->text(0) + QStringLiteral("    编号：") +
                  QString::number(id));
}

}  // namespace kestrin::editors
