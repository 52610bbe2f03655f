/*
 * A text editor dialog for one rule field. The toolbar inserts markers at the cursor. SetText
 * loads text with line breaks turned into LF; Ok turns them back into CR LF, checks the markers in
 * mode 1, and keeps the result in text_ before accepting. Mode 1 shows the parameter, line break,
 * blank and variable actions. Mode 2 shows only the numbered parameter button, whose menu inserts
 * parameters 2 to 9.
 */
#include "editors/field_editor.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "widgets/dialogs.h"
#include "pattern/rule_pattern.h"

namespace kestrin::editors {
namespace {

// Matches only A–Z without regard to case: "<%ItemData2%>" contains "<%itemdata2%>".
bool ContainsNoCase(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < part.size() && same; ++k) {
      char a = text[i + k], b = part[k];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
      same = a == b;
    }
    if (same) return true;
  }
  return false;
}

// ItemData(3) is "<%itemdata3%>".
QString ItemData(int n) { return QStringLiteral("<%itemdata%1%>").arg(n); }

}  // namespace

// The bare "<%itemdata%>" counts as parameter 1. Text holding 1 and 3 gets "<%itemdata2%>", so
// gaps are filled first; with 1 to 9 all present the result is empty.
std::string NextParameterMarker(std::string_view text) {
  if (!ContainsNoCase(text, "<%itemdata%>") && !ContainsNoCase(text, "<%itemdata1%>"))
    return "<%itemdata1%>";
  for (int n = 2; n <= 9; ++n) {
    std::string marker = "<%itemdata" + std::to_string(n) + "%>";
    if (!ContainsNoCase(text, marker)) return marker;
  }
  return {};
}

FieldEditor::FieldEditor(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("Tfrm_editor"));
  setWindowTitle(QStringLiteral("编辑窗"));
  setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint);
  resize(640, 420);

  auto* layout = new QVBoxLayout(this);
  auto* bar = new QToolBar(this);
  bar->setObjectName(QStringLiteral("toolbar"));
  bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  parameter_ = bar->addAction(QStringLiteral("参数"), this, [this] { InsertParameter(); });
  parameter_->setObjectName(QStringLiteral("parameter"));

  auto* numbered = new QToolButton(bar);
  numbered->setObjectName(QStringLiteral("parameter1"));
  numbered->setText(QStringLiteral("参数1"));
  numbered->setPopupMode(QToolButton::MenuButtonPopup);
  auto* menu = new QMenu(numbered);
  for (int n = 2; n <= 9; ++n) {
    QAction* action = menu->addAction(QStringLiteral("参数%1").arg(n), this, [this, n] { Insert(ItemData(n)); });
    action->setObjectName(QStringLiteral("parameter%1").arg(n));
  }
  numbered->setMenu(menu);
  connect(numbered, &QToolButton::clicked, this, [this] { Insert(ItemData(1)); });
  numbered_ = bar->addWidget(numbered);
  numbered_->setObjectName(QStringLiteral("parameter1Action"));

  crlf_ = bar->addAction(QStringLiteral("换行"), this, [this] { Insert(QStringLiteral("<%crlf%>")); });
  crlf_->setObjectName(QStringLiteral("crlf"));
  blank_ = bar->addAction(QStringLiteral("空格"), this, [this] { Insert(QStringLiteral("<%blank%>")); });
  blank_->setObjectName(QStringLiteral("blank"));
  var_ = bar->addAction(QStringLiteral("变量"), this, [this] { Insert(QStringLiteral("<%var%>")); });
  var_->setObjectName(QStringLiteral("var"));
  layout->addWidget(bar);

  memo_ = new QPlainTextEdit(this);
  memo_->setObjectName(QStringLiteral("memo"));
  memo_->setLineWrapMode(QPlainTextEdit::NoWrap);
  memo_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  layout->addWidget(memo_, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* ok = new QPushButton(QStringLiteral("确定"), this);
  ok->setObjectName(QStringLiteral("ok"));
  ok->setAutoDefault(false);
  auto* cancel = new QPushButton(QStringLiteral("取消"), this);
  cancel->setObjectName(QStringLiteral("cancel"));
  cancel->setAutoDefault(false);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &FieldEditor::Ok);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  // The dialog starts in mode 1 until a caller picks mode 2.
  SetMode(1);
}

void FieldEditor::SetMode(int mode) {
  // Any value other than 2 is taken as mode 1.
  mode_ = mode == 2 ? 2 : 1;
  const bool source = mode_ == 1;
  parameter_->setVisible(source);
  numbered_->setVisible(!source);
  crlf_->setVisible(source);
  blank_->setVisible(source);
  var_->setVisible(source);
}

void FieldEditor::SetText(const QString& text) {
  QString shown = text;
  // CR LF is replaced before lone CR, so "\r\n" becomes a single LF rather than two.
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  memo_->setPlainText(shown);
  // text_ is cleared so a result from an earlier Ok does not outlive new text.
  text_.clear();
}

void FieldEditor::Insert(const QString& marker) {
  memo_->insertPlainText(marker);
  memo_->setFocus();
}

void FieldEditor::InsertParameter() {
  const std::string marker = NextParameterMarker(memo_->toPlainText().toStdString());
  if (marker.empty()) {
    widgets::Inform(this, QStringLiteral("不能插入更多参数标记"));
    return;
  }
  Insert(QString::fromStdString(marker));
}

void FieldEditor::Ok() {
  // Line breaks become CR LF. No break is added after the last line: a
  // replace rule reads a line break as "some whitespace here", so a stray one
  // at the end would stop a source text from matching.
  const QString text = memo_->toPlainText().split(QLatin1Char('\n')).join(QStringLiteral("\r\n"));
  // Only mode 1 text is checked; on failure the dialog stays open with text_ unchanged.
  if (mode_ == 1 && !pattern::CheckRuleMarkers(text.toStdString(), 1)) {
    widgets::Inform(this, QStringLiteral("标记使用错误，请修改"));
    memo_->setFocus();
    return;
  }
  text_ = text;
  accept();
}

}  // namespace kestrin::editors
