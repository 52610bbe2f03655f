// The two-level tree every editor shows on its left: the groups of one kind
// with their items (collection, middle or publish rules, or plans). Adding,
// copying, renaming, moving and deleting through it writes to the database at
// once.
#pragma once

#include <QTreeWidget>

#include <cstdint>
#include <functional>
#include <optional>

#include "storage/rule_text.h"
#include "storage/tree_store.h"

class QAction;
class QMenu;

namespace kestrin::storage {
class Database;
}

namespace kestrin::editors {

class GroupTree : public QTreeWidget {
  Q_OBJECT
 public:
  // remembered: the kind's remembered position (absolute index of the item
  // last clicked), kept by the caller for the whole program run.
  GroupTree(storage::Database& db, storage::TreeKind kind, int& remembered,
            QWidget* parent = nullptr);

  storage::TreeKind kind() const { return kind_; }
  bool ready() const { return ready_; }
  // The last Load could not read the database; the tree stays empty and the
  // editor that owns it does not open.
  bool load_failed() const { return load_failed_; }

  // Fills the tree from the database and selects the remembered item, or
  // the first item in tree order.
  void Load();

  // The tree commands.
  void AddGroup();
  void AddItem();
  void CopyItem();
  // Asks "是否要删除？" first; true when something was deleted.
  bool AskAndDelete();
  // Deletes the selected node without asking; true when something was
  // deleted.
  bool DeleteNode();
  void RenameSelected();
  void ExpandAll();
  // "导出..." and "导入...": the rule text window for the selected rule, or
  // for a new rule in the selected node's group.
  void ExportRule();
  void ImportRule();
  // A rule just imported into the selected node's group: its node, selected,
  // with the name in the in-place editor.
  void AddImportedItem(int64_t id, const QString& name);
  void CollapseAll();

  // A new text for a node, as the in-place editor gives it: checked, then
  // written (items and groups) or refused with a message (old text kept).
  void ApplyRename(QTreeWidgetItem* node, const QString& text);
  // Whether the selected node may be dropped onto `under`, and the drop.
  bool CanDrop(const QTreeWidgetItem* under) const;
  bool DropOnto(QTreeWidgetItem* under);
  // Shows, hides, enables the context menu's commands for a right click on
  // `clicked` (null: empty space), after selecting it.
  void PrepareMenu(QTreeWidgetItem* clicked);

  // The node's item id (0 on a group node) and group id.
  static int64_t NodeId(const QTreeWidgetItem* node);
  static int64_t NodeGroup(const QTreeWidgetItem* node);
  // The selected item's id; 0 when none or a group is selected.
  int64_t SelectedId() const;
  QTreeWidgetItem* ItemNode(int64_t id) const;
  QTreeWidgetItem* GroupNode(int64_t group_id) const;
  // Every node in tree order (groups and items, expanded or not).
  QList<QTreeWidgetItem*> NodesInOrder() const;
  int AbsoluteIndex(const QTreeWidgetItem* node) const;

  QMenu* menu() const { return menu_; }
  // A command by its name: AddI, CopyI, AddG, Expand, Collapse, Rename, Del,
  // rulei, ruleo (the last two only in the rule editors).
  QAction* command(const QString& name) const;

  // Work the plan editor adds before an item is deleted (the item's id).
  std::function<void(int64_t)> before_item_delete;
  // A double click on an item; when unset it starts editing the name.
  std::function<void(int64_t)> item_double_clicked;
  // Fills in a row that 新建 just added (its id), before it is selected.
  std::function<void(int64_t)> prepare_new_item;

  // The group a first item goes to when the tree has no group yet.
  static constexpr const char* kDefaultGroup = "默认分组";

 signals:
  // The selection moved to an item while the tree is ready.
  void itemSelected(qint64 id);
  // A change that enables the editor's "应用".
  void changed();
  // An item was added, copied or deleted.
  void itemsChanged();
  void itemRenamed(qint64 id, const QString& name);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  Qt::DropActions supportedDropActions() const override;

 private:
  QTreeWidgetItem* NewGroupNode(int64_t id, const QString& name);
  QTreeWidgetItem* NewItemNode(QTreeWidgetItem* group, int64_t id, int64_t group_id,
                               const QString& name);
  void SortNodes();
  void SelectAndEdit(QTreeWidgetItem* node);
  void OnItemChanged(QTreeWidgetItem* node, int column);
  void OnDoubleClick(QTreeWidgetItem* node);
  void BuildCommands();
  std::optional<storage::RuleKind> RuleKindOf() const;

  storage::Database& db_;
  storage::TreeKind kind_;
  int& remembered_;
  bool ready_ = false;
  bool load_failed_ = false;
  bool applying_ = false;
  QMenu* menu_ = nullptr;
};

// Characters a group or item name may not hold.
bool NameHasForbiddenChar(const QString& name);

}  // namespace kestrin::editors
