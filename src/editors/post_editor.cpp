/*
 * Edits publishing rules in a dialog that shows the rule tree on the left and tabbed pages on the
 * right. Each widget writes its change straight into `row_`, the working copy of the rule in hand,
 * and calls `Edited`; `showing_` is set while `ShowRow` fills the widgets, so their handlers do
 * not treat that as an edit. The "other items" grid is kept apart from `row_`: it has its own
 * `grid_dirty_` flag, and `SaveGrid` checks it and folds it into `row_.paralist` before
 * `SaveRecord` writes the whole row to the database. The FTP and WordPress connection tests each
 * run on their own `std::thread`, which posts its result back to the window with a queued call;
 * the destructor stops and joins both threads.
 */
#include "editors/post_editor.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "widgets/editor_frame.h"
#include "editors/group_tree.h"
#include "editors/tree_editor.h"
#include "widgets/memo_edit.h"
#include "editors/web_view.h"
#include "widgets/dialogs.h"
#include "net/ftp_worker.h"
#include "net/http_client.h"
#include "publish/wordpress.h"
#include "run/run_state.h"
#include "storage/settings.h"
#include "net/translate.h"
#include "pattern/text_helpers.h"
#include "run/log_sink.h"
#include "storage/database.h"
#include "storage/records.h"

namespace kestrin::editors {
namespace {

// Shown by `CheckName` when a parameter-name field holds a forbidden symbol; `kCellMessage` below
// is its counterpart for grid cells, which check a shorter list that leaves out `@` and `%`.
const QString kNameMessage = QStringLiteral("名称不能含有“< > = / @ % ' ”等符号");
const QString kCellMessage = QStringLiteral("名称不能含有“< > = / ' ”等符号");
// The marker that `InsertTitleMarker` puts into the check address; it may appear there only once,
// compared without regard to case.
const QString kTitleMarker = QStringLiteral("<%title%>");

// Short converters between the `std::string` columns of `PostRow` and the `QString` values that
// the widgets hold.
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// Appends a red asterisk in rich text, which is how a required field's label is marked;
// `ShowKindPages` swaps this label for a plain one when the post address is not required.
QString Required(const char* caption) {
  return QString::fromUtf8(caption) + QStringLiteral("<span style=\"color:red\">*</span>");
}

// A text field that accepts only ASCII digits, up to `digits` of them; the text may be empty, so
// the handlers set up by `number` in `BuildBasicPage` must handle an empty field.
QLineEdit* NumberField(QWidget* parent, const char* name, int digits) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(QString::fromLatin1(name));
  // `\d{0,N}` lets the user delete every digit while editing; the `editingFinished` handler later
  // puts a default value in place of empty text.
  field->setValidator(new QRegularExpressionValidator(
      QRegularExpression(QStringLiteral("\\d{0,%1}").arg(digits)), field));
  field->setMaxLength(digits);
  field->setMaximumWidth(110);
  return field;
}

// Maps a translation mode to the caption shown in the language box. A mode that no case matches
// gets an empty caption.
const char* LanguageName(int service, int mode) {
  switch (mode) {
    case 0: return "不翻译";
    case 1: return "中文到英文";
    // Mode 2 is the only mode whose caption depends on the service: `kServiceSecond` gets one
    // caption and every other service gets the other.
    case 2: return service == net::kServiceSecond ? "英文到中文" : "英文到简体中文";
    case 3: return "英文到繁体中文";
    case 4: return "中文到简体中文";
    case 5: return "中文到繁体中文";
    case 6: return "中文到日文";
    case 7: return "日文到中文";
    case 8: return "中文到韩文";
    case 9: return "韩文到中文";
    case 10: return "中文到法文";
    case 11: return "法文到中文";
  }
  return "";
}

}  // namespace

// ------------------------------------------------------------ pure helpers

ParamRows ParseParamList(const QString& paralist) {
  // Splits on CRLF, LF or CR, so text saved with any of these line endings reads the same way.
  ParamRows rows;
  const QStringList lines = paralist.split(QRegularExpression(QStringLiteral("\r\n|\n|\r")));
  // Finds the value of the first line whose text before '=' equals `name` exactly; nothing is
  // trimmed before the comparison.
  auto value_of = [&lines](const QString& name) {
    for (const QString& line : lines) {
      const int eq = line.indexOf(QLatin1Char('='));
      if (eq >= 0 && line.left(eq) == name) return line.mid(eq + 1);
    }
    return QString();
  };
  // Each non-blank line gives one row, duplicates included. A duplicated name takes the value of
  // its first line: "a=1\nb=2\na=3" yields (a,1), (b,2), (a,1).
  for (const QString& line : lines) {
    if (line.trimmed().isEmpty()) continue;
    const int eq = line.indexOf(QLatin1Char('='));
    // A line with no '=' becomes a row whose whole text is the name and whose parameter is empty,
    // which `CheckParamRows` then rejects.
    const QString name = eq >= 0 ? line.left(eq) : line;
    rows.emplace_back(name, eq >= 0 ? value_of(name) : QString());
  }
  return rows;
}

// Reports only the first problem found, scanning the rows in order. Names are checked before
// parameters, and each row is compared with the rows before it only. Column 0 marks a name problem
// and column 1 a parameter problem; `SaveGrid` moves the cursor to that cell.
ParamProblem CheckParamRows(const ParamRows& rows) {
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    const QString name = rows[i].first.trimmed();
    const QString param = rows[i].second.trimmed();
    // The message counts rows from 1. For rows ("a","x"), ("a","y") the duplicate is found at i =
    // 1, so the message names item 2 and the result is row 1, column 0.
    const QString n = QString::number(i + 1) + QStringLiteral("项");
    // An empty name is rejected first, then the two names reserved for the title and the body,
    // which are set on their own fields of this page.
    if (name.isEmpty()) return {QStringLiteral("采集项名称不能为空，请修改第") + n, i, 0};
    if (name == QStringLiteral("标题") || name == QStringLiteral("正文"))
      return {QStringLiteral("标题和正文采集项不在此处设置，请修改第") + n, i, 0};
    // Both the name and the duplicate check use trimmed text, so "a" and " a " count as the same
    // name.
    for (int j = 0; j < i; ++j)
      if (rows[j].first.trimmed() == name) return {QStringLiteral("采集项名称不能重复，请修改第") + n, i, 0};
    if (param.isEmpty()) return {QStringLiteral("发布参数名不能为空，请修改第") + n, i, 1};
    for (int j = 0; j < i; ++j)
      if (rows[j].second.trimmed() == param) return {QStringLiteral("发布参数名不能重复，请修改第") + n, i, 1};
  }
  // Every row passed; `SaveGrid` reads a non-negative `row` as a problem, so this result means the
  // grid may be saved.
  return {};
}

// The inverse of `ParseParamList`: one trimmed "name=param" per row, each line ended with CRLF.
QString ParamListText(const ParamRows& rows) {
  QString text;
  for (const auto& [name, param] : rows) text += name.trimmed() + QLatin1Char('=') + param.trimmed() + QStringLiteral("\r\n");
  // The final trim removes the trailing CRLF of the last row, and it yields an empty string when
  // there are no rows.
  return text.trimmed();
}

// Builds the (mode, caption) pairs for the language box. The "no translation" entry, mode 0,
// always comes first; after it come the modes that `net::OfferedModes` lists for the service, in
// its order.
std::vector<std::pair<int, QString>> LanguageEntries(int service) {
  std::vector<std::pair<int, QString>> entries{{0, QString::fromUtf8(LanguageName(service, 0))}};
  for (int mode : net::OfferedModes(service)) entries.emplace_back(mode, QString::fromUtf8(LanguageName(service, mode)));
  return entries;
}

// ----------------------------------------------------------------- the window

PostEditor::PostEditor(storage::Database& db, int& remembered, QWidget* parent)
    : QDialog(parent), db_(db) {
  setWindowTitle(QStringLiteral("发布配置"));
  setObjectName(QStringLiteral("TFrm_pz_post"));
  resize(980, 660);

  // `remembered` is the caller's int and is handed to the tree unchanged; this window does not
  // read it.
  tree_ = new GroupTree(db, storage::TreeKind::kPost, remembered, this);
  tree_->setObjectName(QStringLiteral("T_post"));
  QWidget* left = widgets::TreeColumn(this, tree_);

  // `LayOutTreeEditor` builds the split layout and the buttons. It calls the lambda below with the
  // tab widget, so every page exists before the constructor goes on to connect the buttons.
  const widgets::EditorFrame frame = LayOutTreeEditor(
      this, tree_, left, {230, 740}, QStringLiteral("规则名称"), QStringLiteral("ruleName"),
      [this](QTabWidget* pages) {
        pages_ = pages;
        // The basic page must be built before the FTP page: it creates `ftpport_`, `ftpdelay_` and
        // `proxyport_`, which `BuildFtpPage` then moves onto its own page.
        pages->addTab(widgets::ScrolledPage(BuildBasicPage(), pages), QStringLiteral("基本设置"));
        pages->addTab(widgets::ScrolledPage(BuildItemsPage(), pages), QStringLiteral("发布项"));
        pages->addTab(widgets::ScrolledPage(BuildParamsPage(), pages), QStringLiteral("参数取值"));
        pages->addTab(widgets::ScrolledPage(BuildTranslatePage(), pages), QStringLiteral("语言翻译"));
        pages->addTab(widgets::ScrolledPage(BuildFtpPage(), pages), QStringLiteral("FTP设置"));
        pages->addTab(widgets::ScrolledPage(BuildWebPage(), pages), QStringLiteral("模拟Web发布"));
        // The WordPress page is kept by pointer because `ShowKindPages` finds it by widget, not by
        // tab title.
        wp_page_ = widgets::ScrolledPage(BuildWordPressPage(), pages);
        pages->addTab(wp_page_, QStringLiteral("WordPress"));
      },
      QStringLiteral("新建规则"), QStringLiteral("newRule"),
      RecordInHand(row_, has_row_, dirty_, [this](int64_t id) { LoadRecord(id); }, [this] { ShowRow(); },
                   [this](int64_t id) {
                     // When this callback gets the id of the row in hand, it drops the grid's
                     // unsaved flag, so the pending grid is not written later by `LoadRecord` or
                     // by the focus watcher.
                     if (has_row_ && row_.id == id) grid_dirty_ = false;
                   }));
  // Keeps the name label and the three dialog buttons that the frame created; `Edited` and
  // `SaveGrid` enable `apply_` directly.
  name_ = frame.name;
  ok_ = frame.ok;
  cancel_ = frame.cancel;
  apply_ = frame.apply;
  connect(ok_, &QPushButton::clicked, this, &PostEditor::Ok);
  connect(cancel_, &QPushButton::clicked, this, &PostEditor::Cancel);
  connect(apply_, &QPushButton::clicked, this, &PostEditor::Apply);

  // Leaving the grid saves it.
  focus_watch_ = connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
    // Runs only while the grid has unsaved changes and the focus is leaving the grid or one of its
    // cells' editors.
    if (!grid_dirty_ || !old || !(old == grid_ || grid_->isAncestorOf(old))) return;
    // The grid's own buttons work on the working copy; 确定 and 应用 save
    // the grid themselves and 取消 discards it.
    if (now && (now == grid_ || grid_->isAncestorOf(now) || now == grid_save_ || now == grid_add_ ||
                now == grid_del_ || now == grid_up_ || now == grid_down_ || now == ok_ || now == apply_ ||
                now == cancel_))
      return;
    // Focus went somewhere else, such as another field or the tree, so the grid is checked and
    // saved now. On a failed check `SaveGrid` puts the focus back on the offending cell.
    SaveGrid();
  });

  // If loading the tree did not put a row in hand, `ShowRow` still runs here, so the pages appear
  // disabled and empty instead of unfilled.
  tree_->Load();
  if (!has_row_) ShowRow();
}

// Shutdown order: stop listening for focus changes, then ask the WordPress test to stop and wait
// for it, then abort the FTP test and wait for it. No thread may outlive the `this` that it
// captured.
PostEditor::~PostEditor() {
  // The base classes' destructors still move the focus; this window is no
  // longer there to hear it.
  disconnect(focus_watch_);
  // `wp_state_` is shared with the test thread's `HttpClient`; `RequestStop` signals that client,
  // and the `join` waits for the thread to return.
  if (wp_state_) wp_state_->RequestStop();
  if (wp_thread_.joinable()) wp_thread_.join();
  // The worker is aborted only when a test thread exists, because `Abort` is what lets a running
  // `TestLogin` return so that `join` does not block.
  if (ftp_thread_.joinable()) {
    if (ftp_worker_) ftp_worker_->Abort();
    ftp_thread_.join();
  }
}

// ------------------------------------------------------------------- pages

QWidget* PostEditor::BuildBasicPage() {
  auto* page = new QWidget(this);
  auto* form = new QFormLayout(page);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  // The index is the stored `postkind`. `ShowRow` clamps it to 0 or 1, and `ShowKindPages`
  // compares it with `kPostKindWordPress`.
  postkind_ = new QComboBox(page);
  postkind_->setObjectName(QStringLiteral("postkind"));
  postkind_->addItems({QStringLiteral("发布接口（表单提交）"), QStringLiteral("WordPress网站（REST API）")});
  form->addRow(QStringLiteral("发布方式:"), postkind_);
  // Changing the kind at once hides or shows the matching pages, in addition to marking the row
  // edited.
  connect(postkind_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (showing_ || index < 0) return;
    row_.postkind = index;
    ShowKindPages();
    Edited();
  });
  // Creates a line edit bound to a string column of `PostRow`. `textEdited` fires only for the
  // user's typing, not for `setText`, so these handlers need no `showing_` check.
  auto text = [this, page](QLineEdit*& field, const char* name, std::string storage::PostRow::*column) {
    field = new QLineEdit(page);
    field->setObjectName(QString::fromLatin1(name));
    connect(field, &QLineEdit::textEdited, this, [this, column](const QString& s) {
      row_.*column = S(s);
      Edited();
    });
  };
  text(urlpost_, "URLpost", &storage::PostRow::URLpost);
  urlpost_->setToolTip(QStringLiteral("发布网址不带参数，数据项之外的参数在“参数取值-附加参数”中设置"));
  // The label is kept so that `ShowKindPages` can drop the required-field asterisk for WordPress
  // rules.
  urlpost_label_ = new QLabel(Required("发布网址:"), page);
  urlpost_label_->setObjectName(QStringLiteral("URLpostLabel"));
  form->addRow(urlpost_label_, urlpost_);
  text(urlchk_, "URLchk", &storage::PostRow::URLchk);
  auto* chk_row = new QHBoxLayout;
  auto* marker = new QPushButton(QStringLiteral("文章标题"), page);
  marker->setObjectName(QStringLiteral("titleMarker"));
  connect(marker, &QPushButton::clicked, this, &PostEditor::InsertTitleMarker);
  chk_row->addWidget(urlchk_, 1);
  chk_row->addWidget(marker);
  form->addRow(QStringLiteral("检查网址:"), chk_row);
  text(urlfile_, "URLfile", &storage::PostRow::URLfile);
  form->addRow(QStringLiteral("文件显示Url:"), urlfile_);

  codepage_ = new QComboBox(page);
  codepage_->setObjectName(QStringLiteral("codepage"));
  codepage_->addItems({QStringLiteral("不转换（GBK）"), QStringLiteral("使用UTF-8"), QStringLiteral("简体(gb2312)转繁体(big5)"),
                       QStringLiteral("繁体(big5)转简体(gb2312)"), QStringLiteral("繁体(big5)转UTF-8")});
  form->addRow(QStringLiteral("编码转换:"), codepage_);
  // An index that equals the stored value is ignored, so choosing the same encoding again does not
  // mark the row dirty.
  connect(codepage_, &QComboBox::currentIndexChanged, this, [this](int i) {
    if (showing_ || i < 0 || i == row_.codepage) return;
    row_.codepage = i;
    Edited();
  });

  auto* reply = new QGroupBox(QStringLiteral("回复"), page);
  auto* reply_form = new QFormLayout(reply);
  isreply_ = new QCheckBox(QStringLiteral("启用独立回复网址"), reply);
  isreply_->setObjectName(QStringLiteral("isreply"));
  reply_form->addRow(isreply_);
  text(urlreply_, "URLreply", &storage::PostRow::URLreply);
  urlreply_->setParent(reply);
  urlreply_->setToolTip(QStringLiteral("回复网址须与回复接口对应使用；\r回复网址不带参数，数据项之外的参数在“参数取值-附加参数”中设置；"));
  reply_form->addRow(QStringLiteral("回复网址:"), urlreply_);
  form->addRow(reply);
  // A separate reply address and simulated web login do not go together. Turning on either one
  // unchecks the other, and that box's own handler then clears its column and marks the row
  // edited.
  connect(isreply_, &QCheckBox::toggled, this, [this](bool on) {
    if (showing_) return;
    row_.isreply = on;
    if (on && isloginpost_->isChecked()) isloginpost_->setChecked(false);
    EnableReply();
    Edited();
  });

  auto check = [this, page](QCheckBox*& box, const char* name, const char* caption, bool storage::PostRow::*column) {
    box = new QCheckBox(QString::fromUtf8(caption), page);
    box->setObjectName(QString::fromLatin1(name));
    connect(box, &QCheckBox::toggled, this, [this, column](bool on) {
      if (showing_) return;
      row_.*column = on;
      Edited();
    });
  };
  check(isubb_, "isubb", "使用UBB代码格式", &storage::PostRow::isubb);
  isubb_->setToolTip(QStringLiteral("把文章的HTML代码转换为UBB代码发布；转换需要“保留换行符”，"
                                    "并去掉分页标记“<!--subpage-->”和“<!--content-->”"));
  check(iscrlf_, "iscrlf", "保留换行符", &storage::PostRow::iscrlf);
  iscrlf_->setToolTip(QStringLiteral("通常换行由HTML标签表示；勾选后保留文本中的换行符"));
  // UBB output needs the line breaks kept, so turning UBB on also sets `iscrlf`. Turning it off
  // leaves `iscrlf` as it is.
  connect(isubb_, &QCheckBox::toggled, this, [this](bool on) {
    if (showing_ || !on) return;
    // The row is set here as well, because `setChecked` does not emit `toggled` when the box is
    // already checked.
    row_.iscrlf = true;
    iscrlf_->setChecked(true);
  });
  auto* ubb_row = new QHBoxLayout;
  ubb_row->addWidget(isubb_);
  ubb_row->addWidget(iscrlf_);
  ubb_row->addStretch();
  form->addRow(ubb_row);

  // Button ids 0 to 3 are the stored `ymupdir` values; `ShowRow` selects the button whose id
  // matches.
  ymupdir_ = new QButtonGroup(page);
  auto* ym_row = new QHBoxLayout;
  const char* const ym[] = {"不使用", "格式：年月", "格式：年月/日", "格式：年/月/日"};
  for (int i = 0; i < 4; ++i) {
    auto* b = new QRadioButton(QString::fromUtf8(ym[i]), page);
    b->setObjectName(QStringLiteral("ymupdir%1").arg(i));
    ymupdir_->addButton(b, i);
    ym_row->addWidget(b);
  }
  ym_row->addStretch();
  ymupdir_label_ = new QLabel(QStringLiteral("在FTP路径及显示URL下建立子目录"), page);
  form->addRow(ymupdir_label_);
  form->addRow(ym_row);
  // `idClicked` fires only for a user click, not for `setChecked` in `ShowRow`, so there is no
  // `showing_` check.
  connect(ymupdir_, &QButtonGroup::idClicked, this, [this](int id) {
    row_.ymupdir = id;
    Edited();
  });

  // Binds a digit field to a numeric column. Typing stores the clamped value at once. Finishing
  // the edit puts a default value in place of empty text and rewrites text that is out of range or
  // not in canonical form. With `enables_apply` false, a change marks the row dirty but leaves the
  // Apply button as it is.
  auto number = [this](QLineEdit* field, int64_t low, int64_t high, int64_t if_empty,
                       std::function<void(int64_t)> store, bool enables_apply = true) {
    connect(field, &QLineEdit::textEdited, this, [this, field, low, high, store, enables_apply] {
      // Empty text is left alone while typing, so the column keeps its last value until editing
      // finishes.
      if (field->text().isEmpty()) return;
      store(std::clamp<int64_t>(field->text().toLongLong(), low, high));
      Edited(enables_apply);
    });
    connect(field, &QLineEdit::editingFinished, this, [this, field, low, high, if_empty, store, enables_apply] {
      if (showing_) return;
      // For example, `len_t_l_` with "0" clamps to 1 and becomes "1"; "007" becomes "7"; empty
      // text becomes `if_empty`.
      const int64_t v = field->text().isEmpty() ? if_empty : std::clamp<int64_t>(field->text().toLongLong(), low, high);
      // Only a rewritten text is stored here: if the text already equals its value, the
      // `textEdited` handler has already stored it.
      if (field->text() != QString::number(v)) {
        field->setText(QString::number(v));
        store(v);
        Edited(enables_apply);
      }
    });
  };
  // The digit counts match the upper bounds below: 5 digits for 99999, 7 for 9999999, 10 for
  // 9999999999.
  len_t_s_ = NumberField(page, "Len_t_s", 5);
  len_t_l_ = NumberField(page, "Len_t_l", 5);
  len_c_s_ = NumberField(page, "Len_c_s", 7);
  len_c_l_ = NumberField(page, "len_c_l", 10);
  number(len_t_s_, 0, 99999, 1, [this](int64_t v) { row_.Len_t_s = v; });
  number(len_t_l_, 1, 99999, 1, [this](int64_t v) { row_.Len_t_l = v; });
  number(len_c_s_, 0, 9999999, 1, [this](int64_t v) { row_.Len_c_s = v; });
  // The upper bound exceeds the `int` range, which is why the clamp and the stored value are
  // `int64_t`.
  number(len_c_l_, 1, 9999999999LL, 1, [this](int64_t v) { row_.len_c_l = v; });
  auto range = [page](QLineEdit* a, QLineEdit* b) {
    auto* row = new QHBoxLayout;
    row->addWidget(a);
    row->addWidget(new QLabel(QStringLiteral("至"), page));
    row->addWidget(b);
    row->addWidget(new QLabel(QStringLiteral("字"), page));
    row->addStretch();
    return row;
  };
  form->addRow(QStringLiteral("标题发布字数范围:"), range(len_t_s_, len_t_l_));
  form->addRow(QStringLiteral("正文发布字数范围:"), range(len_c_s_, len_c_l_));
  check(iscut_, "iscut", "自动截断", &storage::PostRow::iscut);
  iscut_->setToolTip(QStringLiteral("勾选本项，当标题或正文字数超过范围，就会截断；"));
  form->addRow(iscut_);

  // Numbers of the other pages use the same rules.
  ftpport_ = NumberField(this, "FTPport", 5);
  // An empty port becomes 21 when editing finishes; an empty proxy port becomes 80 and an empty
  // delay becomes 0.
  number(ftpport_, 1, 99999, 21, [this](int64_t v) { row_.FTPport = static_cast<int>(v); });
  ftpdelay_ = NumberField(this, "ftpdelay", 4);
  // The delay and the proxy port are passed `enables_apply` = false, so editing them marks the row
  // dirty without enabling Apply.
  number(ftpdelay_, 0, 9999, 0, [this](int64_t v) { row_.ftpdelay = static_cast<int>(v); }, false);
  proxyport_ = NumberField(this, "ftpproxyport", 5);
  number(proxyport_, 1, 99999, 80, [this](int64_t v) { row_.ftpproxyport = static_cast<int>(v); }, false);
  return page;
}

QWidget* PostEditor::BuildItemsPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  // Creates a parameter-name field of at most 100 characters. When `checked` is true, finishing
  // the edit runs `CheckName`, which clears a name that holds a forbidden symbol. Only the
  // password field is created unchecked.
  auto name = [this, page](QLineEdit*& field, const char* object, std::string storage::PostRow::*column,
                           bool checked) {
    field = new QLineEdit(page);
    field->setObjectName(QString::fromLatin1(object));
    field->setMaxLength(100);
    connect(field, &QLineEdit::textEdited, this, [this, column](const QString& s) {
      row_.*column = S(s);
      Edited();
    });
    // `has_row_` matters because editing can finish when the focus leaves a field while no rule is
    // loaded.
    if (checked)
      connect(field, &QLineEdit::editingFinished, this, [this, field, column] {
        if (!showing_ && has_row_) CheckName(field, column);
      });
  };
  name(ptitle_, "ptitle", &storage::PostRow::ptitle, true);
  name(pcontent_, "pcontent", &storage::PostRow::pcontent, true);
  name(puser_, "puser", &storage::PostRow::puser, true);
  name(ppsw_, "ppsw", &storage::PostRow::ppsw, false);
  name(psurl_, "psurl", &storage::PostRow::psurl, true);
  name(pfiles_, "pfiles", &storage::PostRow::pfiles, true);
  psurl_->setToolTip(QStringLiteral("发布时用这个参数传送采集文章的来源网址"));
  pfiles_->setToolTip(QStringLiteral("发布时用这个参数传送FTP上传的所有文件名，每个文件名前加上文件显示Url"));
  form->addRow(new QLabel(Required("标题发布参数名:"), page), ptitle_);
  form->addRow(QStringLiteral("正文发布参数名:"), pcontent_);
  form->addRow(QStringLiteral("用户发布参数名:"), puser_);
  form->addRow(QStringLiteral("密码发布参数名:"), ppsw_);
  form->addRow(QStringLiteral("来源Url发布参数名:"), psurl_);
  form->addRow(QStringLiteral("文件列表发布参数名:"), pfiles_);
  layout->addLayout(form);

  layout->addWidget(new QLabel(QStringLiteral("其他发布项:"), page));
  auto* tools = new QHBoxLayout;
  auto button = [this, page, tools](QPushButton*& b, const char* object, const char* text) {
    b = new QPushButton(QString::fromUtf8(text), page);
    b->setObjectName(QString::fromLatin1(object));
    b->setToolTip(QString::fromUtf8(text));
    b->setAutoDefault(false);
    tools->addWidget(b);
  };
  button(grid_add_, "gridAdd", "增加发布项");
  button(grid_del_, "gridDelete", "删除发布项");
  button(grid_up_, "gridUp", "上移");
  button(grid_down_, "gridDown", "下移");
  tools->addStretch();
  button(grid_save_, "gridSave", "保存");
  layout->addLayout(tools);
  // Two columns, the data item name and its parameter name; they are filled from `row_.paralist`
  // by `LoadGrid` and read back by `GridRows`.
  grid_ = new QTableWidget(0, 2, page);
  grid_->setObjectName(QStringLiteral("paralist"));
  grid_->setHorizontalHeaderLabels({QStringLiteral("数据项名称"), QStringLiteral("发布参数名")});
  grid_->horizontalHeaderItem(0)->setToolTip(QStringLiteral("对应您的采集规则里为数据项取的名称"));
  grid_->horizontalHeaderItem(1)->setToolTip(QStringLiteral("你的数据在发布时使用的参数名，必须与您的接口或模拟发布网站一致"));
  grid_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  grid_->setSelectionMode(QAbstractItemView::SingleSelection);
  grid_->setMinimumHeight(160);
  layout->addWidget(grid_, 1);

  connect(grid_add_, &QPushButton::clicked, this, [this] {
    // New empty items are inserted with `grid_loading_` set, so `CellEdited` does not run for
    // them; the grid is still marked dirty afterwards.
    grid_loading_ = true;
    const int r = grid_->rowCount();
    grid_->insertRow(r);
    grid_->setItem(r, 0, new QTableWidgetItem);
    grid_->setItem(r, 1, new QTableWidgetItem);
    grid_loading_ = false;
    grid_->setCurrentCell(r, 0);
    grid_dirty_ = true;
    grid_save_->setEnabled(true);
  });
  // Deletes only the current row and does nothing when there is none. The grid stays dirty until
  // it is saved.
  connect(grid_del_, &QPushButton::clicked, this, [this] {
    const int r = grid_->currentRow();
    if (r < 0) return;
    grid_->removeRow(r);
    grid_dirty_ = true;
    grid_save_->setEnabled(true);
  });
  connect(grid_up_, &QPushButton::clicked, this, [this] { MoveGridRow(-1); });
  connect(grid_down_, &QPushButton::clicked, this, [this] { MoveGridRow(1); });
  connect(grid_save_, &QPushButton::clicked, this, &PostEditor::SaveGrid);
  // Delete is enabled only when the user moves to a real cell. `LoadGrid` disables it again, so a
  // freshly loaded grid cannot delete anything until a cell is chosen.
  connect(grid_, &QTableWidget::currentCellChanged, this, [this](int row) {
    if (!grid_loading_ && row >= 0) grid_del_->setEnabled(true);
  });
  // Every cell change passes through `CellEdited`, except changes made while `grid_loading_` is
  // set.
  connect(grid_, &QTableWidget::cellChanged, this, &PostEditor::CellEdited);
  return page;
}

QWidget* PostEditor::BuildParamsPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  userlist_ = new widgets::MemoEdit(page);
  userlist_->setObjectName(QStringLiteral("userlist"));
  para1_ = new widgets::MemoEdit(page);
  para1_->setObjectName(QStringLiteral("para1"));
  layout->addWidget(new QLabel(QStringLiteral("帐号密码队列:"), page));
  layout->addWidget(userlist_, 1);
  layout->addWidget(new QLabel(QStringLiteral("格式：用户名1=密码1，每行一个，发布时随机选用一个帐号"), page));
  layout->addWidget(new QLabel(QStringLiteral("附加参数队列:"), page));
  layout->addWidget(para1_, 1);
  layout->addWidget(new QLabel(QStringLiteral("格式：参数名1=参数名1的值，每行一个"), page));
  // Unlike `textEdited`, `textChanged` also fires for `setPlainText`, so these handlers must
  // return while `ShowRow` is filling the widgets.
  connect(userlist_, &QPlainTextEdit::textChanged, this, [this] {
    if (showing_) return;
    row_.userlist = S(userlist_->toPlainText());
    Edited();
  });
  connect(para1_, &QPlainTextEdit::textChanged, this, [this] {
    if (showing_) return;
    row_.para1 = S(para1_->toPlainText());
    Edited();
  });
  // When the user leaves the box, the text is rewritten in the form that `storage::CleanLines`
  // gives. That `setPlainText` fires `textChanged`, which stores the cleaned text and marks the
  // row edited.
  connect(para1_, &widgets::MemoEdit::left, this, [this] {
    if (showing_ || !has_row_) return;
    const std::string clean = storage::CleanLines(row_.para1);
    if (clean != S(para1_->toPlainText())) para1_->setPlainText(Q(clean));
  });
  return page;
}

QWidget* PostEditor::BuildTranslatePage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  auto* services = new QGroupBox(QStringLiteral("翻译平台"), page);
  auto* service_row = new QHBoxLayout(services);
  transmod_ = new QButtonGroup(page);
  const char* const names[] = {"Google 谷歌", "有道", "自建翻译服务 (LibreTranslate 接口)"};
  for (int i = 0; i < 3; ++i) {
    auto* b = new QRadioButton(QString::fromUtf8(names[i]), services);
    b->setObjectName(QStringLiteral("transmod%1").arg(i));
    transmod_->addButton(b, i);
    service_row->addWidget(b);
  }
  service_row->addStretch();
  layout->addWidget(services);
  auto* lang_row = new QHBoxLayout;
  translang_ = new QComboBox(page);
  translang_->setObjectName(QStringLiteral("TransLang"));
  translang_->setMinimumWidth(180);
  lang_row->addWidget(new QLabel(QStringLiteral("翻译语言:"), page));
  lang_row->addWidget(translang_);
  lang_row->addStretch();
  layout->addLayout(lang_row);
  layout->addWidget(new QLabel(QStringLiteral("翻译对象参数名:"), page));
  transparas_ = new widgets::MemoEdit(page);
  transparas_->setObjectName(QStringLiteral("TransParas"));
  layout->addWidget(transparas_, 1);
  auto* note = new QLabel(QStringLiteral("鉴于翻译平台对于HTML代码处理不准确，建议仅对纯文字内容使用翻译。"), page);
  note->setWordWrap(true);
  layout->addWidget(note);

  // Choosing a service marks the row dirty without enabling Apply, then rebuilds the language list
  // for that service.
  connect(transmod_, &QButtonGroup::idClicked, this, [this](int id) {
    if (id == row_.transmod) return;
    row_.transmod = id;
    Edited(false);
    ShowLanguages();
  });
  // `activated` fires only for the user's choice, so rebuilding the list in `ShowLanguages` never
  // writes `TransLang`. If the stored mode is not offered by the new service, the box shows no
  // selection and the column keeps the old mode.
  connect(translang_, &QComboBox::activated, this, [this](int i) {
    const int mode = translang_->itemData(i).toInt();
    if (mode == row_.TransLang) return;
    row_.TransLang = mode;
    Edited();
  });
  connect(transparas_, &QPlainTextEdit::textChanged, this, [this] {
    if (showing_) return;
    row_.TransParas = S(transparas_->toPlainText());
    Edited();
  });
  connect(transparas_, &widgets::MemoEdit::left, this, [this] {
    if (showing_ || !has_row_) return;
    const std::string clean = storage::CleanLines(row_.TransParas);
    if (clean != S(transparas_->toPlainText())) transparas_->setPlainText(Q(clean));
  });
  return page;
}

QWidget* PostEditor::BuildFtpPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  auto* intro = new QLabel(QStringLiteral("图片等文件俱使用FTP上传，以确保安全稳定，避免大文件上传拖死网站，不占资源。"
                                          "独立服务器或虚拟主机皆有FTP，请询问服务器管理员或虚拟主机提供商。"),
                           page);
  intro->setWordWrap(true);
  layout->addWidget(intro);
  ftp_ = new QCheckBox(QStringLiteral("使用FTP上传文件"), page);
  ftp_->setObjectName(QStringLiteral("FTP"));
  layout->addWidget(ftp_);
  connect(ftp_, &QCheckBox::toggled, this, [this](bool on) {
    if (showing_) return;
    row_.FTP = on;
    Edited();
  });

  auto* grid = new QGridLayout;
  auto text = [this, page](QLineEdit*& field, const char* name, std::string storage::PostRow::*column,
                           int max_length, bool enables_apply) {
    field = new QLineEdit(page);
    field->setObjectName(QString::fromLatin1(name));
    field->setMaxLength(max_length);
    // `enables_apply` is false only for the proxy address, user and password, so editing them
    // marks the row dirty without enabling Apply.
    connect(field, &QLineEdit::textEdited, this, [this, column, enables_apply](const QString& s) {
      row_.*column = S(s);
      Edited(enables_apply);
    });
  };
  text(ftpserver_, "FTPserver", &storage::PostRow::FTPserver, 255, true);
  text(ftpuser_, "FTPuser", &storage::PostRow::FTPuser, 100, true);
  text(ftppsw_, "FTPpsw", &storage::PostRow::FTPpsw, 100, true);
  ftppsw_->setEchoMode(QLineEdit::Password);
  text(pathfile_, "pathfile", &storage::PostRow::pathfile, 255, true);
  // The three number fields were created in `BuildBasicPage` with this dialog as parent; here they
  // move onto the FTP page so that the grid can lay them out.
  ftpport_->setParent(page);
  ftpdelay_->setParent(page);
  ftpdelay_->setToolTip(QStringLiteral("上传文件的延时时间，防止过快导致被FTP站点拒绝"));
  ftppasv_ = new QCheckBox(QStringLiteral("PASV"), page);
  ftppasv_->setObjectName(QStringLiteral("FTPpasv"));
  connect(ftppasv_, &QCheckBox::toggled, this, [this](bool on) {
    if (showing_) return;
    row_.FTPpasv = on;
    Edited();
  });
  grid->addWidget(new QLabel(QStringLiteral("FTP服务器"), page), 0, 0);
  grid->addWidget(ftpserver_, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("端口"), page), 0, 2);
  grid->addWidget(ftpport_, 0, 3);
  grid->addWidget(new QLabel(QStringLiteral("FTP用户名"), page), 1, 0);
  grid->addWidget(ftpuser_, 1, 1);
  grid->addWidget(ftppasv_, 1, 3);
  grid->addWidget(new QLabel(QStringLiteral("FTP密码"), page), 2, 0);
  grid->addWidget(ftppsw_, 2, 1);
  grid->addWidget(new QLabel(QStringLiteral("FTP附件保存目录"), page), 3, 0);
  grid->addWidget(pathfile_, 3, 1, 1, 3);
  auto* delay_row = new QHBoxLayout;
  delay_row->addWidget(ftpdelay_);
  delay_row->addWidget(new QLabel(QStringLiteral("秒"), page));
  delay_row->addStretch();
  grid->addWidget(new QLabel(QStringLiteral("FTP延时:"), page), 4, 0);
  grid->addLayout(delay_row, 4, 1);
  grid->setColumnStretch(1, 1);
  layout->addLayout(grid);
  auto* path_note = new QLabel(QStringLiteral("上传路径为FTP站点根目录开始，通常以/开头，并且与网站根目录不一致，"
                                              "如果前面选择了自动按年月建立文件夹，则此处路径填到年月文件夹上一级"),
                               page);
  path_note->setWordWrap(true);
  layout->addWidget(path_note);

  auto* proxy = new QGroupBox(QStringLiteral("FTP代理设置"), page);
  auto* proxy_grid = new QGridLayout(proxy);
  ftpisproxy_ = new QComboBox(proxy);
  ftpisproxy_->setObjectName(QStringLiteral("ftpisproxy"));
  ftpisproxy_->addItems({QStringLiteral("不使用代理服务器"), QStringLiteral("启用HTTP代理设置"),
                         QStringLiteral("启用socket5代理服务器")});
  text(proxyurl_, "ftpproxyURL", &storage::PostRow::ftpproxyURL, 200, false);
  text(proxyuser_, "ftpproxyuser", &storage::PostRow::ftpproxyuser, 100, false);
  text(proxypwd_, "ftpproxypwd", &storage::PostRow::ftpproxypwd, 100, false);
  proxypwd_->setEchoMode(QLineEdit::Password);
  proxyport_->setParent(proxy);
  proxy_grid->addWidget(ftpisproxy_, 0, 0, 1, 4);
  proxy_grid->addWidget(new QLabel(QStringLiteral("代理服务器地址:"), proxy), 1, 0);
  proxy_grid->addWidget(proxyurl_, 1, 1);
  proxy_grid->addWidget(new QLabel(QStringLiteral("端口:"), proxy), 1, 2);
  proxy_grid->addWidget(proxyport_, 1, 3);
  proxy_grid->addWidget(new QLabel(QStringLiteral("代理用户:"), proxy), 2, 0);
  proxy_grid->addWidget(proxyuser_, 2, 1);
  proxy_grid->addWidget(new QLabel(QStringLiteral("代理密码:"), proxy), 3, 0);
  proxy_grid->addWidget(proxypwd_, 3, 1);
  proxy_grid->setColumnStretch(1, 1);
  layout->addWidget(proxy);
  // Index 0 means no proxy; `EnableProxy` enables the four proxy fields for any index above 0.
  connect(ftpisproxy_, &QComboBox::currentIndexChanged, this, [this](int i) {
    if (showing_ || i < 0) return;
    row_.ftpisproxy = i;
    EnableProxy();
    Edited(false);
  });

  auto* test_row = new QHBoxLayout;
  ftptest_ = new QPushButton(QStringLiteral("测试连接"), page);
  ftptest_->setObjectName(QStringLiteral("ftpTest"));
  ftptest_->setAutoDefault(false);
  ftpresult_ = new QLabel(page);
  ftpresult_->setObjectName(QStringLiteral("ftpResult"));
  ftpresult_->setWordWrap(true);
  test_row->addWidget(ftptest_);
  test_row->addWidget(ftpresult_, 1);
  layout->addLayout(test_row);
  connect(ftptest_, &QPushButton::clicked, this, &PostEditor::TestFtp);
  layout->addStretch();
  return page;
}

QWidget* PostEditor::BuildWebPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  isloginpost_ = new QCheckBox(QStringLiteral("启用模拟Web发布"), page);
  isloginpost_->setObjectName(QStringLiteral("isloginpost"));
  layout->addWidget(isloginpost_);
  // The counterpart of the reply box's handler: turning this on unchecks the reply box.
  connect(isloginpost_, &QCheckBox::toggled, this, [this](bool on) {
    if (showing_) return;
    row_.isloginpost = on;
    if (on && isreply_->isChecked()) isreply_->setChecked(false);
    EnableLogin();
    Edited();
  });
  auto* url_row = new QHBoxLayout;
  postaddurl_ = new QLineEdit(page);
  postaddurl_->setObjectName(QStringLiteral("postaddurl"));
  cookies_ = new QPushButton(QStringLiteral("获取登录Cookies"), page);
  cookies_->setObjectName(QStringLiteral("getCookies"));
  cookies_->setAutoDefault(false);
  url_row->addWidget(new QLabel(QStringLiteral("登录网址"), page));
  url_row->addWidget(postaddurl_, 1);
  url_row->addWidget(cookies_);
  layout->addLayout(url_row);
  connect(postaddurl_, &QLineEdit::textEdited, this, [this](const QString& s) {
    row_.postaddurl = S(s);
    Edited();
  });
  connect(cookies_, &QPushButton::clicked, this, &PostEditor::GetCookies);
  layout->addWidget(new QLabel(QStringLiteral("编辑发布COOKIES（如果使用内置浏览器登录后保存的cookies，下栏请留空）"), page));
  postcookies_ = new widgets::MemoEdit(page);
  postcookies_->setObjectName(QStringLiteral("postcookies"));
  postcookies_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  layout->addWidget(postcookies_, 1);
  connect(postcookies_, &QPlainTextEdit::textChanged, this, [this] {
    if (showing_) return;
    row_.postcookies = S(postcookies_->toPlainText());
    Edited();
  });
  auto* ok_row = new QHBoxLayout;
  postokcode_ = new QLineEdit(page);
  postokcode_->setObjectName(QStringLiteral("postokcode"));
  ok_row->addWidget(new QLabel(QStringLiteral("发布成功特征代码"), page));
  ok_row->addWidget(postokcode_, 1);
  layout->addLayout(ok_row);
  connect(postokcode_, &QLineEdit::textEdited, this, [this](const QString& s) {
    row_.postokcode = S(s);
    Edited();
  });
  for (const char* line : {"1.本功能以用户登录方式，使用网站本身的发布程序发布文章，适用于大部分网站程序",
                           "2.本功能类似发帖机，请大家勿将其用来在别人的网站作广告群发或恶意灌水"}) {
    auto* l = new QLabel(QString::fromUtf8(line), page);
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("color: #8b0000;"));
    layout->addWidget(l);
  }
  return page;
}

// ------------------------------------------------------------ the row shown

void PostEditor::LoadRecord(int64_t id) {
  // Selecting the rule already in hand keeps its pending edits as they are.
  if (has_row_ && row_.id == id) return;
  // The grid goes first: `SaveGrid` copies it into `row_.paralist` and writes the row, so the
  // record is written with the grid's contents.
  if (has_row_ && grid_dirty_) SaveGrid();
  // Any other pending edits of the outgoing rule are written before its working copy is replaced.
  if (has_row_ && dirty_) SaveRecord();
  storage::PostRow row;
  // If the row cannot be read, the previous rule stays in hand and stays shown.
  if (!storage::ReadPostRow(db_, id, row)) return;
  row_ = row;
  has_row_ = true;
  dirty_ = false;
  ShowRow();
}

void PostEditor::ShowRow() {
  // Every handler that checks `showing_` ignores the changes made below, so filling the widgets
  // neither edits `row_` nor marks it dirty.
  showing_ = true;
  const storage::PostRow& r = row_;
  pages_->setEnabled(has_row_);
  name_->setText(has_row_ ? Q(r.name) : QString());
  urlpost_->setText(Q(r.URLpost));
  urlchk_->setText(Q(r.URLchk));
  urlfile_->setText(Q(r.URLfile));
  urlreply_->setText(Q(r.URLreply));
  // A stored index outside the list clears the selection instead of picking some other encoding.
  codepage_->setCurrentIndex(r.codepage >= 0 && r.codepage < codepage_->count() ? r.codepage : -1);
  // A row with both options set shows the reply address only.
  if (r.isreply && r.isloginpost) row_.isloginpost = false;
  isreply_->setChecked(r.isreply);
  isloginpost_->setChecked(row_.isloginpost);
  isubb_->setChecked(r.isubb);
  iscrlf_->setChecked(r.iscrlf);
  iscut_->setChecked(r.iscut);
  // An id with no button leaves the radio group as it is.
  if (QAbstractButton* b = ymupdir_->button(r.ymupdir)) b->setChecked(true);
  len_t_s_->setText(QString::number(r.Len_t_s));
  len_t_l_->setText(QString::number(r.Len_t_l));
  len_c_s_->setText(QString::number(r.Len_c_s));
  len_c_l_->setText(QString::number(r.len_c_l));
  ptitle_->setText(Q(r.ptitle));
  pcontent_->setText(Q(r.pcontent));
  puser_->setText(Q(r.puser));
  ppsw_->setText(Q(r.ppsw));
  psurl_->setText(Q(r.psurl));
  pfiles_->setText(Q(r.pfiles));
  userlist_->setPlainText(Q(r.userlist));
  para1_->setPlainText(Q(r.para1));
  if (QAbstractButton* b = transmod_->button(r.transmod)) b->setChecked(true);
  transparas_->setPlainText(Q(r.TransParas));
  ftp_->setChecked(r.FTP);
  ftpserver_->setText(Q(r.FTPserver));
  ftpport_->setText(QString::number(r.FTPport));
  ftpuser_->setText(Q(r.FTPuser));
  ftppsw_->setText(Q(r.FTPpsw));
  ftppasv_->setChecked(r.FTPpasv);
  pathfile_->setText(Q(r.pathfile));
  ftpdelay_->setText(QString::number(r.ftpdelay));
  // The stored proxy and kind indices are clamped into the range of their boxes: proxy to 0–2 and
  // kind to 0–1.
  ftpisproxy_->setCurrentIndex(std::clamp(r.ftpisproxy, 0, 2));
  proxyurl_->setText(Q(r.ftpproxyURL));
  proxyport_->setText(QString::number(r.ftpproxyport));
  proxyuser_->setText(Q(r.ftpproxyuser));
  proxypwd_->setText(Q(r.ftpproxypwd));
  postaddurl_->setText(Q(r.postaddurl));
  postcookies_->setPlainText(Q(r.postcookies));
  postokcode_->setText(Q(r.postokcode));
  ftpresult_->clear();
  postkind_->setCurrentIndex(std::clamp(r.postkind, 0, 1));
  wpurl_->setText(Q(r.wpurl));
  wpuser_->setText(Q(r.wpuser));
  wppsw_->setText(Q(r.wppsw));
  // The status is matched by its item data, the WordPress status word. An unknown or empty value
  // shows the first item, "publish", without changing the column.
  const int status = wpstatus_->findData(Q(r.wpstatus));
  wpstatus_->setCurrentIndex(status >= 0 ? status : 0);
  wptimeitem_->setText(Q(r.wptimeitem));
  // The time item matters only for scheduled posts ("future"); the status box's handler keeps this
  // in step after loading.
  wptimeitem_->setEnabled(r.wpstatus == "future");
  wptitleitem_->setText(Q(r.wptitleitem));
  wpcontentitem_->setText(Q(r.wpcontentitem));
  wpexcerptitem_->setText(Q(r.wpexcerptitem));
  wpcategories_->setPlainText(Q(r.wpcategories));
  wpcatitem_->setText(Q(r.wpcatitem));
  wptags_->setPlainText(Q(r.wptags));
  wptagitem_->setText(Q(r.wptagitem));
  wpauthor_->setText(Q(r.wpauthor));
  wpslug_->setChecked(r.wpslug);
  wpresult_->clear();
  // These are called directly because `showing_` made the widgets' own handlers return before they
  // could update the enabled states and the visible pages.
  ShowKindPages();
  EnableReply();
  EnableLogin();
  EnableProxy();
  ShowLanguages();
  // `LoadGrid` rebuilds the grid from `paralist` and clears `grid_dirty_`, so a newly shown rule
  // starts with a clean grid.
  LoadGrid();
  // Cleared last, after everything above, so that no handler fired during the fill counts as an
  // edit.
  showing_ = false;
}

void PostEditor::ShowKindPages() {
  // The form-interface tabs are matched by their titles, and the WordPress tab by its widget. The
  // basic and translation tabs match neither test and stay visible for both kinds.
  const bool wordpress = row_.postkind == storage::kPostKindWordPress;
  for (int i = 0; i < pages_->count(); ++i) {
    const QString title = pages_->tabText(i);
    const bool form_page = title == QStringLiteral("发布项") || title == QStringLiteral("参数取值") ||
                           title == QStringLiteral("FTP设置") || title == QStringLiteral("模拟Web发布");
    if (pages_->widget(i) == wp_page_) pages_->setTabVisible(i, wordpress);
    else if (form_page) pages_->setTabVisible(i, !wordpress);
  }
  // The addresses of the form interface and the FTP sub-folders mean
  // nothing to a WordPress rule, whose post address is then not required.
  for (QWidget* w : {static_cast<QWidget*>(urlpost_), static_cast<QWidget*>(urlchk_), static_cast<QWidget*>(urlfile_),
                     static_cast<QWidget*>(isreply_), static_cast<QWidget*>(codepage_), static_cast<QWidget*>(isubb_),
                     static_cast<QWidget*>(ymupdir_label_)})
    w->setEnabled(!wordpress);
  for (QAbstractButton* b : ymupdir_->buttons()) b->setEnabled(!wordpress);
  // A WordPress rule does not require the form post address, so its label loses the red asterisk.
  urlpost_label_->setText(wordpress ? QStringLiteral("发布网址:") : Required("发布网址:"));
  EnableReply();
}

QWidget* PostEditor::BuildWordPressPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  auto* intro = new QLabel(QStringLiteral("通过WordPress自带的REST API发布，网站上无需安装任何插件或接口文件。"
                                          "在WordPress后台“用户-个人资料-应用程序密码”中为发布用的用户生成应用程序密码；"
                                          "文章中的图片和附件上传到媒体库，不需要FTP。"),
                           page);
  intro->setWordWrap(true);
  layout->addWidget(intro);
  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  auto text = [this, page](QLineEdit*& field, const char* name, std::string storage::PostRow::*column, int max_length) {
    field = new QLineEdit(page);
    field->setObjectName(QString::fromLatin1(name));
    field->setMaxLength(max_length);
    connect(field, &QLineEdit::textEdited, this, [this, column](const QString& s) {
      row_.*column = S(s);
      Edited();
    });
  };
  text(wpurl_, "wpurl", &storage::PostRow::wpurl, 255);
  wpurl_->setPlaceholderText(QStringLiteral("http://www.example.com/"));
  text(wpuser_, "wpuser", &storage::PostRow::wpuser, 100);
  text(wppsw_, "wppsw", &storage::PostRow::wppsw, 200);
  wppsw_->setEchoMode(QLineEdit::Password);
  form->addRow(QStringLiteral("网站地址:"), wpurl_);
  form->addRow(QStringLiteral("用户名:"), wpuser_);
  form->addRow(QStringLiteral("应用程序密码:"), wppsw_);
  auto* test_row = new QHBoxLayout;
  wptest_ = new QPushButton(QStringLiteral("测试连接"), page);
  wptest_->setObjectName(QStringLiteral("wptest"));
  wpresult_ = new QLabel(page);
  wpresult_->setObjectName(QStringLiteral("wpresult"));
  wpresult_->setWordWrap(true);
  test_row->addWidget(wptest_);
  test_row->addWidget(wpresult_, 1);
  form->addRow(QString(), test_row);
  connect(wptest_, &QPushButton::clicked, this, &PostEditor::TestWordPress);

  wpstatus_ = new QComboBox(page);
  wpstatus_->setObjectName(QStringLiteral("wpstatus"));
  wpstatus_->addItem(QStringLiteral("直接发布"), QStringLiteral("publish"));
  wpstatus_->addItem(QStringLiteral("草稿"), QStringLiteral("draft"));
  wpstatus_->addItem(QStringLiteral("待审"), QStringLiteral("pending"));
  wpstatus_->addItem(QStringLiteral("定时发布（时间取自数据项）"), QStringLiteral("future"));
  // Stores the status word from the item data, not its caption, and enables the time item only for
  // "future".
  connect(wpstatus_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (showing_ || index < 0) return;
    row_.wpstatus = S(wpstatus_->itemData(index).toString());
    wptimeitem_->setEnabled(row_.wpstatus == "future");
    Edited();
  });
  text(wptimeitem_, "wptimeitem", &storage::PostRow::wptimeitem, 100);
  wptimeitem_->setPlaceholderText(QStringLiteral("数据项名称，其内容如 2026-05-01 08:30"));
  form->addRow(QStringLiteral("文章状态:"), wpstatus_);
  form->addRow(QStringLiteral("定时数据项:"), wptimeitem_);
  text(wptitleitem_, "wptitleitem", &storage::PostRow::wptitleitem, 100);
  text(wpcontentitem_, "wpcontentitem", &storage::PostRow::wpcontentitem, 100);
  text(wpexcerptitem_, "wpexcerptitem", &storage::PostRow::wpexcerptitem, 100);
  wpexcerptitem_->setPlaceholderText(QStringLiteral("不填则没有摘要"));
  form->addRow(QStringLiteral("标题数据项:"), wptitleitem_);
  form->addRow(QStringLiteral("内容数据项:"), wpcontentitem_);
  form->addRow(QStringLiteral("摘要数据项:"), wpexcerptitem_);

  // Creates a short multi-line box bound to a string column. It uses `textChanged`, so it needs
  // the `showing_` check that the line-edit helpers do not.
  auto memo = [this, page](widgets::MemoEdit*& field, const char* name, std::string storage::PostRow::*column) {
    field = new widgets::MemoEdit(page);
    field->setObjectName(QString::fromLatin1(name));
    field->setMaximumHeight(60);
    connect(field, &QPlainTextEdit::textChanged, this, [this, field, column] {
      if (showing_) return;
      row_.*column = S(field->toPlainText());
      Edited();
    });
  };
  memo(wpcategories_, "wpcategories", &storage::PostRow::wpcategories);
  text(wpcatitem_, "wpcatitem", &storage::PostRow::wpcatitem, 100);
  memo(wptags_, "wptags", &storage::PostRow::wptags);
  text(wptagitem_, "wptagitem", &storage::PostRow::wptagitem, 100);
  form->addRow(QStringLiteral("分类（每行一个）:"), wpcategories_);
  form->addRow(QStringLiteral("分类数据项:"), wpcatitem_);
  form->addRow(QStringLiteral("标签（每行一个）:"), wptags_);
  form->addRow(QStringLiteral("标签数据项:"), wptagitem_);
  text(wpauthor_, "wpauthor", &storage::PostRow::wpauthor, 100);
  wpauthor_->setPlaceholderText(QStringLiteral("用户名或编号；不填则为上面的用户"));
  form->addRow(QStringLiteral("作者:"), wpauthor_);
  wpslug_ = new QCheckBox(QStringLiteral("由来源网址生成文章别名（slug），手工重发时可据此找到已发布的文章"), page);
  wpslug_->setObjectName(QStringLiteral("wpslug"));
  connect(wpslug_, &QCheckBox::toggled, this, [this](bool on) {
    if (showing_) return;
    row_.wpslug = on;
    Edited();
  });
  form->addRow(QString(), wpslug_);
  layout->addLayout(form);
  auto* note = new QLabel(QStringLiteral("分类和标签可以固定填写，也可以取自数据项（多个以逗号分隔）；网站上没有的会自动新建。"
                                         "缩略图数据项中的图片（没有时为文章的第一张图片）设为特色图片。"),
                          page);
  note->setWordWrap(true);
  layout->addWidget(note);
  layout->addStretch();
  return page;
}

void PostEditor::TestWordPress() {
  // Only one WordPress test runs at a time, and a test needs a rule in hand.
  if (!has_row_ || wp_running_) return;
  // A previous test thread may have finished without being joined yet; a `std::thread` that is
  // still joinable cannot be assigned a new thread.
  if (wp_thread_.joinable()) wp_thread_.join();
  storage::TRDataPost post;
  post.postkind = storage::kPostKindWordPress;
  post.wpurl = storage::TrimText(row_.wpurl);
  post.wpuser = storage::TrimText(row_.wpuser);
  post.wppsw = storage::TrimText(row_.wppsw);
  // A rule with no stored status is tested as "publish".
  post.wpstatus = row_.wpstatus.empty() ? std::string("publish") : row_.wpstatus;
  // The program's cookie jar; a KS.db opened on its own keeps it beside.
  const std::string jar = !cookie_jar_path_.empty()
                              ? cookie_jar_path_
                              : (std::filesystem::path(db_.path()).parent_path() / "cookies.txt").string();
  // Each test gets a fresh `RunState`. The destructor stops it through `wp_state_`, and the thread
  // holds its own `shared_ptr`, so the state lives as long as the thread uses it.
  wp_state_ = std::make_shared<run::RunState>();
  wp_running_ = true;
  wptest_->setEnabled(false);
  wpresult_->setText(QStringLiteral("正在连接 ") + Q(post.wpurl) + QStringLiteral(" ……"));
  // The thread captures copies of the post and the jar path, so it does not read `row_` while the
  // user goes on editing.
  wp_thread_ = std::thread([this, post, jar, state = wp_state_] {
    storage::TRDATABASE settings;
    // The client gets default database settings except for a 15-second read timeout.
    settings.readtimeout = 15;
    run::LogSink log;
    net::HttpClient client(settings, *state, log, jar);
    const publish::WordPressTestResult result = publish::TestWordPress(post, client);
    const QString text = Q(result.text);
    // The result is posted to this window's thread, which alone updates the widgets. The posted
    // call joins the worker thread, which by then has nothing left to do but return.
    QMetaObject::invokeMethod(
        this,
        [this, text] {
          if (wp_thread_.joinable()) wp_thread_.join();
          wp_running_ = false;
          wptest_->setEnabled(true);
          wpresult_->setText(text);
        },
        Qt::QueuedConnection);
  });
}

void PostEditor::EnableReply() {
  // The reply address is usable only for a form-interface rule whose reply box is checked.
  urlreply_->setEnabled(isreply_->isChecked() && row_.postkind != storage::kPostKindWordPress);
}

void PostEditor::EnableLogin() {
  postaddurl_->setEnabled(isloginpost_->isChecked());
  postcookies_->setEnabled(isloginpost_->isChecked());
}

void PostEditor::EnableProxy() {
  const bool on = ftpisproxy_->currentIndex() > 0;
  for (QWidget* w : {static_cast<QWidget*>(proxyurl_), static_cast<QWidget*>(proxyport_),
                     static_cast<QWidget*>(proxyuser_), static_cast<QWidget*>(proxypwd_)})
    w->setEnabled(on);
}

void PostEditor::ShowLanguages() {
  // Saves and restores the caller's `showing_`, because this runs both inside `ShowRow` and from
  // the service buttons' handler.
  const bool was = showing_;
  showing_ = true;
  translang_->clear();
  for (const auto& [mode, caption] : LanguageEntries(row_.transmod)) translang_->addItem(caption, mode);
  translang_->setCurrentIndex(translang_->findData(row_.TransLang));
  showing_ = was;
}

void PostEditor::Edited(bool enables_apply) {
  // Changes made while the widgets are being filled are not edits.
  if (showing_) return;
  dirty_ = true;
  // `dirty_` is set either way; only the Apply button depends on `enables_apply`.
  if (enables_apply) apply_->setEnabled(true);
}

// ---------------------------------------------------------------- the grid

void PostEditor::LoadGrid() {
  // Rows are inserted with `grid_loading_` set, so `CellEdited` does not mark the grid dirty while
  // it is being filled.
  grid_loading_ = true;
  grid_->setRowCount(0);
  for (const auto& [name, param] : ParseParamList(Q(row_.paralist))) {
    const int r = grid_->rowCount();
    grid_->insertRow(r);
    grid_->setItem(r, 0, new QTableWidgetItem(name));
    grid_->setItem(r, 1, new QTableWidgetItem(param));
  }
  grid_loading_ = false;
  grid_dirty_ = false;
  grid_del_->setEnabled(false);
  grid_save_->setEnabled(false);
  // Makes Save the dialog's default button, so Enter saves the grid rather than the dialog's
  // default button doing something else.
  grid_save_->setDefault(true);
}

ParamRows PostEditor::GridRows() const {
  ParamRows rows;
  for (int r = 0; r < grid_->rowCount(); ++r) {
    const QTableWidgetItem* a = grid_->item(r, 0);
    const QTableWidgetItem* b = grid_->item(r, 1);
    // A cell with no item counts as empty text, so `CheckParamRows` reports it as a missing name
    // or parameter.
    rows.emplace_back(a ? a->text() : QString(), b ? b->text() : QString());
  }
  return rows;
}

void PostEditor::CellEdited(int row, int column) {
  if (grid_loading_) return;
  grid_dirty_ = true;
  grid_save_->setEnabled(true);
  QTableWidgetItem* cell = grid_->item(row, column);
  // A cell holding none of the forbidden symbols stays as typed. The check runs only after the
  // grid is already marked dirty.
  if (!cell || !pattern::ContainsAnyWord(S(cell->text()), "< > = / '")) return;
  widgets::Inform(this, kCellMessage);
  // The cell is cleared with `grid_loading_` set, so this clearing does not enter `CellEdited`
  // again; the focus then goes back to the cell.
  grid_loading_ = true;
  cell->setText(QString());
  grid_loading_ = false;
  grid_->setFocus();
  grid_->setCurrentCell(row, column);
}

void PostEditor::MoveGridRow(int delta) {
  const int r = grid_->currentRow();
  const int to = r + delta;
  if (r < 0 || to < 0 || to >= grid_->rowCount()) return;
  // Keeps the cursor's column when it moves with the row; with no current column it falls back to
  // column 0.
  const int column = std::max(0, grid_->currentColumn());
  grid_loading_ = true;
  for (int c = 0; c < 2; ++c) {
    // The items are swapped column by column with `takeItem`, which detaches each item from the
    // table. A missing item is replaced by an empty one, so both rows end with two items.
    QTableWidgetItem* a = grid_->takeItem(r, c);
    QTableWidgetItem* b = grid_->takeItem(to, c);
    grid_->setItem(r, c, b ? b : new QTableWidgetItem);
    grid_->setItem(to, c, a ? a : new QTableWidgetItem);
  }
  grid_loading_ = false;
  grid_->setCurrentCell(to, column);
  grid_dirty_ = true;
  grid_save_->setEnabled(true);
}

bool PostEditor::SaveGrid() {
  if (!has_row_) return true;
  const ParamRows rows = GridRows();
  const ParamProblem problem = CheckParamRows(rows);
  // A failed check leaves the grid dirty and `paralist` unchanged, and puts the cursor on the cell
  // that `CheckParamRows` named.
  if (problem.row >= 0) {
    widgets::Inform(this, problem.message);
    grid_->setFocus();
    grid_->setCurrentCell(problem.row, problem.column);
    return false;
  }
  // Writes the whole row, including any other pending edits, not only the grid.
  row_.paralist = S(ParamListText(rows));
  // If the write fails, `grid_dirty_` stays set, so the focus watcher and the dialog buttons will
  // try again.
  if (!SaveRecord()) return false;
  grid_dirty_ = false;
  grid_save_->setEnabled(false);
  // Apply is enabled after a successful save; the grid's contents have already been written.
  apply_->setEnabled(true);
  apply_->setFocus();
  return true;
}

// ------------------------------------------------------------- the buttons

bool PostEditor::CheckName(QLineEdit* field, std::string storage::PostRow::*column) {
  // The forbidden symbols are the ones listed in `kNameMessage`. A clean name passes without
  // change.
  if (!pattern::ContainsAnyWord(S(field->text()), "< > = / @ % '")) return true;
  widgets::Inform(this, kNameMessage);
  field->clear();
  row_.*column = std::string();
  // Sets `dirty_` directly rather than through `Edited`, so it counts even while `showing_` is set
  // and does not enable Apply.
  dirty_ = true;
  field->setFocus();
  return false;
}

void PostEditor::CleanAndCheck() {
  const bool was = showing_;
  // Rewrites the two memo boxes with `showing_` set, so their `textChanged` handlers do not store
  // the text again or mark the row edited.
  showing_ = true;
  row_.para1 = storage::CleanLines(row_.para1);
  row_.TransParas = storage::CleanLines(row_.TransParas);
  if (S(para1_->toPlainText()) != row_.para1) para1_->setPlainText(Q(row_.para1));
  if (S(transparas_->toPlainText()) != row_.TransParas) transparas_->setPlainText(Q(row_.TransParas));
  showing_ = was;
  // The same five names that are checked on `editingFinished`; the return values are not used, so
  // a bad name is cleared and the save still goes ahead.
  CheckName(ptitle_, &storage::PostRow::ptitle);
  CheckName(pcontent_, &storage::PostRow::pcontent);
  CheckName(puser_, &storage::PostRow::puser);
  CheckName(psurl_, &storage::PostRow::psurl);
  CheckName(pfiles_, &storage::PostRow::pfiles);
}

// With no rule in hand there is nothing to write, and the result counts as success.
bool PostEditor::SaveRecord() {
  if (!has_row_) return true;
  // On failure the database's error code and message are shown, and `dirty_` stays set.
  if (!storage::WritePostRow(db_, row_)) {
    widgets::Inform(this, QStringLiteral("发布规则保存失败：") +
                          Q(storage::DescribeFailure(db_.error_code(), db_.error())));
    return false;
  }
  // Only a successful write clears `dirty_`; the grid flag is cleared by `SaveGrid`.
  dirty_ = false;
  return true;
}

void PostEditor::Ok() {
  if (has_row_) {
    // Order: the grid first (it can refuse to save), then clean the memo columns and check the
    // names, then write the row. Any failure keeps the dialog open.
    if (grid_dirty_ && !SaveGrid()) return;
    // Runs after the grid is saved, so the final `SaveRecord` writes the cleaned memo text and the
    // cleared names.
    CleanAndCheck();
    if (!SaveRecord()) return;
  }
  accept();
}

void PostEditor::Apply() {
  if (has_row_) {
    if (grid_dirty_ && !SaveGrid()) return;
    CleanAndCheck();
    if (!SaveRecord()) return;
  }
  // The same sequence as `Ok`, but the dialog stays open and Apply is disabled until the next
  // edit.
  apply_->setEnabled(false);
}

void PostEditor::Cancel() { reject(); }

void PostEditor::reject() {
  // Clearing both flags before closing means that the focus watcher, which returns when
  // `grid_dirty_` is false, cannot save the grid as the focus moves while the dialog closes.
  dirty_ = false;
  grid_dirty_ = false;
  QDialog::reject();
}

void PostEditor::InsertTitleMarker() {
  if (!has_row_) return;
  // The marker may appear only once in the check address, compared without regard to case.
  if (urlchk_->text().contains(kTitleMarker, Qt::CaseInsensitive)) {
    widgets::Inform(this, QStringLiteral("此标记已存在，不能重复插入"));
    return;
  }
  // `insert` puts the marker at the cursor or over the selection; because that does not emit
  // `textEdited`, the column is updated by hand.
  urlchk_->insert(kTitleMarker);
  row_.URLchk = S(urlchk_->text());
  Edited();
}

void PostEditor::GetCookies() {
  if (!has_row_) return;
  const QString url = postaddurl_->text();
  if (url.isEmpty() || url == QStringLiteral("http://")) {
    widgets::Inform(this, QStringLiteral("请填写正确登录网址"));
    return;
  }
  // The browser is a child of this window: it cannot outlive the field.
  OpenWebView(this, RuleBrowserRequest(db_, url, QStringLiteral("post"), [this](const QString& cookies) {
                // The callback may arrive after the rule in hand has gone; with none, the cookies
                // are dropped.
                if (!has_row_) return;
                postcookies_->setPlainText(cookies);  // its change handler edits the row
              }));
}

void PostEditor::TestFtp() {
  if (!has_row_ || ftp_running_) return;
  // As in `TestWordPress`, a finished but unjoined thread must be joined before `ftp_thread_` can
  // take a new one.
  if (ftp_thread_.joinable()) ftp_thread_.join();
  net::FtpJob job;
  job.host = S(ftpserver_->text().trimmed());
  // The host is read trimmed from the field, and every other value from `row_`. A port of 0 or
  // less is tested as 21.
  job.port = row_.FTPport > 0 ? row_.FTPport : 21;
  const std::string user = storage::TrimText(row_.FTPuser);
  // An empty user name leaves `job.user` at the value `FtpJob` starts with.
  if (!user.empty()) job.user = user;
  job.password = row_.FTPpsw;
  job.passive = row_.FTPpasv;
  job.ftpisproxy = row_.ftpisproxy;
  job.ftpproxyurl = storage::TrimText(row_.ftpproxyURL);
  job.ftpproxyport = row_.ftpproxyport;
  job.ftpproxyuser = row_.ftpproxyuser;
  job.ftpproxypwd = row_.ftpproxypwd;
  job.timeoutMs = 10000;
  job.transferLimitMs = 15000;
  const QString server = Q(job.host) + QLatin1Char(':') + QString::number(job.port);
  // Without a host the test is not started; the message appears in the result label instead of a
  // dialog.
  if (job.host.empty()) {
    ftpresult_->setText(QStringLiteral("请填写FTP服务器"));
    return;
  }
  // The log and the worker are made once and reused by later tests. They live in members so that
  // the destructor can call `Abort` on the worker that a running thread uses.
  if (!ftp_log_) ftp_log_ = std::make_unique<run::LogSink>();
  if (!ftp_worker_) ftp_worker_ = std::make_unique<net::FtpWorker>(*ftp_log_);
  ftp_running_ = true;
  ftptest_->setEnabled(false);
  ftpresult_->setText(QStringLiteral("正在连接 ") + server + QStringLiteral(" ……"));
  // The thread copies the job and the server text, so later edits do not reach a test that is
  // already running.
  ftp_thread_ = std::thread([this, job, server] {
    // The result is carried as an `int` to the queued call, and `FtpTestDone` casts it back to
    // `FtpWorker::Login`.
    const int result = static_cast<int>(ftp_worker_->TestLogin(job));
    QMetaObject::invokeMethod(this, [this, result, server] { FtpTestDone(result, server); }, Qt::QueuedConnection);
  });
}

void PostEditor::FtpTestDone(int result, const QString& server) {
  // Runs on the window's thread after the worker has posted its result, so the join waits only for
  // the thread to return.
  if (ftp_thread_.joinable()) ftp_thread_.join();
  ftp_running_ = false;
  ftptest_->setEnabled(true);
  QString text;
  // Each `Login` value gets its own message; the text names the host and port that were tested,
  // except when the test was stopped.
  switch (static_cast<net::FtpWorker::Login>(result)) {
    case net::FtpWorker::Login::kOk: text = QStringLiteral("连接成功：已登录 ") + server; break;
    case net::FtpWorker::Login::kRootFailed:
      text = QStringLiteral("已登录 ") + server + QStringLiteral("，但无法进入根目录");
      break;
    case net::FtpWorker::Login::kTimeout: text = QStringLiteral("连接超时：") + server + QStringLiteral(" 没有应答"); break;
    case net::FtpWorker::Login::kStopped: text = QStringLiteral("连接测试已中止"); break;
    case net::FtpWorker::Login::kFailed:
      text = QStringLiteral("连接失败：无法连接或登录 ") + server + QStringLiteral("，请检查服务器、端口、用户名、密码和代理设置");
      break;
  }
  ftpresult_->setText(text);
}

}  // namespace kestrin::editors
