// A multi-line text field that says when the focus leaves it: the rule
// editors clean their word and parameter lists at that moment. Ctrl+A
// selects all of its text.
#pragma once

#include <QPlainTextEdit>

namespace kestrin::editors {

class MemoEdit : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit MemoEdit(QWidget* parent = nullptr) : QPlainTextEdit(parent) {
    setLineWrapMode(QPlainTextEdit::NoWrap);
  }

 signals:
  void left();

 protected:
  void focusOutEvent(QFocusEvent* event) override {
    QPlainTextEdit::focusOutEvent(event);
    emit left();
  }
};

}  // namespace kestrin::editors
