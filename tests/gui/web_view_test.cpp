// The embedded browser against a loopback site: the real engine loads a
// login page that sets cookies (one HttpOnly), the cookie box shows them, and
// the two buttons write the rule's field and the program's cookie jar file.
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "editors/web_view.h"
#include "gui_support.h"
#include "net/cookie_jar.h"
#include "support/http_server.h"

namespace kestrin::test {
namespace {

using editors::WebView;
using editors::WebViewRequest;

const QString kWaiting = QStringLiteral("COOKIES处理中，请稍候……");
constexpr int kLoadTimeout = 30000;

std::string LoginPage() {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>登录</title></head><body>"
         "<h1>会员登录</h1><form method=\"post\" action=\"/login\">"
         "<p>用户名 <input name=\"u\" value=\"kim\"></p><p>密码 <input type=\"password\" name=\"p\"></p>"
         "<p><button type=\"submit\">登录</button></p></form></body></html>";
}

Reply PageSetting(const std::vector<std::string>& set_cookies) {
  Reply r = Reply::Html(LoginPage());
  r.contentType = "text/html; charset=utf-8";
  for (const auto& c : set_cookies) r.headers.emplace_back("Set-Cookie", c);
  return r;
}

class WebViewTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    if (!editors::WebViewAvailable()) GTEST_SKIP() << "built without Qt WebEngine (qt6-webengine-dev)";
    ASSERT_TRUE(server_.running());
  }
  void TearDown() override {
    // A test that stopped early leaves its window: the engine wants pages
    // gone before it shuts down.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String("webView")) delete w;
    GuiTest::TearDown();
  }

  // Opens the browser as the collection rule editor would; the field the
  // callback writes is `field_` (unset until written).
  QPointer<WebView> Open(const std::string& path, const QString& kind = QStringLiteral("cj")) {
    WebViewRequest request;
    request.url = QString::fromStdString(server_.Url(path));
    request.kind = kind;
    request.cookie_jar_path = session_->cookie_jar_path;
    request.write_cookie_field = [this](const QString& cookies) { field_ = cookies; };
    return editors::OpenWebView(nullptr, request);
  }
  template <typename T>
  static T* F(QWidget* w, const char* name) {
    T* child = w->findChild<T*>(name);
    EXPECT_NE(child, nullptr) << name;
    return child;
  }
  // Waits until the page has loaded: the box no longer shows the notice.
  static bool WaitLoaded(WebView* view) {
    auto* box = F<QPlainTextEdit>(view, "cookieBox");
    if (!box) return false;
    return QTest::qWaitFor([&] { return box->toPlainText() != kWaiting; }, kLoadTimeout);
  }
  std::vector<net::Cookie> JarCookies() const { return net::CookieJar(session_->cookie_jar_path).Load(); }
  const net::Cookie* JarCookie(const std::vector<net::Cookie>& all, const std::string& name) const {
    for (const auto& c : all)
      if (c.name == name) return &c;
    return nullptr;
  }

  HttpServer server_;
  std::optional<QString> field_;
};

// "查看渲染后源码": the document as its script left it (the list the script
// built, which the page as sent does not hold), in a window of its own with
// the lines wrapped.
TEST_F(WebViewTest, RenderedSourceShowsWhatTheScriptBuilt) {
  server_.Route("/list.htm",
                Reply::Html("<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><ul id=\"list\"></ul>"
                            "<script>document.getElementById('list').innerHTML="
                            "'<li><a href=\"/a/1.htm\">script-made</a></li>';</script></body></html>"));
  QPointer<WebView> view = Open("/list.htm");
  ASSERT_TRUE(view);
  ASSERT_TRUE(WaitLoaded(view));
  auto* button = F<QPushButton>(view, "viewSource");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), QStringLiteral("查看渲染后源码"));
  button->click();
  QPlainTextEdit* box = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (box = view->findChild<QPlainTextEdit*>("renderedSourceText")) != nullptr; },
                              kLoadTimeout));
  EXPECT_TRUE(box->isReadOnly());
  EXPECT_EQ(box->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_TRUE(box->toPlainText().contains(QStringLiteral("<li><a href=\"/a/1.htm\">script-made</a></li>")))
      << box->toPlainText().toStdString();
  if (const QString out = qEnvironmentVariable("KESTRIN_SCREENSHOT_DIR"); !out.isEmpty()) {
    QTest::qWait(300);
    EXPECT_TRUE(GrabAsShown(view).save(out + "/web_view_rendered_source.png"));
  }
  view->close();
}

// "获取独立cookies": the box's text goes into the field unchanged, and into
// the jar as one trimmed line per pair, each lasting until 2050.
struct OwnCase {
  const char* name;
  std::vector<std::string> set_cookies;  // what the login page sets
  std::string jar_before;                // a Set-Cookie line already stored for the site
  QString field;                         // the field afterwards
  std::vector<std::pair<std::string, std::string>> jar_after;  // far-expiry pairs in the jar
};

class OwnCookiesTest : public WebViewTest, public ::testing::WithParamInterface<OwnCase> {};

TEST_P(OwnCookiesTest, FieldAndJarReceiveTheCookies) {
  const OwnCase& c = GetParam();
  server_.Route("/login.php", PageSetting(c.set_cookies));
  if (!c.jar_before.empty()) {
    ASSERT_TRUE(net::CookieJar(session_->cookie_jar_path).Store(server_.Url("/"), c.jar_before));
  }
  QPointer<WebView> view = Open("/login.php");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->windowTitle(), QStringLiteral("网站浏览窗"));
  EXPECT_EQ(F<QLineEdit>(view, "address")->text(), QString::fromStdString(server_.Url("/login.php")));
  ASSERT_TRUE(WaitLoaded(view));
  EXPECT_EQ(F<QPlainTextEdit>(view, "cookieBox")->toPlainText(), c.field);
  EXPECT_EQ(server_.Requests("/login.php").size(), 1u);

  F<QPushButton>(view, "ownCookies")->click();
  ASSERT_TRUE(field_.has_value());
  EXPECT_EQ(*field_, c.field);
  QTRY_VERIFY(view.isNull());  // closed and freed

  const auto jar = JarCookies();
  EXPECT_EQ(jar.size(), c.jar_after.size());
  for (const auto& [name, value] : c.jar_after) {
    SCOPED_TRACE(name);
    const net::Cookie* got = JarCookie(jar, name);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->value, value);
    EXPECT_EQ(got->domain, "127.0.0.1");
    EXPECT_EQ(got->path, "/");
    EXPECT_GE(got->expires, 2524608000);  // 2050-01-01
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, OwnCookiesTest,
    ::testing::Values(
        OwnCase{"HttpOnlyLogin",
                {"sid=abc123; Path=/; HttpOnly", "user=kim; Path=/"},
                "",
                QStringLiteral("sid=abc123; user=kim"),
                {{"sid", "abc123"}, {"user", "kim"}}},
        OwnCase{"TwoPairsWithABlank", {"a=1", "b=2"}, "", QStringLiteral("a=1; b=2"), {{"a", "1"}, {"b", "2"}}},
        // The jar's cookies are the browser's from the start.
        OwnCase{"StoredBeforeAndNew", {"b=2"}, "x=9; Path=/", QStringLiteral("x=9; b=2"), {{"x", "9"}, {"b", "2"}}},
        // Nothing anywhere: the field is emptied, nothing stored.
        OwnCase{"NoCookies", {}, "", QString(), {}}),
    [](const ::testing::TestParamInfo<OwnCase>& info) { return std::string(info.param.name); });

TEST(CookieLines, EveryPairATrimmedLine) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"a=1; b=2", "a=1\nb=2"},
      {"  a=1 ;b = 2 ;  ", "a=1\nb = 2"},
      {"a=1\r\nb=2", "a=1\nb=2"},
      {";;", ""},
      {"", ""},
      {"token=x=y==; s=", "token=x=y==\ns="},
  };
  for (const auto& [box, lines] : cases) EXPECT_EQ(editors::CookieLines(box), lines) << box.toStdString();
}

TEST_F(WebViewTest, EveryNavigationShowsTheNoticeThenThatPagesCookies) {
  Reply slow = PageSetting({"first=1; Path=/"});
  slow.delay = std::chrono::milliseconds(600);
  server_.Route("/slow.php", slow);
  server_.Route("/next.php", PageSetting({"second=2; Path=/next.php"}));
  QPointer<WebView> view = Open("/slow.php");
  ASSERT_TRUE(view);
  auto* box = F<QPlainTextEdit>(view, "cookieBox");
  EXPECT_EQ(box->toPlainText(), kWaiting);
  ASSERT_TRUE(WaitLoaded(view));
  EXPECT_EQ(box->toPlainText(), QStringLiteral("first=1"));

  // "转到" with a new address: the cookies of that page, longest path first.
  F<QLineEdit>(view, "address")->setText(QString::fromStdString(server_.Url("/next.php")));
  F<QPushButton>(view, "go")->click();
  EXPECT_EQ(box->toPlainText(), kWaiting);
  ASSERT_TRUE(WaitLoaded(view));
  EXPECT_EQ(box->toPlainText(), QStringLiteral("second=2; first=1"));
  view->close();
  QTRY_VERIFY(view.isNull());
}

TEST_F(WebViewTest, StoredCookiesEmptyTheFieldAndKeepTheLoginInTheJar) {
  server_.Route("/login.php", PageSetting({"sid=abc123; Path=/; HttpOnly", "user=kim; Path=/"}));
  struct Case {
    QString kind;
    bool writes_field;
  };
  for (const Case& c : {Case{"post", true}, Case{"cj", true}, Case{"other", false}}) {
    SCOPED_TRACE(c.kind.toStdString());
    field_.reset();
    told_.clear();
    ASSERT_TRUE(net::CookieJar(session_->cookie_jar_path).Save({}));
    QPointer<WebView> view = Open("/login.php", c.kind);
    ASSERT_TRUE(WaitLoaded(view));
    F<QPushButton>(view, "storedCookies")->click();
    EXPECT_EQ(field_.has_value(), c.writes_field);
    if (field_) {
      EXPECT_EQ(*field_, QString());
    }
    ASSERT_EQ(told_.size(), 1);
    EXPECT_EQ(told_[0], editors::UseStoredCookiesText());
    QTRY_VERIFY(view.isNull());
    // What the browser holds is the program's: the session cookies keep
    // their own attributes, HttpOnly included.
    const auto jar = JarCookies();
    ASSERT_EQ(jar.size(), 2u);
    const net::Cookie* sid = JarCookie(jar, "sid");
    ASSERT_NE(sid, nullptr);
    EXPECT_EQ(sid->value, "abc123");
    EXPECT_EQ(sid->domain, "127.0.0.1");
    EXPECT_TRUE(sid->http_only);
    EXPECT_EQ(sid->expires, 0);
    EXPECT_EQ(net::ReadStoreCookies(net::CookieJar(session_->cookie_jar_path), server_.Url("/")),
              "sid=abc123; user=kim");
  }
}

TEST_F(WebViewTest, TakenBeforeThePageEndsGivesTheCookiesSoFarNotTheNotice) {
  // The page's headers (and cookie) come at once, its body only later.
  Reply r = PageSetting({"early=1; Path=/"});
  r.chunkSize = 64;
  r.chunkInterval = std::chrono::milliseconds(400);
  server_.Route("/login.php", r);
  QPointer<WebView> view = Open("/login.php");
  ASSERT_TRUE(view);
  auto* box = F<QPlainTextEdit>(view, "cookieBox");
  // Wait for the cookie to reach the engine while the page still loads.
  QTest::qWait(1200);
  ASSERT_EQ(box->toPlainText(), kWaiting) << "the page finished too soon for this test";
  F<QPushButton>(view, "ownCookies")->click();
  ASSERT_TRUE(field_.has_value());
  EXPECT_EQ(*field_, QStringLiteral("early=1"));
  QTRY_VERIFY(view.isNull());
}

TEST(WebViewMissing, ButtonsSayWhatIsMissing) {
  if (editors::WebViewAvailable()) GTEST_SKIP() << "built with Qt WebEngine";
  QStringList told;
  widgets::DialogHooks hooks;
  hooks.inform = [&](const QString& text) { told << text; };
  widgets::SetDialogHooks(hooks);
  WebViewRequest request;
  request.url = QStringLiteral("http://127.0.0.1/");
  EXPECT_EQ(editors::OpenWebView(nullptr, request), nullptr);
  widgets::SetDialogHooks({});
  ASSERT_EQ(told.size(), 1);
  EXPECT_TRUE(told[0].contains(QStringLiteral("qt6-webengine-dev"))) << told[0].toStdString();
}

// What a person sees: with KESTRIN_SCREENSHOT_DIR set (run under xvfb-run
// for real fonts), the window after a login page has loaded.
TEST_F(WebViewTest, Screenshot) {
  const QString out = qEnvironmentVariable("KESTRIN_SCREENSHOT_DIR");
  if (out.isEmpty()) GTEST_SKIP() << "KESTRIN_SCREENSHOT_DIR not set";
  server_.Route("/login.php", PageSetting({"sid=abc123; Path=/; HttpOnly", "user=kim; Path=/"}));
  QPointer<WebView> view = Open("/login.php");
  ASSERT_TRUE(WaitLoaded(view));
  QTest::qWait(500);  // the page's first paint
  EXPECT_TRUE(view->grab().save(out + QStringLiteral("/web_view.png")));
  view->close();
  QTRY_VERIFY(view.isNull());
}

}  // namespace
}  // namespace kestrin::test
