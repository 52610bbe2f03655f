/*
 * Builds the two article list dialogs over ArticleModel grids, plus helpers that set up such grids
 * and size their columns. In each dialog the filter widgets build a fresh ArticleFilter for one
 * side of the queue, unposted or posted, and open the model on it. The action buttons take the
 * selected ids from the grid, change the database through the storage calls, and then reopen the
 * same filter, so rows that no longer match leave the grid. The unpublished dialog also edits the
 * current row's title and link in place and settles posts whose result is in doubt; the published
 * dialog browses by plan, time range or title keyword and can send rows again.
 */
#include "gui/article_windows.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QAbstractItemView>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

#include "widgets/dialogs.h"
#include "widgets/screen_fit.h"
#include "storage/article_queries.h"
#include "storage/errflag.h"

namespace kestrin::gui {
namespace {

using Field = ArticleModel::Field;

QPushButton* Button(QWidget* parent, const char* text, const char* name) {
  auto* b = new QPushButton(QString::fromUtf8(text), parent);
  b->setObjectName(name);
  // Dialog buttons are auto-default, so Enter in a line edit would press one; with it off, Enter
  // only ends the edit or, in the keyword box, runs Find.
  b->setAutoDefault(false);
  return b;
}

// "全部" then every plan by name, each item standing for its id.
QComboBox* PlanCombo(storage::Database& db, QWidget* parent) {
  auto* combo = new QComboBox(parent);
  combo->setObjectName("plan");
  // The "全部" item carries an invalid QVariant, which the windows read as no plan condition.
  combo->addItem(QStringLiteral("全部"), QVariant());
  for (const storage::PlanChoice& p : storage::ListPlanNames(db))
    combo->addItem(QString::fromStdString(p.name), QVariant(qlonglong(p.id)));
  return combo;
}

// Rows of one side of the queue: published (posted) or not.
storage::ArticleFilter Side(bool posted) {
  storage::ArticleFilter f;
  // Only the post flag is set; each caller adds its own further condition.
  f.postflag = posted;
  return f;
}

storage::FlagChange Flags(std::optional<bool> action, std::optional<bool> post) {
  storage::FlagChange c;
  c.actionflag = action;
  c.postflag = post;
  return c;
}

}  // namespace

void ConfigureArticleGrid(QTableView* view) {
  view->setAlternatingRowColors(true);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Rows get a fixed height of the font's height plus 6 pixels instead of being measured from
  // their contents.
  view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 6);
  // A grid that wants row numbers shows them through a kRowNumber column.
  view->verticalHeader()->hide();
  view->horizontalHeader()->setStretchLastSection(false);
  view->setWordWrap(false);
}

void FitColumns(QTableView* view, std::initializer_list<int> stretching) {
  // The view's model must be an ArticleModel, since FieldAt is reached through a static cast.
  auto* model = static_cast<ArticleModel*>(view->model());
  QHeaderView* header = view->horizontalHeader();
  const QFontMetrics cells(view->font());
  const QFontMetrics titles(header->font());
  for (int c = 0; c < model->columnCount(); ++c) {
    // Listed columns share the spare width; the rest start at a computed width the user may drag.
    if (std::find(stretching.begin(), stretching.end(), c) != stretching.end()) {
      header->setSectionResizeMode(c, QHeaderView::Stretch);
      continue;
    }
    header->setSectionResizeMode(c, QHeaderView::Interactive);
    QString sample;
    // Each field gets a sample of its usual widest content, measured in the cell font.
    switch (model->FieldAt(c)) {
      case Field::kRowNumber: sample = QStringLiteral("00000"); break;
      case Field::kPlan: sample = QStringLiteral("示例方案名称"); break;
      case Field::kPostTime:
      case Field::kPostedTime: sample = QStringLiteral("2024-05-01 10:00:00"); break;
      case Field::kLink: sample = QStringLiteral("http://www.example.com/news/"); break;
      case Field::kTitle: sample = QStringLiteral("示例文章标题示例文章标题"); break;
      case Field::kErr:
        // The widest label the column shows, so that none is cut.
        for (int code = 0; code <= storage::kLastErrflag; ++code) {
          const QString label = ShortErrflagLabel(QString::fromStdString(storage::ErrflagLabel(code)));
          if (cells.horizontalAdvance(label) > cells.horizontalAdvance(sample)) sample = label;
        }
        break;
      default: sample = QStringLiteral("Yes"); break;
    }
    const int title = titles.horizontalAdvance(model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString());
    // Width is the larger of the header title plus one title-line height and the sample plus 12: a
    // 40-pixel title at 16-pixel lines gives 56, a 70-pixel sample gives 82, so 82 is used.
    header->resizeSection(c, std::max(title + titles.height(), cells.horizontalAdvance(sample) + 12));
  }
}

// The article windows' grid: several rows selectable, sortable by a header
// click, unsorted at first (the model's id order).
static QTableView* MakeWindowGrid(ArticleModel* model, QWidget* parent) {
  auto* grid = new QTableView(parent);
  grid->setObjectName("grid");
  grid->setModel(model);
  ConfigureArticleGrid(grid);
  grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
  grid->setSortingEnabled(true);
  // An indicator at -1 marks no column as sorted, and ArticleModel::sort treats -1 as keeping the
  // filter's own order.
  grid->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
  return grid;
}

// ---------------------------------------------------------------- unpublished

UnpublishedWindow::UnpublishedWindow(storage::Database& db, GridScript script, QWidget* parent)
    : QDialog(parent), db_(db) {
  setWindowTitle(QStringLiteral("未发布文章列表"));
  resize(900, 600);
  // Column order matters: FitColumns below stretches indices 2 and 3, the title and link.
  model_ = new ArticleModel(db,
                            {{Field::kPlan, QStringLiteral("方案")},
                             {Field::kChk, QStringLiteral("敏感")},
                             {Field::kTitle, QStringLiteral("标题")},
                             {Field::kLink, QStringLiteral("网址")},
                             {Field::kErr, QStringLiteral("错误")},
                             {Field::kAction, QStringLiteral("处理")}},
                            this);
  grid_ = MakeWindowGrid(model_, this);
  // The script font is set before FitColumns, which measures its samples in the grid's font.
  SetScript(script);
  FitColumns(grid_, {2, 3});

  all_ = new QRadioButton(QStringLiteral("全部"), this);
  all_->setObjectName("all");
  pending_ = new QRadioButton(QStringLiteral("待处理"), this);
  pending_->setObjectName("pending");
  processed_ = new QRadioButton(QStringLiteral("已处理"), this);
  processed_->setObjectName("processed");
  plan_ = PlanCombo(db, this);
  error_ = new QComboBox(this);
  error_->setObjectName("error");
  error_->addItem(QStringLiteral("全部"), QVariant());
  // Each error item carries its code as data, while "全部" carries none and applies no error
  // condition.
  for (int code = 0; code <= storage::kLastErrflag; ++code)
    error_->addItem(QString::fromStdString(storage::ErrflagLabel(code)), code);
  // The longest label would widen the filter row past a small screen: the
  // box keeps a usual width, its list shows every label whole.
  error_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  error_->setMinimumContentsLength(8);
  error_->view()->setMinimumWidth(error_->view()->sizeHintForColumn(0) + 24);
  sensitive_ = new QCheckBox(QStringLiteral("敏感文章"), this);
  sensitive_->setObjectName("sensitive");
  select_all_ = new QCheckBox(QStringLiteral("全选"), this);
  select_all_->setObjectName("selectAll");
  title_ = new QLineEdit(this);
  title_->setObjectName("title");
  link_ = new QLineEdit(this);
  link_->setObjectName("link");

  auto* filters = new QHBoxLayout;
  filters->addWidget(all_);
  filters->addWidget(pending_);
  filters->addWidget(processed_);
  filters->addSpacing(12);
  filters->addWidget(new QLabel(QStringLiteral("所属方案"), this));
  filters->addWidget(plan_);
  filters->addWidget(new QLabel(QStringLiteral("错误类型"), this));
  filters->addWidget(error_);
  filters->addWidget(sensitive_);
  filters->addStretch();
  auto* edits = new QFormLayout;
  edits->addRow(QStringLiteral("标题"), title_);
  edits->addRow(QStringLiteral("网址"), link_);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(select_all_);
  buttons->addStretch();
  QPushButton* mark = Button(this, "标记为已处理", "markProcessed");
  QPushButton* unmark = Button(this, "取消处理标记", "clearProcessed");
  QPushButton* del = Button(this, "删除选中文章", "deleteSelected");
  QPushButton* sent = Button(this, "标记为已发送", "markSent");
  QPushButton* clear = Button(this, "清空全部", "clearAll");
  QPushButton* ok = Button(this, "确定", "ok");
  // Posts in doubt: settled by the user once the target site has been seen.
  auto* doubt = new QGroupBox(QString::fromStdString(storage::ErrflagText(storage::kErrPostInDoubt)), this);
  doubt->setObjectName("inDoubt");
  QPushButton* settled = Button(doubt, "确认已发布", "settlePosted");
  QPushButton* again = Button(doubt, "重新发送", "sendAgain");
  settled->setToolTip(QStringLiteral("目标网站上已有该文章：标记为已发布"));
  again->setToolTip(QStringLiteral("目标网站上没有该文章：放回队列，下次处理时重新发送"));
  auto* doubt_buttons = new QHBoxLayout(doubt);
  doubt_buttons->addWidget(settled);
  doubt_buttons->addWidget(again);
  for (QPushButton* b : {mark, unmark, del, sent, clear, ok}) buttons->addWidget(b);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(filters);
  layout->addLayout(edits);
  layout->addWidget(grid_, 1);
  layout->addWidget(doubt);
  layout->addLayout(buttons);

  // Each filter control starts again from the unposted side and sets only its own condition, so
  // choosing one drops whatever another control had set.
  connect(all_, &QRadioButton::clicked, this, [this] { ApplyFilter(Side(false)); });
  connect(pending_, &QRadioButton::clicked, this, [this] {
    storage::ArticleFilter f = Side(false);
    f.actionflag = false;
    ApplyFilter(f);
  });
  connect(processed_, &QRadioButton::clicked, this, [this] {
    storage::ArticleFilter f = Side(false);
    f.actionflag = true;
    ApplyFilter(f);
  });
  connect(plan_, &QComboBox::activated, this, [this](int i) {
    storage::ArticleFilter f = Side(false);
    // An item without data ("全部") leaves the plan unset.
    if (QVariant id = plan_->itemData(i); id.isValid()) f.planid = id.toLongLong();
    ApplyFilter(f);
  });
  connect(error_, &QComboBox::activated, this, [this](int i) {
    storage::ArticleFilter f = Side(false);
    if (QVariant code = error_->itemData(i); code.isValid()) f.errflag = code.toInt();
    ApplyFilter(f);
  });
  connect(sensitive_, &QCheckBox::clicked, this, [this](bool on) {
    storage::ArticleFilter f = Side(false);
    f.chkflag = on;
    ApplyFilter(f);
  });
  connect(select_all_, &QCheckBox::clicked, this, [this](bool on) {
    if (on) grid_->selectAll();
    else grid_->clearSelection();
  });
  // Moving the current row loads its title and link into the edit boxes.
  connect(grid_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this] { ShowCurrentRow(); });
  connect(title_, &QLineEdit::editingFinished, this, [this] {
    int row = grid_->currentIndex().row();
    // The modified flag is cleared whenever a row is loaded, so only text the user typed is
    // written; with no current row nothing is written.
    if (row < 0 || !title_->isModified()) return;
    storage::SetArticleTitle(db_, model_->IdAt(row), title_->text().toStdString());
    // The row's page is dropped so the grid redraws the new title.
    model_->Refresh(row);
    // Clearing the flag stops a second editingFinished, as from Enter followed by focus loss, from
    // writing again.
    title_->setModified(false);
  });
  connect(link_, &QLineEdit::editingFinished, this, [this] {
    int row = grid_->currentIndex().row();
    if (row < 0 || !link_->isModified()) return;
    storage::SetArticleLink(db_, model_->IdAt(row), link_->text().toStdString());
    model_->Refresh(row);
    link_->setModified(false);
  });
  connect(mark, &QPushButton::clicked, this, &UnpublishedWindow::MarkProcessed);
  connect(unmark, &QPushButton::clicked, this, &UnpublishedWindow::ClearProcessed);
  connect(del, &QPushButton::clicked, this, &UnpublishedWindow::DeleteSelected);
  connect(sent, &QPushButton::clicked, this, &UnpublishedWindow::MarkSent);
  connect(clear, &QPushButton::clicked, this, &UnpublishedWindow::ClearAll);
  connect(settled, &QPushButton::clicked, this, &UnpublishedWindow::SettlePosted);
  connect(again, &QPushButton::clicked, this, &UnpublishedWindow::SendInDoubtAgain);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  // The window opens on pending rows, with the radio button set to match.
  pending_->setChecked(true);
  storage::ArticleFilter pending = Side(false);
  pending.actionflag = false;
  ApplyFilter(pending);
  widgets::FitToScreen(this);
}

// Only the grid's font changes; column widths stay as FitColumns set them.
void UnpublishedWindow::SetScript(GridScript script) { grid_->setFont(GridFont(script)); }

void UnpublishedWindow::ApplyFilter(const storage::ArticleFilter& filter) {
  model_->Open(filter);
  // Open resets the model, leaving no current row, so the edit boxes are emptied here.
  ShowCurrentRow();
}

void UnpublishedWindow::ShowCurrentRow() {
  const storage::ArticleRow* r = model_->RowAt(grid_->currentIndex().row());
  // An absent row, with no current index or a row gone, empties both boxes.
  title_->setText(r ? QString::fromStdString(r->title) : QString());
  link_->setText(r ? QString::fromStdString(r->link) : QString());
  // Filling the boxes from code must not count as a user edit.
  title_->setModified(false);
  link_->setModified(false);
}

void UnpublishedWindow::Mark(const storage::FlagChange& change) {
  // Ids come from IdsIn, last row first; with no selection the list is empty and FinishChange
  // still runs.
  std::vector<int64_t> ids = model_->IdsIn(grid_->selectionModel()->selection());
  storage::MarkArticles(db_, ids, change);
  FinishChange();
}

void UnpublishedWindow::FinishChange() {
  // Reopening the same filter drops rows the change took out of it, such as rows marked processed
  // while 待处理 is shown; the reset also clears the selection, so 全选 is unticked.
  model_->Reopen();
  select_all_->setChecked(false);
  ShowCurrentRow();
}

void UnpublishedWindow::MarkProcessed() { Mark(Flags(true, std::nullopt)); }
void UnpublishedWindow::ClearProcessed() { Mark(Flags(false, std::nullopt)); }
// Setting both processed and posted moves the rows to the posted side and so out of this grid.
void UnpublishedWindow::MarkSent() { Mark(Flags(true, true)); }

void UnpublishedWindow::SettlePosted() { SettleInDoubt(true); }
void UnpublishedWindow::SendInDoubtAgain() { SettleInDoubt(false); }

void UnpublishedWindow::SettleInDoubt(bool posted) {
  const std::vector<int64_t> ids = model_->IdsIn(grid_->selectionModel()->selection());
  std::vector<int64_t> doubtful;
  // The selected rows are read fresh from the database, not from the grid's cache, and only
  // unposted rows still carrying the in-doubt error are kept; other selected rows are left alone.
  for (const auto& row : storage::ReadArticles(db_, ids))
    if (row && row->errflag == storage::kErrPostInDoubt && !row->postflag) doubtful.push_back(row->id);
  if (doubtful.empty()) {
    widgets::Inform(this, QStringLiteral("请先选择发布结果未知（错误 11）的文章。"));
    return;
  }
  // The question counts the rows that will change, not the whole selection.
  const QString count = QString::number(doubtful.size());
  const QString question =
      posted ? QStringLiteral("选中的 %1 篇文章发布结果未知。\n请确认它们已在目标网站上。确定标记为已发布？").arg(count)
             : QStringLiteral("选中的 %1 篇文章发布结果未知，可能已在目标网站上，重新发送可能使文章重复出现。\n"
                              "请先到目标网站核对。确定放回队列重新发送？")
                   .arg(count);
  if (!widgets::Confirm(this, question)) return;
  storage::SettlePostsInDoubt(db_, doubtful, posted);
  FinishChange();
}

void UnpublishedWindow::DeleteSelected() {
  // Confirmation comes before the selection is read.
  if (!widgets::Confirm(this, QStringLiteral("确定删除？"))) return;
  std::vector<int64_t> ids = model_->IdsIn(grid_->selectionModel()->selection());
  storage::DeleteArticles(db_, ids);
  FinishChange();
}

void UnpublishedWindow::ClearAll() {
  if (!widgets::Confirm(this, QStringLiteral("您确定要清空所有的未发布文章记录？"))) return;
  // The flag is false here and true in the published window's ClearAll.
  storage::ClearArticles(db_, false);
  FinishChange();
}

// ------------------------------------------------------------------ published

PublishedWindow::PublishedWindow(storage::Database& db, GridScript script, QWidget* parent)
    : QDialog(parent), db_(db) {
  setWindowTitle(QStringLiteral("已发布文章列表"));
  resize(900, 600);
  // FitColumns below stretches indices 1 and 2, the title and link.
  model_ = new ArticleModel(db,
                            {{Field::kPlan, QStringLiteral("方案")},
                             {Field::kTitle, QStringLiteral("标题")},
                             {Field::kLink, QStringLiteral("网址")},
                             {Field::kPostedTime, QStringLiteral("发布时间")},
                             {Field::kPostTime, QStringLiteral("入队时间")}},
                            this);
  grid_ = MakeWindowGrid(model_, this);
  SetScript(script);
  FitColumns(grid_, {1, 2});

  plan_ = PlanCombo(db, this);
  const QDateTime now = QDateTime::currentDateTime();
  // The last 24 hours: posts of the evening before stay in view after
  // midnight.
  from_ = new QDateTimeEdit(now.addSecs(-24 * 60 * 60), this);
  from_->setObjectName("from");
  to_ = new QDateTimeEdit(now, this);
  to_->setObjectName("to");
  for (QDateTimeEdit* e : {from_, to_}) {
    // The edits show the same text format Browse sends to the query.
    e->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    e->setCalendarPopup(true);
  }
  keyword_ = new QLineEdit(this);
  keyword_->setObjectName("keyword");
  select_all_ = new QCheckBox(QStringLiteral("全选"), this);
  select_all_->setObjectName("selectAll");
  QPushButton* browse = Button(this, "浏览", "browse");
  QPushButton* find = Button(this, "查找", "find");
  QPushButton* del = Button(this, "删除文章", "deleteSelected");
  QPushButton* again = Button(this, "标记重发", "sendAgain");
  QPushButton* clear = Button(this, "清空记录", "clearAll");
  QPushButton* ok = Button(this, "确定", "ok");

  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel(QStringLiteral("所属方案"), this));
  top->addWidget(plan_);
  top->addWidget(new QLabel(QStringLiteral("从"), this));
  top->addWidget(from_);
  top->addWidget(new QLabel(QStringLiteral("到"), this));
  top->addWidget(to_);
  top->addWidget(browse);
  top->addStretch();
  auto* search = new QHBoxLayout;
  search->addWidget(new QLabel(QStringLiteral("标题关键词"), this));
  search->addWidget(keyword_, 1);
  search->addWidget(find);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(select_all_);
  buttons->addStretch();
  for (QPushButton* b : {del, again, clear, ok}) buttons->addWidget(b);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(search);
  layout->addWidget(grid_, 1);
  layout->addLayout(buttons);

  connect(plan_, &QComboBox::activated, this, [this] { FilterByPlan(); });
  connect(browse, &QPushButton::clicked, this, &PublishedWindow::Browse);
  connect(find, &QPushButton::clicked, this, &PublishedWindow::Find);
  connect(keyword_, &QLineEdit::returnPressed, this, &PublishedWindow::Find);
  connect(del, &QPushButton::clicked, this, &PublishedWindow::DeleteSelected);
  connect(again, &QPushButton::clicked, this, &PublishedWindow::SendAgain);
  connect(clear, &QPushButton::clicked, this, &PublishedWindow::ClearAll);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(select_all_, &QCheckBox::clicked, this, [this](bool on) {
    if (on) grid_->selectAll();
    else grid_->clearSelection();
  });

  // The window opens on the posted rows of all plans, capped at kPlanRowLimit rows.
  FilterByPlan();
  widgets::FitToScreen(this);
}

void PublishedWindow::SetScript(GridScript script) { grid_->setFont(GridFont(script)); }

std::optional<int64_t> PublishedWindow::ChosenPlan() const {
  QVariant id = plan_->currentData();
  // "全部" has invalid data, which becomes nullopt: no plan condition.
  return id.isValid() ? std::optional<int64_t>(id.toLongLong()) : std::nullopt;
}

void PublishedWindow::FilterByPlan() {
  storage::ArticleFilter f = Side(true);
  f.planid = ChosenPlan();
  // Only choosing a plan sets this cap; Browse and Find leave the filter's default limit.
  f.limit = kPlanRowLimit;
  model_->Open(f);
}

void PublishedWindow::Browse() {
  // A busy cursor covers Open, which reads every id in the range before returning.
  QApplication::setOverrideCursor(Qt::BusyCursor);
  const QString format = QStringLiteral("yyyy-MM-dd HH:mm:ss");
  storage::ArticleFilter f = Side(true);
  f.planid = ChosenPlan();
  f.posttime_from = from_->dateTime().toString(format).toStdString();
  // Both bounds go to the query as text in the format the date edits display.
  f.posttime_to = to_->dateTime().toString(format).toStdString();
  f.range_on_posted = true;
  model_->Open(f);
  QApplication::restoreOverrideCursor();
}

void PublishedWindow::Find() {
  storage::ArticleFilter f = Side(true);
  // Find searches by title alone: the plan and time range chosen above are not applied.
  f.title_contains = keyword_->text().toStdString();
  model_->Open(f);
}

void PublishedWindow::FinishChange() {
  // This window has no edit boxes, so only the reopen and the 全选 reset are needed.
  model_->Reopen();
  select_all_->setChecked(false);
}

void PublishedWindow::DeleteSelected() {
  if (!widgets::Confirm(this, QStringLiteral("确定删除？"))) return;
  storage::DeleteArticles(db_, model_->IdsIn(grid_->selectionModel()->selection()));
  FinishChange();
}

void PublishedWindow::SendAgain() {
  const std::vector<int64_t> ids = model_->IdsIn(grid_->selectionModel()->selection());
  // Unlike deletion, an empty selection is refused before any question.
  if (ids.empty()) {
    widgets::Inform(this, QStringLiteral("请先选择要重发的文章。"));
    return;
  }
  // Only the target's duplicate check stands between these rows and a
  // second copy on the site: ask first.
  if (!widgets::Confirm(this, QStringLiteral("确定将选中的 %1 篇文章标记为重发？\n"
                                             "它们将回到未发布队列，下次处理时重新发送到目标网站。")
                                  .arg(ids.size())))
    return;
  // Clearing both processed and posted puts the rows back on the unposted side as pending, so they
  // leave this grid on reopen and show under 待处理 in the unpublished window.
  storage::MarkArticles(db_, ids, Flags(false, false));
  FinishChange();
}

void PublishedWindow::ClearAll() {
  if (!widgets::Confirm(this, QStringLiteral("您确定要清空所有的已发布文章记录？"))) return;
  storage::ClearArticles(db_, true);
  FinishChange();
}

}  // namespace kestrin::gui
