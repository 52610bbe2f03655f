/*
 * Builds a tab widget of five plain-text panes, one per run::Pane, and stores each in panes_ at
 * the pane's numeric value. WriteLog appends coloured text as a new block, first trimming the work
 * pane toward kWorkLogMaxLines. AppendLine and ClearPane are the int-typed slots that LogBridge's
 * queued signals reach. A "hasLines" property on each editor records whether anything was written,
 * since an empty first line leaves the document looking empty. LogBridge registers a listener on a
 * LogSink and removes it in its destructor.
 */
#include "gui/log_panes.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

namespace kestrin::gui {
namespace {

// The tab order; AppendLine and ClearPane accept only 0 to 4, one for each of these five.
constexpr run::Pane kPanes[] = {run::Pane::kWork, run::Pane::kSource, run::Pane::kAnalysis,
                                run::Pane::kSend, run::Pane::kReturn};

QColor ToColor(run::Colour colour) {
  unsigned rgb = run::ColourRgb(colour);
  // For example, 0x336699 gives red 0x33, green 0x66 and blue 0x99.
  return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

}  // namespace

LogPanes::LogPanes(QWidget* parent) : QTabWidget(parent) {
  setTabPosition(QTabWidget::South);
  for (run::Pane p : kPanes) {
    auto* edit = new QPlainTextEdit(this);
    const bool work = p == run::Pane::kWork;
    edit->setObjectName(work                           ? "Info"
                        : p == run::Pane::kSource      ? "codeview"
                        : p == run::Pane::kAnalysis    ? "codeview_fx"
                        : p == run::Pane::kSend        ? "codeview_post"
                                                       : "codeview_result");
    // The work log wraps at the widget's width; the code panes keep long lines whole.
    edit->setLineWrapMode(work ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    edit->setReadOnly(p != run::Pane::kSource);  // page sources may be edited
    edit->setUndoRedoEnabled(false);
    panes_[static_cast<int>(p)] = edit;
    addTab(edit, QString::fromUtf8(run::PaneCaption(p)));
  }
}

int LogPanes::LineCount(run::Pane p) const {
  QPlainTextEdit* edit = pane(p);
  // A fresh pane already has one empty block, so without the property it would count as 1.
  return edit->property("hasLines").toBool() ? edit->document()->blockCount() : 0;
}

void TrimWorkLog(QPlainTextEdit* edit, int max_lines) {
  QTextDocument* doc = edit->document();
  // Each call removes at most one entry, so the log can stay above max_lines for a while.
  if (doc->blockCount() <= max_lines) return;
  QTextBlock first = doc->firstBlock();
  QTextBlock end = first;
  // Leading blank lines, then the oldest entry up to its closing blank line.
  while (end.isValid() && end.text().trimmed().isEmpty() && end.next().isValid()) end = end.next();
  while (end.isValid() && !end.text().trimmed().isEmpty() && end.next().isValid()) end = end.next();
  // Neither loop moved, so there is no whole entry to drop.
  if (end == first) return;
  QTextCursor cursor(doc);
  cursor.setPosition(first.position());
  // The selection stops at the start of the entry's closing blank line, which becomes the new top
  // and is skipped by the next trim.
  cursor.setPosition(end.position(), QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
}

void LogPanes::WriteLog(run::Pane p, const QString& text, run::Colour colour) {
  QPlainTextEdit* edit = pane(p);
  if (!edit) return;
  // Updates stay off through the trim and the insert, so the pane repaints once.
  edit->setUpdatesEnabled(false);
  if (p == run::Pane::kWork) TrimWorkLog(edit);
  QString lines = text;
  // CR LF is replaced first, so it becomes one newline rather than two.
  lines.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
  QTextCharFormat format;
  format.setForeground(ToColor(colour));
  QTextCursor cursor(edit->document());
  cursor.movePosition(QTextCursor::End);
  // The first write fills the document's initial empty block; every later write, even after an
  // empty first line, starts a new block.
  if (!edit->document()->isEmpty() || edit->property("hasLines").toBool()) cursor.insertBlock();
  edit->setProperty("hasLines", true);
  cursor.insertText(lines, format);
  edit->setUpdatesEnabled(true);
  edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum());
}

void LogPanes::AppendLine(int p, const QString& text, int colour) {
  // The pane arrives as an int from a signal; values outside 0 to 4 are ignored.
  if (p < 0 || p >= 5) return;
  WriteLog(static_cast<run::Pane>(p), text, static_cast<run::Colour>(colour));
}

void LogPanes::ClearPane(int p) {
  if (p < 0 || p >= 5) return;
  pane(static_cast<run::Pane>(p))->clear();
  pane(static_cast<run::Pane>(p))->setProperty("hasLines", false);
}

void LogPanes::ClearPanes(const QString& which) {
  auto clear = [this](run::Pane p) { ClearPane(static_cast<int>(p)); };
  if (which.isEmpty()) {
    // An empty name keeps the work and return panes.
    clear(run::Pane::kSource);
    clear(run::Pane::kAnalysis);
    clear(run::Pane::kSend);
  } else if (which == QLatin1String("all")) {
    for (run::Pane p : kPanes) clear(p);
  } else {
    // Names are compared case-insensitively, so "INFO" also clears the work pane.
    for (run::Pane p : kPanes)
      if (pane(p)->objectName().compare(which, Qt::CaseInsensitive) == 0 ||
          (which == QLatin1String("info") && p == run::Pane::kWork))
        clear(p);
  }
}

// The empty line is the blank line that TrimWorkLog uses as an entry boundary.
void LogPanes::AddSeparator(run::Pane p) { WriteLog(p, QString(), run::Colour::kBlack); }

LogBridge::LogBridge(run::LogSink& sink, QObject* parent) : QObject(parent), sink_(sink) {
  listener_id_ = sink_.AddListener([this](const run::LogLine& line) {
    // Emitted on the writer's thread; receivers connect queued, so a clear
    // and the lines around it keep their order.
    if (line.clear) {
      emit paneCleared(static_cast<int>(line.pane));
      return;
    }
    emit lineWritten(static_cast<int>(line.pane), QString::fromStdString(line.text),
                     static_cast<int>(line.colour));
  });
}

// Unregisters from sink_, which is held by reference and must outlive the bridge.
LogBridge::~LogBridge() { sink_.RemoveListener(listener_id_); }

}  // namespace kestrin::gui
