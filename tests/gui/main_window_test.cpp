// The main window over the real controller (steps inline): the plan tree and
// its tick check, the busy refusal, start with nothing ticked, the queue grid
// following the selected plan, and the log panes.
#include <QCoreApplication>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTextBlock>
#include <QTreeWidget>

#include "gui/article_model.h"
#include "gui/log_panes.h"
#include "gui/main_window.h"
#include "gui_support.h"
#include "storage/database.h"

namespace kestrin::test {
namespace {

class MainWindowTest : public GuiTest {
 protected:
  std::unique_ptr<gui::MainWindow> Make() {
    gui::MainWindow::Options o;
    o.run_thread = false;
    o.timer = false;
    o.autostart_path = dir_.File("autostart/kestrin.desktop");
    return std::make_unique<gui::MainWindow>(*session_, db(), o);
  }
  static QTreeWidgetItem* PlanItem(gui::MainWindow& w, const QString& name) {
    auto found = w.tree()->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
  }
  static QString PaneText(gui::MainWindow& w, run::Pane pane) {
    QCoreApplication::processEvents();
    return w.panes()->pane(pane)->toPlainText();
  }
};

TEST_F(MainWindowTest, TreeShowsGroupsWithPlansAndRefusesBrokenPlans) {
  int64_t g = AddGroup("新闻");
  AddGroup("空组");
  const int64_t plan = AddPlan(g, "坏方案");  // no rules: the check fails
  auto w = Make();
  ASSERT_EQ(w->tree()->topLevelItemCount(), 1);  // a group without plans does not appear
  EXPECT_EQ(w->tree()->topLevelItem(0)->text(0), "新闻");
  QTreeWidgetItem* item = PlanItem(*w, "坏方案");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->checkState(0), Qt::Unchecked);

  item->setCheckState(0, Qt::Checked);
  QCoreApplication::processEvents();
  EXPECT_EQ(item->checkState(0), Qt::Unchecked);
  EXPECT_FALSE(w->plans().IsTicked(static_cast<int>(plan)));
  ASSERT_EQ(told_.size(), 1);  // the plan check's message
  EXPECT_FALSE(told_.first().isEmpty());
  EXPECT_EQ(session_->settings.recplansel, "");
}

TEST_F(MainWindowTest, BusyWindowRefusesMenusAndManualSteps) {
  auto w = Make();
  w->controller().BeginWork();
  const std::vector<std::pair<const char*, std::function<void()>>> commands = {
      {"settings", [&] { w->OpenSettings(); }},
      {"unpublished", [&] { w->OpenUnpublished(); }},
      {"published", [&] { w->OpenPublished(); }},
      {"collect", [&] { w->CollectNow(); }},
      {"process", [&] { w->ProcessNow(); }},
  };
  for (const auto& [name, run] : commands) {
    told_.clear();
    run();
    ASSERT_EQ(told_.size(), 1) << name;
    EXPECT_EQ(told_.first(), "正在执行采集，请停止后使用本项！") << name;
  }
  w->controller().EndWork();
}

TEST_F(MainWindowTest, StartWithNoTickedPlanStopsWithItsHint) {
  auto w = Make();
  auto* start = w->findChild<QPushButton*>("Btn_auto");
  auto* stop = w->findChild<QPushButton*>("Btn_stop");
  EXPECT_TRUE(start->isEnabled());
  EXPECT_FALSE(stop->isEnabled());
  start->click();
  EXPECT_TRUE(PaneText(*w, run::Pane::kWork).contains("提示：请选择工作方案"));
  w->Tick();
  EXPECT_FALSE(w->controller().AutoMode());
  EXPECT_TRUE(start->isEnabled());
  EXPECT_FALSE(stop->isEnabled());
}

TEST_F(MainWindowTest, GridFollowsTheSelectedPlansQueue) {
  int64_t g = AddGroup("组");
  const int64_t a = AddPlan(g, "A"), b = AddPlan(g, "B");
  AddArticle(a, "a1");
  AddArticle(a, "a2");
  AddArticle(a, "a3 done", true);
  AddArticle(b, "b1");
  auto w = Make();
  ModelCheck check(w->grid_model());
  w->tree()->setCurrentItem(PlanItem(*w, "A"));
  emit w->tree()->itemClicked(PlanItem(*w, "A"), 0);
  QCoreApplication::processEvents();
  ASSERT_EQ(w->grid_model()->rowCount(), 2);  // unprocessed rows of A only
  EXPECT_EQ(w->grid_model()->data(w->grid_model()->index(1, 1)).toString(), "a2");
  EXPECT_EQ(w->grid_model()->data(w->grid_model()->index(1, 0)).toInt(), 2);  // 序号
  EXPECT_EQ(w->controller().CurrentPlan(), std::to_string(a));
  EXPECT_EQ(PlanItem(*w, "A")->foreground(0).color(), QColor(Qt::red));

  // In-place edit of the title and of the processed mark.
  auto* m = w->grid_model();
  ASSERT_TRUE(m->setData(m->index(0, 1), "a1 renamed"));
  EXPECT_EQ(Column(m->IdAt(0), "title"), "a1 renamed");
  ASSERT_TRUE(m->setData(m->index(0, 5), Qt::Checked, Qt::CheckStateRole));
  EXPECT_EQ(Column(m->IdAt(0), "actionflag"), "1");
  EXPECT_FALSE(m->flags(m->index(0, 2)) & Qt::ItemIsEditable);  // 发送 is read-only
}

TEST_F(MainWindowTest, ArticleWindowClosesTheQueueWhileOpen) {
  auto w = Make();
  w->controller().SelectPlan(0);
  QCoreApplication::processEvents();
  // The refusal path aside, opening happens modally; here only the plumbing of
  // closing and reopening is checked through the grid model.
  w->grid_model()->Close();
  EXPECT_FALSE(w->grid_model()->is_open());
  w->grid_model()->Open({});
  EXPECT_TRUE(w->grid_model()->is_open());
}

TEST(LogPanesTest, WorkLogDropsWholeOldestEntriesPast600Lines) {
  gui::LogPanes panes;
  // Entries of three lines closed by a blank line: 150 entries = 600 lines.
  for (int e = 0; e < 150; ++e) {
    panes.WriteLog(run::Pane::kWork, QString("entry %1\r\nline\r\nline").arg(e), run::Colour::kBlue);
    panes.AddSeparator(run::Pane::kWork);
  }
  EXPECT_EQ(panes.LineCount(run::Pane::kWork), 600);
  panes.WriteLog(run::Pane::kWork, "one more", run::Colour::kRed);  // 601 lines
  panes.WriteLog(run::Pane::kWork, "and another", run::Colour::kRed);
  QPlainTextEdit* info = panes.pane(run::Pane::kWork);
  // The oldest entry went; the blank line that closed it now leads and goes
  // with the next trim.
  EXPECT_EQ(info->document()->firstBlock().text(), "");
  EXPECT_EQ(info->document()->firstBlock().next().text(), "entry 1");
  EXPECT_EQ(panes.LineCount(run::Pane::kWork), 599);
  // Colours come from the line's colour name.
  QTextBlock last = info->document()->lastBlock();
  EXPECT_EQ(last.text(), "and another");
  EXPECT_EQ(last.begin().fragment().charFormat().foreground().color(), QColor(255, 0, 0));
  // Source panes are never trimmed and are cleared by ClearPanes("").
  for (int i = 0; i < 700; ++i) panes.WriteLog(run::Pane::kSource, "x", run::Colour::kBlack);
  panes.WriteLog(run::Pane::kReturn, "kept", run::Colour::kGreen);
  EXPECT_EQ(panes.LineCount(run::Pane::kSource), 700);
  panes.ClearPanes("");
  EXPECT_EQ(panes.LineCount(run::Pane::kSource), 0);
  EXPECT_EQ(panes.LineCount(run::Pane::kReturn), 1);
  panes.ClearPanes("all");
  EXPECT_EQ(panes.LineCount(run::Pane::kReturn), 0);
}

TEST(LogPanesTest, BridgeDeliversLinesFromAnotherThreadInOrder) {
  run::LogSink sink;
  gui::LogPanes panes;
  gui::LogBridge bridge(sink);
  QObject::connect(&bridge, &gui::LogBridge::lineWritten, &panes, &gui::LogPanes::AppendLine,
                   Qt::QueuedConnection);
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) sink.Write(run::Pane::kAnalysis, std::to_string(i));
  });
  writer.join();
  QCoreApplication::processEvents();
  QPlainTextEdit* pane = panes.pane(run::Pane::kAnalysis);
  ASSERT_EQ(panes.LineCount(run::Pane::kAnalysis), 100);
  EXPECT_EQ(pane->document()->findBlockByNumber(99).text(), "99");
}

}  // namespace
}  // namespace kestrin::test

namespace kestrin::test {
namespace {

// What a person sees: with KESTRIN_SCREENSHOT_DIR set (run under xvfb-run
// with QT_QPA_PLATFORM=xcb), saves the main window as the screen shows it.
TEST_F(MainWindowTest, Screenshot) {
  const QString out = qEnvironmentVariable("KESTRIN_SCREENSHOT_DIR");
  if (out.isEmpty()) GTEST_SKIP() << "KESTRIN_SCREENSHOT_DIR not set";
  int64_t g = AddGroup("新闻站点");
  const int64_t a = AddPlan(g, "科技新闻");
  AddPlan(g, "体育新闻");
  for (int i = 1; i <= 40; ++i) AddArticle(a, "示例文章标题 " + std::to_string(i), false, false, 0, i % 7 == 0);
  auto w = Make();
  w->show();
  emit w->tree()->itemClicked(PlanItem(*w, "科技新闻"), 0);
  w->log().Write(run::Pane::kWork, "12:00:00\r\n执行：采集目录开始", run::Colour::kBlue);
  w->log().Write(run::Pane::kWork, "提示：示例提示", run::Colour::kGreen);
  w->log().Write(run::Pane::kWork, "错误：示例错误", run::Colour::kRed);
  for (int i = 0; i < 20; ++i) {
    QCoreApplication::processEvents();
    QThread::msleep(50);
  }
  QPixmap shot = w->screen()->grabWindow(w->winId());
  ASSERT_FALSE(shot.isNull());
  EXPECT_TRUE(shot.save(out + "/main_window.png"));
}

}  // namespace
}  // namespace kestrin::test
