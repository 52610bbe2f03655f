// The frame of the rule and plan editors with its tree wired in: the group
// tree on the left, the pages of the chosen record on the right, and the
// switching between records. Each editor supplies its pages and how it
// loads, shows, renames and forgets its record.
#pragma once

#include <QList>
#include <QString>

#include <cstdint>
#include <functional>

#include "widgets/editor_frame.h"

class QDialog;
class QTabWidget;
class QWidget;

namespace kestrin::editors {

class GroupTree;

struct ShownRecord {
  // The user chose record `id` in the tree: load it into the pages.
  std::function<void(int64_t id)> load;
  // Whether record `id` is the one in hand.
  std::function<bool(int64_t id)> holds;
  // The record in hand was renamed in the tree.
  std::function<void(const QString& name)> renamed;
  // Record `id` is about to be deleted from the tree: forget it when it is
  // the one in hand (and whatever else goes with it).
  std::function<void(int64_t id)> forget;
  // The tree's items changed (added, moved, deleted): bring the pages up to
  // date (typically: show the empty pages when no record is in hand).
  std::function<void()> refresh;
};

// The ShownRecord of an editor that keeps the record in hand in `row` (with
// its `id` and `name`), `has_row` while there is one and `dirty` while it has
// unsaved changes. `load` loads a record, `show_row` shows the pages;
// `also_forget` (optional) runs before a record is deleted, whichever it is.
template <typename Row>
ShownRecord RecordInHand(Row& row, bool& has_row, bool& dirty, std::function<void(int64_t)> load,
                         std::function<void()> show_row, std::function<void(int64_t)> also_forget = {}) {
  ShownRecord r;
  r.load = std::move(load);
  r.holds = [&row, &has_row](int64_t id) { return has_row && row.id == id; };
  r.renamed = [&row](const QString& name) { row.name = name.toStdString(); };
  r.forget = [&row, &has_row, &dirty, also_forget = std::move(also_forget)](int64_t id) {
    if (also_forget) also_forget(id);
    if (has_row && row.id == id) {
      has_row = false;
      dirty = false;
    }
  };
  r.refresh = [&has_row, show_row = std::move(show_row)] {
    if (!has_row) show_row();
  };
  return r;
}

// Lays out `dialog` as widgets::LayOutEditor does, with `left` (the tree, or
// a column holding it) on the left, and wires `tree` to `record`: choosing,
// renaming (a double-click), deleting and the 新建 button. The tree is not
// loaded yet: the editor calls tree->Load() once it is ready.
widgets::EditorFrame LayOutTreeEditor(QDialog* dialog, GroupTree* tree, QWidget* left, const QList<int>& sizes,
                                      const QString& name_caption, const QString& name_object,
                                      const std::function<void(QTabWidget*)>& add_pages, const QString& add_text,
                                      const QString& add_object, ShownRecord record);

}  // namespace kestrin::editors
