/*
 * Gathers the posting figures from the stored counters and shows them in a separate window with
 * two tabs. ReadStatsFigures does all the reading into a StatsFigures value. StatsPage::Refresh
 * turns that value into totals, a table of plans and bar charts, and Draw builds each chart anew.
 * The plan chooser's item data (0 for all plans, else a plan id) is passed back into
 * ReadStatsFigures as the chosen plan. Refresh runs from the constructor, the 刷新 button, the
 * chooser, a double-click on a plan and a 30-second timer that only ticks while the page is shown.
 */
#include "gui/stats_page.h"

#include <QBarSeries>
#include <QBarSet>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QValueAxis>
#include <QVBoxLayout>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include "storage/article_queries.h"
#include "storage/console_store.h"
#include "storage/counters.h"
#include "storage/database.h"
#include "storage/errflag.h"
#include "storage/local_time.h"

namespace kestrin::gui {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

std::string Day(std::time_t t) { return storage::FormatLocalTime(t, storage::kDateFormat); }

// Zero or a negative time means "none" and is shown as "-".
std::string Time(int64_t t) {
  return t > 0 ? storage::FormatLocalTime(static_cast<std::time_t>(t), "%Y-%m-%d %H:%M:%S") : "-";
}

// A failure state: an errflag other than the post in doubt, which is kept
// apart.
bool IsFailure(int state) { return state > 0 && state != storage::kErrPostInDoubt; }

// values is only read while Draw runs, so it may point into a local StatsFigures.
struct Series {
  QString name;
  const std::vector<int64_t>* values;
};

// Redraws `view` as bars over `labels`, one set per series.
void Draw(QChartView* view, const QString& title, const std::vector<std::string>& labels,
          const std::vector<Series>& series) {
  // Each call builds a whole new chart rather than updating the old one, so series, axes and
  // legend never carry over from the last refresh.
  auto* chart = new QChart;
  chart->setTitle(title);
  auto* bars = new QBarSeries;
  int64_t most = 0;
  for (const Series& s : series) {
    auto* set = new QBarSet(s.name);
    for (int64_t v : *s.values) {
      *set << static_cast<qreal>(v);
      most = std::max(most, v);
    }
    bars->append(set);
  }
  chart->addSeries(bars);
  // Bars stand at 0, 1, 2...; a few of their labels are written, evenly
  // spaced, so that they stay legible at any width.
  auto* x = new QCategoryAxis;
  const int n = static_cast<int>(labels.size());
  // About four labels are written, and the last bar always gets one. For example, with 60 bars
  // step is (60+3)/4 = 15 and labels go at 14, 29, 44 and 59. With 24 bars step is 6, giving 5,
  // 11, 17 and 23.
  const int step = std::max(1, (n + 3) / 4);
  for (int i = (n - 1) % step; i < n; i += step) x->append(Q(labels[static_cast<std::size_t>(i)]), i);
  x->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
  x->setRange(-0.5, n - 0.5);
  x->setGridLineVisible(false);
  chart->addAxis(x, Qt::AlignBottom);
  bars->attachAxis(x);
  auto* y = new QValueAxis;
  // Whole numbers: the axis ends on a multiple of its ticks.
  const int64_t top = std::max<int64_t>(4, (most + 3) / 4 * 4);
  y->setRange(0, static_cast<qreal>(top));
  y->setTickCount(5);
  y->setLabelFormat("%d");
  chart->addAxis(y, Qt::AlignLeft);
  bars->attachAxis(y);
  // A legend only appears when there is more than one series to tell apart.
  chart->legend()->setVisible(series.size() > 1);
  chart->legend()->setAlignment(Qt::AlignTop);
  QChart* old = view->chart();
  view->setChart(chart);
  // The view gives up ownership of the chart it replaces, so the old chart is deleted here, after
  // the new one is in place.
  delete old;
}

// The caption goes in row 0 and the value in row 1 of the given column, at twice the font size and
// bold. The value label is returned so Refresh can set its text.
QLabel* Total(QWidget* parent, QGridLayout* grid, int column, const char* caption, const char* name) {
  auto* title = new QLabel(QString::fromUtf8(caption), parent);
  auto* value = new QLabel(QStringLiteral("0"), parent);
  value->setObjectName(name);
  QFont big = value->font();
  big.setPointSizeF(big.pointSizeF() * 2);
  big.setBold(true);
  value->setFont(big);
  grid->addWidget(title, 0, column);
  grid->addWidget(value, 1, column);
  return value;
}

QChartView* ChartView(QWidget* parent, const char* name) {
  auto* view = new QChartView(parent);
  view->setObjectName(name);
  view->setRenderHint(QPainter::Antialiasing);
  view->setMinimumHeight(220);
  return view;
}

}  // namespace

bool ReadStatsFigures(storage::Database& db, int chosen_plan, StatsFigures& out) {
  // Clears everything first, so no figure from an earlier read survives. After a failed read the
  // later reads still run, and failed_read keeps only the first error.
  out = StatsFigures{};
  bool ok = true;
  auto failed_read = [&] {
    if (ok) out.error = db.error();
    ok = false;
  };
  storage::StateCounts counts;
  if (!storage::ReadStateCounts(db, counts)) failed_read();
  // State 0 or below is counted only when it is the queued or posted state. Every other state
  // above zero that is not the post-in-doubt state counts as failed.
  for (const auto& [plan, states] : counts)
    for (const auto& [state, n] : states) {
      if (state == storage::kStateQueued) out.queued += n;
      else if (state == storage::kStatePosted) out.posted += n;
      else if (state == storage::kErrPostInDoubt) out.doubt += n;
      else if (state > 0) out.failed += n;
    }

  out.now = storage::DatabaseNow(db);
  const std::time_t now_t = static_cast<std::time_t>(out.now);
  // The 60 whole minutes up to and including the current one. For example, now = 7230 gives
  // minutes 61 to 120. A minute with no row gets 0, so perMinute always lines up with its 60
  // labels.
  const int64_t minute_now = out.now / 60;
  std::map<int64_t, int64_t> minutes;
  if (!storage::ReadPostsPerMinute(db, minute_now - 59, minutes)) failed_read();
  for (int64_t m = minute_now - 59; m <= minute_now; ++m) {
    out.minuteLabels.push_back(storage::FormatLocalTime(static_cast<std::time_t>(m * 60), "%H:%M"));
    auto it = minutes.find(m);
    out.perMinute.push_back(it == minutes.end() ? 0 : it->second);
  }

  std::map<int, storage::PlanRunState> runs;
  if (!storage::ReadPlanRunStates(db, runs)) failed_read();
  std::set<int> ticked;
  {
    // The ticked plans are stored as comma-separated ids. Only words of digits under 10 characters
    // long are taken, which keeps std::stoi within int. For example, "3,x,12," gives {3, 12}.
    std::stringstream in(storage::StoredTickedPlans(db));
    std::string word;
    while (std::getline(in, word, ','))
      if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos && word.size() < 10)
        ticked.insert(std::stoi(word));
  }
  const std::string today = Day(now_t);
  std::map<int, std::pair<int64_t, int64_t>> posts;
  // Seven local days ending today; the first of the pair becomes the plan's 7-day count and the
  // second its count for today.
  if (!storage::ReadPostsPerPlan(db, Day(now_t - 6 * 86400), today, posts)) failed_read();
  for (const auto& p : storage::ListPlanNames(db)) {
    StatsFigures::Plan row;
    row.id = static_cast<int>(p.id);
    row.name = p.name;
    row.ticked = ticked.count(row.id) > 0;
    // Per plan, each failure cause with a count above zero becomes its own "cause：n" line. A
    // plan's posted count is not kept here.
    if (auto it = counts.find(row.id); it != counts.end())
      for (const auto& [state, n] : it->second) {
        if (state == storage::kStateQueued) row.queued = n;
        else if (state == storage::kErrPostInDoubt) row.doubt = n;
        else if (IsFailure(state) && n > 0)
          row.failed += (row.failed.empty() ? "" : "\n") + storage::ErrflagLabel(state) + "：" + std::to_string(n);
      }
    if (auto it = posts.find(row.id); it != posts.end()) {
      row.week = it->second.first;
      row.today = it->second.second;
    }
    if (auto it = runs.find(row.id); it != runs.end()) {
      row.listlast = it->second.listlast;
      // A rest time already past is shown as none (0), so only a rest still running is displayed.
      row.restuntil = it->second.restuntil > out.now ? it->second.restuntil : 0;
    }
    out.plans.push_back(std::move(row));
  }

  const int64_t hour_now = out.now / 3600;
  std::vector<storage::HourCount> hours;
  // The 24 epoch hours up to the current one. For example, hour_now = 1000 covers hours 977 to
  // 1000.
  if (!storage::ReadHourSums(db, hour_now - 23, chosen_plan, hours)) failed_read();
  out.hourPosted.assign(24, 0);
  out.hourFailed.assign(24, 0);
  for (int64_t h = hour_now - 23; h <= hour_now; ++h)
    out.hourLabels.push_back(storage::FormatLocalTime(static_cast<std::time_t>(h * 3600), "%H:00"));
  for (const auto& h : hours) {
    // Any hour outside the window is skipped. An earlier hour wraps to a huge size_t when cast, so
    // it is caught by i >= 24 just like a later one. For example, hour 980 with hour_now 1000
    // lands at index 3.
    const auto i = static_cast<std::size_t>(h.hour - (hour_now - 23));
    if (i >= 24) continue;
    if (h.what == storage::kStatePosted) out.hourPosted[i] += h.n;
    else if (IsFailure(h.what)) out.hourFailed[i] += h.n;
  }
  std::vector<storage::DayCount> days;
  if (!storage::ReadDaySums(db, Day(now_t - 29 * 86400), chosen_plan, days)) failed_read();
  out.dayPosted.assign(30, 0);
  out.dayFailed.assign(30, 0);
  std::map<std::string, std::size_t> day_index;
  // Labels run from 29 days ago up to today. day_index maps each full day string to its slot, and
  // the label drops the string's first five characters.
  for (int i = 29; i >= 0; --i) {
    const std::string d = Day(now_t - static_cast<std::time_t>(i) * 86400);
    day_index[d] = out.dayLabels.size();
    out.dayLabels.push_back(d.substr(5));
  }
  for (const auto& d : days) {
    auto it = day_index.find(d.day);
    // Rows for a day outside the 30 built above are ignored.
    if (it == day_index.end()) continue;
    if (d.what == storage::kStatePosted) out.dayPosted[it->second] += d.n;
    else if (IsFailure(d.what)) out.dayFailed[it->second] += d.n;
  }
  return ok;
}

// Qt::Window makes the page its own top-level window even though it has a parent. Its object name
// is what ShowStatsPage searches for.
StatsPage::StatsPage(storage::Database& db, QWidget* parent) : QWidget(parent, Qt::Window), db_(db) {
  setObjectName("statsPage");
  setWindowTitle(QStringLiteral("统计"));
  resize(1000, 700);
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  error_ = new QLabel(this);
  error_->setObjectName("statsError");
  error_->setStyleSheet("color: #b00020");
  error_->hide();
  auto* refresh = new QPushButton(QStringLiteral("刷新"), this);
  refresh->setObjectName("statsRefresh");
  top->addWidget(error_, 1);
  top->addStretch();
  top->addWidget(refresh);
  layout->addLayout(top);

  auto* tabs = new QTabWidget(this);
  tabs->setObjectName("statsTabs");
  layout->addWidget(tabs, 1);

  auto* overview = new QWidget(tabs);
  auto* ov = new QVBoxLayout(overview);
  auto* totals = new QGridLayout;
  queued_ = Total(overview, totals, 0, "排队", "totalQueued");
  posted_ = Total(overview, totals, 1, "已发布", "totalPosted");
  failed_ = Total(overview, totals, 2, "失败", "totalFailed");
  doubt_ = Total(overview, totals, 3, "发布结果未知", "totalDoubt");
  ov->addLayout(totals);
  per_minute_ = ChartView(overview, "perMinute");
  ov->addWidget(per_minute_, 1);
  tabs->addTab(overview, QStringLiteral("总览"));

  auto* plans = new QWidget(tabs);
  auto* pl = new QVBoxLayout(plans);
  plans_ = new QTableWidget(plans);
  plans_->setObjectName("plans");
  plans_->setColumnCount(9);
  plans_->setHorizontalHeaderLabels({QStringLiteral("方案"), QStringLiteral("勾选"), QStringLiteral("排队"),
                                     QStringLiteral("今日发布"), QStringLiteral("7天发布"),
                                     QStringLiteral("失败（原因）"), QStringLiteral("发布结果未知"),
                                     QStringLiteral("上次读取列表"), QStringLiteral("休息至")});
  plans_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  plans_->setSelectionBehavior(QAbstractItemView::SelectRows);
  plans_->verticalHeader()->hide();
  plans_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  plans_->horizontalHeader()->setStretchLastSection(true);
  // The stretch factor of 1 here against 2 for the charts gives the charts two thirds of the
  // height.
  pl->addWidget(plans_, 1);  // the charts get twice its height
  auto* choose = new QHBoxLayout;
  choose->addWidget(new QLabel(QStringLiteral("图表:"), plans));
  chosen_ = new QComboBox(plans);
  chosen_->setObjectName("chartPlan");
  // Data 0 stands for every plan, the same value ReadStatsFigures takes for no single plan.
  chosen_->addItem(QStringLiteral("全部方案"), 0);
  choose->addWidget(chosen_);
  choose->addStretch();
  pl->addLayout(choose);
  auto* charts = new QHBoxLayout;
  per_hour_ = ChartView(plans, "perHour");
  per_day_ = ChartView(plans, "perDay");
  charts->addWidget(per_hour_);
  charts->addWidget(per_day_);
  pl->addLayout(charts, 2);
  tabs->addTab(plans, QStringLiteral("方案"));

  timer_ = new QTimer(this);
  timer_->setInterval(30000);
  connect(timer_, &QTimer::timeout, this, &StatsPage::Refresh);
  connect(refresh, &QPushButton::clicked, this, &StatsPage::Refresh);
  // activated fires only when the user picks an item, so the setCurrentIndex calls in Refresh
  // cannot start another refresh through this connection.
  connect(chosen_, &QComboBox::activated, this, &StatsPage::Refresh);
  // A plan's row chooses its charts.
  connect(plans_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
    // Column 0 carries the plan id in Qt::UserRole, set by Refresh. A plan no longer in the
    // chooser leaves the choice as it was.
    const int at = chosen_->findData(plans_->item(row, 0)->data(Qt::UserRole));
    if (at >= 0) chosen_->setCurrentIndex(at);
    Refresh();
  });
  Refresh();
}

void StatsPage::Refresh() {
  // The choice is read before the chooser is rebuilt below, so the figures are for the plan shown
  // until now.
  const int chosen = chosen_->currentData().toInt();
  StatsFigures f;
  // On a failed read the partial figures are still shown, under the error line.
  if (ReadStatsFigures(db_, chosen, f)) {
    error_->hide();
  } else {
    error_->setText(QStringLiteral("无法读取统计：") + Q(f.error));
    error_->show();
  }
  queued_->setText(QString::number(f.queued));
  posted_->setText(QString::number(f.posted));
  failed_->setText(QString::number(f.failed));
  doubt_->setText(QString::number(f.doubt));
  Draw(per_minute_, QStringLiteral("最近一小时每分钟发布的文章"), f.minuteLabels,
       {{QStringLiteral("发布"), &f.perMinute}});

  plans_->setRowCount(static_cast<int>(f.plans.size()));
  auto cell = [this](int row, int column, const QString& text, bool number) {
    auto* item = new QTableWidgetItem(text);
    if (number) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    plans_->setItem(row, column, item);
    return item;
  };
  // The chooser keeps the plan it shows while the list of plans changes.
  chosen_->blockSignals(true);
  while (chosen_->count() > 1) chosen_->removeItem(1);
  for (std::size_t i = 0; i < f.plans.size(); ++i) {
    const auto& p = f.plans[i];
    const int r = static_cast<int>(i);
    cell(r, 0, Q(p.name), false)->setData(Qt::UserRole, p.id);
    cell(r, 1, p.ticked ? QStringLiteral("✔") : QString(), false);
    cell(r, 2, QString::number(p.queued), true);
    cell(r, 3, QString::number(p.today), true);
    cell(r, 4, QString::number(p.week), true);
    cell(r, 5, p.failed.empty() ? QStringLiteral("0") : Q(p.failed), false);
    cell(r, 6, QString::number(p.doubt), true);
    cell(r, 7, Q(Time(p.listlast)), false);
    cell(r, 8, Q(Time(p.restuntil)), false);
    chosen_->addItem(Q(p.name), p.id);
  }
  const int at = chosen_->findData(chosen);
  // If the chosen plan has disappeared, the chooser falls back to all plans.
  chosen_->setCurrentIndex(at >= 0 ? at : 0);
  chosen_->blockSignals(false);
  plans_->resizeRowsToContents();

  // The chart titles name the plan shown in the chooser, or 全部方案 when item 0 is selected.
  const QString who = chosen_->currentIndex() > 0 ? QStringLiteral("方案“") + chosen_->currentText() + QStringLiteral("”")
                                                  : QStringLiteral("全部方案");
  Draw(per_hour_, who + QStringLiteral(" 24 小时内每小时发布和失败"), f.hourLabels,
       {{QStringLiteral("发布"), &f.hourPosted}, {QStringLiteral("失败"), &f.hourFailed}});
  Draw(per_day_, who + QStringLiteral(" 30 天内每天发布和失败"), f.dayLabels,
       {{QStringLiteral("发布"), &f.dayPosted}, {QStringLiteral("失败"), &f.dayFailed}});
}

void StatsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The timer runs only while the page is visible; hideEvent stops it, so a hidden page does no
  // reads.
  timer_->start();
}

void StatsPage::hideEvent(QHideEvent* event) {
  timer_->stop();
  QWidget::hideEvent(event);
}

StatsPage* ShowStatsPage(storage::Database& db, QWidget* parent) {
  // parent is dereferenced, so it must not be null. Only a direct child named statsPage is reused,
  // which gives one page per parent.
  auto* page = parent->findChild<StatsPage*>("statsPage", Qt::FindDirectChildrenOnly);
  if (!page) page = new StatsPage(db, parent);
  else page->Refresh();
  page->show();
  page->raise();
  page->activateWindow();
  return page;
}

}  // namespace kestrin::gui
