/*
 * Converts memo text between the editor's line breaks and the stored CR LF form.
 */
#include "widgets/memo_edit.h"

namespace kestrin::widgets {

std::string StoredMemoText(QString text) {
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  // Every break is made LF first, so an existing CR LF does not become CR CR LF: "a\r\nb\rc"
  // becomes "a\nb\nc", then "a\r\nb\r\nc".
  text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  return text.toStdString();
}

QString ShownMemoText(const std::string& stored) {
  QString text = QString::fromStdString(stored);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
}

}  // namespace kestrin::widgets
