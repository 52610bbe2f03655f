// Message boxes the windows show. Tests replace them with answers of their
// own (a modal box would wait for a click that never comes).
#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace kestrin::widgets {

// OK/Cancel question with the caption "提示"; true for OK.
bool Confirm(QWidget* parent, const QString& text);
// A message with the caption "提示".
void Inform(QWidget* parent, const QString& text);
// Yes/No question with a question icon and the given caption; true for Yes.
// Tests answer it through the confirm hook.
bool Ask(QWidget* parent, const QString& text, const QString& caption);

struct DialogHooks {
  std::function<bool(const QString&)> confirm;  // null: the real box
  std::function<void(const QString&)> inform;
};
// Replaces the boxes until reset with an empty DialogHooks.
void SetDialogHooks(DialogHooks hooks);

}  // namespace kestrin::widgets
