/*
 * Dialog for editing collection rules: a group tree on the left picks a rule, and tabbed pages
 * edit its columns. The rule being edited lives in row_; each field's change handler writes into
 * row_ and marks it dirty, unless showing_ is set, which ShowRow raises while it copies row_ into
 * the widgets. SaveRow writes row_ to the database when another rule is picked, on 确定 and 应用, and
 * for commands of the three composite pages built on row_. Field checks run when a field loses
 * focus, with leaving_ set so the message box's own focus change does not re-enter them, and again
 * before the dialog closes. Step tests go through a hook taken from a StepTestRunner; list tests
 * save first and afterwards take back the list position that the test stored.
 */
#include "editors/collect_editor.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>


#include "collect/article_pages.h"
#include "editors/collect_items_page.h"
#include "editors/collect_pages_page.h"
#include "editors/composite_columns.h"
#include "editors/group_tree.h"
#include "editors/step_test_window.h"
#include "editors/tree_editor.h"
#include "widgets/editor_frame.h"
#include "widgets/marker_button.h"
#include "widgets/memo_edit.h"
#include "editors/tidy_groups_page.h"
#include "editors/web_view.h"
#include "widgets/help_window.h"
#include "widgets/dialogs.h"
#include "pattern/rule_pattern.h"
#include "storage/database.h"
#include "storage/list_store.h"
#include "storage/records.h"

namespace kestrin::editors {
namespace {

// Conversions between std::string and QString go through UTF-8 on both sides, as Qt's
// fromStdString and toStdString do.
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }


// The problem timer is single-shot and restarts on every keystroke, so a burst of typing leads to
// one pattern check 300 ms after the last key.
constexpr int kProblemDelayMs = 300;
// Fixed heights of the memo fields: the taller one for area and analysis patterns, the shorter one
// for address and composition fields.
constexpr int kPatternHeight = 64;
constexpr int kSmallHeight = 48;

// Appended by HelpText to every entry whose pattern flag is set.
const char* const kMarkerRules =
    "\n\n标记规则：\n"
    "1. 两个标记不能相邻（如“<%title%><%var%>”），标记之间必须有文字；\n"
    "2. “<%var%>”代表不需要采集的任意内容，其他标记代表要采集的内容；\n"
    "3. 同一条规则中，只有“<%var%>”可以出现多次，其他标记只能出现一次。";

// The title is also the lookup key: HelpText compares it by string equality with the title given
// to HelpButton, so both must match exactly or the help window opens with no text.
struct HelpEntry {
  const char* title;
  const char* text;
  bool pattern;  // ends with the marker rules
};

const HelpEntry kHelp[] = {
    {"帮助：列表页面设置-列表网址",
     "列表网址是列出文章链接的网页地址，每行一个。每次采集列表时取第一行，"
     "用过的网址移到最后，多个列表网址轮流采集。启用自动列表后本栏不可用。",
     false},
    {"帮助：列表页面设置-自动列表",
     "自动列表按编号生成列表网址：在“自动列表网址”中用“<%listid%>”标记编号的位置，"
     "再填写起始编号、结束编号和步长。编号按步长从起始编号走到结束编号，"
     "起始编号的位数决定补零的位数（如 001）。",
     true},
    {"帮助：列表页面设置-列表区域规则",
     "列表区域规则从列表网页中截取文章链接所在的区域，用“<%content%>”标记要截取的部分，"
     "例如：<ul class=\"list\"><%content%></ul>。留空时使用整个网页。",
     true},
    {"帮助：列表页面设置-列表分析规则",
     "列表分析规则从列表区域中找出每一篇文章：“<%fileid%>”标记文章地址（必需），"
     "“<%title%>”标记标题，“<%litpic%>”标记缩略图地址，例如："
     "<li><a href=\"<%fileid%>\"><%title%></a></li>。",
     true},
    {"帮助：列表页面设置-文章完整网址",
     "列表中的文章地址不完整时，用文章网址合成得到完整网址：“<%fileid%>”代表列表分析得到的地址，"
     "例如：http://www.example.com/news/<%fileid%>。留空时相对地址按列表网址补全。",
     true},
    {"帮助：基本设置-HTML有效网址属性名",
     "采集时，这些HTML属性的值被当作网址补全为完整地址，每行一个属性名，例如 src 和 href。"
     "属性名只能由英文字母、数字和下划线组成，至少需要一个。",
     false},
    {"帮助：数据项",
     "数据项是从文章页中要采集的内容，每个数据项有名称和采集规则，"
     "规则中用“<%content%>”标记要采集的内容。标题和正文是固定数据项。",
     true},
    {"帮助：采集页面",
     "采集页面是从列表页开始逐级打开的网页：文章页、内容页等。每一级页面从上一级页面中"
     "用网址规则找出地址，并指定在本页采集哪些数据项。",
     true},
    {"帮助：正文分页-逻辑方式",
     "逻辑方式按规律生成分页地址：先用“当前网址分解”从文章网址中取出不变的部分（<%fileid%>），"
     "再用“分页网址合成”把它和分页编号（<%step%>）组合成各页地址。编号从起始编号按步长走到结束编号。",
     true},
    {"帮助：正文分页-采集方式",
     "采集方式从正文页中找出分页链接：“分页区域规则”截取分页链接所在区域（<%content%>），"
     "“分页链接规则”找出每个分页地址（<%fileid%>），必要时用“分页网址合成”补全地址。",
     true},
    {"帮助：文件下载",
     "启用下载后，采集时下载文章中的图片等文件。下载文件扩展名每行一个，不带点，例如 jpg；"
     "动态下载Url是没有扩展名的下载地址的特征，每行一个；文件网址HTML属性名是指向文件的属性，"
     "例如 src，启用下载时至少需要一个。",
     false},
    {"帮助：数据整理",
     "数据整理对采集到的数据项做替换、删除等处理。每个整理组对应一个或多个数据项，"
     "每一行是一条“原文代码”到“替换为”的规则，按顺序执行。",
     false},
    {"帮助：采集配置-登陆设置",
     "需要登录才能浏览的网站，在“登录访问网址”中填写登录页面的地址，"
     "单击“登录获取Cookies”在内置浏览器中登录，登录后的Cookies自动填入下栏；"
     "也可以把Cookies直接粘贴到下栏。",
     false},
};

// The marker button of a field, named after it ("RLlisttitleMarkers").
QToolButton* Markers(widgets::MemoEdit* memo, std::vector<widgets::MarkerEntry> entries, QWidget* page) {
  // The memo's object name must be set before this call (Memo sets it), since the button's name is
  // built from it.
  QToolButton* b = widgets::MakeMarkerButton(memo, std::move(entries), page);
  b->setObjectName(memo->objectName() + QStringLiteral("Markers"));
  return b;
}

// The trailing stretch packs the widgets to the left instead of spreading them over the row.
void AddRow(QVBoxLayout* layout, std::initializer_list<QWidget*> widgets, bool stretch_at_end = true) {
  auto* row = new QHBoxLayout;
  for (QWidget* w : widgets) row->addWidget(w);
  if (stretch_at_end) row->addStretch();
  layout->addLayout(row);
}

}  // namespace

// ----------------------------------------------------------------- the window

CollectEditor::CollectEditor(storage::Database& db, int& remembered, QWidget* parent)
    : QDialog(parent), db_(db) {
  setWindowTitle(QStringLiteral("采集配置"));
  setObjectName(QStringLiteral("TFrm_pz_cj"));
  resize(1000, 700);
  // The browser is a child of this window: it cannot outlive the field.
  open_browser = [this](const QString& url) {
    OpenWebView(this, RuleBrowserRequest(db_, url, QStringLiteral("cj"), [this](const QString& cookies) {
                  if (has_row_) lgcookies_->setPlainText(cookies);  // its change handler edits the row
                }));
  };

  // Tree of kCj groups and rules; `remembered` is handed on to it unchanged.
  tree_ = new GroupTree(db, storage::TreeKind::kCj, remembered, this);
  tree_->setObjectName(QStringLiteral("T_cj"));
  QWidget* left = widgets::TreeColumn(this, tree_);

  // One timer is shared by every pattern field that has a problem label; when it fires,
  // UpdateProblems rechecks all of them at once.
  problem_timer_ = new QTimer(this);
  problem_timer_->setSingleShot(true);
  problem_timer_->setInterval(kProblemDelayMs);
  connect(problem_timer_, &QTimer::timeout, this, &CollectEditor::UpdateProblems);

  // The page builders run inside this callback, so every field pointer and every composite
  // placeholder exists before PlugCompositePages and tree_->Load below use them.
  const widgets::EditorFrame frame = LayOutTreeEditor(
      this, tree_, left, {220, 780}, QStringLiteral("规则名称"), QStringLiteral("ruleName"),
      [this](QTabWidget* pages) {
        pages_ = pages;
        pages->addTab(widgets::ScrolledPage(BuildBasicPage(), pages), QStringLiteral("基本设置"));
        pages->addTab(widgets::ScrolledPage(BuildListPage(), pages), QStringLiteral("列表设置"));
        // Every page scrolls: on a small screen at a large scale the
        // window fits, its pages show scroll bars instead.
        pages->addTab(widgets::ScrolledPage(CompositeTab(pages, &data_items_page_, "帮助：数据项"), pages),
                      QStringLiteral("数据项"));
        pages->addTab(widgets::ScrolledPage(CompositeTab(pages, &collect_pages_page_, "帮助：采集页面"), pages),
                      QStringLiteral("采集页"));
        pages->addTab(BuildPagingPage(), QStringLiteral("正文分页"));  // its own pages scroll
        pages->addTab(widgets::ScrolledPage(BuildDownloadPage(), pages), QStringLiteral("文件下载"));
        pages->addTab(widgets::ScrolledPage(CompositeTab(pages, &tidy_page_, "帮助：数据整理"), pages),
                      QStringLiteral("数据整理"));
        pages->addTab(widgets::ScrolledPage(BuildLoginPage(), pages), QStringLiteral("登录设置"));
      },
      QStringLiteral("新建规则"), QStringLiteral("newRule"),
      RecordInHand(row_, has_row_, dirty_, [this](int64_t id) { LoadRecord(id); }, [this] { ShowRow(); }));
  name_ = frame.name;
  content_hint_ = new QLabel(this);
  content_hint_->setObjectName(QStringLiteral("contentPagesHint"));
  content_hint_->setStyleSheet(QStringLiteral("color: purple;"));
  content_hint_->setWordWrap(true);
  // Its place stays reserved while it is hidden: the controls below do not
  // jump under the mouse when it comes and goes.
  content_hint_->setText(QString::fromUtf8(collect::kContentPagesKeepFirstOnly));
  QSizePolicy keep = content_hint_->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  content_hint_->setSizePolicy(keep);
  content_hint_->setVisible(false);
  // Placed second in the dialog's outer layout; if that layout is not a QVBoxLayout the hint is
  // never shown.
  if (auto* outer = qobject_cast<QVBoxLayout*>(layout())) outer->insertWidget(1, content_hint_);
  ok_ = frame.ok;
  cancel_ = frame.cancel;
  apply_ = frame.apply;
  // Needs the placeholders made by CompositeTab inside the layout callback above, so it must come
  // after LayOutTreeEditor.
  PlugCompositePages();

  // The tester button joins the name row only when the first item of the right-hand layout is a
  // horizontal layout.
  if (auto* name_row = qobject_cast<QHBoxLayout*>(frame.right_layout->itemAt(0)->layout())) {
    auto* tester = new QPushButton(QStringLiteral("测试工具"), frame.right);
    tester->setObjectName(QStringLiteral("tester"));
    tester->setAutoDefault(false);
    tester->setToolTip(QStringLiteral("打开规则测试窗口，用网页源码试验规则"));
    name_row->addWidget(tester);
    connect(tester, &QPushButton::clicked, this, [this] { OpenRuleTester(this, tester_fetch); });
  }

  connect(ok_, &QPushButton::clicked, this, &CollectEditor::Ok);
  connect(cancel_, &QPushButton::clicked, this, &CollectEditor::Cancel);
  connect(apply_, &QPushButton::clicked, this, &CollectEditor::Apply);
  // With autoDefault off, Enter in a field does not press 确定, 取消, 应用 or 新建.
  for (QPushButton* b : {ok_, cancel_, apply_, frame.add}) b->setAutoDefault(false);

  // A new rule passes the address attribute check at once: the two
  // attributes nearly every page uses.
  tree_->prepare_new_item = [this](int64_t id) {
    storage::CollectRow row;
    if (!storage::ReadCollectRow(db_, id, row) || !row.urlattr.empty()) return;
    row.urlattr = "src\r\nhref";
    storage::WriteCollectRow(db_, row);
  };
  // Cleared before loading, so showing the first rule is not taken as a list edit that 确定 would
  // ask about.
  list_changed_ = false;
  tree_->Load();
  // When Load picked no rule, ShowRow still runs so the pages are disabled and the name is
  // cleared.
  if (!has_row_) ShowRow();
}

CollectEditor::~CollectEditor() {
  // The children outlive this part of the window while it is taken down;
  // a focus change then must not reach the handlers here.
  leaving_ = true;
  // Each child drops this dialog as its event filter and loses every connection to it, so no
  // focus-out or change signal reaches a half-destroyed editor.
  for (QWidget* w : findChildren<QWidget*>()) {
    w->removeEventFilter(this);
    w->disconnect(this);
  }
}

// ------------------------------------------------------------ field makers

widgets::MemoEdit* CollectEditor::Memo(QWidget* page, const char* name, std::string storage::CollectRow::*column,
                              int height) {
  // Stored text goes through StoredMemoText and shown text through ShownMemoText, so row_ keeps
  // the stored form. The showing_ guard keeps ShowRow's own updates from marking the row dirty.
  auto* memo = new widgets::MemoEdit(page);
  memo->setObjectName(QString::fromLatin1(name));
  if (height > 0) memo->setFixedHeight(height);
  connect(memo, &QPlainTextEdit::textChanged, this, [this, memo, column] {
    if (showing_) return;
    row_.*column = widgets::StoredMemoText(memo->toPlainText());
    Edited();
  });
  return memo;
}

QSpinBox* CollectEditor::Number(QWidget* page, const char* name, int low, int high,
                                int storage::CollectRow::*column) {
  // QSpinBox clamps setValue to its range, so a stored value outside [low, high] shows clamped.
  // The valueChanged it sends comes while showing_ is set, so row_ keeps the stored value until
  // the user edits the box.
  auto* box = new QSpinBox(page);
  box->setObjectName(QString::fromLatin1(name));
  box->setRange(low, high);
  box->setMinimumWidth(90);
  connect(box, &QSpinBox::valueChanged, this, [this, column](int v) {
    if (showing_) return;
    row_.*column = v;
    Edited();
  });
  return box;
}

QLineEdit* CollectEditor::DigitField(QWidget* page, const char* name, std::string storage::CollectRow::*column) {
  // Numbers kept as text in string columns. Keys are filtered in eventFilter, which also checks
  // the text when the focus leaves the field.
  auto* field = new QLineEdit(page);
  field->setObjectName(QString::fromLatin1(name));
  field->setMaximumWidth(110);
  field->setMaxLength(50);
  field->installEventFilter(this);
  connect(field, &QLineEdit::textChanged, this, [this, column](const QString& s) {
    if (showing_) return;
    row_.*column = S(s);
    Edited();
  });
  return field;
}

QCheckBox* CollectEditor::Check(QWidget* page, const char* name, const QString& caption,
                                bool storage::CollectRow::*column) {
  auto* box = new QCheckBox(caption, page);
  box->setObjectName(QString::fromLatin1(name));
  connect(box, &QCheckBox::toggled, this, [this, column](bool on) {
    if (showing_) return;
    row_.*column = on;
    Edited();
  });
  return box;
}

// Clicking the button opens the kHelp entry whose title equals `title`.
QToolButton* CollectEditor::HelpButton(QWidget* page, const char* title) {
  auto* b = new QToolButton(page);
  b->setText(QStringLiteral("?"));
  const QString t = QString::fromUtf8(title);
  b->setToolTip(t);
  b->setObjectName(QStringLiteral("help:") + t);
  connect(b, &QToolButton::clicked, this, [this, t] { Help(t); });
  return b;
}

// Adds the memo to problems_, so UpdateProblems also checks it against `field`. Every text change
// restarts the shared problem timer instead of checking at once.
QLabel* CollectEditor::ProblemLabel(QWidget* page, widgets::MemoEdit* memo, PatternField field) {
  auto* label = new QLabel(page);
  label->setObjectName(memo->objectName() + QStringLiteral("Problem"));
  label->setStyleSheet(QStringLiteral("color: red;"));
  label->setWordWrap(true);
  label->setVisible(false);
  problems_.push_back({memo, label, field});
  connect(memo, &QPlainTextEdit::textChanged, problem_timer_, qOverload<>(&QTimer::start));
  return label;
}

QPushButton* CollectEditor::StepButton(QWidget* page, StepTest test, const char* name) {
  // As on the composite pages: a short caption, the hint says what it does.
  auto* b = new QPushButton(QStringLiteral("测试"), page);
  b->setToolTip(QStringLiteral("单击测试本规则"));
  b->setObjectName(QString::fromLatin1(name));
  b->setAutoDefault(false);
  connect(b, &QPushButton::clicked, this, [this, test] { RunStepTest(test); });
  return b;
}

// ------------------------------------------------------------------- pages

QWidget* CollectEditor::BuildBasicPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  compresspage_ = Check(page, "Compresspage", QStringLiteral("采集目标为压缩网页"), &storage::CollectRow::Compresspage);
  layout->addWidget(compresspage_);

  // Radio button ids run 0..n-1 in the order given and are stored as the column value, e.g.
  // charset 0 自动识别, 1 UTF8, 2 非UTF8. The handler skips a click on the choice already stored, since
  // idClicked also fires when the checked button is clicked again.
  auto choices = [this, page](QButtonGroup*& group, const QString& caption, const char* prefix,
                              std::initializer_list<const char*> names, int storage::CollectRow::*column) {
    auto* box = new QGroupBox(caption, page);
    auto* row = new QHBoxLayout(box);
    group = new QButtonGroup(box);
    int id = 0;
    for (const char* n : names) {
      auto* b = new QRadioButton(QString::fromUtf8(n), box);
      b->setObjectName(QString::fromLatin1(prefix) + QString::number(id));
      group->addButton(b, id++);
      row->addWidget(b);
    }
    row->addStretch();
    connect(group, &QButtonGroup::idClicked, this, [this, column](int v) {
      if (showing_ || row_.*column == v) return;
      row_.*column = v;
      Edited();
    });
    return box;
  };
  layout->addWidget(choices(charset_, QStringLiteral("网页编码"), "charset", {"自动识别", "UTF8", "非UTF8"},
                            &storage::CollectRow::charset));
  layout->addWidget(choices(sort_, QStringLiteral("采集顺序"), "sort", {"自下向上", "自上向下"},
                            &storage::CollectRow::sort));

  auto* count = new QGroupBox(QStringLiteral("采集条目数量"), page);
  auto* count_row = new QHBoxLayout(count);
  // Not made by Check: its handler must also enable or disable the number and random fields
  // through ShowGetall.
  getall_ = new QCheckBox(QStringLiteral("全部"), count);
  getall_->setObjectName(QStringLiteral("getall"));
  getnum_ = Number(count, "getnum", 0, 9999, &storage::CollectRow::getnum);
  getrandom_ = Check(count, "getrandom", QStringLiteral("随机采集"), &storage::CollectRow::getrandom);
  getrandom_->setToolTip(QStringLiteral("从列表中随机选取指定数量的文章"));
  count_row->addWidget(getall_);
  count_row->addSpacing(16);
  count_row->addWidget(new QLabel(QStringLiteral("指定数量:"), count));
  count_row->addWidget(getnum_);
  count_row->addWidget(getrandom_);
  count_row->addStretch();
  layout->addWidget(count);
  // getall is stored before ShowGetall runs, but ShowGetall reads the box itself, so the order of
  // these two lines does not matter.
  connect(getall_, &QCheckBox::toggled, this, [this](bool on) {
    if (showing_) return;
    row_.getall = on;
    ShowGetall();
    Edited();
  });

  accessdelay_ = Number(page, "accessdelay", 0, 9999, &storage::CollectRow::accessdelay);
  accessdelay_->setToolTip(QStringLiteral("每次访问目标网站之间等待的秒数"));
  AddRow(layout, {new QLabel(QStringLiteral("访问延时:"), page), accessdelay_, new QLabel(QStringLiteral("秒"), page)});
  len_t_ = Number(page, "len_t", 0, 999, &storage::CollectRow::len_t);
  // 0 is what a new rule holds: no upper limit.
  lentl_ = Number(page, "lentl", 0, 999, &storage::CollectRow::lentl);
  // The special text is shown at the minimum, 0.
  lentl_->setSpecialValueText(QStringLiteral("不限"));
  AddRow(layout, {new QLabel(QStringLiteral("可采集文章标题字数范围:"), page), len_t_,
                  new QLabel(QStringLiteral("至"), page), lentl_, new QLabel(QStringLiteral("字"), page)});

  // Checked by CheckUrlattr when the focus leaves it and again before the dialog closes.
  urlattr_ = Memo(page, "urlattr", &storage::CollectRow::urlattr, 90);
  urlattr_->setToolTip(QStringLiteral("每行一个属性名，例如 src 和 href"));
  AddRow(layout, {new QLabel(QStringLiteral("有效网址HTML属性名:"), page),
                  HelpButton(page, "帮助：基本设置-HTML有效网址属性名")});
  layout->addWidget(urlattr_);
  auto* note = new QLabel(QStringLiteral("每行一个属性名，只能由英文字母、数字和下划线组成，例如 src 和 href"), page);
  note->setWordWrap(true);
  layout->addWidget(note);
  connect(urlattr_, &widgets::MemoEdit::left, this, [this] { LeaveVerifiedField(urlattr_); });

  // Pages that build themselves with script: rendered by kestrin-render.
  auto* render = new QGroupBox(QStringLiteral("渲染脚本生成的网页"), page);
  render->setToolTip(QStringLiteral("网页内容由JavaScript生成时，用渲染程序载入网页、执行脚本后再分析；比直接下载慢得多"));
  auto* render_layout = new QVBoxLayout(render);
  renderlist_ = Check(render, "renderlist", QStringLiteral("渲染列表页"), &storage::CollectRow::renderlist);
  renderpage_ = Check(render, "renderpage", QStringLiteral("渲染文章页（采集页和分页）"), &storage::CollectRow::renderpage);
  renderpics_ = Check(render, "renderpics", QStringLiteral("渲染时载入图片"), &storage::CollectRow::renderpics);
  AddRow(render_layout, {renderlist_, renderpage_, renderpics_});
  // A plain line edit: the selector is stored as typed, with no trimming and no check.
  renderwait_ = new QLineEdit(render);
  renderwait_->setObjectName(QStringLiteral("renderwait"));
  renderwait_->setPlaceholderText(QStringLiteral("CSS选择器，例如 #content .item；空为等待网页稳定"));
  connect(renderwait_, &QLineEdit::textChanged, this, [this](const QString& s) {
    if (showing_) return;
    row_.renderwait = S(s);
    Edited();
  });
  AddRow(render_layout, {new QLabel(QStringLiteral("等待元素出现:"), render), renderwait_});
  // The settle time is in milliseconds (0 to 60000); the render time limit is in seconds (1 to
  // 600).
  rendersettle_ = Number(render, "rendersettle", 0, 60000, &storage::CollectRow::rendersettle);
  rendersettle_->setToolTip(QStringLiteral("未设等待元素时：网页载入后内容连续这么久不再变化即视为完成"));
  rendertime_ = Number(render, "rendertime", 1, 600, &storage::CollectRow::rendertime);
  rendertime_->setToolTip(QStringLiteral("到此时限仍未完成时，按当时的网页内容使用"));
  AddRow(render_layout, {new QLabel(QStringLiteral("稳定时间:"), render), rendersettle_,
                         new QLabel(QStringLiteral("毫秒"), render), new QLabel(QStringLiteral("渲染时限:"), render),
                         rendertime_, new QLabel(QStringLiteral("秒"), render)});
  layout->addWidget(render);
  layout->addStretch();
  return page;
}

QWidget* CollectEditor::BuildListPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  auto caption = [page](const char* text, bool required) {
    QString t = QString::fromUtf8(text);
    if (required) t += QStringLiteral("<span style=\"color:red\">*</span>");
    return new QLabel(t, page);
  };

  urllist_ = Memo(page, "Urllist", &storage::CollectRow::Urllist, kPatternHeight);
  urllist_->setToolTip(QStringLiteral("每行一个列表网址"));
  AddRow(layout, {caption("列表网址", true), HelpButton(page, "帮助：列表页面设置-列表网址")});
  layout->addWidget(urllist_);
  // Leaving a list field sets list_changed_ even when its text did not change, so the next 确定 asks
  // about deleting queued articles.
  connect(urllist_, &widgets::MemoEdit::left, this, [this] { LeaveMarkerField(urllist_, true); });

  autolist_ = new QCheckBox(QStringLiteral("启用自动列表"), page);
  autolist_->setObjectName(QStringLiteral("autolist"));
  // Turning on the automatic list disables the address list at once; ShowRow and
  // TakeStoredListPosition keep the same pairing.
  connect(autolist_, &QCheckBox::toggled, this, [this](bool on) {
    if (showing_) return;
    row_.autolist = on;
    urllist_->setEnabled(!on);
    Edited();
  });
  urlautolist_ = Memo(page, "Urlautolist", &storage::CollectRow::Urlautolist, kSmallHeight);
  AddRow(layout, {autolist_, HelpButton(page, "帮助：列表页面设置-自动列表")});
  AddRow(layout, {new QLabel(QStringLiteral("自动列表网址"), page),
                  Markers(urlautolist_, {{QStringLiteral("列表编号"), QStringLiteral("<%listid%>"), true}},
                                   page)});
  layout->addWidget(urlautolist_);
  layout->addWidget(ProblemLabel(page, urlautolist_, PatternField::kAutoList));
  connect(urlautolist_, &widgets::MemoEdit::left, this, [this] { LeaveTrimmedField(urlautolist_, true); });
  // Kept as text, so leading zeros survive (e.g. "001").
  autoliststart_ = DigitField(page, "autoliststart", &storage::CollectRow::autoliststart);
  autolistend_ = DigitField(page, "autolistend", &storage::CollectRow::autolistend);
  // The minimum of 1 keeps the step from being 0.
  autostep_ = Number(page, "autostep", 1, 9999999, &storage::CollectRow::autostep);
  AddRow(layout, {new QLabel(QStringLiteral("起始编号"), page), autoliststart_, new QLabel(QStringLiteral("结束编号"), page),
                  autolistend_, new QLabel(QStringLiteral("步长"), page), autostep_});

  rllist_ = Memo(page, "RLlist", &storage::CollectRow::RLlist, kPatternHeight);
  AddRow(layout, {caption("列表区域规则", false),
                  Markers(rllist_,
                                   {{QStringLiteral("区域标记"), QStringLiteral("<%content%>"), true},
                                    {QStringLiteral("变量标记"), QStringLiteral("<%var%>"), false}},
                                   page),
                  HelpButton(page, "帮助：列表页面设置-列表区域规则"), StepButton(page, StepTest::kListArea, "testRLlist")});
  layout->addWidget(rllist_);
  layout->addWidget(ProblemLabel(page, rllist_, PatternField::kListArea));
  connect(rllist_, &widgets::MemoEdit::left, this, [this] { LeaveMarkerField(rllist_, true); });

  rllisttitle_ = Memo(page, "RLlisttitle", &storage::CollectRow::RLlisttitle, kPatternHeight);
  AddRow(layout, {caption("列表分析规则", true),
                  Markers(rllisttitle_,
                                   {{QStringLiteral("文章地址"), QStringLiteral("<%fileid%>"), true},
                                    {QStringLiteral("文章标题"), QStringLiteral("<%title%>"), true},
                                    {QStringLiteral("缩略图"), QStringLiteral("<%litpic%>"), true},
                                    {QStringLiteral("变量标记"), QStringLiteral("<%var%>"), false}},
                                   page),
                  HelpButton(page, "帮助：列表页面设置-列表分析规则"),
                  StepButton(page, StepTest::kListAnalysis, "testRLlisttitle")});
  layout->addWidget(rllisttitle_);
  layout->addWidget(ProblemLabel(page, rllisttitle_, PatternField::kListAnalysis));
  connect(rllisttitle_, &widgets::MemoEdit::left, this, [this] { LeaveMarkerField(rllisttitle_, true); });

  urlfile_ = Memo(page, "Urlfile", &storage::CollectRow::Urlfile, kSmallHeight);
  AddRow(layout, {caption("文章网址合成", false),
                  Markers(urlfile_, {{QStringLiteral("文章地址"), QStringLiteral("<%fileid%>"), true}}, page),
                  HelpButton(page, "帮助：列表页面设置-文章完整网址"), StepButton(page, StepTest::kListCompose, "testUrlfile")});
  layout->addWidget(urlfile_);
  layout->addWidget(ProblemLabel(page, urlfile_, PatternField::kArticleCompose));
  connect(urlfile_, &widgets::MemoEdit::left, this, [this] { LeaveTrimmedField(urlfile_, true); });
  layout->addStretch();
  return page;
}

// Two sub-pages edit one paging column: the logical and the collecting method. Each sub-page has
// its own POST box, both hidden and both bound to subpagepost.
QWidget* CollectEditor::BuildPagingPage() {
  auto* holder = new QWidget(this);
  auto* holder_layout = new QVBoxLayout(holder);
  holder_layout->setContentsMargins(0, 0, 0, 0);
  paging_ = new QTabWidget(holder);
  paging_->setObjectName(QStringLiteral("paging"));
  holder_layout->addWidget(paging_);

  // 逻辑方式
  auto* logic = new QWidget(paging_);
  logic->setObjectName(QStringLiteral("pagingLogic"));
  auto* l = new QVBoxLayout(logic);
  logic_flag_ = new QCheckBox(QStringLiteral("使用逻辑方式"), logic);
  logic_flag_->setObjectName(QStringLiteral("subpageflagLogic"));
  logic_help_ = HelpButton(logic, "帮助：正文分页-逻辑方式");
  AddRow(l, {logic_flag_, logic_help_});
  logic_post_ = Check(logic, "subpagepostLogic", QStringLiteral("POST方式访问分页"), &storage::CollectRow::subpagepost);
  // Hidden, but ShowRow still sets it from subpagepost.
  logic_post_->setVisible(false);
  subpagerl2_ = Memo(logic, "subpageRL2", &storage::CollectRow::subpageRL2, kSmallHeight);
  AddRow(l, {new QLabel(QStringLiteral("当前网址分解"), logic),
             Markers(subpagerl2_, {{QStringLiteral("分页地址"), QStringLiteral("<%fileid%>"), true}}, logic),
             StepButton(logic, StepTest::kUrlDecompose, "testSubpageRL2")});
  l->addWidget(subpagerl2_);
  l->addWidget(ProblemLabel(logic, subpagerl2_, PatternField::kUrlDecompose));
  connect(subpagerl2_, &widgets::MemoEdit::left, this, [this] { LeaveTrimmedField(subpagerl2_, false); });
  subpagestart_ = DigitField(logic, "subpagestart", &storage::CollectRow::subpagestart);
  subpageend_ = DigitField(logic, "subpageend", &storage::CollectRow::subpageend);
  subpagestep_ = Number(logic, "subpagestep", 1, 9999999, &storage::CollectRow::subpagestep);
  AddRow(l, {new QLabel(QStringLiteral("分页增量:"), logic), new QLabel(QStringLiteral("起始编号"), logic), subpagestart_,
             new QLabel(QStringLiteral("结束编号"), logic), subpageend_, new QLabel(QStringLiteral("步长"), logic),
             subpagestep_});
  subpageurl2_ = Memo(logic, "subpageurl2", &storage::CollectRow::subpageurl2, kSmallHeight);
  AddRow(l, {new QLabel(QStringLiteral("分页网址合成"), logic),
             Markers(subpageurl2_,
                              {{QStringLiteral("分页地址"), QStringLiteral("<%fileid%>"), true},
                               {QStringLiteral("分页增量"), QStringLiteral("<%step%>"), true}},
                              logic),
             StepButton(logic, StepTest::kLogicalCompose, "testSubpageurl2")});
  l->addWidget(subpageurl2_);
  l->addWidget(ProblemLabel(logic, subpageurl2_, PatternField::kLogicalCompose));
  connect(subpageurl2_, &widgets::MemoEdit::left, this, [this] { LeaveTrimmedField(subpageurl2_, false); });
  subpagecode_ = Memo(logic, "subpagecode", &storage::CollectRow::subpagecode, kSmallHeight);
  subpageendcode_ = Memo(logic, "subpageendcode", &storage::CollectRow::subpageendcode, kSmallHeight);
  subpagecode_->setToolTip(QStringLiteral("分页网页中含有此代码才算有效分页"));
  subpageendcode_->setToolTip(QStringLiteral("分页网页中含有此代码说明后面还有分页"));
  l->addWidget(new QLabel(QStringLiteral("有效分页特征码"), logic));
  l->addWidget(subpagecode_);
  l->addWidget(new QLabel(QStringLiteral("非尾页特征码"), logic));
  l->addWidget(subpageendcode_);
  l->addStretch();

  // 采集方式
  auto* collect = new QWidget(paging_);
  collect->setObjectName(QStringLiteral("pagingCollect"));
  auto* c = new QVBoxLayout(collect);
  collect_flag_ = new QCheckBox(QStringLiteral("使用采集方式"), collect);
  collect_flag_->setObjectName(QStringLiteral("subpageflagCollect"));
  collect_help_ = HelpButton(collect, "帮助：正文分页-采集方式");
  AddRow(c, {collect_flag_, collect_help_});
  collect_post_ = Check(collect, "subpagepostCollect", QStringLiteral("POST方式访问分页"), &storage::CollectRow::subpagepost);
  collect_post_->setVisible(false);
  rlpage_ = Memo(collect, "RLpage", &storage::CollectRow::RLpage, kPatternHeight);
  AddRow(c, {new QLabel(QStringLiteral("分页区域规则"), collect),
             Markers(rlpage_,
                              {{QStringLiteral("区域标记"), QStringLiteral("<%content%>"), true},
                               {QStringLiteral("变量标记"), QStringLiteral("<%var%>"), false}},
                              collect),
             StepButton(collect, StepTest::kPageArea, "testRLpage")});
  c->addWidget(rlpage_);
  c->addWidget(ProblemLabel(collect, rlpage_, PatternField::kPageArea));
  connect(rlpage_, &widgets::MemoEdit::left, this, [this] { LeaveMarkerField(rlpage_, false); });
  rlpageurl_ = Memo(collect, "RLpageurl", &storage::CollectRow::RLpageurl, kPatternHeight);
  AddRow(c, {new QLabel(QStringLiteral("分页链接规则"), collect),
             Markers(rlpageurl_,
                              {{QStringLiteral("分页地址"), QStringLiteral("<%fileid%>"), true},
                               {QStringLiteral("变量标记"), QStringLiteral("<%var%>"), false}},
                              collect),
             StepButton(collect, StepTest::kPageLinks, "testRLpageurl")});
  c->addWidget(rlpageurl_);
  c->addWidget(ProblemLabel(collect, rlpageurl_, PatternField::kPageLinks));
  connect(rlpageurl_, &widgets::MemoEdit::left, this, [this] { LeaveMarkerField(rlpageurl_, false); });
  urlpage_ = Memo(collect, "URLpage", &storage::CollectRow::URLpage, kSmallHeight);
  AddRow(c, {new QLabel(QStringLiteral("分页网址合成"), collect),
             Markers(urlpage_, {{QStringLiteral("分页地址"), QStringLiteral("<%fileid%>"), true}}, collect),
             StepButton(collect, StepTest::kPageCompose, "testURLpage")});
  c->addWidget(urlpage_);
  c->addWidget(ProblemLabel(collect, urlpage_, PatternField::kPageCompose));
  connect(urlpage_, &widgets::MemoEdit::left, this, [this] { LeaveTrimmedField(urlpage_, false); });
  c->addStretch();

  paging_->addTab(widgets::ScrolledPage(logic, paging_), QStringLiteral("逻辑方式"));
  paging_->addTab(widgets::ScrolledPage(collect, paging_), QStringLiteral("采集方式"));

  // The two boxes share one column: 2 logical, 1 collection, 0 none.
  connect(logic_flag_, &QCheckBox::toggled, this, [this](bool on) {
    if (showing_) return;
    row_.subpageflag = on ? 2 : (row_.subpageflag == 2 ? 0 : row_.subpageflag);
    showing_ = true;
    collect_flag_->setChecked(row_.subpageflag == 1);
    showing_ = false;
    // When paging is turned on, the body data item is set to take every page.
    if (on) BodyTakesEveryPage();
    ShowPaging();
    Edited();
    UpdateContentHint();
  });
  connect(collect_flag_, &QCheckBox::toggled, this, [this](bool on) {
    if (showing_) return;
    row_.subpageflag = on ? 1 : (row_.subpageflag == 1 ? 0 : row_.subpageflag);
    showing_ = true;
    logic_flag_->setChecked(row_.subpageflag == 2);
    showing_ = false;
    if (on) BodyTakesEveryPage();
    ShowPaging();
    Edited();
    UpdateContentHint();
  });
  // Runs again on a tab change because switching tabs can show a sub-page whose enabled state was
  // not set yet.
  connect(paging_, &QTabWidget::currentChanged, this, [this] { ShowPaging(); });
  return holder;
}

QWidget* CollectEditor::BuildDownloadPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  // Whether downloading is on also decides what CheckFiledownsign accepts for the attribute names.
  down_ = Check(page, "down", QStringLiteral("启用下载"), &storage::CollectRow::down);
  AddRow(layout, {down_, HelpButton(page, "帮助：文件下载")});
  filetype_ = Memo(page, "filetype", &storage::CollectRow::filetype, 90);
  filetype_->setToolTip(QStringLiteral("每行一个扩展名，不带点，例如 jpg"));
  layout->addWidget(new QLabel(QStringLiteral("下载文件扩展名:"), page));
  layout->addWidget(filetype_);
  filedownurl_ = Memo(page, "filedownurl", &storage::CollectRow::filedownurl, 90);
  filedownurl_->setToolTip(QStringLiteral("每行一个，没有扩展名的下载地址中含有的特征文字"));
  layout->addWidget(new QLabel(QStringLiteral("动态下载Url:"), page));
  layout->addWidget(filedownurl_);
  filedownsign_ = Memo(page, "filedownsign", &storage::CollectRow::filedownsign, 90);
  filedownsign_->setToolTip(QStringLiteral("每行一个属性名，例如 src"));
  layout->addWidget(new QLabel(QStringLiteral("文件网址HTML属性名:"), page));
  layout->addWidget(filedownsign_);
  auto* note = new QLabel(QStringLiteral("扩展名和属性名每行一个；下载的文件保存在方案设定的文件目录中。"), page);
  note->setWordWrap(true);
  layout->addWidget(note);
  layout->addStretch();
  for (widgets::MemoEdit* memo : {filetype_, filedownurl_, filedownsign_})
    connect(memo, &widgets::MemoEdit::left, this, [this, memo] { LeaveVerifiedField(memo); });
  return page;
}

QWidget* CollectEditor::BuildLoginPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  urllogin_ = Memo(page, "URLlogin", &storage::CollectRow::URLlogin, kSmallHeight);
  login_ = new QPushButton(QStringLiteral("登录获取Cookies"), page);
  login_->setObjectName(QStringLiteral("login"));
  login_->setAutoDefault(false);
  AddRow(layout, {new QLabel(QStringLiteral("登录访问网址"), page), HelpButton(page, "帮助：采集配置-登陆设置")});
  auto* url_row = new QHBoxLayout;
  url_row->addWidget(urllogin_, 1);
  url_row->addWidget(login_, 0, Qt::AlignTop);
  layout->addLayout(url_row);
  connect(urllogin_, &widgets::MemoEdit::left, this, [this] { LeaveTrimmedField(urllogin_, false); });
  connect(login_, &QPushButton::clicked, this, &CollectEditor::LoginForCookies);
  layout->addWidget(new QLabel(QStringLiteral("编辑Cookies（如果使用内置浏览器登录后保存的cookies，下栏请留空）"), page));
  // No fixed height; stretch factor 1 lets the cookies field take the rest of the page.
  lgcookies_ = Memo(page, "lgcookies", &storage::CollectRow::lgcookies);
  lgcookies_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  lgcookies_->setMinimumHeight(120);
  layout->addWidget(lgcookies_, 1);
  return page;
}

QWidget* CollectEditor::CompositeTab(QWidget* parent, QWidget** placeholder, const char* help_title) {
  // The tab holds a help button and an empty placeholder. The member `*placeholder` points to the
  // placeholder until PlugCompositePages swaps the real page in.
  auto* tab = new QWidget(parent);
  auto* layout = new QVBoxLayout(tab);
  auto* top = new QHBoxLayout;
  top->addStretch();
  top->addWidget(HelpButton(tab, help_title));
  layout->addLayout(top);
  *placeholder = new QWidget(tab);
  layout->addWidget(*placeholder, 1);
  return tab;
}

void CollectEditor::PlugCompositePages() {
  // The pages of data items (数据项), collection pages (采集页) and tidy
  // groups (数据整理) edit composite columns of row_ and store the row
  // through SaveRow() for their commands.
  const auto save = [this] { return SaveRow(); };
  data_items_ = new DataItemsPage(row_, save);
  collect_pages_ = new CollectPagesPage(row_, save);
  tidy_groups_ = new TidyGroupsPage(row_, save);
  const std::pair<QWidget**, QWidget*> plugs[] = {
      {&data_items_page_, data_items_}, {&collect_pages_page_, collect_pages_}, {&tidy_page_, tidy_groups_}};
  for (const auto& [placeholder, page] : plugs) {
    QWidget* tab = (*placeholder)->parentWidget();
    // replaceWidget returns the layout item that held the placeholder; that item and the
    // placeholder are deleted, and the member then points to the real page.
    delete tab->layout()->replaceWidget(*placeholder, page);
    delete *placeholder;
    *placeholder = page;
  }
  // Changes on the composite pages only enable 应用; they do not set dirty_.
  const auto edited = [this] { apply_->setEnabled(true); };
  // Requests from the composite pages carry the rule id and render settings of this editor;
  // without a hook the user is told that step tests are not available.
  const auto step_test = [this](const StepTestRequest& request) {
    if (!step_test_hook) {
      widgets::Inform(this, QStringLiteral("步进测试不可用"));
      return;
    }
    StepTestRequest r = request;
    r.rule_id = current_id();
    r.render = ArticleRenderWish();
    step_test_hook(r);
  };
  connect(data_items_, &DataItemsPage::changed, this, edited);
  // Data item changes can change whether content pages keep only their first page, so the hint is
  // reevaluated.
  connect(data_items_, &DataItemsPage::changed, this, [this] { UpdateContentHint(); });
  connect(collect_pages_, &CollectPagesPage::changed, this, edited);
  connect(tidy_groups_, &TidyGroupsPage::changed, this, edited);
  connect(data_items_, &DataItemsPage::stepTestRequested, this, step_test);
  connect(collect_pages_, &CollectPagesPage::stepTestRequested, this, step_test);
  connect(tidy_groups_, &TidyGroupsPage::stepTestRequested, this, step_test);
}

void CollectEditor::ReloadCompositePages() {
  data_items_->Reload();
  collect_pages_->Reload();
  tidy_groups_->Reload();
}

// `row` is 1-based: row 3 selects grid row 2. Out of range (0 or past the last row) the tidy page
// is shown with no cell selected.
void CollectEditor::FocusTidyRow(int row) {
  pages_->setCurrentWidget(tidy_groups_->parentWidget());
  QTableWidget* grid = tidy_groups_->grid();
  if (row < 1 || row > grid->rowCount()) return;
  grid->setCurrentCell(row - 1, 0);
  grid->setFocus();
}

// ------------------------------------------------------------ the row shown

void CollectEditor::LoadRecord(int64_t id) {
  // Choosing the rule already shown does nothing. Switching away saves a dirty row first.
  if (has_row_ && row_.id == id) return;
  if (has_row_ && dirty_) SaveRow();
  storage::CollectRow row;
  // If the chosen rule cannot be read, the current rule stays shown.
  if (!storage::ReadCollectRow(db_, id, row)) return;
  row_ = row;
  has_row_ = true;
  dirty_ = false;
  ShowRow();
}

void CollectEditor::SetMemo(widgets::MemoEdit* memo, const std::string& text) {
  // Only changed text is set, so a field whose text already matches keeps its cursor and undo
  // history and sends no change signal.
  const QString shown = widgets::ShownMemoText(text);
  if (memo->toPlainText() != shown) memo->setPlainText(shown);
}

void CollectEditor::ShowRow() {
  // Held until every widget is updated, so none of the change handlers writes to row_ or marks it
  // dirty.
  showing_ = true;
  const storage::CollectRow& r = row_;
  pages_->setEnabled(has_row_);
  name_->setText(has_row_ ? Q(r.name) : QString());
  compresspage_->setChecked(r.Compresspage);
  // A stored value with no matching button leaves the previous choice checked.
  if (QAbstractButton* b = charset_->button(r.charset)) b->setChecked(true);
  if (QAbstractButton* b = sort_->button(r.sort)) b->setChecked(true);
  getall_->setChecked(r.getall);
  getnum_->setValue(r.getnum);
  getrandom_->setChecked(r.getrandom);
  accessdelay_->setValue(r.accessdelay);
  len_t_->setValue(r.len_t);
  lentl_->setValue(r.lentl);
  renderlist_->setChecked(r.renderlist);
  renderpage_->setChecked(r.renderpage);
  renderpics_->setChecked(r.renderpics);
  if (renderwait_->text() != Q(r.renderwait)) renderwait_->setText(Q(r.renderwait));
  rendersettle_->setValue(r.rendersettle);
  rendertime_->setValue(r.rendertime);
  SetMemo(urlattr_, r.urlattr);
  SetMemo(urllist_, r.Urllist);
  SetMemo(urlautolist_, r.Urlautolist);
  autoliststart_->setText(Q(r.autoliststart));
  autolistend_->setText(Q(r.autolistend));
  autostep_->setValue(r.autostep);
  autolist_->setChecked(r.autolist);
  urllist_->setEnabled(!r.autolist);
  SetMemo(rllist_, r.RLlist);
  SetMemo(rllisttitle_, r.RLlisttitle);
  SetMemo(urlfile_, r.Urlfile);
  logic_flag_->setChecked(r.subpageflag == 2);
  collect_flag_->setChecked(r.subpageflag == 1);
  logic_post_->setChecked(r.subpagepost);
  collect_post_->setChecked(r.subpagepost);
  SetMemo(subpagerl2_, r.subpageRL2);
  subpagestart_->setText(Q(r.subpagestart));
  subpageend_->setText(Q(r.subpageend));
  subpagestep_->setValue(r.subpagestep);
  SetMemo(subpageurl2_, r.subpageurl2);
  SetMemo(subpagecode_, r.subpagecode);
  SetMemo(subpageendcode_, r.subpageendcode);
  SetMemo(rlpage_, r.RLpage);
  SetMemo(rlpageurl_, r.RLpageurl);
  SetMemo(urlpage_, r.URLpage);
  down_->setChecked(r.down);
  SetMemo(filetype_, r.filetype);
  SetMemo(filedownurl_, r.filedownurl);
  SetMemo(filedownsign_, r.filedownsign);
  SetMemo(urllogin_, r.URLlogin);
  SetMemo(lgcookies_, r.lgcookies);
  showing_ = false;
  // Runs after showing_ is cleared: it derives enabled states, hints and problem labels from the
  // row now shown.
  RecordSwitched();
}

void CollectEditor::RecordSwitched() {
  ShowGetall();
  // The paging sub-page in use comes first; the other one stays disabled.
  if (row_.subpageflag == 1 || row_.subpageflag == 2) paging_->setCurrentIndex(row_.subpageflag == 1 ? 1 : 0);
  ShowPaging();
  ReloadCompositePages();
  // Reset so that the first 确定 on a newly shown rule again stops at the hint.
  content_hint_told_ = false;
  UpdateContentHint();
  // A pending check is dropped and all problem labels are refreshed at once for the new rule.
  problem_timer_->stop();
  UpdateProblems();
  if (has_row_) FillLoginAddress();
}

void CollectEditor::ShowGetall() {
  const bool all = getall_->isChecked();
  getnum_->setEnabled(!all);
  getrandom_->setEnabled(!all);
}

// First every direct child of both sub-pages is enabled; then the page of the unused method is
// disabled except its checkbox and help button, so the user can still switch methods. With flag 0
// both stay enabled.
void CollectEditor::ShowPaging() {
  QWidget* logic = logic_flag_->parentWidget();
  QWidget* collect = collect_flag_->parentWidget();
  for (QWidget* page : {logic, collect})
    for (QWidget* w : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) w->setEnabled(true);
  auto disable_but = [](QWidget* page, QWidget* box, QWidget* help) {
    for (QWidget* w : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (w != box && w != help) w->setEnabled(false);
  };
  if (row_.subpageflag == 1) disable_but(logic, logic_flag_, logic_help_);
  if (row_.subpageflag == 2) disable_but(collect, collect_flag_, collect_help_);
}

bool CollectEditor::ContentKeepsFirst() const {
  if (!has_row_) return false;
  // Only the five columns the check reads are copied from row_ into a TRDataCj; the answer itself
  // comes from collect::ContentPagesKeepFirstOnly.
  storage::TRDataCj cj;
  cj.subpageflag = row_.subpageflag;
  cj.userpararule = row_.userpararule;
  cj.userparaflag = row_.userparaflag;
  cj.pagesname = row_.pagesname;
  cj.pagesitem = row_.pagesitem;
  return collect::ContentPagesKeepFirstOnly(cj);
}

bool CollectEditor::UpdateContentHint() {
  const bool warn = ContentKeepsFirst();
  // Once the condition goes away the told state is cleared, so if it comes back 确定 stops at the
  // hint again.
  if (!warn) content_hint_told_ = false;
  // The text stays while hidden: it gives the reserved place its height.
  QString text = QString::fromUtf8(collect::kContentPagesKeepFirstOnly);
  // Extra text shown after the first 确定 has saved the rule and kept the window open.
  if (warn && content_hint_told_) text += QStringLiteral("（规则已保存，再按“确定”关闭）");
  content_hint_->setText(text);
  content_hint_->setVisible(warn);
  return warn;
}

// Sets the body item's multiple option when paging is turned on. It does nothing when the body has
// its own rule block or already takes multiple pages. After a change the data items page is
// reloaded so it shows the new option.
void CollectEditor::BodyTakesEveryPage() {
  const std::string body(kItemBodyName);
  if (!pattern::TrimBlanks(ReadBlock(row_.userpararule, body)).empty()) return;
  ItemOptions options = ParseItemOptions(ReadBlock(row_.userparaflag, body));
  if (options.multiple) return;
  options.multiple = true;
  row_.userparaflag = StoreBlock(row_.userparaflag, body, body, FormatItemOptions(options));
  data_items_->Reload();
}

void CollectEditor::FillLoginAddress() {
  // A login address of 8 characters or more is kept as it is.
  if (urllogin_->toPlainText().size() >= 8) return;
  storage::TRDataCj cj;
  // Reads the stored rule, not row_, so list edits not yet saved play no part.
  storage::LoadCj(db_, cj, std::to_string(row_.id));
  if (!cj.loaded) return;
  std::string address;
  if (cj.autolist) {
    address = pattern::ReplaceAllNoCase(cj.Urlautolist, "<%listid%>", cj.autoliststart);
  } else {
    const std::vector<std::string> lines = storage::SplitLines(cj.Urllist);
    if (!lines.empty()) address = storage::TrimText(lines.front());
  }
  const QString shown = Q(address);
  if (shown.size() <= 8) return;
  urllogin_->setPlainText(shown);  // into the row like typing, saved with it
}

void CollectEditor::Edited() {
  if (showing_) return;
  dirty_ = true;
  // Any field edit enables 应用, which Apply disables again after saving.
  apply_->setEnabled(true);
}

void CollectEditor::UpdateProblems() {
  for (const Problem& p : problems_) {
    // With no rule shown, every problem label is cleared and hidden.
    const QString text = has_row_ ? PatternProblem(p.field, p.memo->toPlainText()) : QString();
    if (p.label->text() != text) p.label->setText(text);
    p.label->setVisible(!text.isEmpty());
  }
}

// ----------------------------------------------------------- field checks

QWidget* CollectEditor::PageOf(QWidget* field) const {
  // The outer tab that contains `field`, or null when it is on none of them.
  for (int i = 0; i < pages_->count(); ++i)
    if (pages_->widget(i)->isAncestorOf(field)) return pages_->widget(i);
  return nullptr;
}

void CollectEditor::FocusField(QWidget* field, int /*line*/) {
  // Switches the outer tab and then the paging sub-tab, since a paging field lies inside both. The
  // line argument is not used.
  if (QWidget* page = PageOf(field)) pages_->setCurrentWidget(page);
  for (int i = 0; i < paging_->count(); ++i)
    if (paging_->widget(i)->isAncestorOf(field)) paging_->setCurrentIndex(i);
  field->setFocus();
  if (auto* memo = qobject_cast<QPlainTextEdit*>(field)) memo->selectAll();
  if (auto* line = qobject_cast<QLineEdit*>(field)) line->selectAll();
}

namespace {

// A leave signal that is no leaving: the focus went to another window or a
// menu and comes back to the same field.
bool StillInField(QWidget* field) {
  QWidget* window = field->window();
  // Three cases keep the field: it still has the focus, a popup such as a context menu is open, or
  // the focus moved to another window while this one stays visible.
  return QApplication::focusWidget() == field || QApplication::activePopupWidget() != nullptr ||
         (window->isVisible() && QApplication::activeWindow() != window);
}

}  // namespace

void CollectEditor::LeaveMarkerField(widgets::MemoEdit* memo, bool list_field) {
  if (showing_ || leaving_ || !has_row_ || StillInField(memo)) return;
  // Markers that touch make the rule unusable: the user is told and sent back to the field, with
  // leaving_ set so the message box's own focus change does not start another check.
  if (MarkersTouch(memo->toPlainText())) {
    leaving_ = true;
    widgets::Inform(this, QStringLiteral("规则标记使用错误，请修改"));
    FocusField(memo);
    leaving_ = false;
    return;
  }
  // Outer blanks are trimmed; setting the trimmed text goes through the memo's change handler, so
  // row_ is updated too.
  const QString trimmed = TrimField(memo->toPlainText());
  if (trimmed != memo->toPlainText()) memo->setPlainText(trimmed);
  if (list_field) list_changed_ = true;
}

void CollectEditor::LeaveTrimmedField(widgets::MemoEdit* memo, bool list_field) {
  if (showing_ || leaving_ || !has_row_ || StillInField(memo)) return;
  const QString trimmed = TrimField(memo->toPlainText());
  if (trimmed != memo->toPlainText()) memo->setPlainText(trimmed);
  if (list_field) list_changed_ = true;
}

bool CollectEditor::LeaveVerifiedField(widgets::MemoEdit* memo) {
  if (showing_ || leaving_ || !has_row_) return true;
  const QString text = memo->toPlainText();
  FieldResult result;
  // The check is chosen by which memo left; any other memo gets the file-attribute check, which
  // also depends on whether downloading is on.
  if (memo == filetype_) result = CheckFiletype(text);
  else if (memo == urlattr_) result = CheckUrlattr(text);
  else if (memo == filedownurl_) result = CheckFiledownurl(text);
  else result = CheckFiledownsign(text, down_->isChecked());
  // A corrected text is written back even when the check passes, e.g. with lines tidied.
  if (result.text != text) memo->setPlainText(result.text);
  if (result.ok()) return true;
  leaving_ = true;
  widgets::Inform(this, result.message);
  FocusField(memo, result.line);
  leaving_ = false;
  return false;
}

bool CollectEditor::RunFieldChecks() {
  // Stops at the first field that fails, so only one message shows and that field gets the focus.
  valid_ = true;
  if (!has_row_) return true;
  for (widgets::MemoEdit* memo : {filetype_, urlattr_, filedownurl_, filedownsign_}) {
    if (!LeaveVerifiedField(memo)) {
      valid_ = false;
      break;
    }
  }
  return valid_;
}

void CollectEditor::LeaveDigitField(QLineEdit* field) {
  if (showing_ || leaving_ || !has_row_) return;
  const FieldResult result = CheckDigitField(field->text());
  if (result.ok()) return;
  // Replaced with the checker's corrected text before the message shows.
  field->setText(result.text);
  leaving_ = true;
  widgets::Inform(this, result.message);
  FocusField(field);
  leaving_ = false;
}

bool CollectEditor::eventFilter(QObject* watched, QEvent* event) {
  auto* field = qobject_cast<QLineEdit*>(watched);
  if (field && (field == autoliststart_ || field == autolistend_ || field == subpagestart_ || field == subpageend_)) {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      const QString text = key->text();
      // Characters other than digits and "." are not typed; keys without
      // text (moves, Backspace, Enter, Escape) and shortcuts work as usual.
      const bool shortcut = key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
      // Text starting below 0x20 is a control character such as Enter, Backspace or Escape, so
      // those keys are not filtered. Typing "a" is swallowed; "5" or "." go through.
      if (!shortcut && !text.isEmpty() && text.at(0).unicode() >= 0x20) {
        for (QChar c : text)
          if (!c.isDigit() && c != QLatin1Char('.')) return true;
      }
    } else if (event->type() == QEvent::FocusOut && !StillInField(field)) {
      LeaveDigitField(field);
    }
  }
  // Apart from swallowed keys, every event goes on to the normal handling.
  return QDialog::eventFilter(watched, event);
}

// ------------------------------------------------------------- the buttons

bool CollectEditor::SaveRow() {
  // With no rule shown there is nothing to save and it counts as success. dirty_ is cleared only
  // after a successful write.
  if (!has_row_) return true;
  if (!storage::WriteCollectRow(db_, row_)) {
    widgets::Inform(this, QStringLiteral("采集规则保存失败：") + Q(storage::DescribeFailure(db_.error_code(), db_.error())));
    return false;
  }
  dirty_ = false;
  return true;
}

void CollectEditor::Ok() {
  if (!has_row_) {
    accept();
    return;
  }
  // Checks run before saving, but the row is saved even when a check failed; only closing waits on
  // the checks.
  const bool valid = RunFieldChecks();
  if (!SaveRow()) return;
  if (list_changed_) {
    // Counts unpublished articles of every plan, not just those of this rule. With none, the flag
    // simply clears. A read error or a refusal leaves it set, so the next 确定 asks again.
    const int64_t queued = storage::CountUnpublishedArticles(db_);
    if (queued < 0) {
      widgets::Inform(this, QStringLiteral("无法读取文章队列：") + Q(storage::DescribeFailure(db_.error_code(), db_.error())));
    } else if (queued == 0) {
      list_changed_ = false;
    } else if (widgets::Confirm(this, QStringLiteral("列表设置已经改动，已采集但尚未发布的 %1 篇文章（所有方案）将被删除，"
                                                 "已发布的文章保留。是否删除？")
                                      .arg(queued))) {
      if (storage::DropUnpublishedArticles(db_) < 0)
        widgets::Inform(this, QStringLiteral("删除未发布文章失败：") +
                              Q(storage::DescribeFailure(db_.error_code(), db_.error())));
      else
        list_changed_ = false;
    }
  }
  // The rule is saved either way; the first 确定 with the hint keeps the
  // window open so that the hint is read.
  if (valid && UpdateContentHint() && !content_hint_told_) {
    content_hint_told_ = true;
    UpdateContentHint();
    return;
  }
  // An invalid rule stays saved but the window stays open.
  if (valid) accept();
}

void CollectEditor::Apply() {
  if (has_row_) {
    // As with 确定, a failed check does not stop the save; 应用 is disabled only after a successful
    // save.
    RunFieldChecks();
    if (!SaveRow()) return;
  }
  UpdateContentHint();
  apply_->setEnabled(false);
}

void CollectEditor::Cancel() {
  if (has_row_) {
    storage::CollectRow stored;
    // Unsaved edits are dropped by reloading the stored row. reject() goes through done(), so the
    // stored values are checked too before the window closes.
    if (storage::ReadCollectRow(db_, row_.id, stored)) {
      row_ = stored;
      ShowRow();
    }
    dirty_ = false;
  }
  reject();
}

void CollectEditor::done(int result) {
  // Every way of closing (确定, 取消, Escape, the close button) passes here; a failing check keeps the
  // dialog open.
  if (has_row_ && !RunFieldChecks()) return;
  QDialog::done(result);
}

void CollectEditor::LoginForCookies() {
  if (!has_row_) return;
  const QString url = TrimField(urllogin_->toPlainText());
  if (url.isEmpty() || url.compare(QStringLiteral("http://"), Qt::CaseInsensitive) == 0 ||
      url.compare(QStringLiteral("https://"), Qt::CaseInsensitive) == 0) {
    widgets::Inform(this, QStringLiteral("请填写正确登录网址"));
    return;
  }
  // Enabled before the browser opens, since cookies come back later through the browser's
  // callback.
  apply_->setEnabled(true);
  if (open_browser) {
    open_browser(url);
    return;
  }
  widgets::Inform(this, QStringLiteral("内置浏览器不可用。请在其他浏览器中登录 ") + url +
                        QStringLiteral(" ，再把登录后的Cookies粘贴到下栏。"));
}

void CollectEditor::RunStepTest(StepTest test) {
  if (!has_row_) return;
  StepTestRequest request;
  request.test = test;
  request.rule_id = row_.id;
  request.render = ArticleRenderWish();
  // The list tests work from the stored rule. The paging tests instead send the current text of
  // the paging fields, saved or not.
  switch (test) {
    case StepTest::kListArea:
    case StepTest::kListAnalysis:
    case StepTest::kListCompose:
      // These read the stored rule and move its list position on.
      if (!SaveRow()) return;
      // Snapshot of the list position fields as saved, used by TakeStoredListPosition when the
      // test finishes.
      list_test_ = {true, row_.Urllist, row_.autoliststart, row_.autolist};
      break;
    default:
      request.RLpage = rlpage_->toPlainText();
      request.RLpageurl = rlpageurl_->toPlainText();
      request.URLpage = urlpage_->toPlainText();
      request.subpageRL2 = subpagerl2_->toPlainText();
      request.subpageurl2 = subpageurl2_->toPlainText();
      request.subpagestart = subpagestart_->text();
      request.subpageend = subpageend_->text();
      request.subpagestep = subpagestep_->text();
      request.content_keeps_first = ContentKeepsFirst();
      break;
  }
  if (!step_test_hook) {
    widgets::Inform(this, QStringLiteral("步进测试不可用"));
    return;
  }
  step_test_hook(request);
}

net::RenderWish CollectEditor::ArticleRenderWish() const {
  net::RenderWish wish;
  // Rendering is on only with a rule shown and page rendering checked; the other settings are
  // copied as they are.
  wish.on = has_row_ && row_.renderpage;
  wish.wait = row_.renderwait;
  wish.settleMs = row_.rendersettle;
  wish.boundSeconds = row_.rendertime;
  wish.pictures = row_.renderpics;
  wish.charset = row_.charset;
  return wish;
}

void CollectEditor::UseStepTests(StepTestRunner& runner) {
  step_test_hook = runner.Hook();
  runner.SetOwner(this);
  connect(&runner, &StepTestRunner::tidyRowRejected, this, &CollectEditor::FocusTidyRow);
  // After each finished test the editor takes back any list position the test stored.
  connect(&runner, &StepTestRunner::finished, this, [this](int) { TakeStoredListPosition(); });
}

void CollectEditor::TakeStoredListPosition() {
  // Runs once per list test: pending is cleared at once, so later finished tests do nothing.
  if (!list_test_.pending) return;
  list_test_.pending = false;
  storage::CollectRow stored;
  if (!has_row_ || !storage::ReadCollectRow(db_, row_.id, stored)) return;
  showing_ = true;
  // A field is taken from the database only when the user has not edited it since the test (it
  // still equals the snapshot) and the stored value differs. E.g. snapshot "A\nB", stored "B\nA",
  // row_ still "A\nB": the field becomes "B\nA", under showing_, so the row is not marked dirty.
  if (row_.Urllist == list_test_.Urllist && stored.Urllist != row_.Urllist) {
    row_.Urllist = stored.Urllist;
    SetMemo(urllist_, stored.Urllist);
  }
  if (row_.autoliststart == list_test_.autoliststart && stored.autoliststart != row_.autoliststart) {
    row_.autoliststart = stored.autoliststart;
    autoliststart_->setText(Q(stored.autoliststart));
  }
  if (row_.autolist == list_test_.autolist && stored.autolist != row_.autolist) {
    row_.autolist = stored.autolist;
    autolist_->setChecked(stored.autolist);
    urllist_->setEnabled(!stored.autolist);
  }
  showing_ = false;
}

// ------------------------------------------------------------------- help

QString CollectEditor::HelpText(const QString& title) {
  for (const HelpEntry& e : kHelp) {
    if (title == QString::fromUtf8(e.title))
      return QString::fromUtf8(e.text) + (e.pattern ? QString::fromUtf8(kMarkerRules) : QString());
  }
  // A title with no entry gives empty text.
  return {};
}

void CollectEditor::Help(const QString& title) {
  const QString text = HelpText(title);
  // A show_help hook, when set, takes the place of the built-in window; otherwise one HelpWindow
  // is made on first use and reused afterwards.
  if (show_help) {
    show_help(title, text);
    return;
  }
  if (!help_) help_ = new widgets::HelpWindow(this);
  help_->ShowHelp(title, text);
}

}  // namespace kestrin::editors
