/*
 * Builds a tree editor's dialog through widgets::LayOutEditor, then routes the group tree's
 * selection, rename, delete and change notices to the editor's ShownRecord callbacks, and the
 * tree's changed signal to enabling the apply button.
 */
#include "editors/tree_editor.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include <memory>

#include "editors/group_tree.h"

namespace kestrin::editors {

widgets::EditorFrame LayOutTreeEditor(QDialog* dialog, GroupTree* tree, QWidget* left, const QList<int>& sizes,
                                      const QString& name_caption, const QString& name_object,
                                      const std::function<void(QTabWidget*)>& add_pages, const QString& add_text,
                                      const QString& add_object, ShownRecord record) {
  const widgets::EditorFrame frame = widgets::LayOutEditor(dialog, left, sizes, name_caption, name_object,
                                                           add_pages, add_text, add_object);
  // One shared copy of the record is captured by every hook and connection below, so it stays
  // alive as long as any of them, independent of the argument.
  auto shared = std::make_shared<ShownRecord>(std::move(record));
  QObject::connect(frame.add, &QPushButton::clicked, tree, &GroupTree::AddItem);
  tree->before_item_delete = [shared](int64_t id) { shared->forget(id); };
  tree->item_double_clicked = [tree](int64_t) { tree->RenameSelected(); };
  QObject::connect(tree, &GroupTree::itemSelected, dialog, [shared](qint64 id) { shared->load(id); });
  QPushButton* apply = frame.apply;
  QObject::connect(tree, &GroupTree::changed, dialog, [apply] { apply->setEnabled(true); });
  QObject::connect(tree, &GroupTree::itemsChanged, dialog, [shared] { shared->refresh(); });
  QLabel* name = frame.name;
  QObject::connect(tree, &GroupTree::itemRenamed, dialog, [shared, name](qint64 id, const QString& text) {
    // A rename of any other item leaves the pages and the name label untouched.
    if (!shared->holds(id)) return;
    shared->renamed(text);
    name->setText(text);
  });
  return frame;
}

}  // namespace kestrin::editors
