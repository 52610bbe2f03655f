// The 统计 page over a small queue: its totals, plan rows and charts show the
// counters' figures, a plan chosen for the charts shows its own, and with
// KESTRIN_SCREENSHOT_DIR set (under xvfb-run, QT_QPA_PLATFORM=xcb) it is
// saved as the screen shows it, filling the screen.
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QScreen>
#include <QTabWidget>
#include <QTableWidget>
#include <QThread>

#include "gui/stats_page.h"
#include "gui_support.h"
#include "storage/database.h"
#include "storage/errflag.h"
#include "storage/list_store.h"

namespace kestrin::test {
namespace {

class StatsPageTest : public GuiTest {
 protected:
  // 甲: 3 queued, 2 posted, 1 failed while fetching pages, 1 in doubt;
  // 乙: 1 queued, 1 posted, 2 failed while posting. Every mark made now.
  void SetUp() override {
    GuiTest::SetUp();
    if (HasFatalFailure()) return;
    const int64_t g = AddGroup("站点");
    jia_ = AddPlan(g, "甲");
    yi_ = AddPlan(g, "乙");
    ASSERT_TRUE(db().Execute("update base set recplansel='," + std::to_string(jia_) + ",'"));
    auto add = [this](int64_t plan, int n, int err, bool post) {
      for (int i = 0; i < n; ++i) {
        const int64_t id = AddArticle(plan, "文章" + std::to_string(++made_));
        if (err >= 0) {
          ASSERT_TRUE(storage::MarkArticle(db(), static_cast<int>(id), err, true, post));
        }
      }
    };
    add(jia_, 3, -1, false);
    add(jia_, 2, storage::kErrNone, true);
    add(jia_, 1, storage::kErrPages, false);
    add(jia_, 1, storage::kErrPostInDoubt, false);
    add(yi_, 1, -1, false);
    add(yi_, 1, storage::kErrNone, true);
    add(yi_, 2, storage::kErrPost, false);
  }

  template <typename T>
  static T* Find(QWidget& w, const char* name) {
    T* found = w.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  // The sum of the bar set `set` of a chart.
  static qreal Sum(QWidget& w, const char* chart, const QString& set) {
    auto* view = Find<QChartView>(w, chart);
    if (!view) return -1;
    for (QAbstractSeries* s : view->chart()->series())
      if (auto* bars = qobject_cast<QBarSeries*>(s))
        for (QBarSet* b : bars->barSets())
          if (b->label() == set) return b->sum();
    return -1;
  }
  int Row(QTableWidget& table, const QString& plan) {
    for (int r = 0; r < table.rowCount(); ++r)
      if (table.item(r, 0)->text() == plan) return r;
    return -1;
  }

  int64_t jia_ = 0, yi_ = 0;
  int made_ = 0;
};

TEST_F(StatsPageTest, ShowsTheCountersOfTheQueue) {
  QWidget owner;
  gui::StatsPage* page = gui::ShowStatsPage(db(), &owner);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(gui::ShowStatsPage(db(), &owner), page);  // one page per window
  EXPECT_FALSE(Find<QLabel>(*page, "statsError")->isVisible());
  EXPECT_EQ(Find<QLabel>(*page, "totalQueued")->text(), "4");
  EXPECT_EQ(Find<QLabel>(*page, "totalPosted")->text(), "3");
  EXPECT_EQ(Find<QLabel>(*page, "totalFailed")->text(), "3");
  EXPECT_EQ(Find<QLabel>(*page, "totalDoubt")->text(), "1");
  EXPECT_EQ(Sum(*page, "perMinute", "发布"), 3);

  auto* plans = Find<QTableWidget>(*page, "plans");
  ASSERT_NE(plans, nullptr);
  ASSERT_EQ(plans->rowCount(), 2);
  struct Want {
    const char* plan;
    const char* ticked;
    const char* queued;
    const char* today;
    const char* week;
    const char* doubt;
  } wants[] = {{"甲", "✔", "3", "2", "2", "1"}, {"乙", "", "1", "1", "1", "0"}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.plan);
    const int r = Row(*plans, QString::fromUtf8(w.plan));
    ASSERT_GE(r, 0);
    EXPECT_EQ(plans->item(r, 1)->text(), QString::fromUtf8(w.ticked));
    EXPECT_EQ(plans->item(r, 2)->text(), w.queued);
    EXPECT_EQ(plans->item(r, 3)->text(), w.today);
    EXPECT_EQ(plans->item(r, 4)->text(), w.week);
    EXPECT_EQ(plans->item(r, 6)->text(), w.doubt);
  }
  // Failures by cause, in the labels the other lists use.
  EXPECT_EQ(plans->item(Row(*plans, "乙"), 5)->text(),
            QString::fromStdString(storage::ErrflagLabel(storage::kErrPost) + "：2"));
  EXPECT_EQ(plans->item(Row(*plans, "甲"), 5)->text(),
            QString::fromStdString(storage::ErrflagLabel(storage::kErrPages) + "：1"));

  // Every plan together, then one: the charts of hours and days follow.
  struct Chart {
    int index;  // in the chooser: 0 every plan
    qreal posted, failed;
  } charts[] = {{0, 3, 3}, {2, 1, 2}, {1, 2, 1}};
  auto* chooser = Find<QComboBox>(*page, "chartPlan");
  ASSERT_EQ(chooser->count(), 3);
  for (const Chart& c : charts) {
    SCOPED_TRACE(c.index);
    chooser->setCurrentIndex(c.index);
    emit chooser->activated(c.index);
    EXPECT_EQ(chooser->currentIndex(), c.index);
    EXPECT_EQ(Sum(*page, "perHour", "发布"), c.posted);
    EXPECT_EQ(Sum(*page, "perHour", "失败"), c.failed);
    EXPECT_EQ(Sum(*page, "perDay", "发布"), c.posted);
    EXPECT_EQ(Sum(*page, "perDay", "失败"), c.failed);
  }

  // New work shows on the next refresh.
  const int64_t id = AddArticle(yi_, "新文章");
  ASSERT_TRUE(storage::MarkArticle(db(), static_cast<int>(id), storage::kErrNone, true, true));
  page->Refresh();
  EXPECT_EQ(Find<QLabel>(*page, "totalPosted")->text(), "4");
  EXPECT_EQ(Sum(*page, "perMinute", "发布"), 4);
  EXPECT_EQ(Sum(*page, "perHour", "发布"), 2);  // 乙 still chosen
}

TEST_F(StatsPageTest, ScreenshotFillingTheScreen) {
  const QString out = qEnvironmentVariable("KESTRIN_SCREENSHOT_DIR");
  if (out.isEmpty()) GTEST_SKIP() << "KESTRIN_SCREENSHOT_DIR not set";
  QWidget owner;
  gui::StatsPage* page = gui::ShowStatsPage(db(), &owner);
  page->setGeometry(page->screen()->availableGeometry());
  for (const int tab : {0, 1}) {
    page->findChild<QTabWidget*>("statsTabs")->setCurrentIndex(tab);
    for (int i = 0; i < 20; ++i) {
      QCoreApplication::processEvents();
      QThread::msleep(50);
    }
    QPixmap shot = page->screen()->grabWindow(page->winId());
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(
        shot.save(out + QString("/stats_%1x%2_%3.png").arg(shot.width()).arg(shot.height()).arg(tab)));
  }
}

}  // namespace
}  // namespace kestrin::test
