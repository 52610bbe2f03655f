// The field editor ("编辑窗"): a large text editor for one cell of a tidy
// group's grid. Mode 1 edits a source text (原文代码) and offers the markers
// of source texts; mode 2 edits a replacement (替换为) and offers the
// item-data markers it may reuse.
#pragma once

#include <QDialog>
#include <QString>

#include <string>
#include <string_view>

class QAction;
class QPlainTextEdit;
class QToolButton;

namespace kestrin::editors {

// The lowest-numbered parameter marker that `text` lacks: "<%itemdata1%>"
// unless it holds "<%itemdata%>" or "<%itemdata1%>", then the first of
// "<%itemdata2%>" ... "<%itemdata9%>" not in it (any letter case); empty when
// all are there.
std::string NextParameterMarker(std::string_view text);

class FieldEditor : public QDialog {
  Q_OBJECT
 public:
  explicit FieldEditor(QWidget* parent = nullptr);

  // 1: source text, 2: replacement. Sets which buttons show.
  void SetMode(int mode);
  int mode() const { return mode_; }
  void SetText(const QString& text);
  // The text handed back by "确定": the memo's lines joined by CR LF.
  QString text() const { return text_; }

  // "参数": inserts the next free parameter marker, or says there is none.
  void InsertParameter();
  // "确定": mode 1 refuses a text whose markers touch (the window stays
  // open, the memo keeps the focus).
  void Ok();

  QPlainTextEdit* memo() const { return memo_; }

 private:
  void Insert(const QString& marker);

  int mode_ = 1;
  QString text_;
  QPlainTextEdit* memo_ = nullptr;
  QAction* parameter_ = nullptr;
  QAction* numbered_ = nullptr;  // the "参数1" button with its menu
  QAction* crlf_ = nullptr;
  QAction* blank_ = nullptr;
  QAction* var_ = nullptr;
};

}  // namespace kestrin::editors
