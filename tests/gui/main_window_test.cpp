// The main window over the real controller (steps inline): the plan tree and
// its tick check, the busy refusal, start with nothing ticked, the queue grid
// following the selected plan, and the log panes.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QTest>
#include <QCoreApplication>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QTimer>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTextBlock>
#include <QTreeWidget>

#include <chrono>
#include <ctime>

#include "editors/collect_editor.h"
#include "editors/rule_tester.h"
#include "editors/step_test_window.h"
#include "gui/article_model.h"
#include "gui/log_panes.h"
#include "gui/main_window.h"
#include "gui_support.h"
#include "storage/settings.h"
#include "storage/database.h"
#include "storage/errflag.h"
#include "storage/article_queries.h"
#include "storage/list_store.h"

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

TEST_F(MainWindowTest, TimetableTicksAndUnticksThePlanInTheTree) {
  const int64_t g = AddGroup("定时");
  ASSERT_TRUE(db().Execute(
      "insert into rule_c (name, Urllist, RLlisttitle, pagesname, pagesitem) values"
      " ('c', 'http://127.0.0.1/l', 'x', 'p', '<@p@>正文<@/p@>');"
      "insert into rule_key (name) values ('k');"
      "insert into rule_post (name, URLpost, ptitle) values ('p', 'http://127.0.0.1/p', 't');"))
      << db().error();
  const int64_t plan = AddPlan(g, "早班");
  auto st = db().Prepare(
      "update plan set rulecj=1, rulemg=1, rulepost=1, istime=1,"
      " autotime='<@autotime@>08:00;18:00;,2,3,4,5,6,<@/autotime@>' where id=:id");
  st.Bind("id", plan);
  ASSERT_TRUE(st.Exec()) << st.error();
  storage::LoadSettings(db(), session_->settings);  // as the settings editor's save does
  auto w = Make();
  std::tm monday{};  // 2024-01-15, a Monday
  monday.tm_year = 124;
  monday.tm_mday = 15;
  monday.tm_hour = 9;
  monday.tm_isdst = -1;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(std::mktime(&monday));
  w->timetable().SetClock([&now] { return now; });
  QTreeWidgetItem* item = PlanItem(*w, "早班");
  ASSERT_NE(item, nullptr);
  auto* start = w->findChild<QPushButton*>("Btn_auto");

  for (int i = 0; i < 10; ++i) w->Tick();  // the tenth runs the check
  QCoreApplication::processEvents();
  EXPECT_EQ(item->checkState(0), Qt::Checked);
  EXPECT_TRUE(w->controller().AutoMode());
  EXPECT_FALSE(start->isEnabled());
  EXPECT_EQ(session_->settings.recplansel, "," + std::to_string(plan));

  now += std::chrono::hours(9);  // 18:00
  for (int i = 0; i < 10; ++i) w->Tick();
  QCoreApplication::processEvents();
  EXPECT_EQ(item->checkState(0), Qt::Unchecked);
  EXPECT_FALSE(w->plans().IsTicked(static_cast<int>(plan)));
  EXPECT_EQ(session_->settings.recplansel, "");
  EXPECT_TRUE(told_.isEmpty());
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

// An editor whose tree cannot be read (here the group table is gone, as
// after damage by another program) says so and does not open empty.
TEST_F(MainWindowTest, EditorsWhoseTreeCannotBeReadDoNotOpen) {
  auto w = Make();
  ASSERT_TRUE(db().Execute("drop table Glist"));
  for (const char* entry : {"menuRulesCj", "menuRulesKey", "menuRulesPost", "menuPlans"}) {
    told_.clear();
    bool opened = false;
    // Were an editor to open, its modal loop would wait for a click: close it.
    QTimer::singleShot(200, [&] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        opened = true;
        modal->close();
      }
    });
    w->findChild<QAction*>(entry)->trigger();
    QTest::qWait(250);
    EXPECT_FALSE(opened) << entry;
    ASSERT_EQ(told_.size(), 1) << entry;
    EXPECT_EQ(told_.first(), "数据初始失败，请确认没有其他应用程序打开数据库！") << entry;
  }
}

// 采集配置 opens the collection rule editor with its step tests behind the
// buttons: a test's lines reach an information window that belongs to the
// editor (a window of its own would be blocked by the modal editor).
TEST_F(MainWindowTest, CollectionEditorRunsStepTestsIntoItsInformationWindow) {
  ASSERT_TRUE(db().Execute("insert into Glist (G_name, g_type) values ('组', 'cj')"));
  ASSERT_TRUE(db().Execute("insert into rule_c (name, g_id, urlattr) values ('规则', last_insert_rowid(), 'src')"));
  auto w = Make();
  QStringList shown;
  bool owned = false;
  QTimer::singleShot(100, [&] {
    auto* editor = qobject_cast<editors::CollectEditor*>(QApplication::activeModalWidget());
    if (!editor) return;
    editor->findChild<QPlainTextEdit*>("RLpage")->setPlainText("<div><%content%></div>");
    QTimer::singleShot(0, [] {
      if (editors::TestSourceDialog* d = editors::CurrentTestSourceDialog()) {
        d->content()->setPlainText("<p><div>分页区域</div></p>");
        d->findChild<QPushButton*>("ok")->click();
      }
    });
    editor->findChild<QPushButton*>("testRLpage")->click();
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* info = qobject_cast<editors::StepInfoWindow*>(top)) {
        owned = info->parentWidget() == editor;
        shown << info->pane()->toPlainText();
      }
    editor->close();
  });
  w->findChild<QAction*>("menuRulesCj")->trigger();
  ASSERT_EQ(shown.size(), 1) << told_.join('|').toStdString();
  EXPECT_TRUE(owned);
  EXPECT_TRUE(shown[0].contains("分页区域（<%content%>）")) << shown[0].toStdString();
  EXPECT_TRUE(shown[0].contains("\n分页区域\n")) << shown[0].toStdString();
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

// Rows an article step marks stay in the grid, drawn with their marks, until
// the queue is opened again; the grid's own delete takes only the deleted rows.
TEST_F(MainWindowTest, MarkedRowsStayInViewUntilTheQueueReopens) {
  int64_t g = AddGroup("组");
  const int64_t a = AddPlan(g, "A");
  const int64_t posted = AddArticle(a, "posted");
  const int64_t failed = AddArticle(a, "failed");
  const int64_t sensitive = AddArticle(a, "sensitive");
  AddArticle(a, "waiting");
  auto w = Make();
  ModelCheck check(w->grid_model());
  emit w->tree()->itemClicked(PlanItem(*w, "A"), 0);
  QCoreApplication::processEvents();
  gui::ArticleModel* m = w->grid_model();
  ASSERT_EQ(m->rowCount(), 4);
  ASSERT_EQ(m->data(m->index(0, 2)).toString(), "No");  // paint once: the rows are cached

  // One step marks three rows, as the run does.
  w->controller().BeginWork();
  w->Tick();
  ASSERT_TRUE(storage::MarkArticle(db(), static_cast<int>(posted), 0, false, true));
  ASSERT_TRUE(storage::MarkArticle(db(), static_cast<int>(failed), 9, false, false));
  ASSERT_TRUE(storage::MarkArticle(db(), static_cast<int>(sensitive), 3, true, false));
  w->controller().EndWork();
  w->Tick();

  struct Expect { const char* title; const char* post; const char* chk; int err; const char* action; };
  const Expect rows[] = {{"posted", "Yes", "No", 0, "Yes"},
                         {"failed", "No", "No", 9, "Yes"},
                         {"sensitive", "No", "Yes", 3, "Yes"},
                         {"waiting", "No", "No", 0, "No"}};
  ASSERT_EQ(m->rowCount(), 4);
  const QColor blue(0, 0, 255);
  for (int r = 0; r < 4; ++r) {
    SCOPED_TRACE(rows[r].title);
    EXPECT_EQ(m->data(m->index(r, 1)).toString(), rows[r].title);
    EXPECT_EQ(m->data(m->index(r, 2)).toString(), rows[r].post);
    EXPECT_EQ(m->data(m->index(r, 3)).toString(), rows[r].chk);
    // 错误 reads as the code with its short text.
    EXPECT_EQ(m->data(m->index(r, 4)).toString().toStdString(), storage::ErrflagLabel(rows[r].err));
    EXPECT_EQ(m->data(m->index(r, 5)).toString(), rows[r].action);
    for (int c : {2, 3}) {
      const bool on = m->data(m->index(r, c)).toString() == "Yes";
      const QVariant fg = m->data(m->index(r, c), Qt::ForegroundRole);
      EXPECT_EQ(on, fg.isValid() && fg.value<QBrush>().color() == blue) << "column " << c;
    }
  }

  // Deleting a row in the grid keeps the marked rows beside it.
  w->grid()->selectRow(3);
  answer_ = true;
  for (QAction* action : w->grid()->actions())
    if (action->shortcut() == QKeySequence(QKeySequence::Delete)) action->trigger();
  ASSERT_EQ(m->rowCount(), 3);
  EXPECT_EQ(m->IdAt(2), sensitive);

  // Opening the queue again (a plan change) shows unprocessed rows only.
  emit w->tree()->itemClicked(PlanItem(*w, "A"), 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(m->rowCount(), 0);
}

// Started on the folder KESTRIN_HOME names, the window says which folder it
// uses, and the log-in entry the settings editor writes opens that folder.
TEST_F(MainWindowTest, DataFolderIsShownAndCarriedIntoTheLoginEntry) {
  const std::string home = dir_.File("home folder");
  const QByteArray saved = qgetenv("KESTRIN_HOME");
  qputenv("KESTRIN_HOME", QByteArray::fromStdString(home));
  run::StartResult start = run::Start({});
  if (saved.isNull()) qunsetenv("KESTRIN_HOME");
  else qputenv("KESTRIN_HOME", saved);
  ASSERT_TRUE(start.session) << start.message;
  ASSERT_EQ(start.session->data_dir, home);

  gui::MainWindow::Options o;
  o.run_thread = false;
  o.timer = false;
  o.autostart_path = dir_.File("autostart/kestrin.desktop");
  o.executable = "/usr/bin/kestrin";
  gui::MainWindow w(*start.session, start.session->db, o);
  const QString shown = QStringLiteral("数据目录：") + QString::fromStdString(home);
  auto* fixed = w.findChild<QLabel*>("fixedText");
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->toolTip(), shown);
  auto* about = w.findChild<QLabel*>("dataFolder");
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(about->text(), shown);

  // The settings editor as the menu opens it: tick 开机自动运行KS, 确定.
  bool answered = false;
  QTimer::singleShot(0, [&] {
    QWidget* editor = QApplication::activeModalWidget();
    ASSERT_NE(editor, nullptr);
    editor->findChild<QCheckBox*>("isloginrun")->setChecked(true);
    editor->findChild<QPushButton*>("ok")->click();
    answered = true;
  });
  w.OpenSettings();
  ASSERT_TRUE(answered);
  const std::string entry = ReadFile(o.autostart_path);
  EXPECT_NE(entry.find("Exec=\"/usr/bin/kestrin\" --data-dir \"" + home + "\"\n"), std::string::npos)
      << entry;
}

// The help window stays above the main window only (no stay-on-top), and a
// modal window opened over it leaves it usable: its close button works.
TEST_F(MainWindowTest, HelpWindowClosesWhileAModalWindowShows) {
  auto w = Make();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  widgets::HelpWindow* help = w->help();
  help->ShowHelp(QStringLiteral("帮助中心"), QStringLiteral("说明"));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(help));
  EXPECT_FALSE(help->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(help->windowHandle()->transientParent(), w->windowHandle());

  for (int round = 0; round < 2; ++round) {  // an editor, then a message box
    SCOPED_TRACE(round);
    help->ShowHelp(QStringLiteral("帮助中心"), QStringLiteral("说明"));
    bool closed = false;
    QTimer::singleShot(0, [&] {
      QTest::qWait(50);
      QWidget* modal = QApplication::activeModalWidget();
      ASSERT_NE(modal, nullptr);
      QPushButton* close = help->findChild<QDialogButtonBox*>("close")->button(QDialogButtonBox::Close);
      // A click as the window system delivers it (a blocked window drops it).
      QTest::mouseClick(help->windowHandle(), Qt::LeftButton, {}, close->mapTo(help, close->rect().center()));
      closed = !help->isVisible();
      modal->close();
    });
    if (round == 0) {
      QDialog editor(w.get());
      editor.exec();
    } else {
      told_.clear();
      widgets::SetDialogHooks({});
      widgets::Inform(w.get(), QStringLiteral("提示文字"));
    }
    EXPECT_TRUE(closed);
    QTest::qWait(20);
    EXPECT_EQ(help->windowHandle()->transientParent(), w->windowHandle());
  }
}

// Groups and plans sort by name in the user's language: pinyin for Chinese,
// in the tree and in the order the run takes ticked plans.
TEST_F(MainWindowTest, PlansSortInPinyinOrderAndReloadOnF5) {
  const QLocale saved;
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  const int64_t g2 = AddGroup("新闻");  // x
  const int64_t g1 = AddGroup("财经");  // c
  AddPlan(g2, "长沙");   // c
  AddPlan(g2, "阿里");   // a
  AddPlan(g2, "北京");   // b
  AddPlan(g1, "方案10");
  AddPlan(g1, "方案9");
  auto w = Make();
  QLocale::setDefault(saved);
  auto names = [&] {
    QStringList out;
    for (int g = 0; g < w->tree()->topLevelItemCount(); ++g) {
      out << w->tree()->topLevelItem(g)->text(0);
      for (int i = 0; i < w->tree()->topLevelItem(g)->childCount(); ++i)
        out << w->tree()->topLevelItem(g)->child(i)->text(0);
    }
    return out;
  };
  const QStringList expected = {"财经", "方案9", "方案10", "新闻", "阿里", "北京", "长沙"};
  EXPECT_EQ(names(), expected);
  QStringList run_order;
  for (const run::PlanNode& n : w->plans().Nodes()) run_order << QString::fromStdString(n.name);
  EXPECT_EQ(run_order, expected.mid(1, 2) + expected.mid(4));

  // A plan added elsewhere shows after 刷新方案列表 (F5).
  AddPlan(g1, "保险");
  auto* reload = w->findChild<QAction*>("reloadPlans");
  ASSERT_NE(reload, nullptr);
  EXPECT_EQ(reload->shortcut(), QKeySequence(Qt::Key_F5));
  reload->trigger();
  EXPECT_TRUE(names().contains("保险"));
  EXPECT_EQ(w->tree()->topLevelItem(0)->childCount(), 3);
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

// ------------------------------------------------------------------------
// The window as the program builds it (run thread, one-second timer, the
// collection stages over a real HTTP client) against a loopback source site,
// with a plan stored in a real KS.db.

#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <map>

#include "gui/collect_services.h"
#include "support/backend.h"
#include "support/http_server.h"

namespace kestrin::test {
namespace {

using Columns = std::map<std::string, std::string>;

class MainWindowRunTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    ASSERT_TRUE(server_.running());
    session_->settings.readtimeout = 20;
    // The grids read through a connection of their own, as in the program.
    ASSERT_TRUE(view_db_.Open(session_->database_path, storage::Database::Mode::kReadWrite))
        << view_db_.error();
  }

  int64_t Insert(const std::string& table, const Columns& columns) {
    std::string names, params;
    for (const auto& [name, value] : columns) {
      names += (names.empty() ? "" : ",") + name;
      params += (params.empty() ? ":" : ",:") + name;
    }
    storage::Statement st = db().Prepare("insert into " + table + " (" + names + ") values (" + params + ")");
    for (const auto& [name, value] : columns) st.Bind(name, value);
    EXPECT_TRUE(st.Exec()) << st.error();
    return db().LastInsertId();
  }

  // A group, a collection rule reading the list page at list_path, a middle
  // rule, a publish rule, and the plan that joins them.
  int64_t StorePlan(const std::string& name, const std::string& list_path) {
    const int64_t group = AddGroup("新闻站点");
    const int64_t cj = Insert("rule_c", {{"name", "采集" + name},
                                         {"Urllist", server_.Url(list_path)},
                                         {"Urlfile", server_.Url("") + "<%fileid%>"},
                                         {"RLlisttitle", "<a href=\"<%fileid%>\"><%title%></a>"},
                                         {"pagesname", "正文页"},
                                         {"pagesitem", "<@正文页@>标题\r\n正文<@/正文页@>"},
                                         {"userpararule", "<@正文@><body><%content%></body><@/正文@>"},
                                         {"len_t", "0"},
                                         {"lentl", "200"},
                                         {"sort", "1"},
                                         {"isurlencode", "0"}});
    const int64_t key = Insert("rule_key", {{"name", "中间" + name}});
    const int64_t post = Insert("rule_post", {{"name", "发布" + name},
                                              {"URLpost", server_.Url("/post")},
                                              {"ptitle", "t"},
                                              {"Len_t_s", "1"},
                                              {"Len_t_l", "200"},
                                              {"Len_c_s", "1"},
                                              {"len_c_l", "100000"}});
    return Insert("plan", {{"name", name},
                           {"g_id", std::to_string(group)},
                           {"rulecj", std::to_string(cj)},
                           {"rulemg", std::to_string(key)},
                           {"rulepost", std::to_string(post)}});
  }

  std::unique_ptr<gui::MainWindow> Make() {
    gui::MainWindow::Options o;  // run thread and timer as in the program
    o.autostart_path = dir_.File("autostart/kestrin.desktop");
    return std::make_unique<gui::MainWindow>(*session_, view_db_, o);
  }

  static QTreeWidgetItem* PlanItem(gui::MainWindow& w, const QString& name) {
    auto found = w.tree()->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
  }
  static QPushButton* Button(gui::MainWindow& w, const char* name) {
    return w.findChild<QPushButton*>(name);
  }
  static QString Pane(gui::MainWindow& w, run::Pane pane) {
    return w.panes()->pane(pane)->toPlainText();
  }
  // The colour of the first line of a pane that contains text.
  static std::optional<QColor> ColourOf(gui::MainWindow& w, run::Pane pane, const QString& text) {
    for (QTextBlock b = w.panes()->pane(pane)->document()->firstBlock(); b.isValid(); b = b.next())
      if (b.text().contains(text)) return b.begin().fragment().charFormat().foreground().color();
    return std::nullopt;
  }
  // Waits, with the window's events running, until the step has ended and
  // the work log holds `last` `times` times.
  static bool WaitForStepEnd(gui::MainWindow& w, const QString& last, int times = 1, int ms = 15000) {
    const bool ended = QTest::qWaitFor(
        [&] { return !w.controller().Busy() && Pane(w, run::Pane::kWork).count(last) == times; }, ms);
    w.WaitForSteps();
    return ended;
  }
  // Ticks the plan in the tree as a click on its check box would.
  static void Tick(gui::MainWindow& w, const QString& name) {
    QTreeWidgetItem* item = PlanItem(w, name);
    ASSERT_NE(item, nullptr);
    item->setCheckState(0, Qt::Checked);
    ASSERT_EQ(item->checkState(0), Qt::Checked);
  }

  static inline const QColor kBlue{0, 0, 255}, kRed{255, 0, 0}, kGrey{128, 128, 128};

  HttpServer server_;
  storage::Database view_db_;
};

std::string ListPage() {
  return "<html><body><ul>\n"
         "<li><a href=\"/n/1.htm\">第一篇文章</a></li>\n"
         "<li><a href=\"/n/2.htm\">第二篇文章</a></li>\n"
         "</ul></body></html>";
}

TEST_F(MainWindowRunTest, StoredPlanCollectsItsListFromTheWindowThenTheArticleStepPostsIt) {
  server_.Route("/list.htm", Reply::Html(ListPage()));
  server_.Route("/n/1.htm", Reply::Html("<html><body>正文</body></html>"));
  server_.Route("/post", Reply::Html("1"));
  const int64_t plan = StorePlan("科技新闻", "/list.htm");
  auto w = Make();
  ModelCheck check(w->grid_model());
  Tick(*w, "科技新闻");
  EXPECT_TRUE(told_.isEmpty()) << told_.join('\n').toStdString();  // the plan check passed
  EXPECT_EQ(session_->settings.recplansel, "," + std::to_string(plan));

  // 采集目录: one list step on the run thread.
  Button(*w, "Btn_dol")->click();
  ASSERT_TRUE(WaitForStepEnd(*w, "状态：运行已停止")) << Pane(*w, run::Pane::kWork).toStdString();
  ASSERT_EQ(server_.Requests("/list.htm").size(), 1u);

  gui::ArticleModel* grid = w->grid_model();
  ASSERT_TRUE(QTest::qWaitFor([&] { return grid->rowCount() == 2; }, 5000));
  EXPECT_EQ(grid->data(grid->index(0, 1)).toString(), "第一篇文章");
  EXPECT_EQ(grid->data(grid->index(1, 1)).toString(), "第二篇文章");
  EXPECT_EQ(grid->data(grid->index(1, 0)).toInt(), 2);
  EXPECT_EQ(grid->RowAt(0)->link, server_.Url("/n/1.htm"));

  // The work log: the step's lines in their colours, in order.
  const QString work = Pane(*w, run::Pane::kWork);
  const QStringList in_order = {"执行：采集目录开始", "执行：获取列表网页地址", "执行：采集列表网页",
                                "执行：开始更新采集列表", "状态：采集文章列表更新结束", "状态：运行已停止"};
  qsizetype at = 0;
  for (const QString& line : in_order) {
    const qsizetype found = work.indexOf(line, at);
    EXPECT_GE(found, at) << line.toStdString() << "\n" << work.toStdString();
    if (found >= 0) at = found;
  }
  EXPECT_EQ(ColourOf(*w, run::Pane::kWork, "执行：采集目录开始"), kBlue);
  EXPECT_EQ(ColourOf(*w, run::Pane::kWork, "执行：采集列表网页"), QColor(Qt::black));
  EXPECT_EQ(ColourOf(*w, run::Pane::kWork, "状态：采集文章列表更新结束"), kBlue);
  EXPECT_EQ(ColourOf(*w, run::Pane::kWork, "状态：运行已停止"), kBlue);
  EXPECT_TRUE(Pane(*w, run::Pane::kSource).contains("列表网页源文件："));
  EXPECT_TRUE(Pane(*w, run::Pane::kSource).contains("第二篇文章"));
  EXPECT_TRUE(Pane(*w, run::Pane::kAnalysis).contains(">>列表网址："));
  // The current plan is drawn in red and named in the icon's hint.
  EXPECT_EQ(PlanItem(*w, "科技新闻")->foreground(0).color(), QColor(Qt::red));
  EXPECT_EQ(w->tray()->toolTip(), "Kestrin2 个人版\r\n当前工作方案:科技新闻");

  // 处理文章: the article goes the whole way, from its page to the target,
  // which receives it once; the row stays in the grid, marked posted.
  const int64_t first = grid->IdAt(0);
  Button(*w, "btn_dof")->click();
  ASSERT_TRUE(WaitForStepEnd(*w, "状态：文章处理结束")) << Pane(*w, run::Pane::kWork).toStdString();
  EXPECT_EQ(ColourOf(*w, run::Pane::kWork, "执行：开始处理文章:第一篇文章"), kBlue);
  EXPECT_FALSE(Pane(*w, run::Pane::kWork).contains("尚未提供"));
  EXPECT_TRUE(Pane(*w, run::Pane::kReturn).contains("文章：第一篇文章"));
  // The article step emptied the source and analysis panes of the list step.
  EXPECT_FALSE(Pane(*w, run::Pane::kSource).contains("列表网页源文件："));
  EXPECT_FALSE(Pane(*w, run::Pane::kAnalysis).contains(">>列表网址："));
  EXPECT_EQ(server_.Requests("/post").size(), 1u);
  EXPECT_EQ(Column(first, "actionflag"), "1");
  EXPECT_EQ(Column(first, "errflag"), "0");
  EXPECT_EQ(Column(first, "postflag"), "1");
  ASSERT_TRUE(QTest::qWaitFor([&] { return grid->rowCount() == 2; }, 3000));
  EXPECT_EQ(grid->IdAt(0), first);  // marked in place
  EXPECT_FALSE(w->controller().AutoMode());
}

// With two workers set, 开始 takes both plans' articles at once on the
// workers, the status bar says how many are busy, and 停止 ends them.
TEST_F(MainWindowRunTest, StartRunsTheWorkersAndStopEndsThem) {
  server_.Route("/list.htm", Reply::Html(ListPage()));
  server_.Route("/list2.htm", Reply::Html("<html><body><ul><li><a href=\"/n/3.htm\">第三篇文章</a></li></ul></body></html>"));
  Reply slow = Reply::Html("<html><body>正文</body></html>");
  slow.delay = std::chrono::milliseconds(1500);
  for (const char* page : {"/n/1.htm", "/n/2.htm", "/n/3.htm"}) server_.Route(page, slow);
  server_.Route("/post", Reply::Html("1"));
  StorePlan("科技新闻", "/list.htm");
  StorePlan("财经新闻", "/list2.htm");
  ASSERT_TRUE(db().Execute("update plan set plandelay=0"));
  session_->settings.workers = 2;
  auto w = Make();
  Tick(*w, "科技新闻");
  Tick(*w, "财经新闻");
  Button(*w, "Btn_auto")->click();
  auto* status = w->findChild<QLabel*>("status");
  ASSERT_NE(status, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return status->text().contains("2 个忙"); }, 15000))
      << status->text().toStdString() << Pane(*w, run::Pane::kWork).toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return server_.Requests("/post").size() == 3u; }, 15000))
      << Pane(*w, run::Pane::kWork).toStdString();
  EXPECT_TRUE(Pane(*w, run::Pane::kWork).contains("[线程"));
  EXPECT_FALSE(Button(*w, "Btn_auto")->isEnabled());
  Button(*w, "Btn_stop")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->controller().Busy() && Button(*w, "Btn_auto")->isEnabled(); }, 10000));
  EXPECT_EQ(server_.Requests("/post").size(), 3u);
  EXPECT_EQ(db().QueryInt("select count(*) from list where postflag=1"), 3);
}

// A changed 工作线程数 takes effect at the next 开始, without a restart:
// one run thread, then two workers, then three.
TEST_F(MainWindowRunTest, ChangedWorkerCountAppliesAtTheNextStart) {
  server_.Route("/list.htm", Reply::Html(ListPage()));
  Reply slow = Reply::Html("<html><body>正文</body></html>");
  slow.delay = std::chrono::milliseconds(300);
  for (const char* page : {"/n/1.htm", "/n/2.htm"}) server_.Route(page, slow);
  server_.Route("/post", Reply::Html("1"));
  StorePlan("科技新闻", "/list.htm");
  ASSERT_TRUE(db().Execute("update plan set plandelay=0"));
  session_->settings.workers = 1;
  auto w = Make();
  EXPECT_EQ(w->pool(), nullptr);
  Tick(*w, "科技新闻");
  auto* status = w->findChild<QLabel*>("status");
  ASSERT_NE(status, nullptr);
  for (int workers : {2, 3}) {
    SCOPED_TRACE(workers);
    session_->settings.workers = workers;  // as the settings window leaves it
    Button(*w, "Btn_auto")->click();
    ASSERT_NE(w->pool(), nullptr);
    EXPECT_EQ(w->pool()->WorkerCount(), workers);
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text().contains(QStringLiteral("共 %1 个").arg(workers)); }, 10000))
        << status->text().toStdString();
    Button(*w, "Btn_stop")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->pool()->Running(); }, 10000));
  }
  // Back to one: the single run thread again.
  session_->settings.workers = 1;
  Button(*w, "Btn_auto")->click();
  EXPECT_EQ(w->pool(), nullptr);
  Button(*w, "Btn_stop")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->controller().Busy(); }, 10000));
}

// After a restart with a plan ticked, the grid shows that plan's queue.
TEST_F(MainWindowRunTest, RestartShowsTheTickedPlansQueue) {
  const int64_t plan = StorePlan("科技新闻", "/list.htm");
  AddArticle(plan, "第一篇");
  AddArticle(plan, "第二篇");
  session_->settings.recplansel = "," + std::to_string(plan);
  auto w = Make();
  w->StartUp();
  ASSERT_TRUE(PlanItem(*w, "科技新闻"));
  EXPECT_EQ(PlanItem(*w, "科技新闻")->checkState(0), Qt::Checked);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->grid_model()->rowCount() == 2; }, 3000));
  EXPECT_EQ(w->grid_model()->data(w->grid_model()->index(0, 1)).toString(), "第一篇");
  // Shown on a screen smaller than its usual size (the test screen), the
  // window fits the screen.
  EXPECT_LE(w->width(), w->screen()->availableGeometry().width());
  EXPECT_LE(w->height(), w->screen()->availableGeometry().height());
}

// A real article step that fails marks its row; the grid keeps the row in
// view with the mark until the queue is opened again.
TEST_F(MainWindowRunTest, FailedArticleStaysInTheGridWithItsMark) {
  server_.Route("/list.htm", Reply::Html(ListPage()));
  const int64_t plan = StorePlan("科技新闻", "/list.htm");
  session_->settings.attempts = 1;
  session_->settings.readtimeout = 5;
  auto w = Make();
  Tick(*w, "科技新闻");
  Button(*w, "Btn_dol")->click();
  ASSERT_TRUE(WaitForStepEnd(*w, "状态：运行已停止"));
  gui::ArticleModel* grid = w->grid_model();
  ASSERT_TRUE(QTest::qWaitFor([&] { return grid->rowCount() == 2; }, 5000));
  ASSERT_EQ(grid->data(grid->index(0, 4)).toString(), "0 正常");  // painted once
  // The first article's page cannot be reached: the step marks it 2.
  const int64_t first = grid->IdAt(0);
  ASSERT_TRUE(storage::SetArticleLink(db(), first, "http://127.0.0.1:9/gone.htm"));
  w->ProcessRow(0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Column(first, "errflag") == "2" && !w->controller().Busy(); }, 15000))
      << Pane(*w, run::Pane::kWork).toStdString();
  w->WaitForSteps();
  ASSERT_TRUE(QTest::qWaitFor([&] { return grid->data(grid->index(0, 4)).toString() == "2 文章采集失败"; }, 3000));
  EXPECT_EQ(grid->rowCount(), 2);
  EXPECT_EQ(grid->data(grid->index(0, 5), Qt::CheckStateRole).toInt(), Qt::Checked);
  (void)plan;
}

// A ticked plan whose rule went away while its article was queued: the run
// unticks it, and so does the tree.
TEST_F(MainWindowRunTest, PlanThatCannotLoadIsUntickedInTheTree) {
  const int64_t kept = StorePlan("科技新闻", "/list.htm");
  const int64_t broken = StorePlan("体育新闻", "/list.htm");
  AddArticle(broken, "第一篇");
  auto w = Make();
  Tick(*w, "科技新闻");
  Tick(*w, "体育新闻");
  storage::Statement st = db().Prepare("delete from rule_c where id = (select rulecj from plan where id = :id)");
  st.Bind("id", std::to_string(broken));
  ASSERT_TRUE(st.Exec()) << st.error();
  w->tree()->setCurrentItem(PlanItem(*w, "体育新闻"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->grid_model()->rowCount() == 1; }, 3000));
  w->ProcessRow(0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return PlanItem(*w, "体育新闻")->checkState(0) == Qt::Unchecked; }, 5000))
      << Pane(*w, run::Pane::kWork).toStdString();
  w->WaitForSteps();
  EXPECT_EQ(PlanItem(*w, "科技新闻")->checkState(0), Qt::Checked);
  EXPECT_EQ(session_->settings.recplansel.find("," + std::to_string(broken)), std::string::npos);
  (void)kept;
}

TEST_F(MainWindowRunTest, RunningStepRefusesCommandsAndStopEndsItPromptly) {
  Reply slow = Reply::Html(ListPage());
  slow.delay = std::chrono::seconds(30);  // far beyond the test: only a stop ends the wait
  server_.Route("/slow.htm", slow);
  const int64_t plan = StorePlan("慢站点", "/slow.htm");
  AddArticle(plan, "已在队列");
  auto w = Make();
  Tick(*w, "慢站点");

  Button(*w, "Btn_dol")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return server_.Requests("/slow.htm").size() == 1; }, 10000));
  ASSERT_TRUE(w->controller().Busy());
  // The window stays responsive: the tick keeps the buttons current and
  // enables 停止 while the step runs.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Button(*w, "Btn_stop")->isEnabled(); }, 3000));
  // The list step closed the queue while it works: a double-click finds no row.
  told_.clear();
  EXPECT_EQ(w->grid_model()->rowCount(), 0);
  w->ProcessRow(0);
  EXPECT_TRUE(told_.isEmpty());

  const std::vector<std::pair<const char*, std::function<void()>>> commands = {
      {"处理文章", [&] { Button(*w, "btn_dof")->click(); }},
      {"采集目录", [&] { Button(*w, "Btn_dol")->click(); }},
      {"未发布文章", [&] { w->OpenUnpublished(); }},
      {"基本设置", [&] { w->OpenSettings(); }},
  };
  for (const auto& [name, run] : commands) {
    told_.clear();
    run();
    ASSERT_EQ(told_.size(), 1) << name;
    EXPECT_EQ(told_.first(), "正在执行采集，请停止后使用本项！") << name;
  }
  EXPECT_EQ(server_.Requests("/slow.htm").size(), 1u);  // nothing else started

  QElapsedTimer clock;
  clock.start();
  Button(*w, "Btn_stop")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->controller().Busy(); }, 5000));
  EXPECT_LT(clock.elapsed(), 2000);
  w->WaitForSteps();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Pane(*w, run::Pane::kWork).contains("状态：中止运行"); }, 3000));
  EXPECT_EQ(ColourOf(*w, run::Pane::kWork, "执行：正在停止……"), kGrey);
  EXPECT_EQ(ColourOf(*w, run::Pane::kWork, "状态：中止运行"), kRed);
  // The stopped request shows in the status bar.
  EXPECT_EQ(w->findChild<QLabel*>("status")->text(), "断开连接");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Button(*w, "Btn_stop")->isEnabled(); }, 3000));
  EXPECT_TRUE(Button(*w, "Btn_auto")->isEnabled());
  EXPECT_TRUE(Button(*w, "Btn_dol")->isEnabled());
  EXPECT_EQ(w->controller().CurrentPlan(), "");
  // The queued article was not touched.
  EXPECT_EQ(db().QueryInt("select count(*) from list"), 1);
}

TEST_F(MainWindowRunTest, StatusBarShowsTheTransferAndItsEnd) {
  // A list page of 256 KB in 16 KB pieces: the bar moves, then a completed
  // request shows "完成" and puts the bar back to 0.
  Reply big = Reply::Html(ListPage() + std::string(256 * 1024, ' ') + "<!-- end -->");
  big.chunkSize = 16 * 1024;
  big.chunkInterval = std::chrono::milliseconds(15);
  server_.Route("/big.htm", big);
  StorePlan("大页面", "/big.htm");
  auto w = Make();
  Tick(*w, "大页面");
  auto* bar = w->findChild<QProgressBar*>("PBar");
  auto* status = w->findChild<QLabel*>("status");
  ASSERT_NE(bar, nullptr);
  ASSERT_NE(status, nullptr);
  QSignalSpy moved(bar, &QProgressBar::valueChanged);
  QStringList shown;
  QObject::connect(bar, &QProgressBar::valueChanged, status, [&] { shown << status->text(); });

  Button(*w, "Btn_dol")->click();
  ASSERT_TRUE(WaitForStepEnd(*w, "状态：运行已停止")) << Pane(*w, run::Pane::kWork).toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return status->text() == "完成"; }, 3000));
  EXPECT_EQ(bar->value(), 0);
  EXPECT_EQ(bar->maximum(), 100);
  std::vector<int> values;
  for (const QList<QVariant>& args : moved) values.push_back(args.at(0).toInt());
  ASSERT_GE(values.size(), 3u);
  EXPECT_TRUE(std::any_of(values.begin(), values.end(), [](int v) { return v > 0 && v < 100; }));
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end() - 1));  // forward, then back to 0
  EXPECT_EQ(values.back(), 0);
  EXPECT_TRUE(shown.contains("正在传送"));
  EXPECT_TRUE(Pane(*w, run::Pane::kWork).contains("状态：采集文章列表更新结束"));
}

// What a person sees after a real list step: with KESTRIN_SCREENSHOT_DIR set
// (under xvfb-run with QT_QPA_PLATFORM=xcb), saves the window as the screen
// shows it.
TEST_F(MainWindowRunTest, ScreenshotAfterListStep) {
  const QString out = qEnvironmentVariable("KESTRIN_SCREENSHOT_DIR");
  if (out.isEmpty()) GTEST_SKIP() << "KESTRIN_SCREENSHOT_DIR not set";
  std::string page = "<html><body><ul>\n";
  for (int i = 1; i <= 24; ++i)
    page += "<li><a href=\"/n/" + std::to_string(i) + ".htm\">本地新闻第" + std::to_string(i) + "篇：城市交通改造进展</a></li>\n";
  server_.Route("/list.htm", Reply::Html(page + "</ul></body></html>"));
  StorePlan("科技新闻", "/list.htm");
  auto w = Make();
  w->show();
  Tick(*w, "科技新闻");
  Button(*w, "Btn_dol")->click();
  ASSERT_TRUE(WaitForStepEnd(*w, "状态：运行已停止"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->grid_model()->rowCount() == 24; }, 5000));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  w->repaint();
  QCoreApplication::processEvents();
  QPixmap shot = w->screen()->grabWindow(w->winId());
  ASSERT_FALSE(shot.isNull());
  EXPECT_TRUE(shot.save(out + "/main_window_list_step.png"));
}

// On a database server the grid's reads after a step go to the window's
// reader: the rows the workers queued come into the open grid, and their
// marks are drawn once the articles are posted.
class MainWindowRunOnServer : public MainWindowRunTest {
 protected:
  void SetUp() override {
    MainWindowRunTest::SetUp();
    run::StartOptions options;
    options.data_dir = dir_.path();
    options.database = NewDatabaseName(Backend::kPostgres, dir_);
    ASSERT_FALSE(options.database.empty());
    run::StartResult start = run::Start(options);
    ASSERT_TRUE(start.session) << start.message;
    session_ = std::move(start.session);
    session_->settings.readtimeout = 20;
    ASSERT_TRUE(view_db_.Open(session_->database_path, storage::Database::Mode::kReadWrite)) << view_db_.error();
  }
};

TEST_F(MainWindowRunOnServer, RowsTheWorkersQueuedAndMarkedReachTheGridOnPostgres) {
  server_.Route("/list.htm", Reply::Html(ListPage()));
  for (const char* page : {"/n/1.htm", "/n/2.htm"}) server_.Route(page, Reply::Html("<html><body>正文</body></html>"));
  server_.Route("/post", Reply::Html("1"));
  StorePlan("科技新闻", "/list.htm");
  ASSERT_TRUE(db().Execute("update plan set plandelay=0"));
  session_->settings.workers = 2;
  auto w = Make();
  ASSERT_NE(w->pool(), nullptr);  // on a server the workers run the steps
  Tick(*w, "科技新闻");
  w->tree()->setCurrentItem(PlanItem(*w, "科技新闻"));  // the grid shows its queue
  gui::ArticleModel* grid = w->grid_model();
  ASSERT_TRUE(QTest::qWaitFor([&] { return grid->is_open(); }, 3000));
  EXPECT_EQ(grid->rowCount(), 0);
  Button(*w, "Btn_auto")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return server_.Requests("/post").size() == 2u; }, 20000))
      << Pane(*w, run::Pane::kWork).toStdString();
  const int post = grid->ColumnOf(gui::ArticleModel::Field::kPost);
  ASSERT_GE(post, 0);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return grid->rowCount() == 2 && grid->data(grid->index(0, post)).toString() == "Yes" &&
               grid->data(grid->index(1, post)).toString() == "Yes";
      },
      10000))
      << grid->rowCount() << Pane(*w, run::Pane::kWork).toStdString();
  Button(*w, "Btn_stop")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->controller().Busy() && !w->pool()->Running(); }, 10000));
}

}  // namespace
}  // namespace kestrin::test

namespace kestrin::test {
namespace {

// The start-up balloon waits until the icon has its place in the tray, and
// is dropped when the icon never gets one.
TEST(PendingBalloonTest, ShowsOnlyOnceTheIconIsPlaced) {
  QObject owner;
  QRect place;
  int shown = 0;
  QPointer<gui::PendingBalloon> balloon =
      new gui::PendingBalloon([&] { return place; }, [&] { ++shown; }, 10, 1000, &owner);
  QTest::qWait(60);
  EXPECT_EQ(shown, 0);
  place = QRect(900, 740, 22, 22);
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown == 1; }, 2000));
  QTest::qWait(40);
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return balloon.isNull(); }, 2000));

  QPointer<gui::PendingBalloon> never =
      new gui::PendingBalloon([] { return QRect(); }, [&] { ++shown; }, 5, 4, &owner);
  EXPECT_TRUE(QTest::qWaitFor([&] { return never.isNull(); }, 2000));
  EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace kestrin::test

#include <sys/stat.h>

#include <QProgressBar>
#include <QSignalSpy>

#include "gui/run_bridge.h"
#include "net/ftp_worker.h"
#include "support/ftp_server.h"

namespace kestrin::test {
namespace {

// An FTP upload moves the window's status text and bar as an HTTP transfer
// does: the connection states show, the bar moves forward and goes back to 0
// when the transfer ends.
TEST_F(MainWindowRunTest, StatusBarFollowsAnFtpUpload) {
  const std::string root = dir_.File("ftproot"), local = dir_.File("up");
  ::mkdir(root.c_str(), 0755);
  ::mkdir(local.c_str(), 0755);
  auto ftp = StartFtpServer(root, "kuser", "Pw-ftp-9q");
  if (!ftp->running()) GTEST_SKIP() << ftp->error();
  WriteFile(local + "/big.bin", std::string(8 * 1024 * 1024, 'x'));

  auto w = Make();
  auto* bar = w->findChild<QProgressBar*>("PBar");
  auto* status = w->findChild<QLabel*>("status");
  ASSERT_NE(bar, nullptr);
  ASSERT_NE(status, nullptr);
  QSignalSpy moved(bar, &QProgressBar::valueChanged);
  auto* bridge = w->findChild<gui::RunBridge*>();
  ASSERT_NE(bridge, nullptr);
  QSignalSpy states(bridge, &gui::RunBridge::ftpStatus);

  net::FtpJob job;
  job.host = "127.0.0.1";
  job.port = ftp->port();
  job.user = "kuser";
  job.password = "Pw-ftp-9q";
  job.remotePath = "/";
  job.localPath = local;
  job.timeoutMs = 10000;
  net::TRDataFTP data;
  data.pending = "big.bin";
  data.triesLeft = 1;
  // The run thread does the upload; the window's events run meanwhile.
  std::atomic<bool> done{false};
  bool uploaded = false;
  std::thread run([&] {
    uploaded = w->services().ftp().RunUpload(job, data);
    done = true;
  });
  const bool ended = QTest::qWaitFor([&] { return done.load(); }, 30000);
  run.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(uploaded);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !moved.isEmpty() && bar->value() == 0; }, 3000));
  QTest::qWait(50);

  std::vector<int> values;
  for (const QList<QVariant>& args : moved) values.push_back(args.at(0).toInt());
  EXPECT_TRUE(std::any_of(values.begin(), values.end(), [](int v) { return v > 0; })) << values.size();
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end() - 1));  // forward, then back to 0
  EXPECT_EQ(values.back(), 0);
  EXPECT_EQ(bar->maximum(), 100);
  QStringList said;
  for (const QList<QVariant>& args : states) said << args.at(0).toString();
  EXPECT_TRUE(said.contains("正在与主机连接")) << said.join('|').toStdString();
  EXPECT_TRUE(said.contains("文件传送中")) << said.join('|').toStdString();
  // The window shows the last state the worker gave.
  ASSERT_FALSE(said.isEmpty());
  EXPECT_EQ(status->text(), said.back());
  EXPECT_EQ(ReadFile(root + "/big.bin").size(), 8u * 1024 * 1024);
}

}  // namespace
}  // namespace kestrin::test
