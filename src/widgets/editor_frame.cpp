/*
 * Builds the widget trees the editors share and hands back the pieces the callers wire up. Every
 * widget is made with a Qt parent (the dialog, the right panel or the page), so Qt deletes them
 * and the returned structs hold only plain pointers. Widgets are created in the order the user
 * should tab through them.
 */
#include "widgets/editor_frame.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>

namespace kestrin::widgets {

QWidget* ScrolledPage(QWidget* page, QWidget* parent) {
  auto* area = new QScrollArea(parent);
  area->setWidget(page);
  // Resizable, the page stretches with the area, and scroll bars appear only when the area is
  // smaller than the page needs.
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  return area;
}

QWidget* TreeColumn(QWidget* parent, QWidget* tree) {
  auto* column = new QWidget(parent);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  tree->setParent(column);
  // The tree takes stretch 1, so the hint keeps its own height and the tree gets the rest.
  layout->addWidget(tree, 1);
  auto* hint = new QLabel(QStringLiteral("在上方单击鼠标右键操作更多"), column);
  hint->setObjectName(QStringLiteral("treeHint"));
  hint->setWordWrap(true);
  layout->addWidget(hint);
  return column;
}

EditorFrame LayOutEditor(QDialog* dialog, QWidget* left, const QList<int>& sizes, const QString& name_caption,
                         const QString& name_object, const std::function<void(QTabWidget*)>& add_pages,
                         const QString& add_text, const QString& add_object) {
  EditorFrame f;
  f.right = new QWidget(dialog);
  f.right_layout = new QVBoxLayout(f.right);
  f.right_layout->setContentsMargins(0, 0, 0, 0);
  // Made without a parent; addLayout below hands it to the right panel's layout.
  auto* name_row = new QHBoxLayout;
  name_row->addWidget(new QLabel(name_caption, f.right));
  f.name = new QLabel(f.right);
  f.name->setObjectName(name_object);
  f.name->setStyleSheet(QStringLiteral("color: blue; font-weight: bold;"));
  name_row->addWidget(f.name, 1);
  f.right_layout->addLayout(name_row);
  f.pages = new QTabWidget(f.right);
  // The pages' widgets are created before the buttons, so they come first in the default tab
  // order, which follows creation order.
  add_pages(f.pages);
  f.right_layout->addWidget(f.pages, 1);

  auto* splitter = new QSplitter(Qt::Horizontal, dialog);
  splitter->addWidget(left);
  splitter->addWidget(f.right);
  // Extra width on a resize goes to the right side, and the left column keeps its width.
  splitter->setStretchFactor(1, 1);
  // The sizes are in splitter order, left then right, for example {250, 550}.
  splitter->setSizes(sizes);
  // Neither pane can be dragged down to nothing.
  splitter->setChildrenCollapsible(false);

  auto* buttons = new QHBoxLayout;
  auto button = [dialog](const QString& text, const char* object) {
    auto* b = new QPushButton(text, dialog);
    b->setObjectName(QString::fromLatin1(object));
    return b;
  };
  // The add button is made before the others, so it leads their tab order. The stretch below keeps
  // it alone on the left and pushes 确定/取消/应用 to the right.
  f.add = new QPushButton(add_text, dialog);
  f.add->setObjectName(add_object);
  f.ok = button(QStringLiteral("确定"), "ok");
  f.cancel = button(QStringLiteral("取消"), "cancel");
  f.apply = button(QStringLiteral("应用"), "apply");
  // The caller enables it when an edit makes something to apply.
  f.apply->setEnabled(false);
  buttons->addWidget(f.add);
  buttons->addStretch();
  buttons->addWidget(f.ok);
  buttons->addWidget(f.cancel);
  buttons->addWidget(f.apply);

  auto* layout = new QVBoxLayout(dialog);
  layout->addWidget(splitter, 1);
  layout->addLayout(buttons);
  return f;
}

ListColumn MakeListColumn(QWidget* page, const QString& caption, const char* list_name, const QString& add_text,
                          const char* add_name, const QString& delete_text, const char* delete_name) {
  ListColumn c;
  // This layout has no parent. The caller must add it to the page's layout, which then owns it and
  // the row of buttons.
  c.layout = new QVBoxLayout;
  c.layout->addWidget(new QLabel(caption, page));
  c.list = new QListWidget(page);
  c.list->setObjectName(QString::fromLatin1(list_name));
  // Capped at 200 pixels, the list leaves the rest of the row to whatever the caller puts beside
  // it.
  c.list->setMaximumWidth(200);
  c.layout->addWidget(c.list, 1);
  auto* buttons = new QHBoxLayout;
  c.add = new QPushButton(add_text, page);
  c.add->setObjectName(QString::fromLatin1(add_name));
  c.remove = new QPushButton(delete_text, page);
  c.remove->setObjectName(QString::fromLatin1(delete_name));
  buttons->addWidget(c.add);
  buttons->addWidget(c.remove);
  c.layout->addLayout(buttons);
  return c;
}

}  // namespace kestrin::widgets
