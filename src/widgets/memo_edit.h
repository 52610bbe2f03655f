// A multi-line text field that says when the focus leaves it: the rule
// editors clean their word and parameter lists at that moment. Ctrl+A
// selects all of its text.
#pragma once

#include <QPlainTextEdit>

#include <string>

namespace kestrin::widgets {

// Memo text as the columns keep it: lines joined by CR LF.
std::string StoredMemoText(QString text);
// A column's text for a memo: CR LF and a lone CR become line breaks.
QString ShownMemoText(const std::string& stored);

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

}  // namespace kestrin::widgets
