// The step test runner in the window: the information window's colours, the
// offline tests' dialogs, and an online test that never blocks the window and
// ends when the information window is closed.
#include "editors/step_test_window.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>

#include <chrono>
#include <optional>

#include "gui_support.h"
#include "storage/database.h"
#include "support/http_server.h"

namespace kestrin {
namespace {

using collect::StepColour;
using editors::StepInfoWindow;
using editors::StepTest;
using editors::StepTestRequest;
using editors::StepTestRunner;

// Fixture for the step test runner: each test builds a request, runs it and reads the runner's
// information window, its signals, the messages gathered in told_ and the lines the runner logs
// into info_. Online tests point rules at the loopback server in server_.
class StepTestWindowTest : public test::GuiTest {
 protected:
  // The retry and timeout settings are changed before the runner is made, since the runner is
  // handed the session's settings at construction.
  void SetUp() override {
    GuiTest::SetUp();
    ASSERT_TRUE(server_.running());
    session_->settings.attempts = 2;
    session_->settings.readtimeout = 10;
    // Each line the runner logs is gathered into info_; the slow-fetch test expects it still
    // empty, so no retry line was written after the window closed.
    runner_ = std::make_unique<StepTestRunner>(session_->database_path, session_->settings,
                                               session_->cookie_jar_path,
                                               [this](const QString& line) { info_ << line; });
  }
  // The runner goes before the base fixture's teardown; destroying it stops an online test still
  // running, as the last test shows.
  void TearDown() override {
    runner_.reset();
    GuiTest::TearDown();
  }

  // Adds a rule whose list title pattern wraps the <%fileid%> and <%title%> placeholders in a
  // link. A failed insert is only an EXPECT, so an id is still returned and the test goes on.
  int64_t AddRule(const std::string& urllist) {
    storage::Statement st = db().Prepare(
        "insert into rule_c (name, Urllist, RLlisttitle, isurlencode) values ('规则', :u, :t, 0)");
    st.Bind("u", urllist);
    st.Bind("t", std::string("<a href=\"<%fileid%>\"><%title%></a>"));
    EXPECT_TRUE(st.Exec()) << st.error();
    return db().LastInsertId();
  }

  // The pane's paragraphs with their colours.
  static std::vector<std::pair<QString, QColor>> Paragraphs(StepInfoWindow* w) {
    // The colour of a paragraph is its first fragment's foreground; the loop breaks after one
    // fragment, and an empty paragraph keeps an invalid default QColor.
    std::vector<std::pair<QString, QColor>> out;
    for (QTextBlock b = w->pane()->document()->begin(); b.isValid(); b = b.next()) {
      QColor colour;
      for (auto it = b.begin(); !it.atEnd(); ++it) {
        colour = it.fragment().charFormat().foreground().color();
        break;
      }
      out.emplace_back(b.text(), colour);
    }
    return out;
  }
  static QColor Rgb(int r, int g, int b) { return QColor(r, g, b); }

  // Answers the source dialog with `text` once it shows.
  static void AnswerSource(const QString& text) {
    // The reply fires at the next turn of the event loop, so it must be set before Run and finds
    // the dialog Run has opened; if no source dialog is current by then, it does nothing and the
    // OK button is never clicked.
    QTimer::singleShot(0, [text] {
      editors::TestSourceDialog* d = editors::CurrentTestSourceDialog();
      if (!d) return;
      d->content()->setPlainText(text);
      if (auto* ok = d->findChild<QPushButton*>(QStringLiteral("ok"))) ok->click();
    });
  }

  test::HttpServer server_;
  std::unique_ptr<StepTestRunner> runner_;
  QStringList info_;
};

// An offline test finishes inside Run: finished has been emitted once by the time Run returns.
// Group row a→b applied to the source aXa gives bXb, framed by a blue heading and an 88-character
// green rule.
TEST_F(StepTestWindowTest, LinesAppearInTheirColoursInTheInformationWindow) {
  StepTestRequest request;
  request.test = StepTest::kTidyGroup;
  request.group_name = QStringLiteral("组");
  request.group_rows = {{QStringLiteral("a"), QStringLiteral("b")}};
  AnswerSource(QStringLiteral("aXa"));
  QSignalSpy finished(runner_.get(), &StepTestRunner::finished);
  runner_->Run(request);
  ASSERT_EQ(finished.count(), 1);
  StepInfoWindow* w = runner_->info_window();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->windowTitle(), QStringLiteral("信息窗"));
  EXPECT_EQ(w->header()->text(), QStringLiteral("下栏显示步进式采集规则测试结果"));
  EXPECT_TRUE(w->isVisible());
  auto paragraphs = Paragraphs(w);
  ASSERT_GE(paragraphs.size(), 3u);
  EXPECT_EQ(paragraphs[0], std::make_pair(QStringLiteral(">>“组”整理结果："), Rgb(0, 0, 255)));
  EXPECT_EQ(paragraphs[1], std::make_pair(QStringLiteral("bXb"), Rgb(0, 0, 0)));
  EXPECT_EQ(paragraphs[2], std::make_pair(QString(88, QLatin1Char('=')), Rgb(0, 128, 0)));

  // A fixed-value item: the purple warning, no question asked.
  request = {};
  request.test = StepTest::kDataItem;
  request.item_name = QStringLiteral("作者");
  request.item_pattern = QStringLiteral("佚名");
  runner_->Run(request);
  paragraphs = Paragraphs(w);
  EXPECT_EQ(paragraphs.back().second, Rgb(128, 0, 128)) << paragraphs.back().first.toStdString();
  // The second run writes into the same window instead of opening another.
  EXPECT_EQ(runner_->info_window(), w);

  // Every colour of the table.
  EXPECT_EQ(StepInfoWindow::ColourOf(StepColour::kRed), Rgb(255, 0, 0));
  EXPECT_EQ(StepInfoWindow::ColourOf(StepColour::kTeal), Rgb(0, 128, 128));
  EXPECT_EQ(StepInfoWindow::ColourOf(StepColour::kMaroon), Rgb(128, 0, 0));

  // "确定" closes and frees it; the next output makes a new one.
  w->ok_button()->click();
  // Closing frees the window later; flushing deferred deletions here lets info_window() already
  // read null.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(runner_->info_window(), nullptr);
}

// The source dialog of an offline test offers "查看渲染后源码" only for a
// rule that renders its article pages (and where addresses can be fetched).
TEST_F(StepTestWindowTest, SourceDialogOffersTheRenderedSourceForARuleThatRenders) {
  // A real fetcher is set, since the render button also depends on addresses being fetchable.
  runner_->SetSourceFetch(editors::HttpTestSourceFetch(session_->settings, session_->cookie_jar_path));
  for (bool renders : {false, true}) {
    SCOPED_TRACE(renders);
    StepTestRequest request;
    request.test = StepTest::kTidyGroup;
    request.group_name = QStringLiteral("组");
    request.group_rows = {{QStringLiteral("a"), QStringLiteral("b")}};
    request.render.on = renders;
    std::optional<bool> offered;
    // offered stays empty if no dialog appears, which the ASSERT below catches instead of reading
    // a missing value.
    QTimer::singleShot(0, [&] {
      editors::TestSourceDialog* d = editors::CurrentTestSourceDialog();
      if (!d) return;
      offered = !d->render_button()->isHidden();
      d->content()->setPlainText(QStringLiteral("a"));
      d->findChild<QPushButton*>(QStringLiteral("ok"))->click();
    });
    runner_->Run(request);
    ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(*offered, renders);
  }
}

// 信息窗 opens beside the window it belongs to when the screen has room
// there; when not, where the user last left one; else at the bottom left.
TEST_F(StepTestWindowTest, InformationWindowOpensBesideItsEditorOrWhereTheUserLeftIt) {
  const QRect area = QApplication::primaryScreen()->availableGeometry();
  StepTestRequest request;
  request.test = StepTest::kDataItem;
  request.item_name = QStringLiteral("作者");
  request.item_pattern = QStringLiteral("佚名");  // a fixed value: one line, no question
  auto open = [&] {
    runner_->Run(request);
    StepInfoWindow* w = runner_->info_window();
    EXPECT_NE(w, nullptr);
    return w;
  };
  auto close = [&](StepInfoWindow* w) {
    w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  };

  QWidget editor;
  runner_->SetOwner(&editor);
  struct Case {
    QRect editor;
    bool beside_right, beside_left;
  };
  // The editor takes the left half, then the right half, 300 high; on a 1024-wide area the first
  // leaves 512 pixels to its right, the second 512 to its left, for a window at least
  // kMinBesideWidth wide.
  const Case cases[] = {
      {QRect(area.left(), area.top(), area.width() / 2, 300), true, false},
      {QRect(area.right() - area.width() / 2, area.top(), area.width() / 2, 300), false, true},
  };
  for (const Case& c : cases) {
    editor.setGeometry(c.editor);
    editor.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
    StepInfoWindow* w = open();
    const QRect frame = w->frameGeometry();
    const QRect placed = editor.frameGeometry();
    EXPECT_FALSE(frame.intersects(placed)) << frame.x() << "," << frame.y();
    if (c.beside_right) {
      EXPECT_GE(frame.left(), placed.right());
    }
    if (c.beside_left) {
      EXPECT_LE(frame.right(), placed.left());
    }
    EXPECT_GE(frame.width(), StepInfoWindow::kMinBesideWidth);
    EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width();
    close(w);
  }

  // No room beside a window as wide as the screen: the bottom left at
  // first, then where the user put the last one.
  StepInfoWindow::UserPlace() = QPoint();
  editor.setGeometry(area);
  StepInfoWindow* w = open();
  EXPECT_EQ(w->frameGeometry().left(), area.left());
  EXPECT_GT(w->frameGeometry().top(), area.top());
  // The chosen point is 80 and 90 in from the corner, so no snapping to an edge can shift it and
  // the reopened window must land exactly there.
  const QPoint chosen(area.left() + 80, area.top() + 90);  // away from the snapping edges
  w->move(chosen);
  close(w);
  w = open();
  EXPECT_EQ(w->frameGeometry().topLeft(), chosen);
  close(w);

  // An editor that fills the screen (1024×768): the window opens above its
  // 确定/取消, not on them.
  StepInfoWindow::UserPlace() = QPoint();
  // A screen-filling editor with 确定/取消 at its bottom right leaves no room beside it, so the window
  // has to go above the buttons.
  QWidget full;
  auto* rows = new QVBoxLayout(&full);
  rows->addWidget(new QTextEdit(&full), 1);
  auto* buttons = new QHBoxLayout;
  QPushButton* ok = new QPushButton(QStringLiteral("确定"), &full);
  ok->setObjectName("ok");
  QPushButton* cancel = new QPushButton(QStringLiteral("取消"), &full);
  cancel->setObjectName("cancel");
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  rows->addLayout(buttons);
  full.setGeometry(area);
  full.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&full));
  runner_->SetOwner(&full);
  w = open();
  ASSERT_NE(w, nullptr);
  for (QPushButton* b : {ok, cancel}) {
    // The button's rectangle is built in global coordinates, the same space as the window's frame
    // geometry.
    const QRect button(b->mapToGlobal(QPoint(0, 0)), b->size());
    EXPECT_FALSE(w->frameGeometry().intersects(button)) << b->text().toStdString();
  }
  EXPECT_TRUE(area.contains(w->frameGeometry()));
  close(w);
}

TEST_F(StepTestWindowTest, MessagesGoToMessageBoxesAndTheTidyRowIsNamed) {
  StepTestRequest request;
  request.test = StepTest::kTidyGroup;
  request.group_name = QStringLiteral("组");
  // The second row has an empty source, so it is rejected; rows are numbered from 1 in both the
  // message and the signal.
  request.group_rows = {{QStringLiteral("a"), QString()}, {QString(), QStringLiteral("x")}};
  QSignalSpy rejected(runner_.get(), &StepTestRunner::tidyRowRejected);
  runner_->Run(request);
  EXPECT_EQ(told_, QStringList{QStringLiteral("原文代码不能为空，请修改第2条替换规则")});
  ASSERT_EQ(rejected.count(), 1);
  EXPECT_EQ(rejected.at(0).at(0).toInt(), 2);
  // Nothing was written: no window.
  EXPECT_EQ(runner_->info_window(), nullptr);
}

// An online test runs off the window thread: Run returns while running() is still true, and
// finished.wait spins the event loop for up to ten seconds.
TEST_F(StepTestWindowTest, OnlineTestRunsOffTheWindowThreadAndShowsTheListPage) {
  server_.Route("/list.htm", test::Reply::Html("<a href=\"/1.htm\">一</a>"));
  const int64_t rule = AddRule(server_.Url("/list.htm"));
  StepTestRequest request;
  request.test = StepTest::kListAnalysis;
  request.rule_id = rule;
  QSignalSpy finished(runner_.get(), &StepTestRunner::finished);
  runner_->Run(request);
  EXPECT_TRUE(runner_->running());
  ASSERT_TRUE(finished.wait(10000));
  EXPECT_EQ(finished.at(0).at(0).toInt(), static_cast<int>(collect::StepEnd::kResult));
  EXPECT_FALSE(runner_->running());
  ASSERT_NE(runner_->info_window(), nullptr);
  const auto paragraphs = Paragraphs(runner_->info_window());
  bool maroon = false, teal = false;
  for (const auto& [text, colour] : paragraphs) {
    // Headings are matched by text, then the colour is checked: maroon for the list page source,
    // teal for the article address line.
    if (text == QStringLiteral("列表网页源文件：")) maroon = colour == Rgb(128, 0, 0);
    if (text == QStringLiteral("文章网址（<%fileid%>）：")) teal = colour == Rgb(0, 128, 128);
  }
  EXPECT_TRUE(maroon);
  EXPECT_TRUE(teal);
}

// The reply is held for eight seconds, so only closing the window can end the test within the
// three seconds allowed.
TEST_F(StepTestWindowTest, ClosingTheInformationWindowEndsASlowListFetch) {
  test::Reply slow = test::Reply::Html("<a href=\"/1.htm\">一</a>");
  slow.delay = std::chrono::milliseconds(8000);
  server_.Route("/list.htm", slow);
  const int64_t rule = AddRule(server_.Url("/list.htm"));
  StepTestRequest request;
  request.test = StepTest::kListArea;
  request.rule_id = rule;
  QSignalSpy finished(runner_.get(), &StepTestRunner::finished);

  const auto started = std::chrono::steady_clock::now();
  runner_->Run(request);
  // The window thread is back at once while the page is awaited.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  // The list address line opens the information window; the server is asked.
  for (int i = 0; i < 500 && server_.Requests("/list.htm").empty(); ++i) QTest::qWait(10);
  ASSERT_EQ(server_.Requests("/list.htm").size(), 1u);
  QTRY_VERIFY_WITH_TIMEOUT(runner_->info_window() != nullptr, 5000);

  // A second test while this one runs is refused.
  runner_->Run(request);
  EXPECT_EQ(told_, QStringList{QString::fromUtf8(StepTestRunner::kBusyMessage)});
  EXPECT_EQ(server_.Requests("/list.htm").size(), 1u);

  const auto closing = std::chrono::steady_clock::now();
  runner_->info_window()->close();
  ASSERT_TRUE(finished.wait(5000));
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::milliseconds(3000));
  EXPECT_EQ(finished.at(0).at(0).toInt(), static_cast<int>(collect::StepEnd::kStopped));
  EXPECT_FALSE(runner_->running());
  // No line reopened the window, and no retry was logged.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QTest::qWait(50);
  EXPECT_EQ(runner_->info_window(), nullptr);
  EXPECT_TRUE(info_.isEmpty()) << info_.join('\n').toStdString();
}

// Destroying the runner while its fetch waits out an eight-second reply must stop the fetch and
// return within three seconds.
TEST_F(StepTestWindowTest, ARunnerGoneDuringAnOnlineTestStopsItAndWaits) {
  test::Reply slow = test::Reply::Html("x");
  slow.delay = std::chrono::milliseconds(8000);
  server_.Route("/list.htm", slow);
  StepTestRequest request;
  request.test = StepTest::kListArea;
  request.rule_id = AddRule(server_.Url("/list.htm"));
  runner_->Run(request);
  for (int i = 0; i < 500 && server_.Requests("/list.htm").empty(); ++i) QTest::qWait(10);
  const auto started = std::chrono::steady_clock::now();
  runner_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
}

}  // namespace
}  // namespace kestrin
