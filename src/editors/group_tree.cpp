/*
 * Implements the two-level tree of one kind's groups and items on top of the database. Load
 * rebuilds every node from the group and item rows. Each command (add, copy, rename, drag move,
 * delete, import) calls its storage function, then changes the nodes under a signal blocker and
 * emits changed and, for items, itemsChanged. Every node carries its item id, group id and last
 * accepted name in data roles, and an item id of 0 marks a group node. The remembered index,
 * shared with the caller, is written on each item click and read back by Load to pick the node to
 * select.
 */
#include "editors/group_tree.h"

#include <QAction>
#include <QApplication>
#include <QCollator>
#include <QContextMenuEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QLocale>
#include <QMenu>
#include <QScrollBar>
#include <QStyle>

#include "editors/rule_io_window.h"
#include "widgets/dialogs.h"
#include "storage/database.h"

namespace kestrin::editors {
namespace {

// These roles sit in column 0's data. A kIdRole value of 0 is the only thing that tells a group
// node from an item node, and every NodeId check relies on it.
constexpr int kIdRole = Qt::UserRole + 1;     // item id; 0 on group nodes
constexpr int kGroupRole = Qt::UserRole + 2;  // group id
// ApplyRename compares new text against this value and restores it when a name is refused or its
// write fails, so it must change only on an accepted rename.
constexpr int kNameRole = Qt::UserRole + 3;   // the text last accepted

const QString kNewGroup = QStringLiteral("新建分组");
const QString kNewItem = QStringLiteral("新建项");

// The collation of the user's language (pinyin order for Chinese), numbers
// inside names compared by value; made again when the default locale changes.
const QCollator& NameCollator() {
  // Built once with numeric mode on, so "新建项10" sorts after "新建项9" and not before "新建项2".
  static QCollator collator = [] {
    QCollator c;
    c.setNumericMode(true);
    return c;
  }();
  // A default-constructed QLocale is the current default locale. It is compared on every call, and
  // a mismatch rebuilds the collator; numeric mode is set again because a fresh QCollator starts
  // without it.
  const QLocale locale;
  if (collator.locale() != locale) {
    collator = QCollator(locale);
    collator.setNumericMode(true);
  }
  return collator;
}

// Nodes sort by text in the user's collation.
class Node : public QTreeWidgetItem {
 public:
  using QTreeWidgetItem::QTreeWidgetItem;
  // QTreeWidget's sorting calls this, so groups and items alike sort by their shown column 0 text
  // in the user's collation.
  bool operator<(const QTreeWidgetItem& other) const override {
    return NameCollator().compare(text(0), other.text(0)) < 0;
  }
};

// Every kind except kPlan is a rule kind. This decides the command captions and whether the import
// and export commands exist.
bool IsKindOfRules(storage::TreeKind kind) { return kind != storage::TreeKind::kPlan; }

}  // namespace

// True as soon as any one of the eight characters < > = [ ] / @ % appears. For example, "a/b" is
// refused and "a-b" passes.
bool NameHasForbiddenChar(const QString& name) {
  for (QChar c : QStringLiteral("<>=[]/@%"))
    if (name.contains(c)) return true;
  return false;
}

GroupTree::GroupTree(storage::Database& db, storage::TreeKind kind, int& remembered, QWidget* parent)
    : QTreeWidget(parent), db_(db), kind_(kind), remembered_(remembered) {
  setHeaderHidden(true);
  setColumnCount(1);
  setSortingEnabled(false);
  // Only the edit key starts in-place editing; a double click goes through OnDoubleClick instead.
  setEditTriggers(QAbstractItemView::EditKeyPressed);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setDragEnabled(true);
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  setDropIndicatorShown(true);
  setDragDropMode(QAbstractItemView::DragDrop);
  // A drop moves the node itself; the view must not remove the dragged row
  // afterwards, so the drag reports a copy.
  setDefaultDropAction(Qt::CopyAction);
  setToolTip(QStringLiteral("单击鼠标右键显示操作菜单"));
  // The selected node keeps its colours when the tree has no focus.
  QPalette p = palette();
  p.setColor(QPalette::Inactive, QPalette::Highlight, p.color(QPalette::Active, QPalette::Highlight));
  p.setColor(QPalette::Inactive, QPalette::HighlightedText,
             p.color(QPalette::Active, QPalette::HighlightedText));
  setPalette(p);

  // The commands are built before the signals connect, and command() later finds them by object
  // name.
  BuildCommands();
  connect(this, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* node) {
    // ready_ is false while Load clears and refills the tree. Load sets it true before choosing a
    // node, so that final selection does emit itemSelected; group nodes never emit it.
    if (ready_ && node && NodeId(node) != 0) emit itemSelected(NodeId(node));
  });
  connect(this, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* node) {
    // Only clicks on items move the shared remembered index. Its value is the position in
    // NodesInOrder, which counts group nodes too.
    if (node && NodeId(node) != 0) remembered_ = AbsoluteIndex(node);
  });
  // itemChanged also fires for setText calls made by the code itself; OnItemChanged filters these
  // out with applying_.
  connect(this, &QTreeWidget::itemChanged, this, &GroupTree::OnItemChanged);
  connect(this, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* node) { OnDoubleClick(node); });
}

void GroupTree::BuildCommands() {
  const bool rules = IsKindOfRules(kind_);
  menu_ = new QMenu(this);
  // Each command is an action on the tree, so its shortcut works while the tree or a child has
  // focus, and it is also an entry in the context menu.
  auto add = [this](const char* name, const QString& text, const char* keys, auto slot) {
    auto* a = new QAction(text, this);
    a->setObjectName(QString::fromLatin1(name));
    a->setShortcut(QKeySequence(QString::fromLatin1(keys)));
    a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(a, &QAction::triggered, this, slot);
    addAction(a);
    menu_->addAction(a);
    return a;
  };
  add("AddI", rules ? QStringLiteral("添加规则") : QStringLiteral("添加方案"), "Alt+I",
      [this] { AddItem(); });
  add("CopyI", rules ? QStringLiteral("复制规则") : QStringLiteral("复制方案"), "Alt+C",
      [this] { CopyItem(); });
  add("AddG", QStringLiteral("添加组"), "Alt+G", [this] { AddGroup(); });
  menu_->addSeparator();
  add("Expand", QStringLiteral("展开全部"), "Alt+E", [this] { ExpandAll(); });
  add("Collapse", QStringLiteral("折叠全部"), "Alt+L", [this] { CollapseAll(); });
  menu_->addSeparator();
  add("Rename", QStringLiteral("重命名"), "Alt+R", [this] { RenameSelected(); });
  add("Del", QStringLiteral("删除"), "Alt+Del", [this] { AskAndDelete(); });
  if (rules) {
    menu_->addSeparator();
    add("rulei", QStringLiteral("导入..."), "Alt+N", [this] { ImportRule(); });
    add("ruleo", QStringLiteral("导出..."), "Alt+O", [this] { ExportRule(); });
  }
  // Outside a right click every command is there; each checks the selection
  // itself.
  connect(menu_, &QMenu::aboutToHide, this, [this] {
    // PrepareMenu may have hidden CopyI or disabled Rename, Del or ruleo for one right click. This
    // restores them so their shortcuts work again.
    for (QAction* a : menu_->actions()) {
      a->setVisible(true);
      a->setEnabled(true);
    }
  });
}

// A linear search over the menu's actions by object name. It returns null for a name that was
// never built, such as "ruleo" in the plan tree.
QAction* GroupTree::command(const QString& name) const {
  for (QAction* a : menu_->actions())
    if (a->objectName() == name) return a;
  return nullptr;
}

// A null node gives 0, the same as a group node, so callers can pass currentItem() unchecked.
int64_t GroupTree::NodeId(const QTreeWidgetItem* node) {
  return node ? node->data(0, kIdRole).toLongLong() : 0;
}

int64_t GroupTree::NodeGroup(const QTreeWidgetItem* node) {
  return node ? node->data(0, kGroupRole).toLongLong() : 0;
}

int64_t GroupTree::SelectedId() const { return NodeId(currentItem()); }

// Each group is followed by its children, whether expanded or not. For groups A (a1, a2) and B
// (b1) the order is A, a1, a2, B, b1, so b1 has absolute index 4.
QList<QTreeWidgetItem*> GroupTree::NodesInOrder() const {
  QList<QTreeWidgetItem*> nodes;
  for (int g = 0; g < topLevelItemCount(); ++g) {
    QTreeWidgetItem* group = topLevelItem(g);
    nodes << group;
    for (int i = 0; i < group->childCount(); ++i) nodes << group->child(i);
  }
  return nodes;
}

int GroupTree::AbsoluteIndex(const QTreeWidgetItem* node) const {
  // The list is rebuilt on every call. A node not in the tree gives -1.
  return NodesInOrder().indexOf(const_cast<QTreeWidgetItem*>(node));
}

QTreeWidgetItem* GroupTree::ItemNode(int64_t id) const {
  // An id of 0 would match the first group node, so it is answered with null up front.
  if (id == 0) return nullptr;
  for (QTreeWidgetItem* node : NodesInOrder())
    if (NodeId(node) == id) return node;
  return nullptr;
}

QTreeWidgetItem* GroupTree::GroupNode(int64_t group_id) const {
  for (int g = 0; g < topLevelItemCount(); ++g)
    if (NodeGroup(topLevelItem(g)) == group_id) return topLevelItem(g);
  return nullptr;
}

QTreeWidgetItem* GroupTree::NewGroupNode(int64_t id, const QString& name) {
  // Group nodes accept drops but are not drag-enabled, so only items can be dragged.
  auto* node = new Node(this, {name});
  node->setData(0, kIdRole, qint64{0});
  node->setData(0, kGroupRole, qint64{id});
  node->setData(0, kNameRole, name);
  node->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
  node->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsDropEnabled);
  return node;
}

QTreeWidgetItem* GroupTree::NewItemNode(QTreeWidgetItem* group, int64_t id, int64_t group_id,
                                        const QString& name) {
  auto* node = new Node(group, {name});
  node->setData(0, kIdRole, qint64{id});
  node->setData(0, kGroupRole, qint64{group_id});
  node->setData(0, kNameRole, name);
  node->setIcon(0, style()->standardIcon(QStyle::SP_FileIcon));
  node->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable |
                 Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled);
  return node;
}

// Sorts the top-level nodes and, recursively, each group's children with Node::operator<.
void GroupTree::SortNodes() { sortItems(0, Qt::AscendingOrder); }

void GroupTree::Load() {
  ready_ = false;
  {
    // The blocker keeps clear() and the node creation from emitting itemChanged or
    // currentItemChanged while ready_ is false.
    QSignalBlocker block(this);
    setUpdatesEnabled(false);
    clear();
    std::vector<storage::TreeItem> items;
    std::vector<storage::TreeGroup> groups;
    // If either read fails, the groups are cleared. The merge loop below then creates nothing, and
    // the tree stays empty.
    load_failed_ = !storage::LoadTreeItems(db_, kind_, items) || !storage::LoadTreeGroups(db_, kind_, groups);
    if (load_failed_) groups.clear();
    // A single cursor walks the items once and never moves back, so the groups are expected in
    // ascending id order too. For items with group ids [1,1,3,5] and groups 1 and 3, group 1 takes
    // the first two, group 3 takes the third, and the group-5 item is left out.
    size_t next = 0;
    for (const storage::TreeGroup& g : groups) {
      QTreeWidgetItem* group = NewGroupNode(g.id, QString::fromStdString(g.name));
      // Items come in group id order; those of groups of another kind, or of
      // none, are passed over.
      while (next < items.size() && items[next].group_id < g.id) ++next;
      while (next < items.size() && items[next].group_id == g.id) {
        NewItemNode(group, items[next].id, g.id, QString::fromStdString(items[next].name));
        ++next;
      }
    }
    SortNodes();
    setUpdatesEnabled(true);
  }
  ready_ = true;
  const QList<QTreeWidgetItem*> nodes = NodesInOrder();
  QTreeWidgetItem* chosen = nullptr;
  // The remembered index is used only when it is in range and points at an item. If it is 4 but
  // the tree now has 3 nodes, the first item in tree order is chosen instead.
  if (remembered_ >= 0 && remembered_ < nodes.size() && NodeId(nodes[remembered_]) != 0)
    chosen = nodes[remembered_];
  for (int i = 0; !chosen && i < nodes.size(); ++i)
    if (NodeId(nodes[i]) != 0) chosen = nodes[i];
  if (chosen) {
    setCurrentItem(chosen);
    scrollToItem(chosen);
  }
}

void GroupTree::SelectAndEdit(QTreeWidgetItem* node) {
  setCurrentItem(node);
  scrollToItem(node);
  // The in-place editor's commit comes back through itemChanged to OnItemChanged and ApplyRename.
  editItem(node, 0);
}

void GroupTree::AddGroup() {
  // The row is written first, and a node is created only when the insert returns an id. A failed
  // insert leaves the tree as it was.
  std::optional<int64_t> id = storage::AddTreeGroupRow(db_, kind_, kNewGroup.toStdString());
  if (!id) return;
  QTreeWidgetItem* node;
  {
    QSignalBlocker block(this);
    node = NewGroupNode(*id, kNewGroup);
    SortNodes();
  }
  SelectAndEdit(node);
  emit changed();
}

void GroupTree::AddItem() {
  QTreeWidgetItem* selected = currentItem();
  // Nothing is selected and there is no group at all.
  if (!selected && topLevelItemCount() == 0) {
    // A first item needs a group to live in: make one rather than refuse.
    const QString name = QString::fromUtf8(kDefaultGroup);
    std::optional<int64_t> group = storage::AddTreeGroupRow(db_, kind_, name.toStdString());
    if (!group) {
      widgets::Inform(this, QStringLiteral("无法添加分组：") +
                            QString::fromStdString(storage::DescribeFailure(db_.error_code(), db_.error())));
      return;
    }
    // The blocker lasts to the end of this block, covering both the node creation and the sort.
    QSignalBlocker block(this);
    selected = NewGroupNode(*group, name);
    SortNodes();
  }
  if (!selected) {
    widgets::Inform(this, QStringLiteral("请选择分组"));
    return;
  }
  // An item selection adds to that item's group; a group selection adds to the group itself.
  QTreeWidgetItem* group = selected->parent() ? selected->parent() : selected;
  group->setExpanded(true);
  // The name counts this kind's rows plus one. With 7 rows the new item is "新建项8".
  const QString name = kNewItem + QString::number(storage::CountKindRows(db_, kind_) + 1);
  const int64_t group_id = NodeGroup(group);
  std::optional<int64_t> id = storage::AddTreeItemRow(db_, kind_, group_id, name.toStdString());
  if (!id) return;
  // Runs once the row exists, before its node is shown and selected.
  if (prepare_new_item) prepare_new_item(*id);
  QTreeWidgetItem* node;
  {
    QSignalBlocker block(this);
    node = NewItemNode(group, *id, group_id, name);
    group->sortChildren(0, Qt::AscendingOrder);
  }
  SelectAndEdit(node);
  emit changed();
  emit itemsChanged();
}

void GroupTree::CopyItem() {
  QTreeWidgetItem* source = currentItem();
  // Group nodes cannot be copied; only an item node has a nonzero id.
  if (!source || NodeId(source) == 0) {
    widgets::Inform(this, QStringLiteral("请选择要复制的项"));
    return;
  }
  const QString name = kNewItem + QString::number(storage::CountKindRows(db_, kind_) + 1);
  std::optional<int64_t> id = storage::CopyTreeItemRow(db_, kind_, NodeId(source), name.toStdString());
  if (!id) return;
  // The source is an item, so its parent is its group node, and the copy joins the same group.
  QTreeWidgetItem* group = source->parent();
  QTreeWidgetItem* node;
  {
    QSignalBlocker block(this);
    node = NewItemNode(group, *id, NodeGroup(group), name);
    group->sortChildren(0, Qt::AscendingOrder);
  }
  SelectAndEdit(node);
  emit changed();
  emit itemsChanged();
}

bool GroupTree::AskAndDelete() {
  if (!currentItem()) return false;
  if (!widgets::Ask(this, QStringLiteral("是否要删除？"), QStringLiteral("询问"))) return false;
  return DeleteNode();
}

bool GroupTree::DeleteNode() {
  QTreeWidgetItem* node = currentItem();
  if (!node) return false;
  const int64_t id = NodeId(node);
  if (id != 0) {
    // The hook runs while the row still exists, so it can still read it.
    if (before_item_delete) before_item_delete(id);
    if (!storage::DeleteTreeItemRow(db_, kind_, id)) {
      widgets::Inform(this, QStringLiteral("删除失败：") + QString::fromStdString(db_.error()));
      return false;
    }
  } else if (node->childCount() > 0) {
    widgets::Inform(this, QStringLiteral("该分组非空，不能删除"));
    return false;
  } else {
    storage::DeleteTreeGroupRow(db_, NodeGroup(node));
  }
  // The next selection is the node after this one in tree order, else the one before. Deleting b1
  // from [A, a1, B, b1] selects B. The selection moves away before the node is deleted.
  const QList<QTreeWidgetItem*> nodes = NodesInOrder();
  const int at = nodes.indexOf(node);
  QTreeWidgetItem* next = at + 1 < nodes.size() ? nodes[at + 1] : (at > 0 ? nodes[at - 1] : nullptr);
  if (next) setCurrentItem(next);
  delete node;
  emit changed();
  if (id != 0) emit itemsChanged();
  return true;
}

void GroupTree::RenameSelected() {
  if (QTreeWidgetItem* node = currentItem()) editItem(node, 0);
}

void GroupTree::ExpandAll() {
  expandAll();
  // Scrolls to the top after the whole tree changes height.
  verticalScrollBar()->setValue(0);
}

void GroupTree::CollapseAll() {
  collapseAll();
  verticalScrollBar()->setValue(0);
}

void GroupTree::OnItemChanged(QTreeWidgetItem* node, int column) {
  // applying_ is true while ApplyRename sets text itself, so those changes do not re-enter it.
  if (applying_ || column != 0) return;
  ApplyRename(node, node->text(0));
}

void GroupTree::ApplyRename(QTreeWidgetItem* node, const QString& text) {
  const QString old = node->data(0, kNameRole).toString();
  const QString trimmed = text.trimmed();
  QString refusal;
  // The comparison and the forbidden-character check use the untrimmed text, but the trimmed form
  // is stored. "  规则A " is written as "规则A".
  if (text == old) {
    // nothing to do
  } else if (trimmed.isEmpty()) {
    refusal = QStringLiteral("名称不能为空");
  } else if (NameHasForbiddenChar(text)) {
    refusal = QStringLiteral("名称不能含有“< > [ ] = / @ %”等符号");
  }
  // Setting the text here fires itemChanged, which applying_ turns back.
  applying_ = true;
  if (text == old || !refusal.isEmpty()) {
    node->setText(0, old);
    applying_ = false;
    if (!refusal.isEmpty()) widgets::Inform(this, refusal);
    return;
  }
  const int64_t id = NodeId(node);
  bool ok = id != 0 ? storage::RenameTreeItem(db_, kind_, id, trimmed.toStdString())
                    : storage::RenameTreeGroup(db_, NodeGroup(node), trimmed.toStdString());
  // When the write fails the node shows the old name again and keeps it as the accepted name.
  const QString shown = ok ? trimmed : old;
  node->setData(0, kNameRole, shown);
  node->setText(0, shown);
  // An item re-sorts within its group; a group re-sorts the whole tree.
  if (node->parent())
    node->parent()->sortChildren(0, Qt::AscendingOrder);
  else
    SortNodes();
  applying_ = false;
  scrollToItem(node);
  if (!ok) {
    widgets::Inform(this, QStringLiteral("改名失败：") + QString::fromStdString(db_.error()));
    return;
  }
  // Only item renames emit changed and itemRenamed. A group rename is written but signals nothing.
  if (id != 0) {
    emit changed();
    emit itemRenamed(id, trimmed);
  }
}

void GroupTree::OnDoubleClick(QTreeWidgetItem* node) {
  if (!node || topLevelItemCount() == 0) return;
  // An item goes to the handler when one is set. A group, or an item without a handler, starts
  // in-place editing.
  if (NodeId(node) != 0 && item_double_clicked) {
    item_double_clicked(NodeId(node));
    return;
  }
  editItem(node, 0);
}

bool GroupTree::CanDrop(const QTreeWidgetItem* under) const {
  // The dragged node is the current item and must be an item. Dropping onto an item means dropping
  // into that item's group.
  return under && currentItem() && NodeId(currentItem()) != 0;
}

bool GroupTree::DropOnto(QTreeWidgetItem* under) {
  if (!CanDrop(under)) return false;
  QTreeWidgetItem* node = currentItem();
  QTreeWidgetItem* target = under->parent() ? under->parent() : under;
  const int64_t group_id = NodeGroup(target);
  {
    QSignalBlocker block(this);
    setUpdatesEnabled(false);
    QTreeWidgetItem* from = node->parent();
    // The node itself is detached and reattached, not recreated. Its group role is updated so
    // NodeGroup reports the new group.
    from->takeChild(from->indexOfChild(node));
    node->setData(0, kGroupRole, qint64{group_id});
    target->addChild(node);
    SortNodes();
    setCurrentItem(node);
    setUpdatesEnabled(true);
  }
  target->setExpanded(true);
  // The move is written only after the nodes are rearranged; a failed write shows a message and
  // returns false.
  if (!storage::MoveTreeItem(db_, kind_, NodeId(node), group_id)) {
    widgets::Inform(this, QStringLiteral("移动失败：") + QString::fromStdString(db_.error()));
    return false;
  }
  return true;
}

Qt::DropActions GroupTree::supportedDropActions() const { return Qt::CopyAction | Qt::MoveAction; }

void GroupTree::dragEnterEvent(QDragEnterEvent* event) {
  // Accepts only drags that start in this tree with an item selected.
  if (event->source() == this && currentItem() && NodeId(currentItem()) != 0)
    event->acceptProposedAction();
  else
    event->ignore();
}

void GroupTree::dragMoveEvent(QDragMoveEvent* event) {
  if (event->source() == this && CanDrop(itemAt(event->position().toPoint()))) {
    // Reporting a copy keeps the view from removing the dragged row after the drop, because
    // DropOnto has already moved it.
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void GroupTree::dropEvent(QDropEvent* event) {
  if (event->source() != this) {
    event->ignore();
    return;
  }
  // The event is accepted whatever DropOnto returns.
  DropOnto(itemAt(event->position().toPoint()));
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

void GroupTree::PrepareMenu(QTreeWidgetItem* clicked) {
  // A right click on a node selects it first, so the commands act on it. A click on empty space
  // keeps the current selection.
  if (clicked) setCurrentItem(clicked);
  const bool item = clicked && NodeId(clicked) != 0;
  const bool group = clicked && !item;
  command("CopyI")->setVisible(item);
  command("Rename")->setEnabled(clicked != nullptr);
  // Delete is enabled for any item, or for a group with no children, matching DeleteNode's refusal
  // of non-empty groups.
  command("Del")->setEnabled(item || (group && clicked->childCount() == 0));
  // "ruleo" exists only in rule trees, so the command may be null here.
  if (QAction* out = command("ruleo")) out->setEnabled(item);
}

void GroupTree::contextMenuEvent(QContextMenuEvent* event) {
  // itemAt expects viewport coordinates, which the event's pos() gives.
  QTreeWidgetItem* clicked = itemAt(event->pos());  // viewport coordinates
  PrepareMenu(clicked);
  menu_->popup(event->globalPos());
}

// Plans have no rule kind, so ExportRule and ImportRule return early for the plan tree.
std::optional<storage::RuleKind> GroupTree::RuleKindOf() const {
  switch (kind_) {
    case storage::TreeKind::kCj: return storage::RuleKind::kCj;
    case storage::TreeKind::kKey: return storage::RuleKind::kKey;
    case storage::TreeKind::kPost: return storage::RuleKind::kPost;
    case storage::TreeKind::kPlan: break;
  }
  return std::nullopt;
}

void GroupTree::ExportRule() {
  const std::optional<storage::RuleKind> kind = RuleKindOf();
  const int64_t id = SelectedId();
  if (!kind || id == 0) return;
  RuleIoWindow window(RuleIoMode(*kind, false), this);
  // When the window cannot be filled for this rule it is not shown.
  if (!window.SetRuleExport(db_, id)) return;
  window.exec();
}

void GroupTree::ImportRule() {
  const std::optional<storage::RuleKind> kind = RuleKindOf();
  if (!kind) return;
  if (!currentItem()) {
    widgets::Inform(this, kind_ == storage::TreeKind::kCj ? QStringLiteral("请选择规则")
                                                      : QStringLiteral("请选择方案组"));
    return;
  }
  RuleIoWindow window(RuleIoMode(*kind, true), this);
  // NodeGroup works on both node types, since item nodes carry their group id too. The callback
  // adds a node for each rule the window imports.
  window.SetRuleImport(db_, NodeGroup(currentItem()),
                       [this](int64_t id, const QString& name) { AddImportedItem(id, name); });
  window.exec();
}

void GroupTree::AddImportedItem(int64_t id, const QString& name) {
  // Like AddItem, it picks the group from the current selection and does nothing when there is
  // none.
  QTreeWidgetItem* selected = currentItem();
  if (!selected) return;
  QTreeWidgetItem* group = selected->parent() ? selected->parent() : selected;
  group->setExpanded(true);
  QTreeWidgetItem* node;
  {
    QSignalBlocker block(this);
    node = NewItemNode(group, id, NodeGroup(group), name);
    group->sortChildren(0, Qt::AscendingOrder);
  }
  SelectAndEdit(node);
  emit changed();
  emit itemsChanged();
}

}  // namespace kestrin::editors
