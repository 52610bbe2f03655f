// The drop-down button beside a pattern field that inserts markers of the
// rule language at the field's caret. A click on the button inserts its
// first entry; the menu lists them all. An entry marked `once` is refused
// with "此标记已存在，不能重复插入" when the field already holds its marker
// (in any letter case, as the pipeline reads markers).
#pragma once

#include <QString>

#include <vector>

class QToolButton;
class QWidget;

namespace kestrin::widgets {

struct MarkerEntry {
  QString caption;  // "文章地址"
  QString marker;   // "<%fileid%>"
  bool once = false;
};

// `field` is a QPlainTextEdit or a QLineEdit.
QToolButton* MakeMarkerButton(QWidget* field, std::vector<MarkerEntry> entries, QWidget* parent);

// Inserts the entry's marker at the field's caret and gives the field the
// focus; false (after the message) when a `once` marker is already there.
bool InsertMarker(QWidget* field, const MarkerEntry& entry);

}  // namespace kestrin::widgets
