// The window on a database server whose address stops answering without
// closing anything (a loopback relay that stops passing bytes, as a
// partition or a hung host does): the window's thread never waits on it.
// Its timer reads nothing itself (the grid's rows, the timetable's check
// go to a reader of its own), the loss is found and said off its thread, clicks are answered at once with the loss, the tries to connect
// again are shown, and once the server answers the grid reads again.
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTableView>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/article_model.h"
#include "gui/log_panes.h"
#include "gui/main_window.h"
#include "gui_support.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "support/pg_relay.h"
#include "support/pg_server.h"

namespace kestrin::test {
namespace {

using std::chrono::milliseconds;

class WindowOnServer : public GuiTest {
 protected:
  // Runs the window's events until `done` or `limit`; the longest single
  // pass over the events goes to *longest.
  bool PumpUntil(const std::function<bool()>& done, milliseconds limit) {
    QElapsedTimer all;
    all.start();
    while (!done()) {
      if (all.elapsed() > limit.count()) return false;
      QElapsedTimer pass;
      pass.start();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      longest_ = std::max<qint64>(longest_, pass.elapsed());
      QTest::qSleep(20);
    }
    return true;
  }
  static bool Shows(gui::MainWindow& w, const char* text) {
    return w.panes()->pane(run::Pane::kWork)->toPlainText().contains(QString::fromUtf8(text));
  }
  // A click on a plan's name in the tree, with the events it causes; how
  // long until the window was free again.
  static qint64 ClickPlan(gui::MainWindow& w, QTreeWidgetItem* item) {
    QElapsedTimer t;
    t.start();
    QTest::mouseClick(w.tree()->viewport(), Qt::LeftButton, {}, w.tree()->visualItemRect(item).center());
    QCoreApplication::processEvents();
    return t.elapsed();
  }
  static QString GridTitle(gui::MainWindow& w, int row) {
    gui::ArticleModel* m = w.grid_model();
    const int column = m->ColumnOf(gui::ArticleModel::Field::kTitle);
    return row < m->rowCount() ? m->data(m->index(row, column)).toString() : QString();
  }

  qint64 longest_ = 0;
};

TEST_F(WindowOnServer, ClicksAreAnsweredWhileTheServerIsSilentAndTheGridReadsWhenItIsBack_Postgres) {
  PgServer& server = PgServer::Shared();
  ASSERT_TRUE(server.running()) << server.error();
  const std::string direct = server.NewDatabase("window_silent");
  ASSERT_FALSE(direct.empty()) << server.error();
  std::unique_ptr<PgRelay> relay;
  const std::string relayed = ThroughRelay(direct, relay);
  run::StartOptions options;
  options.data_dir = dir_.path();
  options.database = relayed;
  run::StartResult start = run::Start(options);
  ASSERT_TRUE(start.session) << start.message;
  session_ = std::move(start.session);
  const int64_t group = AddGroup("新闻");
  QTreeWidgetItem* first = nullptr;
  QTreeWidgetItem* second = nullptr;
  const int64_t plan = AddPlan(group, "甲");
  AddPlan(group, "乙");
  std::vector<int64_t> ids;
  for (const char* title : {"一", "二", "三"}) ids.push_back(AddArticle(plan, title));
  // A timed plan whose window never opens: the tick's timetable check asks
  // the server about it (the timetable's lock, the plan) every ten seconds.
  auto timed = db().Prepare(
      "update plan set istime=1, autotime='<@autotime@>08:00;18:00;,<@/autotime@>' where id=:id");
  timed.Bind("id", AddPlan(group, "丙"));
  ASSERT_TRUE(timed.Exec()) << timed.error();
  storage::LoadSettings(db(), session_->settings);

  storage::Database view;  // the grids' connection, as the program opens it
  ASSERT_TRUE(view.Open(relayed, storage::Database::Mode::kReadWrite)) << view.error();
  gui::MainWindow::Options o;
  o.run_thread = false;
  o.timer = true;  // the real one-second tick
  o.autostart_path = dir_.File("autostart/kestrin.desktop");
  gui::MainWindow w(*session_, view, o);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  auto found = w.tree()->findItems("甲", Qt::MatchExactly | Qt::MatchRecursive);
  ASSERT_EQ(found.size(), 1);
  first = found.first();
  found = w.tree()->findItems("乙", Qt::MatchExactly | Qt::MatchRecursive);
  ASSERT_EQ(found.size(), 1);
  second = found.first();
  ClickPlan(w, first);
  ASSERT_TRUE(PumpUntil([&] { return w.grid_model()->rowCount() == 3; }, milliseconds(5000)));
  EXPECT_EQ(GridTitle(w, 0), "一");
  ASSERT_TRUE(PumpUntil([&] { return Shows(w, "提示：本机开始执行定时方案"); }, milliseconds(15000)))
      << w.panes()->pane(run::Pane::kWork)->toPlainText().toStdString();

  relay->Swallow();
  longest_ = 0;
  // Found off the window's thread: a few seconds of quiet, then the
  // reader's bound.
  EXPECT_TRUE(PumpUntil([&] { return Shows(w, "的连接已断开（"); }, milliseconds(40000)))
      << w.panes()->pane(run::Pane::kWork)->toPlainText().toStdString();
  EXPECT_LT(longest_, 1000) << "the window's events waited on the silent server";

  // Changed meanwhile by another machine (straight to the server).
  storage::Database other;
  ASSERT_TRUE(other.Open(direct, storage::Database::Mode::kReadWrite)) << other.error();
  ASSERT_TRUE(other.Execute("update list set title='一改' where id=" + std::to_string(ids[0]))) << other.error();

  // Clicks that read the server are answered at once: another plan's queue
  // (the grid cannot read it now), a tick whose plan check cannot load it.
  EXPECT_LT(ClickPlan(w, second), 100);
  EXPECT_EQ(w.grid_model()->rowCount(), 0);
  QElapsedTimer tick;
  tick.start();
  first->setCheckState(0, Qt::Checked);
  QCoreApplication::processEvents();
  EXPECT_LT(tick.elapsed(), 100);
  EXPECT_FALSE(w.plans().IsTicked(static_cast<int>(plan)));
  ASSERT_TRUE(PumpUntil([&] { return !told_.isEmpty(); }, milliseconds(1000)));
  EXPECT_EQ(told_.last(), "与数据库服务器的连接已断开，正在重新连接");  // not a broken plan

  // The tries to connect again, each with its cause, while nothing answers.
  ASSERT_TRUE(PumpUntil([&] { return Shows(w, "错误：无法连接数据库服务器"); }, milliseconds(40000)))
      << w.panes()->pane(run::Pane::kWork)->toPlainText().toStdString();
  EXPECT_LT(longest_, 1000) << "the window's events waited on the silent server";

  relay->Pass();
  ASSERT_TRUE(PumpUntil([&] { return Shows(w, "提示：已重新连接数据库服务器"); }, milliseconds(40000)))
      << w.panes()->pane(run::Pane::kWork)->toPlainText().toStdString();
  // The window's own connections follow on its next ticks; the grid then
  // reads the plan's queue again, with the change made meanwhile.
  ASSERT_TRUE(PumpUntil(
      [&] {
        if (w.grid_model()->rowCount() == 3 && GridTitle(w, 0) == "一改") return true;
        ClickPlan(w, second);
        ClickPlan(w, first);
        return false;
      },
      milliseconds(10000)))
      << w.panes()->pane(run::Pane::kWork)->toPlainText().toStdString();
  EXPECT_LT(longest_, 1000);
}

}  // namespace
}  // namespace kestrin::test
