/*
 * Shows the standard message boxes, unless a test has set hooks; then the hook answers and no
 * window opens. One process-wide hook set, made on first use, serves all three functions.
 */
#include "widgets/dialogs.h"

#include <QMessageBox>

namespace kestrin::widgets {
namespace {
DialogHooks& Hooks() {
  static DialogHooks hooks;
  return hooks;
}
}  // namespace

bool Confirm(QWidget* parent, const QString& text) {
  if (Hooks().confirm) return Hooks().confirm(text);
  // Cancel is the default button, so a bare Enter answers false.
  return QMessageBox::question(parent, QStringLiteral("提示"), text,
                               QMessageBox::Ok | QMessageBox::Cancel,
                               QMessageBox::Cancel) == QMessageBox::Ok;
}

void Inform(QWidget* parent, const QString& text) {
  if (Hooks().inform) return Hooks().inform(text);
  QMessageBox::information(parent, QStringLiteral("提示"), text);
}

bool Ask(QWidget* parent, const QString& text, const QString& caption) {
  // Ask shares the confirm hook, so a hooked true stands for Yes.
  if (Hooks().confirm) return Hooks().confirm(text);
  return QMessageBox::question(parent, caption, text, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

void SetDialogHooks(DialogHooks hooks) { Hooks() = std::move(hooks); }

}  // namespace kestrin::widgets
