// The five log panes under the article grid and the bridge that brings the
// core's log lines (written on the run thread) onto the window's thread.
#pragma once

#include <QObject>
#include <QTabWidget>

#include <array>

#include "run/log_sink.h"

class QPlainTextEdit;

namespace kestrin::gui {

// The work log keeps about this many lines; its oldest entries go first.
inline constexpr int kWorkLogMaxLines = 600;

class LogPanes : public QTabWidget {
  Q_OBJECT
 public:
  explicit LogPanes(QWidget* parent = nullptr);

  // Appends text (CR LF inside makes several lines) as a new line in colour.
  void WriteLog(run::Pane pane, const QString& text, run::Colour colour);
  // which: "" (source, analysis, send), "all", "info", "codeview",
  // "codeview_fx", "codeview_post" or "codeview_result".
  void ClearPanes(const QString& which);
  void AddSeparator(run::Pane pane);

  QPlainTextEdit* pane(run::Pane pane) const { return panes_[static_cast<int>(pane)]; }
  int LineCount(run::Pane pane) const;

 public slots:
  void AppendLine(int pane, const QString& text, int colour);
  void ClearPane(int pane);

 private:
  std::array<QPlainTextEdit*, 5> panes_{};
};

// Drops whole entries from the top of the work log while it holds more than
// max_lines lines: first the blank lines at the top, then the lines up to the
// next blank line (the oldest entry).
void TrimWorkLog(QPlainTextEdit* edit, int max_lines = kWorkLogMaxLines);

// Listens to a LogSink on whatever thread writes and re-emits each line as a
// queued signal, delivered on the thread this object lives on.
class LogBridge : public QObject {
  Q_OBJECT
 public:
  explicit LogBridge(run::LogSink& sink, QObject* parent = nullptr);
  ~LogBridge() override;

 signals:
  void lineWritten(int pane, const QString& text, int colour);
  // The core asked for a pane to be emptied (ClearPanes).
  void paneCleared(int pane);

 private:
  run::LogSink& sink_;
  int listener_id_ = 0;
};

}  // namespace kestrin::gui
