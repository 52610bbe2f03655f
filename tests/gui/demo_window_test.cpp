// The window's demo: offered on a first start with no plans, and under
// 帮助 → 演示方案. It runs the demo's sites inside the program, adds the
// demo's rules and plan, ticks the plan and starts automatic work; the grid
// then shows the articles marked and the log panes fill.
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include "gui/article_model.h"
#include "gui/demo_summary_window.h"
#include "gui/log_panes.h"
#include "gui/main_window.h"
#include "gui_support.h"
#include "demo/demo_site.h"
#include "storage/article_queries.h"
#include "storage/database.h"

namespace kestrin::test {
namespace {

class DemoWindowTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    session_->settings.delaytime = 0;  // the next list page at once
  }
  std::unique_ptr<gui::MainWindow> Make() {
    gui::MainWindow::Options o;  // steps on the run thread as in the program
    o.timer = false;             // ticks by hand
    o.autostart_path = dir_.File("autostart/kestrin.desktop");
    return std::make_unique<gui::MainWindow>(*session_, db(), o);
  }
  static QTreeWidgetItem* PlanItem(gui::MainWindow& w, const QString& name) {
    auto found = w.tree()->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
  }
  static QString Pane(gui::MainWindow& w, run::Pane pane) {
    QCoreApplication::processEvents();
    return w.panes()->pane(pane)->toPlainText();
  }
  // Waits until no step runs and the window has heard of its end.
  static void Settle(gui::MainWindow& w) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w.controller().Busy(); }, 30000));
    w.WaitForSteps();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  int64_t Count(const std::string& sql) { return db().QueryInt(sql).value_or(-1); }
  // Ticks until every queued demo article is marked and both list pages
  // have been read (at most `ticks`).
  void RunDemo(gui::MainWindow& w, int ticks = 60) {
    for (int i = 0; i < ticks; ++i) {
      w.Tick();
      Settle(w);
      if (Count("select count(*) from list") >= 5 &&
          Count("select count(*) from list where actionflag=0") == 0 &&
          Pane(w, run::Pane::kWork).count("执行：采集目录开始") >= 2)
        break;
    }
  }
};

TEST_F(DemoWindowTest, FirstStartOffersTheDemoAndTheHelpEntryRunsIt) {
  auto w = Make();
  answer_ = false;
  w->StartUp();
  ASSERT_EQ(asked_.size(), 1);
  EXPECT_TRUE(asked_[0].contains("演示方案")) << asked_[0].toStdString();
  EXPECT_EQ(w->tree()->topLevelItemCount(), 0);  // declined: nothing added

  auto* entry = w->findChild<QAction*>("menuDemo");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->text(), "演示方案");
  entry->trigger();
  Settle(*w);
  EXPECT_EQ(asked_.size(), 1);  // the first start's question was enough
  EXPECT_TRUE(told_.isEmpty()) << told_.join('\n').toStdString();
  QTreeWidgetItem* plan = PlanItem(*w, "演示方案");
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->checkState(0), Qt::Checked);
  EXPECT_TRUE(w->controller().AutoMode());

  RunDemo(*w);
  // Published, duplicate and sensitive articles, all marked, in the grid.
  EXPECT_GE(Count("select count(*) from list where postflag=1"), 3);
  EXPECT_EQ(Count("select count(*) from list where errflag=1"), 1);
  EXPECT_EQ(Count("select count(*) from list where chkflag=1"), 1);
  gui::ArticleModel* grid = w->grid_model();
  int published = 0;
  for (int r = 0; r < grid->rowCount(); ++r) {
    const auto* row = grid->RowAt(r);
    if (!row || !row->postflag || !row->actionflag) continue;
    ++published;
    EXPECT_EQ(grid->data(grid->index(r, 2)).toString(), "Yes");
  }
  EXPECT_GE(published, 1) << Pane(*w, run::Pane::kWork).toStdString();
  const QString work = Pane(*w, run::Pane::kWork);
  EXPECT_TRUE(work.contains("状态：文章处理结束")) << work.toStdString();
  EXPECT_TRUE(Pane(*w, run::Pane::kSource).contains("Kestrin 演示"));
  EXPECT_TRUE(Pane(*w, run::Pane::kSend).contains("title="));
  EXPECT_TRUE(Pane(*w, run::Pane::kReturn).contains(">>发布返回代码："));

  // What a person sees, at 1024 × 768.
  const QString out = qEnvironmentVariable("KESTRIN_SCREENSHOT_DIR");
  if (!out.isEmpty()) {
    w->resize(1024, 768);
    w->show();
    for (int i = 0; i < 20; ++i) {
      QCoreApplication::processEvents();
      QThread::msleep(50);
    }
    QPixmap shot = w->screen()->grabWindow(w->winId());
    if (shot.isNull()) shot = w->grab();
    EXPECT_TRUE(shot.save(out + "/main_window_demo.png"));
  }

  // Used again in the same run: the same plan is run, nothing more added.
  w->StopWork();
  Settle(*w);
  entry->trigger();
  Settle(*w);
  EXPECT_EQ(Count("select count(*) from plan"), 1);
  EXPECT_TRUE(w->controller().AutoMode());
  w->StopWork();
  Settle(*w);
}

// When the demo's queue is done, automatic work stops by itself (the grid
// keeps its marked articles) and the summary shows what happened, with
// buttons to the published articles and the demo's three rules.
TEST_F(DemoWindowTest, TheEndOfTheDemoStopsAndShowsItsSummary) {
  auto w = Make();
  w->StartUp();  // the first start's offer, accepted
  ASSERT_EQ(asked_.size(), 1);
  Settle(*w);
  ASSERT_TRUE(w->controller().AutoMode());
  for (int i = 0; i < 80 && !w->demo_summary(); ++i) {
    w->Tick();
    Settle(*w);
  }
  gui::DemoSummaryWindow* summary = w->demo_summary();
  ASSERT_NE(summary, nullptr) << Pane(*w, run::Pane::kWork).toStdString();
  EXPECT_FALSE(w->controller().AutoMode());
  EXPECT_TRUE(summary->isVisible());
  EXPECT_EQ(summary->windowTitle(), "演示结果");
  const QStringList lines = summary->lines();
  for (const char* expected : {"入队链接: 5", "已发布文章: 3", "跳过（目标网站已有）: 1", "跳过（含敏感词）: 1",
                               "下载文件: 6（其中加水印的图片 3 张）", "目标网站收到: 检查 4 次，发布 3 次，回复 3 次"})
    EXPECT_TRUE(lines.contains(QString::fromUtf8(expected))) << expected << "\n" << lines.join('\n').toStdString();
  // What a person sees, at the screen's size.
  if (const QString out = qEnvironmentVariable("KESTRIN_SCREENSHOT_DIR"); !out.isEmpty()) {
    w->show();
    summary->raise();
    QTest::qWait(500);
    EXPECT_TRUE(GrabAsShown(w.get()).save(out + "/demo_summary.png"));
  }
  // The grid keeps what was done; no further list step empties it.
  const int rows = w->grid_model()->rowCount();
  EXPECT_GT(rows, 0);
  for (int i = 0; i < 5; ++i) {
    w->Tick();
    Settle(*w);
  }
  EXPECT_EQ(w->grid_model()->rowCount(), rows);
  EXPECT_EQ(Pane(*w, run::Pane::kWork).count("执行：采集目录开始"), 2);

  // Its buttons open the published list and each rule in its editor.
  const struct {
    const char* button;
    const char* window;
    const char* shows;  // the rule's name, or a title the window shows
  } cases[] = {{"openPublished", "", "已发布文章列表"},
               {"openCollectRule", "TFrm_pz_cj", "演示来源站"},
               {"openMiddleRule", "TFrm_pz_mg", "演示处理"},
               {"openPublishRule", "TFrm_pz_post", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    QString title, object, rule;
    QTimer::singleShot(0, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal) return;
      title = modal->windowTitle();
      object = modal->objectName();
      if (auto* name = modal->findChild<QLabel*>("ruleName")) rule = name->text();
      modal->close();
    });
    auto* button = summary->findChild<QPushButton*>(c.button);
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(w->controller().Busy());
    button->click();
    EXPECT_TRUE(told_.isEmpty()) << told_.join('\n').toStdString();
    if (*c.window) {
      EXPECT_EQ(object, QString::fromUtf8(c.window));
      EXPECT_FALSE(rule.isEmpty());
      if (*c.shows) {
        EXPECT_EQ(rule, QString::fromUtf8(c.shows));
      }
    } else {
      EXPECT_EQ(title, QString::fromUtf8(c.shows));
    }
  }
  EXPECT_TRUE(told_.isEmpty()) << told_.join('\n').toStdString();
}

// On several workers the single run thread takes no step: the demo still
// ends with its summary, and the grid draws every row with the marks the
// workers wrote. A demo in a later session adds a plan named apart, whose
// summary counts its own files only.
TEST_F(DemoWindowTest, OnWorkersTheDemoEndsAndALaterDemoCountsItsOwnFiles) {
  session_->settings.workers = 3;
  // Workers read a list again as soon as its interval allows: with none,
  // three workers would read the demo's lists without pause once the queue
  // is empty, and the workers would never be idle.
  session_->settings.delaytime = 1;
  for (const char* name : {"演示方案", "演示方案2"}) {
    SCOPED_TRACE(name);
    auto w = Make();
    w->StartUp();
    if (w->tree()->topLevelItemCount() == 0) {
      ASSERT_EQ(asked_.size(), 1);  // the first start's offer, accepted
    } else {
      w->findChild<QAction*>("menuDemo")->trigger();
    }
    ASSERT_TRUE(w->controller().AutoMode());
    ASSERT_NE(PlanItem(*w, QString::fromUtf8(name)), nullptr);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          w->Tick();
          return w->demo_summary() != nullptr;
        },
        60000))
        << Pane(*w, run::Pane::kWork).toStdString();
    EXPECT_TRUE(Pane(*w, run::Pane::kWork).contains("[线程"));  // the workers did the steps
    EXPECT_FALSE(w->controller().AutoMode());
    // The heading names this demo's own plan.
    bool named = false;
    for (const QLabel* label : w->demo_summary()->findChildren<QLabel*>())
      named = named || label->text().startsWith(QString::fromUtf8(name) + QStringLiteral("的文章已全部处理"));
    EXPECT_TRUE(named);
    const QStringList lines = w->demo_summary()->lines();
    for (const char* expected : {"入队链接: 5", "已发布文章: 3", "下载文件: 6（其中加水印的图片 3 张）",
                                 "目标网站收到: 检查 4 次，发布 3 次，回复 3 次"})
      EXPECT_TRUE(lines.contains(QString::fromUtf8(expected))) << expected << "\n" << lines.join('\n').toStdString();
    // Every row in view shows the outcome its worker wrote.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    gui::ArticleModel* grid = w->grid_model();
    ASSERT_GT(grid->rowCount(), 0);
    for (int r = 0; r < grid->rowCount(); ++r) {
      const storage::ArticleRow* row = grid->RowAt(r);
      ASSERT_NE(row, nullptr);
      const std::string id = std::to_string(grid->IdAt(r));
      EXPECT_EQ(row->errflag, Count("select errflag from list where id=" + id)) << row->title;
      EXPECT_EQ(row->postflag, Count("select postflag from list where id=" + id) == 1) << row->title;
      EXPECT_TRUE(row->actionflag) << row->title;
    }
    if (const QString out = qEnvironmentVariable("KESTRIN_SCREENSHOT_DIR"); !out.isEmpty() && w->pool()) {
      w->show();
      w->demo_summary()->raise();
      QTest::qWait(500);
      EXPECT_TRUE(GrabAsShown(w.get()).save(out + "/demo_on_workers_" + QString::fromUtf8(name) + ".png"));
    }
    w.reset();
  }
  EXPECT_EQ(Count("select count(*) from plan where name='演示方案'"), 1);
  EXPECT_EQ(Count("select count(*) from plan where name='演示方案2'"), 1);
  // The first start's plan, whose sites ended with it, was unticked.
  auto w = Make();
  w->StartUp();
  ASSERT_NE(PlanItem(*w, "演示方案"), nullptr);
  EXPECT_EQ(PlanItem(*w, "演示方案")->checkState(0), Qt::Unchecked);
}

// With plans of the user's own, the entry asks before adding anything, and
// a start that did not make the database offers nothing.
TEST_F(DemoWindowTest, DatabaseWithPlansIsAskedFirst) {
  const int64_t g = AddGroup("新闻");
  AddPlan(g, "我的方案");
  auto w = Make();
  w->StartUp();
  EXPECT_TRUE(asked_.isEmpty());  // there are plans: no offer

  auto* entry = w->findChild<QAction*>("menuDemo");
  ASSERT_NE(entry, nullptr);
  answer_ = false;
  entry->trigger();
  ASSERT_EQ(asked_.size(), 1);
  EXPECT_TRUE(asked_[0].contains("演示方案"));
  EXPECT_EQ(Count("select count(*) from plan"), 1);
  EXPECT_EQ(Count("select count(*) from rule_c"), 0);
  EXPECT_FALSE(w->controller().AutoMode());

  answer_ = true;
  entry->trigger();
  Settle(*w);
  EXPECT_EQ(Count("select count(*) from plan"), 2);
  ASSERT_NE(PlanItem(*w, "演示方案"), nullptr);
  EXPECT_EQ(PlanItem(*w, "演示方案")->checkState(0), Qt::Checked);
  EXPECT_TRUE(w->controller().AutoMode());
  w->StopWork();
  Settle(*w);
}

}  // namespace
}  // namespace kestrin::test
