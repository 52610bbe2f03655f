/*
 * Builds the marker drop-down and inserts markers into a plain-text or line field. Each menu
 * action, and the button's own click, captures the field and a copy of its entry. They are
 * connected with the field as context, so the connections go when the field is destroyed.
 */
#include "widgets/marker_button.h"

#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QToolButton>

#include "widgets/dialogs.h"

namespace kestrin::widgets {

namespace {

QString FieldText(QWidget* field) {
  // Any other widget type yields empty text, so the once-check never finds a marker in it.
  if (auto* memo = qobject_cast<QPlainTextEdit*>(field)) return memo->toPlainText();
  if (auto* line = qobject_cast<QLineEdit*>(field)) return line->text();
  return {};
}

}  // namespace

bool InsertMarker(QWidget* field, const MarkerEntry& entry) {
  // The search ignores case: "<%FileID%>" already present blocks "<%fileid%>".
  if (entry.once && FieldText(field).contains(entry.marker, Qt::CaseInsensitive)) {
    widgets::Inform(field, QStringLiteral("此标记已存在，不能重复插入"));
    return false;
  }
  // A field of another type gets nothing inserted, yet still takes the focus and the call returns
  // true.
  if (auto* memo = qobject_cast<QPlainTextEdit*>(field))
    memo->insertPlainText(entry.marker);
  else if (auto* line = qobject_cast<QLineEdit*>(field))
    line->insert(entry.marker);
  field->setFocus();
  return true;
}

QToolButton* MakeMarkerButton(QWidget* field, std::vector<MarkerEntry> entries, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setPopupMode(QToolButton::MenuButtonPopup);
  auto* menu = new QMenu(button);
  for (const MarkerEntry& entry : entries) {
    QAction* action = menu->addAction(entry.caption);
    QObject::connect(action, &QAction::triggered, field, [field, entry] { InsertMarker(field, entry); });
  }
  button->setMenu(menu);
  // An empty list leaves a button with no text, an empty menu and no click action.
  if (!entries.empty()) {
    button->setText(entries.front().caption);
    const MarkerEntry first = entries.front();
    QObject::connect(button, &QToolButton::clicked, field, [field, first] { InsertMarker(field, first); });
  }
  button->setToolTip(QStringLiteral("插入规则标记"));
  return button;
}

}  // namespace kestrin::widgets
