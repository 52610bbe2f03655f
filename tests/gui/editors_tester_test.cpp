// The rule tester and its source dialog: the marker handling and the output
// boxes, the two check boxes, one tester at a time, and page source pasted,
// read from a file or fetched from a real local server.
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "editors/rule_tester.h"
#include "net/fetch.h"
#include "gui_support.h"
#include "support/http_server.h"

namespace kestrin::test {
namespace {

using editors::RuleTester;

// Two list items on separate lines; each has a link and a title that the rules below capture, so a
// global rule with two markers matches twice and yields four sub-matches.
const QString kList = QStringLiteral(
    "<ul>\n<li><a href=/a/1.html>第一篇</a></li>\n<li><a href=/a/2.html>第二篇</a></li>\n</ul>");

// The fixture adds only Run; told_, dir_ and session_ come from GuiTest, and the tests read told_
// as the list of messages shown to the user.
class RuleTesterTest : public GuiTest {
 protected:
  // The checks that follow read the output boxes straight after the click without waiting, so the
  // test button is expected to finish its work before click() returns.
  void Run(RuleTester& t, const QString& rule, const QString& source) {
    t.rule()->setPlainText(rule);
    t.source()->setPlainText(source);
    t.test_button()->click();
  }
};

TEST_F(RuleTesterTest, ListsEveryMatchAndEveryCapturedPiece) {
  RuleTester t;
  // A new tester starts with both check boxes ticked and its output panel hidden until a test has
  // run.
  EXPECT_EQ(t.windowTitle(), QStringLiteral("规则测试"));
  EXPECT_TRUE(t.ignore_case()->isChecked());
  EXPECT_TRUE(t.global()->isChecked());
  EXPECT_TRUE(t.output_panel()->isHidden());
  // Each lower-case marker becomes one captured piece, so <%fileid%> takes the link and <%title%>
  // the text; with global on, both list items match.
  Run(t, QStringLiteral("<li><a href=<%fileid%>><%title%></a>"), kList);
  EXPECT_FALSE(t.output_panel()->isHidden());
  // Every block is a heading with a blank line before and after it, then the text; blocks are
  // joined by a single newline, and the last one has no trailing newline.
  EXPECT_EQ(t.matches()->toPlainText(),
            QStringLiteral("\n-----以下是第1项匹配结果-----\n\n<li><a href=/a/1.html>第一篇</a>\n"
                           "\n-----以下是第2项匹配结果-----\n\n<li><a href=/a/2.html>第二篇</a>"));
  // Sub-matches are numbered by match, then by capture: 2 matches × 2 markers give 4 blocks.
  EXPECT_EQ(t.groups()->toPlainText(),
            QStringLiteral("\n-----以下是第1项匹配结果的第1项子匹配-----\n\n/a/1.html\n"
                           "\n-----以下是第1项匹配结果的第2项子匹配-----\n\n第一篇\n"
                           "\n-----以下是第2项匹配结果的第1项子匹配-----\n\n/a/2.html\n"
                           "\n-----以下是第2项匹配结果的第2项子匹配-----\n\n第二篇"));
  // A run that finds matches shows no message.
  EXPECT_TRUE(told_.isEmpty());
}

// Each case gets a fresh tester, so check-box state and old output never carry over from the case
// before.
TEST_F(RuleTesterTest, CheckBoxesMarkersAndAnchoring) {
  struct Case {
    const char* what;
    QString rule, source;
    bool ignore_case, global;
    QStringList wholes;  // the whole matches expected, in order
  };
  // With global off only item 1 is listed; with case kept, <LI> never meets <li>; and a rule
  // absent from the source gives an empty matches box, although the panel is still shown.
  const Case cases[] = {
      {"first match only", QStringLiteral("<li><a href=<%fileid%>><%title%></a>"), kList, true, false,
       {QStringLiteral("<li><a href=/a/1.html>第一篇</a>")}},
      {"letter case kept", QStringLiteral("<LI><a href=<%fileid%>>"), kList, false, true, {}},
      {"letter case ignored", QStringLiteral("<LI><a href=<%var%>>第"), kList, true, true,
       {QStringLiteral("<li><a href=/a/1.html>第"), QStringLiteral("<li><a href=/a/2.html>第")}},
      // A marker in capitals is literal text to the tester.
      {"capital marker literal", QStringLiteral("<b><%CONTENT%></b>"),
       QStringLiteral("<b>x</b><b><%CONTENT%></b>"), true, true, {QStringLiteral("<b><%CONTENT%></b>")}},
      // A rule ending in a capture runs to the end of the source.
      {"anchored at the end", QStringLiteral("<p><%content%>"), QStringLiteral("<div><p>正文\n第二行"),
       true, true, {QStringLiteral("<p>正文\n第二行")}},
      {"rejected or no match", QStringLiteral("<table>"), kList, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RuleTester t;
    t.ignore_case()->setChecked(c.ignore_case);
    t.global()->setChecked(c.global);
    Run(t, c.rule, c.source);
    EXPECT_FALSE(t.output_panel()->isHidden());
    QString expected;
    // Builds the text in the format checked above; for wholes {A, B} it is heading1+A, a newline,
    // then heading2+B, and no wholes give the empty string.
    for (int i = 0; i < c.wholes.size(); ++i) {
      if (i) expected += QLatin1Char('\n');
      expected += QStringLiteral("\n-----以下是第%1项匹配结果-----\n\n").arg(i + 1) + c.wholes[i];
    }
    // Comparing std::string copies lets gtest print readable text when the check fails.
    EXPECT_EQ(t.matches()->toPlainText().toStdString(), expected.toStdString());
  }
  // The capital marker gives no sub-match; "<%content%>" gives one.
  RuleTester t;
  // Default check boxes; the lone lower-case marker yields exactly one sub-match block.
  Run(t, QStringLiteral("<p><%content%>"), QStringLiteral("<p>正文"));
  EXPECT_EQ(t.groups()->toPlainText(), QStringLiteral("\n-----以下是第1项匹配结果的第1项子匹配-----\n\n正文"));
}

TEST_F(RuleTesterTest, BlankRuleOrSourceShowsTheMessageOnly) {
  // A rule or a source made only of spaces, tabs or newlines counts as blank.
  const QString inputs[][2] = {{QStringLiteral("  "), kList}, {QStringLiteral("<li>"), QStringLiteral(" \n\t")}};
  for (const auto& in : inputs) {
    // Clearing told_ first makes each pass expect exactly one message.
    told_.clear();
    RuleTester t;
    // The old text shows that a blank run also empties the matches box instead of leaving earlier
    // output.
    t.matches()->setPlainText(QStringLiteral("旧结果"));
    Run(t, in[0], in[1]);
    EXPECT_EQ(told_, QStringList({QStringLiteral("源码或规则不能为空")}));
    EXPECT_TRUE(t.output_panel()->isHidden());
    EXPECT_TRUE(t.matches()->toPlainText().isEmpty());
  }
}

TEST_F(RuleTesterTest, OneTesterAtATimeThatFitsASmallScreen) {
  // While a tester is open, OpenRuleTester hands back that same window instead of making a second
  // one.
  RuleTester* first = editors::OpenRuleTester();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(editors::OpenRuleTester(), first);
  // The frame includes the window border and title bar, so the whole window must fit a 1024×768
  // screen.
  EXPECT_LE(first->frameGeometry().width(), 1024);
  EXPECT_LE(first->frameGeometry().height(), 768);
  first->close();
  // Delivering the posted deletions removes the closed tester, and only then does
  // CurrentRuleTester read null.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(editors::CurrentRuleTester(), nullptr);
  RuleTester* second = editors::OpenRuleTester();
  EXPECT_NE(editors::CurrentRuleTester(), nullptr);
  second->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Runs `body` on the source dialog once AskTestSource shows it.
int Ask(const QString& caption, editors::TestSourceFetch fetch,
        const std::function<void(editors::TestSourceDialog&)>& body, editors::TestSourceFetch render_fetch = {}) {
  // The zero-delay timer fires inside AskTestSource's event loop, after the dialog is shown; the
  // by-reference captures stay valid because Ask returns only after AskTestSource does.
  QTimer::singleShot(0, [&] {
    editors::TestSourceDialog* d = editors::CurrentTestSourceDialog();
    if (!d || !d->isVisible()) return;
    body(*d);
    // A failed ASSERT inside body returns early and leaves the dialog open; rejecting it here ends
    // AskTestSource so the test cannot hang.
    if (d->isVisible()) d->reject();
  });
  // The tests read 1 as OK and 2 as cancel.
  return editors::AskTestSource(nullptr, caption, std::move(fetch), std::move(render_fetch));
}

TEST_F(RuleTesterTest, SourceDialogHandsBackPastedTextOnlyOnOk) {
  // TestInputText is shared text; presetting it shows that cancel leaves it unchanged.
  editors::TestInputText() = QStringLiteral("以前的");
  const QString caption = QStringLiteral("请在下栏粘贴“标题”数据项所在网页的源文件");
  int result = Ask(caption, {}, [&](editors::TestSourceDialog& d) {
    EXPECT_EQ(d.windowTitle(), QStringLiteral("规则测试"));
    EXPECT_EQ(d.header()->text(), caption);
    EXPECT_LE(d.width(), 1024);
    EXPECT_LE(d.height(), 768);
    d.content()->setPlainText(QStringLiteral("不要的"));
    d.findChild<QPushButton*>(QStringLiteral("cancel"))->click();
  });
  EXPECT_EQ(result, 2);
  EXPECT_EQ(editors::TestInputText(), QStringLiteral("以前的"));
  result = Ask(caption, {}, [&](editors::TestSourceDialog& d) {
    // Text typed into the cancelled dialog does not reach the next one.
    EXPECT_TRUE(d.content()->toPlainText().isEmpty());  // a fresh dialog
    d.content()->setPlainText(QStringLiteral("<html>源码</html>"));
    d.findChild<QPushButton*>(QStringLiteral("ok"))->click();
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(editors::TestInputText(), QStringLiteral("<html>源码</html>"));
}

// A 1024×768 screen at 150 % leaves about 667×464 logical pixels: the dialog
// opens no larger than its screen and every button stays inside it there.
TEST_F(RuleTesterTest, SourceDialogFitsA1024By768ScreenAt150Percent) {
  // A render fetch that always fails is enough to make the fetchRendered button appear, so its
  // layout can be checked.
  const editors::TestSourceFetch render = [](const std::string&, std::string*, std::string*) { return false; };
  Ask(QStringLiteral("源码"), {}, [&](editors::TestSourceDialog& d) {
    // 16×48 is held back for the window frame and title bar.
    const QSize free = d.screen()->availableGeometry().size() - QSize(16, 48);
    EXPECT_LE(d.width(), free.width());
    EXPECT_LE(d.height(), free.height());
    // Integer arithmetic: 1024*2/3 = 682 and 768*2/3 = 512, so the size is 666×464.
    const QSize small(1024 * 2 / 3 - 16, 768 * 2 / 3 - 48);
    EXPECT_LE(d.minimumSizeHint().width(), small.width());
    EXPECT_LE(d.minimumSizeHint().height(), small.height());
    d.resize(small);
    // Lets the layout settle after the resize, before button positions are read.
    QCoreApplication::processEvents();
    for (const char* name : {"ok", "cancel", "openFile", "fetch", "fetchRendered"}) {
      auto* button = d.findChild<QPushButton*>(name);
      ASSERT_NE(button, nullptr) << name;
      EXPECT_TRUE(button->isVisible()) << name;
      // The button's rectangle, mapped into the dialog's coordinates, must lie wholly inside the
      // dialog.
      EXPECT_TRUE(d.rect().contains(QRect(button->mapTo(&d, QPoint(0, 0)), button->size()))) << name;
    }
  }, render);
}

TEST_F(RuleTesterTest, SourceDialogReadsFilesAndFetchesAddressesOffTheWindowThread) {
  HttpServer server;
  ASSERT_TRUE(server.running());
  server.Route("/list.html", Reply::Html(
                                 "<html><head><meta charset=\"utf-8\"></head><body>"
                                 "<li><a href=/a/1.html>\xE7\xAC\xAC\xE4\xB8\x80\xE7\xAF\x87</a></li></body></html>"));
  const std::string gbk_file = dir_.path() + "/page.html";
  {
    QFile f(QString::fromStdString(gbk_file));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // "<p>正文</p>" in GBK, announced as such.
    f.write("<meta charset=\"gbk\"><p>\xD5\xFD\xCE\xC4</p>");
  }
  // The fetcher is built from the session settings and a cookie file in the test's temporary
  // folder.
  auto fetch = editors::HttpTestSourceFetch(session_->settings, dir_.path() + "/cookies.txt");
  const int result = Ask(QStringLiteral("源码"), fetch, [&](editors::TestSourceDialog& d) {
    // The file's bytes are GBK, so the expected Chinese text appears only if LoadFile decodes by
    // the charset the page announces.
    ASSERT_TRUE(d.LoadFile(QString::fromStdString(gbk_file)));
    EXPECT_TRUE(d.content()->toPlainText().contains(QStringLiteral("<p>正文</p>")));

    QSignalSpy done(&d, &editors::TestSourceDialog::fetched);
    d.address()->setText(QString::fromStdString(server.Url("/list.html")));
    d.fetch_button()->click();
    // Right after the click the dialog reports it is fetching and disables the button, which shows
    // the download runs off the window thread.
    EXPECT_TRUE(d.fetching());
    EXPECT_FALSE(d.fetch_button()->isEnabled());
    // The spy's wait runs the event loop, so the result can arrive; the first argument of fetched
    // is the success flag.
    ASSERT_TRUE(done.wait(10000));
    EXPECT_TRUE(done.at(0).at(0).toBool());
    EXPECT_TRUE(d.content()->toPlainText().contains(QStringLiteral("<a href=/a/1.html>第一篇</a>")));

    // A dead address: the client's message, the box as it was.
    const QString page = d.content()->toPlainText();
    // Nothing listens on port 1, so this fetch fails.
    d.address()->setText(QStringLiteral("http://127.0.0.1:1/none.html"));
    d.fetch_button()->click();
    ASSERT_TRUE(done.wait(10000));
    // The failure is the second emission, at index 1.
    EXPECT_FALSE(done.at(1).at(0).toBool());
    EXPECT_EQ(d.content()->toPlainText(), page);
    ASSERT_EQ(told_.size(), 1);
    EXPECT_TRUE(told_[0].startsWith(QStringLiteral("访问网页失败")));
    d.findChild<QPushButton*>(QStringLiteral("ok"))->click();
  });
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(editors::TestInputText().contains(QStringLiteral("第一篇")));
  // One request only: the failed fetch and the OK click did not fetch the list page again.
  EXPECT_EQ(server.Requests("/list.html").size(), 1u);
}

// A page whose list a script builds: "获取" brings the page as sent (the
// script, no list), "查看渲染后源码" (offered only for a rule that renders)
// the page after the script ran, as a run of that rule reads it. The source
// shows wrapped, and the next dialog offers the address again.
TEST_F(RuleTesterTest, SourceDialogOffersTheRenderedSourceAndKeepsItsAddress) {
  HttpServer server;
  ASSERT_TRUE(server.running());
  // The list markup, with its title written as JavaScript escapes, exists only after the script
  // runs; the page as sent lacks the title text.
  server.Route("/list.html",
               Reply::Html("<html><head><meta charset=\"utf-8\"></head><body><ul id=list></ul><script>"
                           "document.getElementById('list').innerHTML="
                           "'<li><a href=/a/1.html>\\u7b2c\\u4e00\\u7bc7</a></li>';</script></body></html>"));
  const std::string address = server.Url("/list.html");
  auto fetch = editors::HttpTestSourceFetch(session_->settings, dir_.path() + "/cookies.txt");
  // The macro is empty when the build has no page renderer; otherwise the environment variable
  // points at the renderer program.
  const bool renders = std::string(KESTRIN_RENDER_PROGRAM).size() > 0;
  if (renders) qputenv("KESTRIN_RENDER", KESTRIN_RENDER_PROGRAM);
  net::RenderWish wish;
  wish.settleMs = 200;
  wish.boundSeconds = 20;
  // The second dialog receives this as its render fetch, which is what makes its render button
  // show.
  auto rendered = editors::RenderedTestSourceFetch(session_->settings, dir_.path() + "/cookies.txt", wish);

  // Without rendering: no such button.
  Ask(QStringLiteral("源码"), fetch, [&](editors::TestSourceDialog& d) {
    EXPECT_FALSE(d.render_button()->isVisible());
    // Long source lines wrap to the widget width.
    EXPECT_EQ(d.content()->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QSignalSpy done(&d, &editors::TestSourceDialog::fetched);
    d.address()->setText(QString::fromStdString(address));
    d.fetch_button()->click();
    ASSERT_TRUE(done.wait(10000));
    EXPECT_FALSE(d.content()->toPlainText().contains(QStringLiteral("第一篇")));
  });
  // A rule that renders: the address is offered again, and the button
  // brings what the script made.
  Ask(
      QStringLiteral("源码"), fetch,
      [&](editors::TestSourceDialog& d) {
        // The address typed in the previous dialog is filled in again.
        EXPECT_EQ(d.address()->text().toStdString(), address);
        EXPECT_TRUE(d.render_button()->isVisible());
        EXPECT_EQ(d.render_button()->text(), QStringLiteral("查看渲染后源码"));
        // Without a renderer only the button's presence and label are checked.
        if (!renders) return;  // built without the page renderer
        QSignalSpy done(&d, &editors::TestSourceDialog::fetched);
        d.render_button()->click();
        EXPECT_FALSE(d.fetch_button()->isEnabled());
        ASSERT_TRUE(done.wait(60000));
        // On failure, the messages shown are printed.
        EXPECT_TRUE(done.at(0).at(0).toBool()) << told_.join('\n').toStdString();
        // The rendered source quotes the href value, unlike the page as sent.
        EXPECT_TRUE(d.content()->toPlainText().contains(QStringLiteral("<a href=\"/a/1.html\">第一篇</a>")))
            << d.content()->toPlainText().toStdString();
        // A screenshot is saved only when the environment names a folder for it.
        if (const QString out = qEnvironmentVariable("KESTRIN_SCREENSHOT_DIR"); !out.isEmpty()) {
          QTest::qWait(300);  // painted
          EXPECT_TRUE(GrabAsShown(&d).save(out + "/source_dialog_rendered.png"));
        }
      },
      rendered);
  // Removing the variable keeps the renderer setting from reaching later tests.
  if (renders) qunsetenv("KESTRIN_RENDER");
}

}  // namespace
}  // namespace kestrin::test
