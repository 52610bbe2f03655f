/*
 * Builds the modal import/export dialog for rules and tidy groups, with one class serving all
 * eight IoMode values. The mode picks the header caption, which file menu entry is visible, the
 * button's label, and whether the post-rule password checkbox exists. Export fills the edit box
 * through SetRuleExport (or SetText) and can write it to a file; import reads a file into the box,
 * and DoButton hands the box's text to the storage reader or the tidy handler. SetRuleExport or
 * SetRuleImport must run before the button can act on the database, since both store db_ for later
 * calls.
 */
#include "editors/rule_io_window.h"

#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "widgets/dialogs.h"
#include "storage/database.h"

namespace kestrin::editors {
namespace {

// The tidy modes reach the default branch and get kCj; callers that need to exclude them check
// IsRuleMode first, as KindName does.
storage::RuleKind ModeKind(IoMode mode) {
  switch (mode) {
    case IoMode::kKeyExport:
    case IoMode::kKeyImport: return storage::RuleKind::kKey;
    case IoMode::kPostExport:
    case IoMode::kPostImport: return storage::RuleKind::kPost;
    default: return storage::RuleKind::kCj;
  }
}

// Rule modes are 3 to 8 (collect, key, post); 1 and 2 are the tidy modes.
bool IsRuleMode(IoMode mode) { return static_cast<int>(mode) >= 3; }

QString KindName(IoMode mode) {
  // Tidy modes have no kind name, so ProposedFileName gives "未命名.txt" for them.
  if (!IsRuleMode(mode)) return {};
  switch (ModeKind(mode)) {
    case storage::RuleKind::kCj: return QStringLiteral("采集规则");
    case storage::RuleKind::kKey: return QStringLiteral("中间规则");
    case storage::RuleKind::kPost: return QStringLiteral("发布规则");
  }
  return {};
}

}  // namespace

IoMode RuleIoMode(storage::RuleKind kind, bool import) {
  switch (kind) {
    case storage::RuleKind::kCj: return import ? IoMode::kCjImport : IoMode::kCjExport;
    case storage::RuleKind::kKey: return import ? IoMode::kKeyImport : IoMode::kKeyExport;
    case storage::RuleKind::kPost: return import ? IoMode::kPostImport : IoMode::kPostExport;
  }
  // Reached only for a value outside the enum, since every listed kind returns inside the switch.
  return IoMode::kCjExport;
}

// The caption is a per-mode prefix plus one of two shared tails; for example kKeyImport gives
// "导入中间规则" followed by import_tail.
QString IoModeCaption(IoMode mode) {
  const QString export_tail = QStringLiteral("导出，请复制规则文本或点击“文件”菜单保存规则文件");
  const QString import_tail = QStringLiteral("数据，请粘贴规则文本或点击“文件”菜单打开规则文件");
  switch (mode) {
    case IoMode::kTidyExport: return QStringLiteral("整理规则数据") + export_tail;
    case IoMode::kTidyImport: return QStringLiteral("导入整理规则") + import_tail;
    case IoMode::kCjExport: return QStringLiteral("采集规则数据") + export_tail;
    case IoMode::kCjImport: return QStringLiteral("导入采集规则") + import_tail;
    case IoMode::kKeyExport: return QStringLiteral("中间规则数据") + export_tail;
    case IoMode::kKeyImport: return QStringLiteral("导入中间规则") + import_tail;
    case IoMode::kPostExport: return QStringLiteral("发布规则数据") + export_tail;
    case IoMode::kPostImport: return QStringLiteral("导入发布规则") + import_tail;
  }
  return {};
}

RuleIoWindow::RuleIoWindow(IoMode mode, QWidget* parent) : QDialog(parent), mode_(mode) {
  setObjectName(QStringLiteral("Tfrm_IO"));
  setWindowTitle(QStringLiteral("导入导出"));
  setModal(true);
  setSizeGripEnabled(false);
  resize(720, 520);

  auto* bar = new QMenuBar(this);
  QMenu* file = bar->addMenu(QStringLiteral("文件"));
  open_ = file->addAction(QStringLiteral("打开..."), this, &RuleIoWindow::AskOpen);
  save_ = file->addAction(QStringLiteral("保存为..."), this, &RuleIoWindow::AskSave);
  file->addAction(QStringLiteral("退出"), this, &QDialog::reject);
  // Import modes show only "打开...", and export modes show only "保存为...".
  open_->setVisible(importing());
  save_->setVisible(!importing());

  header_ = new QLabel(IoModeCaption(mode), this);
  header_->setObjectName(QStringLiteral("header"));
  header_->setFrameShape(QFrame::StyledPanel);
  header_->setWordWrap(true);
  header_->setMargin(6);

  content_ = new QPlainTextEdit(this);
  content_->setObjectName(QStringLiteral("Mcontent"));
  content_->setLineWrapMode(QPlainTextEdit::NoWrap);
  content_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  content_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  content_->setPlaceholderText(QStringLiteral("请在本编辑栏复制/粘贴或使用菜单打开/保存"));
  content_->setToolTip(content_->placeholderText());

  button_ = new QPushButton(importing() ? QStringLiteral("导入") : QStringLiteral("关闭"), this);
  button_->setObjectName(QStringLiteral("btn_IOdo"));
  connect(button_, &QPushButton::clicked, this, &RuleIoWindow::DoButton);

  auto* bottom = new QHBoxLayout;
  // Only the post-rule export gets the checkbox; secrets_ stays null in every other mode, which
  // SetRuleExport relies on.
  if (mode == IoMode::kPostExport) {
    secrets_ = new QCheckBox(QStringLiteral("导出FTP密码、FTP代理密码、发布帐号和发布Cookies（请勿把含有密码的规则文本交给他人）"),
                             this);
    secrets_->setObjectName(QStringLiteral("secrets"));
    // Toggling the box rebuilds the export text with or without secrets.
    connect(secrets_, &QCheckBox::toggled, this, &RuleIoWindow::RefreshExport);
    bottom->addWidget(secrets_, 1);
  } else {
    bottom->addStretch(1);
  }
  bottom->addWidget(button_);

  auto* layout = new QVBoxLayout(this);
  layout->setMenuBar(bar);
  layout->addWidget(header_);
  layout->addWidget(content_, 1);
  layout->addLayout(bottom);
}

bool RuleIoWindow::SetRuleExport(storage::Database& db, int64_t id) {
  // db_ and id_ are kept so RefreshExport can regenerate the text later with the same rule.
  db_ = &db;
  id_ = id;
  storage::RuleTextOptions options;
  // False whenever the checkbox does not exist, so only post exports can include secrets, and only
  // when the box is ticked.
  options.include_secrets = secrets_ && secrets_->isChecked();
  const storage::RuleTextResult result = storage::RuleToText(db, ModeKind(mode_), id, options);
  if (!result.ok) {
    widgets::Inform(this, QString::fromStdString(result.message));
    // On failure the edit box keeps its previous text.
    return false;
  }
  content_->setPlainText(QString::fromStdString(result.text));
  return true;
}

void RuleIoWindow::RefreshExport() {
  // Does nothing until SetRuleExport has stored a database and a non-zero id.
  if (db_ && id_ != 0 && !importing()) SetRuleExport(*db_, id_);
}

void RuleIoWindow::SetText(const QString& text) { content_->setPlainText(text); }

void RuleIoWindow::SetRuleImport(storage::Database& db, int64_t g_id,
                                 std::function<void(int64_t, const QString&)> imported) {
  db_ = &db;
  g_id_ = g_id;
  imported_ = std::move(imported);
}

void RuleIoWindow::SetTidyImport(std::function<bool(const QString&)> handler) {
  tidy_import_ = std::move(handler);
}

void RuleIoWindow::DoButton() {
  if (!importing()) {
    accept();
    return;
  }
  const QString text = content_->toPlainText();
  // A blank or whitespace-only box is ignored silently, and the window stays open.
  if (text.trimmed().isEmpty()) return;
  if (mode_ == IoMode::kTidyImport) {
    // The window closes only if a handler is set and it reports success.
    if (tidy_import_ && tidy_import_(text)) accept();
    return;
  }
  if (!db_) return;  // no editor to import into
  const QByteArray utf8 = text.toUtf8();
  // The text reaches the reader as UTF-8 bytes; the rule lands in group g_id_.
  const storage::RuleImportResult result =
      storage::TextToRule(*db_, ModeKind(mode_), g_id_, std::string_view(utf8.constData(), utf8.size()));
  if (!result.ok) {
    widgets::Inform(this, QString::fromStdString(result.message));
    return;
  }
  // The callback runs before accept(), so the caller learns the new id while the dialog is still
  // open.
  if (imported_) imported_(result.id, QString::fromStdString(result.name));
  accept();
}

bool RuleIoWindow::SaveTo(const QString& path) {
  const QByteArray utf8 = content_->toPlainText().toUtf8();
  std::string bytes, message;
  // Converts the box's UTF-8 text into the file's byte form; a refusal shows the converter's
  // message and writes nothing.
  if (!storage::RuleTextFileBytes(std::string_view(utf8.constData(), utf8.size()), &bytes, &message)) {
    widgets::Inform(this, QString::fromStdString(message));
    return false;
  }
  QFile file(path);
  // Truncate replaces an existing file, and a short write counts as failure.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())) {
    widgets::Inform(this, QStringLiteral("无法写入文件：") + path);
    return false;
  }
  return true;
}

bool RuleIoWindow::LoadFrom(const QString& path) {
  QFile file(path);
  // A missing path, a directory or an unopenable file returns false with no message.
  if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) return false;  // box unchanged
  if (file.size() > static_cast<qint64>(storage::kMaxRuleTextBytes)) {
    widgets::Inform(this, QStringLiteral("规则文件太大：") + path);
    return false;
  }
  // Reads at most one byte past the limit, so the read stays bounded even if the file grew after
  // the size check.
  const QByteArray bytes = file.read(static_cast<qint64>(storage::kMaxRuleTextBytes) + 1);
  std::string message;
  std::optional<std::string> text =
      storage::RuleTextFromFileBytes(std::string_view(bytes.constData(), bytes.size()), &message);
  if (!text) {
    widgets::Inform(this, QString::fromStdString(message));
    return false;
  }
  content_->setPlainText(QString::fromStdString(*text));
  return true;
}

QString RuleIoWindow::ProposedFileName() const {
  return QStringLiteral("未命名") + KindName(mode_) + QStringLiteral(".txt");
}

void RuleIoWindow::AskOpen() {
  const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("打开"));
  if (!path.isEmpty()) LoadFrom(path);
}

void RuleIoWindow::AskSave() {
  const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("保存为"), ProposedFileName());
  if (!path.isEmpty()) SaveTo(path);
}

}  // namespace kestrin::editors
