/*
 * The plan editor pairs a tree of plans with two pages, general and timetable, that edit the
 * chosen plan row, and it also turns a timetable into and out of its stored text. Choosing a plan
 * runs LoadRecord, which reads the row and hands it to ShowRow; ShowRow fills the widgets while
 * showing_ is set, so the fill does not count as an edit. Edits on the general page write straight
 * into row_ and mark it dirty through Edited. The timetable widgets only enable Apply, and their
 * state enters row_.autotime when SaveRecord(true) runs from Ok or Apply.
 */
#include "editors/plan_editor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "widgets/editor_frame.h"
#include "editors/group_tree.h"
#include "editors/tree_editor.h"
#include "editors/rule_chooser.h"
#include "widgets/dialogs.h"
#include "pattern/rule_pattern.h"
#include "storage/database.h"
#include "storage/records.h"

namespace kestrin::editors {
namespace {

// Index 0 is Sunday; stored day numbers are index + 1, so Sunday is stored as 1 and Saturday as 7.
const char* const kDayNames[7] = {"星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"};
const QString kTimeFormat = QStringLiteral("HH:mm");

// Tries the form with seconds first, then without: "9:5" gives 09:05, and a piece that fits
// neither form gives `now`.
QTime ReadTime(const QString& piece, const QTime& now) {
  for (const char* format : {"H:m:s", "H:m"}) {
    QTime t = QTime::fromString(piece, QString::fromLatin1(format));
    if (t.isValid()) return t;
  }
  return now;
}

// A label text with a red rich-text asterisk in front, which marks a field that must be filled.
QString Required(const char* caption) {
  return QStringLiteral("<span style=\"color:red\">*</span>") + QString::fromUtf8(caption);
}

// Seconds are dropped so the default times match the HH:mm display and the saved text.
QTime NowToTheMinute() {
  const QTime now = QTime::currentTime();
  return QTime(now.hour(), now.minute());
}

}  // namespace

// ------------------------------------------------------------- timetable text

std::string TimetableText(const Timetable& t) {
  // Each day number is closed by a comma after a leading comma. Start 08:30, end of day, Sunday
  // and Tuesday give "<@autotime@>08:30;24:00;,1,3,<@/autotime@>"; with no day chosen the days
  // part is just ",".
  std::string days = ",";
  for (int i = 0; i < 7; ++i)
    if (t.days[i]) days += std::to_string(i + 1) + ",";
  const std::string end = t.end_of_day ? "24:00" : t.end.toString(kTimeFormat).toStdString();
  return "<@autotime@>" + t.start.toString(kTimeFormat).toStdString() + ";" + end + ";" + days +
         "<@/autotime@>";
}

std::optional<Timetable> ParseTimetable(const std::string& column, const QTime& now) {
  // Only the text that pattern::GetBlock returns for the autotime block is read.
  const QString inside = QString::fromStdString(pattern::GetBlock("autotime", column));
  QStringList pieces;
  // Empty pieces are skipped, but the days piece written by TimetableText is at least "," and so
  // it still counts.
  for (const QString& p : inside.split(QLatin1Char(';'), Qt::SkipEmptyParts)) pieces << p.trimmed();
  // Any text without exactly three pieces gives no timetable, and LoadTimetable then shows its
  // defaults.
  if (pieces.size() != 3) return std::nullopt;
  Timetable t;
  t.start = ReadTime(pieces[0], now);
  // 24:00 cannot be held in a QTime, so it becomes the end_of_day flag and end is left at
  // midnight.
  t.end_of_day = pieces[1] == QLatin1String("24:00") || pieces[1] == QLatin1String("24:00:00");
  t.end = t.end_of_day ? QTime(0, 0) : ReadTime(pieces[1], now);
  for (int i = 0; i < 7; ++i)
    t.days[i] = pieces[2].contains(QStringLiteral(",%1,").arg(i + 1));
  return t;
}

// Returns the warning shown after a successful save, or an empty string. A window stays inside one
// day, so start 22:00 with end 06:00 is reported, and so is an end equal to the start.
QString TimetableProblem(const Timetable& t) {
  QString problem;
  // Every start is before the end of the day.
  if (!t.end_of_day && t.end < t.start)
    problem = QStringLiteral("结束时间（%1）早于起始时间（%2）");
  else if (!t.end_of_day && t.end == t.start)
    problem = QStringLiteral("结束时间（%1）与起始时间（%2）相同");
  if (!problem.isEmpty()) {
    // %1 takes the end and %2 the start, in the order the messages name them.
    problem = problem.arg(t.end.toString(kTimeFormat), t.start.toString(kTimeFormat));
    return QStringLiteral("定时设置已保存，但") + problem +
           QStringLiteral("，这个时段永远不会开始，方案不会按时运行。\n"
                          "定时时段只在同一天之内：请把结束时间设为晚于起始时间。");
  }
  // A timetable with no day checked is saved but is reported as never running.
  bool any_day = false;
  for (bool d : t.days) any_day = any_day || d;
  if (!any_day)
    return QStringLiteral("定时设置已保存，但没有选择任何星期，方案不会按时运行。");
  return {};
}

// ----------------------------------------------------------------- the window

PlanEditor::PlanEditor(storage::Database& db, int& remembered, Hooks hooks, QWidget* parent)
    : QDialog(parent), db_(db), hooks_(std::move(hooks)) {
  setWindowTitle(QStringLiteral("方案设定"));
  setObjectName(QStringLiteral("TFrm_plan"));
  resize(860, 600);

  tree_ = new GroupTree(db, storage::TreeKind::kPlan, remembered, this);
  tree_->setObjectName(QStringLiteral("T_plan"));

  // A deleted plan takes its articles along; the main window's plan tree
  // follows every change of the tree.
  ShownRecord record = RecordInHand(row_, has_row_, dirty_, [this](int64_t id) { LoadRecord(id); },
                                    [this] { ShowRow(); }, [this](int64_t id) {
                                      // The plan's articles are deleted first, then the hook gets
                                      // the deleted id.
                                      storage::DeletePlanArticles(db_, id);
                                      if (hooks_.plan_deleted) hooks_.plan_deleted(id);
                                    });
  // After any tree change, the main window's plans are reloaded, and the pages are cleared when no
  // plan is in hand.
  record.refresh = [this] {
    if (hooks_.reload_plans) hooks_.reload_plans();
    if (!has_row_) ShowRow();
  };
  // The tab builders run inside this call, so every field and chooser exists before the choosers
  // are filled below.
  const widgets::EditorFrame frame = LayOutTreeEditor(
      this, tree_, widgets::TreeColumn(this, tree_), {240, 600}, QStringLiteral("方案名称"), QStringLiteral("planName"),
      [this](QTabWidget* pages) {
        pages_ = pages;
        pages->addTab(widgets::ScrolledPage(BuildGeneralPage(), pages), QStringLiteral("一般"));
        pages->addTab(widgets::ScrolledPage(BuildTimePage(), pages), QStringLiteral("定时"));
      },
      QStringLiteral("新建方案"), QStringLiteral("newPlan"),
      std::move(record));
  name_ = frame.name;
  ok_ = frame.ok;
  cancel_ = frame.cancel;
  apply_ = frame.apply;
  ok_->setDefault(true);
  connect(ok_, &QPushButton::clicked, this, &PlanEditor::Ok);
  connect(cancel_, &QPushButton::clicked, this, &PlanEditor::Cancel);
  connect(apply_, &QPushButton::clicked, this, &PlanEditor::Apply);

  // The choosers are filled once; a failed statement leaves that chooser and
  // the later ones empty.
  bool ok = true;
  // Kinds go in the order collection, middle, publish. Once a load fails, ok stays false, so that
  // chooser and every later one get no rows.
  for (RuleChooser* c : {rulecj_, rulemg_, rulepost_}) {
    std::vector<storage::ChooserRow> rows;
    const storage::TreeKind kind = c == rulecj_   ? storage::TreeKind::kCj
                                   : c == rulemg_ ? storage::TreeKind::kKey
                                                  : storage::TreeKind::kPost;
    if (ok) ok = storage::LoadChooserRows(db_, kind, rows);
    c->SetRows(ok ? rows : std::vector<storage::ChooserRow>{});
  }

  tree_->Load();
  // When the tree load leaves no plan in hand, ShowRow still runs so the pages are shown disabled
  // and empty.
  if (!has_row_) ShowRow();
}

QWidget* PlanEditor::BuildGeneralPage() {
  auto* page = new QWidget(this);
  auto* form = new QFormLayout(page);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

  rulecj_ = new RuleChooser(page);
  rulecj_->setObjectName(QStringLiteral("rulecj"));
  rulemg_ = new RuleChooser(page);
  rulemg_->setObjectName(QStringLiteral("rulemg"));
  rulepost_ = new RuleChooser(page);
  rulepost_->setObjectName(QStringLiteral("rulepost"));
  form->addRow(new QLabel(Required("采集规则:"), page), rulecj_);
  form->addRow(new QLabel(Required("中间规则:"), page), rulemg_);
  form->addRow(new QLabel(Required("发布规则:"), page), rulepost_);
  // Each chooser reports through RuleChosen, which stores the id and checks the chosen rule.
  connect(rulecj_, &RuleChooser::chosen, this, [this](qint64 id) { RuleChosen(storage::TreeKind::kCj, id); });
  connect(rulemg_, &RuleChooser::chosen, this, [this](qint64 id) { RuleChosen(storage::TreeKind::kKey, id); });
  connect(rulepost_, &RuleChooser::chosen, this,
          [this](qint64 id) { RuleChosen(storage::TreeKind::kPost, id); });

  auto* delay_row = new QHBoxLayout;
  plandelay_ = new QSpinBox(page);
  plandelay_->setObjectName(QStringLiteral("plandelay"));
  plandelay_->setRange(0, 99999);
  delay_row->addWidget(plandelay_);
  delay_row->addWidget(new QLabel(QStringLiteral("秒"), page));
  delay_row->addStretch();
  form->addRow(QStringLiteral("采集间隔:"), delay_row);
  connect(plandelay_, &QSpinBox::valueChanged, this, [this](int v) {
    row_.plandelay = v;
    Edited();
  });

  prename_ = new QLineEdit(page);
  prename_->setObjectName(QStringLiteral("prename"));
  form->addRow(QStringLiteral("文件名前缀:"), prename_);
  connect(prename_, &QLineEdit::textEdited, this, [this](const QString& s) {
    row_.prename = s.toStdString();
    Edited();
  });

  auto* path_row = new QHBoxLayout;
  filepath_ = new QLineEdit(page);
  filepath_->setObjectName(QStringLiteral("filepath"));
  auto* browse = new QPushButton(QStringLiteral("浏览.."), page);
  browse->setObjectName(QStringLiteral("browse"));
  path_row->addWidget(filepath_, 1);
  path_row->addWidget(browse);
  form->addRow(new QLabel(Required("本地保存目录:"), page), path_row);
  connect(filepath_, &QLineEdit::textEdited, this, [this](const QString& s) {
    row_.filepath = s.toStdString();
    Edited();
  });
  connect(browse, &QPushButton::clicked, this, &PlanEditor::Browse);

  auto* order = new QGroupBox(QStringLiteral("发布顺序"), page);
  order->setToolTip(QStringLiteral("调整文件上传和文章发布的顺序"));
  auto* order_row = new QHBoxLayout(order);
  post_first_ = new QRadioButton(QStringLiteral("先发布文章"), order);
  post_first_->setObjectName(QStringLiteral("postsort0"));
  upload_first_ = new QRadioButton(QStringLiteral("先上传文件"), order);
  upload_first_->setObjectName(QStringLiteral("postsort1"));
  order_row->addWidget(post_first_);
  order_row->addWidget(upload_first_);
  order_row->addStretch();
  form->addRow(order);
  // Only upload_first_ is connected: the two radio buttons are exclusive, so it toggles whenever
  // either one is picked, and postsort true means files are uploaded first.
  connect(upload_first_, &QRadioButton::toggled, this, [this](bool on) {
    row_.postsort = on;
    Edited();
  });

  // Creates a checkbox, stores it in the member the caller names, and ties it to a bool field of
  // PlanRow through a pointer to member, so every toggle writes that field.
  auto check = [this, page, form](QCheckBox*& box, const char* name, const char* text, const char* hint,
                                  bool storage::PlanRow::*field) {
    box = new QCheckBox(QString::fromUtf8(text), page);
    box->setObjectName(QString::fromLatin1(name));
    if (hint) box->setToolTip(QString::fromUtf8(hint));
    form->addRow(box);
    connect(box, &QCheckBox::toggled, this, [this, field](bool on) {
      row_.*field = on;
      Edited();
    });
  };
  check(forcepost_, "forcepost", "文件传送失败时强制发布文章",
        "在下载或上传文件发生错误后，仍然继续发布该篇文章，此功能不影响自动采集",
        &storage::PlanRow::forcepost);
  check(selfchk_, "selfchk", "文章重复检查范围仅限本方案", nullptr, &storage::PlanRow::selfchk);
  check(deldownfile_, "deldownfile", "文件上传后本地自动删除",
        "在网站服务器上运行时，通常不用FTP上传，此时不要选择“文件上传后本地自动删除”，"
        "保存路径选择为网站里的文件存放目录即可；",
        &storage::PlanRow::deldownfile);

  chkmode_ = new QComboBox(page);
  chkmode_->setObjectName(QStringLiteral("chkmode"));
  // Item data is the stored chkmode, not the position: the first item stores 3. ShowRow finds
  // items with findData.
  chkmode_->addItem(QStringLiteral("不检查重复"), 3);
  chkmode_->addItem(QStringLiteral("按网址检查"), 0);
  chkmode_->addItem(QStringLiteral("按标题检查"), 1);
  chkmode_->addItem(QStringLiteral("网址和标题"), 2);
  chkmode_->setToolTip(QStringLiteral("在本地数据库检查文章是否重复\n"
                                      "按网址检查：网址相同即认为文章重复，不予采集；\n"
                                      "按标题检查：标题相同即认为文章重复，不予采集；\n"
                                      "网址和标题：网址和标题都相同才认为文章重复，不予采集；"));
  form->addRow(QStringLiteral("本地重复文章检查模式"), chkmode_);
  // The stored value comes from the item data, so the order of items can change without changing
  // the saved values.
  connect(chkmode_, &QComboBox::currentIndexChanged, this, [this](int) {
    row_.chkmode = chkmode_->currentData().toInt();
    Edited();
  });

  ymdir_ = new QComboBox(page);
  ymdir_->setObjectName(QStringLiteral("ymdir"));
  ymdir_->addItem(QStringLiteral("不使用"), 0);
  ymdir_->addItem(QStringLiteral("格式：年月"), 1);
  ymdir_->addItem(QStringLiteral("格式：年月/日"), 2);
  ymdir_->addItem(QStringLiteral("格式：年/月/日"), 3);
  form->addRow(QStringLiteral("保存目录下建立子目录"), ymdir_);
  connect(ymdir_, &QComboBox::currentIndexChanged, this, [this](int) {
    row_.ymdir = ymdir_->currentData().toInt();
    Edited();
  });
  return page;
}

QWidget* PlanEditor::BuildTimePage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  istime_ = new QCheckBox(QStringLiteral("启用方案定时"), page);
  istime_->setObjectName(QStringLiteral("istime"));
  layout->addWidget(istime_);
  // Besides writing row_, switching the timetable on or off enables or disables its fields.
  connect(istime_, &QCheckBox::toggled, this, [this](bool on) {
    row_.istime = on;
    EnableTimetable();
    Edited();
  });

  auto* times = new QFormLayout;
  start_ = new QTimeEdit(page);
  start_->setObjectName(QStringLiteral("starttime"));
  end_ = new QTimeEdit(page);
  end_->setObjectName(QStringLiteral("endtime"));
  for (QTimeEdit* e : {start_, end_}) {
    e->setDisplayFormat(kTimeFormat);
    // Time, end-of-day and day changes only enable Apply. They set neither dirty_ nor row_; their
    // values are saved only by SaveRecord(true).
    connect(e, &QTimeEdit::timeChanged, this, [this] {
      if (!showing_) apply_->setEnabled(true);
    });
  }
  times->addRow(QStringLiteral("起始时间:"), start_);
  end_of_day_ = new QCheckBox(QStringLiteral("到当天结束（24:00）"), page);
  end_of_day_->setObjectName(QStringLiteral("endofday"));
  connect(end_of_day_, &QCheckBox::toggled, this, [this] {
    EnableTimetable();
    if (!showing_) apply_->setEnabled(true);
  });
  auto* end_row = new QHBoxLayout;
  end_row->addWidget(end_);
  end_row->addWidget(end_of_day_);
  end_row->addStretch();
  times->addRow(QStringLiteral("结束时间:"), end_row);
  layout->addLayout(times);

  auto* week = new QGroupBox(QStringLiteral("星期"), page);
  auto* grid = new QGridLayout(week);
  for (int i = 0; i < 7; ++i) {
    days_[i] = new QCheckBox(QString::fromUtf8(kDayNames[i]), week);
    days_[i]->setObjectName(QStringLiteral("day%1").arg(i + 1));
    // Four columns: Sunday to Wednesday in row 0, Thursday to Saturday in row 1.
    grid->addWidget(days_[i], i / 4, i % 4);
    connect(days_[i], &QCheckBox::toggled, this, [this] {
      if (!showing_) apply_->setEnabled(true);
    });
  }
  layout->addWidget(week);
  auto* note = new QLabel(QStringLiteral("方案在选中的星期、起始时间到结束时间之间自动勾选并运行，"
                                         "结束时间到达后取消勾选。结束时间须晚于起始时间；"
                                         "选“到当天结束”则运行到午夜，全天运行不中断。"),
                          page);
  note->setWordWrap(true);
  note->setObjectName(QStringLiteral("timeNote"));
  layout->addWidget(note);
  layout->addStretch();
  return page;
}

// Plans have no chooser, so kPlan gives null.
RuleChooser* PlanEditor::chooser(storage::TreeKind kind) const {
  switch (kind) {
    case storage::TreeKind::kCj: return rulecj_;
    case storage::TreeKind::kKey: return rulemg_;
    case storage::TreeKind::kPost: return rulepost_;
    case storage::TreeKind::kPlan: break;
  }
  return nullptr;
}

void PlanEditor::LoadRecord(int64_t id) {
  // Picking the plan already shown does nothing, and its unsaved edits are kept.
  if (has_row_ && row_.id == id) return;
  // Leaving a dirty plan saves it with with_timetable false, so autotime keeps its stored text.
  if (has_row_ && dirty_) SaveRecord(false);
  storage::PlanRow row;
  // When the read fails, the plan shown before stays in hand.
  if (!storage::ReadPlanRow(db_, id, row)) return;
  row_ = row;
  has_row_ = true;
  dirty_ = false;
  ShowRow();
}

void PlanEditor::ShowRow() {
  // showing_ makes Edited and the timetable handlers ignore the changes that this fill makes.
  showing_ = true;
  const storage::PlanRow& r = row_;
  pages_->setEnabled(has_row_);
  name_->setText(has_row_ ? QString::fromStdString(r.name) : QString());
  rulecj_->SetValue(has_row_ ? r.rulecj : 0);
  rulemg_->SetValue(has_row_ ? r.rulemg : 0);
  rulepost_->SetValue(has_row_ ? r.rulepost : 0);
  const QList<QWidget*> fields = {plandelay_, prename_, filepath_, post_first_, upload_first_, forcepost_,
                                  selfchk_,   deldownfile_, chkmode_, ymdir_, istime_};
  // These fields are also silenced by blocking their signals; the timetable widgets are not
  // blocked and rely on showing_.
  for (QWidget* w : fields) w->blockSignals(true);
  plandelay_->setValue(r.plandelay);
  prename_->setText(QString::fromStdString(r.prename));
  filepath_->setText(QString::fromStdString(r.filepath));
  (r.postsort ? upload_first_ : post_first_)->setChecked(true);
  forcepost_->setChecked(r.forcepost);
  selfchk_->setChecked(r.selfchk);
  deldownfile_->setChecked(r.deldownfile);
  // A stored value with no matching item gives -1 from findData, and std::max turns that into the
  // first item.
  chkmode_->setCurrentIndex(std::max(0, chkmode_->findData(r.chkmode)));
  ymdir_->setCurrentIndex(std::max(0, ymdir_->findData(r.ymdir)));
  istime_->setChecked(r.istime);
  for (QWidget* w : fields) w->blockSignals(false);
  LoadTimetable();
  EnableTimetable();
  showing_ = false;
}

void PlanEditor::LoadTimetable() {
  // Stored text that does not parse shows start and end at the current minute, end of day off and
  // all seven days checked.
  const QTime now = NowToTheMinute();
  std::optional<Timetable> t = ParseTimetable(row_.autotime, now);
  start_->setTime(t ? t->start : now);
  end_->setTime(t && !t->end_of_day ? t->end : now);
  end_of_day_->setChecked(t && t->end_of_day);
  for (int i = 0; i < 7; ++i) days_[i]->setChecked(t ? t->days[i] : true);
}

void PlanEditor::EnableTimetable() {
  const bool on = istime_->isChecked();
  start_->setEnabled(on);
  // The end time is disabled while end of day is chosen, since it is not saved then.
  end_->setEnabled(on && !end_of_day_->isChecked());
  end_of_day_->setEnabled(on);
  for (QCheckBox* d : days_) d->setEnabled(on);
}

Timetable PlanEditor::ShownTimetable() const {
  Timetable t;
  t.start = start_->time();
  t.end = end_->time();
  t.end_of_day = end_of_day_->isChecked();
  for (int i = 0; i < 7; ++i) t.days[i] = days_[i]->isChecked();
  return t;
}

// Changes made while a row is being shown are not edits.
void PlanEditor::Edited() {
  if (showing_) return;
  dirty_ = true;
  apply_->setEnabled(true);
}

bool PlanEditor::SaveRecord(bool with_timetable) {
  // With no plan in hand nothing is written, and success is returned so Ok and Apply still go on.
  if (!has_row_) return true;
  QString problem;
  // autotime is rebuilt only while the timetable is switched on; when it is off, the stored text
  // is kept.
  if (with_timetable && istime_->isChecked()) {
    const Timetable t = ShownTimetable();
    row_.autotime = TimetableText(t);
    problem = TimetableProblem(t);
  }
  // On a failed write the failure is shown, dirty_ stays set, and false keeps Ok from closing.
  if (!storage::WritePlanRow(db_, row_)) {
    widgets::Inform(this, QStringLiteral("方案保存失败：") +
                          QString::fromStdString(storage::DescribeFailure(db_.error_code(), db_.error())));
    return false;
  }
  dirty_ = false;
  // The timetable warning is shown only once the write has succeeded.
  if (!problem.isEmpty()) widgets::Inform(this, problem);
  return true;
}

// The id is stored even when the chosen rule fails its check; the check's error message is only
// shown. The middle rule is stored without a check.
void PlanEditor::RuleChosen(storage::TreeKind kind, int64_t id) {
  if (!has_row_) return;
  const std::string text = std::to_string(id);
  std::string message;
  switch (kind) {
    case storage::TreeKind::kCj: {
      row_.rulecj = id;
      storage::TRDataCj cj;
      // The rule is loaded by its id written as decimal text.
      storage::LoadCj(db_, cj, text);
      if (storage::CheckCj(cj) != 0) message = cj.errmsg;
      break;
    }
    case storage::TreeKind::kKey:
      row_.rulemg = id;
      break;
    case storage::TreeKind::kPost: {
      row_.rulepost = id;
      storage::TRDataPost post;
      storage::LoadPost(db_, post, text);
      if (storage::CheckPost(post) != 0) message = post.errmsg;
      break;
    }
    case storage::TreeKind::kPlan:
      return;
  }
  // This sets dirty_ directly, without the showing_ check that Edited makes.
  dirty_ = true;
  apply_->setEnabled(true);
  if (!message.empty()) widgets::Inform(this, QString::fromStdString(message));
}

// A cancelled dialog or a missing folder leaves the path as it was. setText does not emit
// textEdited, so row_ is updated here.
void PlanEditor::Browse() {
  if (!has_row_) return;
  const QString dir = QFileDialog::getExistingDirectory(this, QStringLiteral("本地保存目录"),
                                                        filepath_->text());
  if (dir.isEmpty() || !QDir(dir).exists()) return;
  filepath_->setText(dir);
  row_.filepath = dir.toStdString();
  Edited();
}

void PlanEditor::Ok() {
  // When the save fails, the dialog stays open.
  if (!SaveRecord(true)) return;
  if (hooks_.reload_plans) hooks_.reload_plans();
  accept();
}

void PlanEditor::Apply() {
  if (!SaveRecord(true)) return;
  if (hooks_.reload_plans) hooks_.reload_plans();
  // Apply stays disabled until the next edit turns it on again.
  apply_->setEnabled(false);
}

void PlanEditor::Cancel() { reject(); }

// dirty_ is cleared before closing, and reject itself saves nothing, so unsaved edits are dropped.
void PlanEditor::reject() {
  dirty_ = false;
  QDialog::reject();
}

}  // namespace kestrin::editors
