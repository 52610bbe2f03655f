// The frame the rule and plan editors share: the tree on the left, a name
// row and tabbed pages on the right, and the button row 新建…/确定/取消/应用.
#pragma once

#include <QList>

#include <functional>
#include <QString>

class QDialog;
class QLabel;
class QListWidget;
class QPushButton;
class QTabWidget;
class QVBoxLayout;
class QWidget;

namespace kestrin::widgets {

// A page in a scroll area, so that the buttons below stay in view on small
// screens and at large scale factors.
QWidget* ScrolledPage(QWidget* page, QWidget* parent);

// The left column of an editor: the tree and under it the hint
// "在上方单击鼠标右键操作更多" (object name "treeHint"), since the tree's
// commands live in its context menu.
QWidget* TreeColumn(QWidget* parent, QWidget* tree);

struct EditorFrame {
  QWidget* right = nullptr;
  QVBoxLayout* right_layout = nullptr;
  QLabel* name = nullptr;  // the chosen item's name, blue and bold
  QTabWidget* pages = nullptr;
  QPushButton* add = nullptr;
  QPushButton* ok = nullptr;
  QPushButton* cancel = nullptr;
  QPushButton* apply = nullptr;  // disabled until something changes
};

// Lays out `dialog`: `left` and the right side in a splitter of `sizes`, the
// button row below. `add_pages` fills the tab widget before the buttons are
// made, so the focus order runs from the pages to the buttons. The caller
// connects the buttons.
EditorFrame LayOutEditor(QDialog* dialog, QWidget* left, const QList<int>& sizes, const QString& name_caption,
                         const QString& name_object, const std::function<void(QTabWidget*)>& add_pages,
                         const QString& add_text, const QString& add_object);

// The left side of a page of named entries: a caption, the list, and the
// add and delete buttons under it.
struct ListColumn {
  QVBoxLayout* layout = nullptr;
  QListWidget* list = nullptr;
  QPushButton* add = nullptr;
  QPushButton* remove = nullptr;
};
ListColumn MakeListColumn(QWidget* page, const QString& caption, const char* list_name, const QString& add_text,
                          const char* add_name, const QString& delete_text, const char* delete_name);

}  // namespace kestrin::widgets
