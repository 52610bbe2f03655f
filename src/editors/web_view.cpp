/*
 * Builds the browser request for a rule from its database and, when built with Qt WebEngine, shows
 * a browser window whose own in-memory profile is seeded from the program's cookie jar file. The
 * store's cookie notices feed a SeenCookies mirror, and the lower box shows the mirror's cookies
 * for the current page, or the jar's stored cookies for the site root when it has none. One button
 * hands the box's cookies to the caller's cookie field and stores them in the jar for the site.
 * The other empties the field and merges every seen cookie into the jar. Without WebEngine,
 * opening only informs the user.
 */
#include "editors/web_view.h"

#include <QCoreApplication>
#include <QStringList>

#include <unistd.h>

#include <filesystem>

#include "widgets/dialogs.h"
#include "run/data_folder.h"
#include "storage/settings.h"
#include "storage/database.h"

#ifdef KESTRIN_HAVE_WEBENGINE
#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QVBoxLayout>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <algorithm>
#include <ctime>
#include <vector>

#include "net/cookie_jar.h"
#include "pattern/url.h"
#endif

namespace kestrin::editors {

// Splits on ';' and then on line breaks, trims each piece and drops empty ones: "a=1; b=2\n c=3;"
// gives "a=1\nb=2\nc=3". Text holding only separators and spaces gives an empty string.
QString CookieLines(const QString& box_text) {
  QStringList lines;
  for (const QString& piece : box_text.split(QLatin1Char(';'))) {
    // A line break inside the box is a line break too.
    for (const QString& line : piece.split(QLatin1Char('\n'))) {
      const QString trimmed = line.trimmed();
      if (!trimmed.isEmpty()) lines << trimmed;
    }
  }
  return lines.join(QLatin1Char('\n'));
}

QString UseStoredCookiesText() {
  return QStringLiteral(
      "将使用本程序保存的Cookies。请将系统-基本设置中的UserAgent设置为与登录时浏览器的UserAgent一致，\n"
      "否则使用本程序保存的Cookies可能无法获得期望结果。");
}

QString WebViewMissingText() {
  return QStringLiteral(
      "本程序构建时没有内置浏览器（缺少 Qt WebEngine）。请安装 qt6-webengine-dev 后重新构建本程序；"
      "在此之前，请在其他浏览器中登录，再把登录后的Cookies粘贴到Cookies编辑框中。");
}

// The jar sits beside the database file under run::kCookieJarFileName. A database without a path
// leaves cookie_jar_path empty, and the browser then neither loads nor saves the jar. The user
// agent is the settings' userAgent.
WebViewRequest RuleBrowserRequest(storage::Database& db, const QString& url, const QString& kind,
                                  std::function<void(const QString& cookies)> write_cookie_field) {
  WebViewRequest request;
  request.url = url;
  request.kind = kind;
  request.write_cookie_field = std::move(write_cookie_field);
  if (!db.path().empty())
    request.cookie_jar_path = (std::filesystem::path(db.path()).parent_path() / run::kCookieJarFileName).string();
  storage::TRDATABASE settings;
  storage::LoadSettings(db, settings);
  request.user_agent = QString::fromStdString(settings.userAgent);
  return request;
}

// The sandbox variable is set to 1 only when the process runs as root and the variable is not
// already set, so a value set from outside is kept. Qt needs AA_ShareOpenGLContexts set before the
// application object is created, so this must run before that.
void PrepareBrowserEngine() {
  if (!WebViewAvailable()) return;
  if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  // The engine draws through contexts shared with the window's.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

#ifndef KESTRIN_HAVE_WEBENGINE

bool WebViewAvailable() { return false; }

// Without the engine no window is made: callers get nullptr and the user is told to log in
// elsewhere and paste the cookies.
WebView* OpenWebView(QWidget* parent, const WebViewRequest&) {
  widgets::Inform(parent, WebViewMissingText());
  return nullptr;
}

#else

namespace {

// Started puts this in the cookie box, and Finished replaces it with the page's cookies.
const QString kWaiting = QStringLiteral("COOKIES处理中，请稍候……");

std::string S(const QString& s) { return s.toStdString(); }

// Only these two kinds write back into the caller's cookie field.
bool ForRule(const QString& kind) { return kind == QLatin1String("cj") || kind == QLatin1String("post"); }

}  // namespace

// The engine's cookies as its store reports them (added, changed, removed).
class SeenCookies : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::allCookies;
};

bool WebViewAvailable() { return true; }

// The window deletes itself when closed, so the returned pointer is valid only until then. Go
// loads the url the constructor put in the address box.
WebView* OpenWebView(QWidget* parent, const WebViewRequest& request) {
  auto* view = new WebView(parent, request);
  view->show();
  view->Go();
  return view;
}

WebView::WebView(QWidget* parent, WebViewRequest request)
    : QWidget(parent, Qt::Window | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      request_(std::move(request)),
      seen_(std::make_unique<SeenCookies>()) {
  setObjectName(QStringLiteral("webView"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowModality(Qt::WindowModal);
  setWindowTitle(QStringLiteral("网站浏览窗"));

  // A profile of its own, kept in memory: the browser starts with the jar's
  // cookies and writes back only what the buttons say.
  profile_ = new QWebEngineProfile(this);
  // With an empty user agent the profile keeps the engine's default.
  if (!request_.user_agent.isEmpty()) profile_->setHttpUserAgent(request_.user_agent);
  QWebEngineCookieStore* store = profile_->cookieStore();
  // Every change in the profile's store reaches seen_, the only copy of the engine's cookies this
  // class reads.
  connect(store, &QWebEngineCookieStore::cookieAdded, this, [this](const QNetworkCookie& c) { CookieAdded(c); });
  connect(store, &QWebEngineCookieStore::cookieRemoved, this,
          [this](const QNetworkCookie& c) { CookieRemoved(c); });
  // The page is built on this profile so its cookies go to this profile's store and not to the
  // default profile's.
  page_ = new QWebEnginePage(profile_, this);
  connect(page_, &QWebEnginePage::loadStarted, this, [this] { Started(); });
  connect(page_, &QWebEnginePage::loadFinished, this, [this](bool) { Finished(); });

  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  address_ = new QLineEdit(this);
  address_->setObjectName(QStringLiteral("address"));
  go_ = new QPushButton(QStringLiteral("转到"), this);
  go_->setObjectName(QStringLiteral("go"));
  top->addWidget(new QLabel(QStringLiteral("网址"), this));
  top->addWidget(address_, 1);
  top->addWidget(go_);
  source_ = new QPushButton(QStringLiteral("查看渲染后源码"), this);
  source_->setObjectName(QStringLiteral("viewSource"));
  source_->setToolTip(QStringLiteral("执行脚本后的网页源码：采集规则勾选“渲染”时，规则分析的就是这份源码"));
  top->addWidget(source_);
  layout->addLayout(top);
  connect(source_, &QPushButton::clicked, this, [this] { ShowRenderedSource(); });
  connect(go_, &QPushButton::clicked, this, [this] { Go(); });
  connect(address_, &QLineEdit::returnPressed, this, [this] { Go(); });

  auto* split = new QSplitter(Qt::Vertical, this);
  view_ = new QWebEngineView(split);
  view_->setObjectName(QStringLiteral("browser"));
  view_->setPage(page_);
  box_ = new QPlainTextEdit(split);
  box_->setObjectName(QStringLiteral("cookieBox"));
  box_->setReadOnly(true);
  box_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  split->addWidget(view_);
  split->addWidget(box_);
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 0);
  split->setChildrenCollapsible(false);
  layout->addWidget(split, 1);

  // The two buttons of equal width with 30 pixels between them, the gap on
  // the window's middle.
  auto* bottom = new QHBoxLayout;
  bottom->setSpacing(0);
  own_ = new QPushButton(QStringLiteral("获取独立cookies"), this);
  own_->setObjectName(QStringLiteral("ownCookies"));
  stored_ = new QPushButton(QStringLiteral("使用内置浏览器保存的cookies"), this);
  stored_->setObjectName(QStringLiteral("storedCookies"));
  // The wider natural width plus a 16 pixel margin, given to both buttons.
  const int width = std::max(own_->sizeHint().width(), stored_->sizeHint().width()) + 16;
  own_->setFixedWidth(width);
  stored_->setFixedWidth(width);
  bottom->addStretch(1);
  bottom->addWidget(own_);
  bottom->addSpacing(30);
  bottom->addWidget(stored_);
  bottom->addStretch(1);
  layout->addLayout(bottom);
  connect(own_, &QPushButton::clicked, this, [this] { TakeOwnCookies(); });
  connect(stored_, &QPushButton::clicked, this, [this] { UseStoredCookies(); });

  // Seeding happens before OpenWebView calls Go, so the first request already carries the jar's
  // cookies.
  LoadJarIntoEngine();
  address_->setText(request_.url);

  const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
  const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  // At most 1200×860 and never over 90% of the available area: a 1366×728 area gives min(1200,
  // 1229) × min(860, 655) = 1200×655.
  resize(std::min(1200, avail.width() * 9 / 10), std::min(860, avail.height() * 9 / 10));
  // The cookie box starts 90 pixels high, and the browser gets the window height less 160.
  split->setSizes({height() - 160, 90});
  CentreOnMainWindow();
}

WebView::~WebView() {
  // The page goes before its profile (the engine insists), the view first.
  disconnect(profile_->cookieStore(), nullptr, this, nullptr);
  delete view_;
  delete page_;
  delete profile_;
}

// Centres on the first visible main window, else on the parent's top window if that is visible,
// else on the primary screen's free area. Without any of these the position stays as it is.
void WebView::CentreOnMainWindow() {
  const QWidget* over = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (qobject_cast<QMainWindow*>(w) && w->isVisible()) {
      over = w;
      break;
    }
  }
  if (!over && parentWidget()) over = parentWidget()->window();
  QRect area;
  if (over && over->isVisible()) {
    area = over->frameGeometry();
  } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    area = screen->availableGeometry();
  }
  if (area.isValid()) move(area.center() - rect().center());
}

void WebView::Go() {
  const QString text = address_->text().trimmed();
  if (text.isEmpty()) return;
  // Started also runs on the page's loadStarted; calling it here shows the waiting notice at once.
  // fromUserInput gives a bare host name a scheme.
  Started();
  page_->load(QUrl::fromUserInput(text));
}

void WebView::ShowRenderedSource() {
  QPointer<WebView> self(this);
  const QString address = page_->url().toString();
  // The HTML arrives asynchronously. The QPointer catches a browser closed by then, and the
  // address is taken now because the page may navigate meanwhile.
  page_->toHtml([self, address](const QString& html) {
    if (!self) return;
    auto* window = new QDialog(self);
    window->setObjectName(QStringLiteral("renderedSource"));
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("渲染后源码 - ") + address);
    auto* box = new QPlainTextEdit(window);
    box->setObjectName(QStringLiteral("renderedSourceText"));
    box->setReadOnly(true);
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box->setPlainText(html);
    auto* close = new QPushButton(QStringLiteral("关闭"), window);
    connect(close, &QPushButton::clicked, window, &QDialog::close);
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(box, 1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(close);
    layout->addLayout(row);
    // The source window is 4/5 of the browser's size and a child of it, so it is destroyed with
    // the browser.
    window->resize(self->size() * 4 / 5);
    window->show();
  });
}

void WebView::Started() {
  loaded_ = false;
  box_->clear();
  box_->setPlainText(kWaiting);
}

void WebView::Finished() {
  loaded_ = true;
  box_->setPlainText(DocumentCookies());
}

// Returns the engine's cookies for the current page as "name=value; name=value". Only when seen_
// has none for that URL does it fall back to the jar's stored cookies for the site root of the
// address box.
QString WebView::DocumentCookies() const {
  QUrl url = page_->url();
  // Before the first page is committed the engine has no address yet.
  if (url.isEmpty() || url.scheme() == QLatin1String("about")) url = QUrl::fromUserInput(address_->text().trimmed());
  // An empty path becomes the root so that cookies with path "/" match it.
  if (url.path().isEmpty()) url.setPath(QStringLiteral("/"));
  QStringList pairs;
  for (const QNetworkCookie& c : seen_->cookiesForUrl(url))
    pairs << QString::fromUtf8(c.name()) + QLatin1Char('=') + QString::fromUtf8(c.value());
  if (!pairs.isEmpty()) return pairs.join(QStringLiteral("; "));
  const net::CookieJar jar(request_.cookie_jar_path);
  return QString::fromStdString(net::ReadStoreCookies(jar, pattern::GetSiteRoot(S(address_->text().trimmed()))));
}

void WebView::CookieAdded(const QNetworkCookie& cookie) {
  seen_->insertCookie(cookie);
  // A cookie that arrives after the page finished (a script's, or a late
  // notice of the store) shows at once.
  if (loaded_) box_->setPlainText(DocumentCookies());
}

void WebView::CookieRemoved(const QNetworkCookie& cookie) {
  seen_->deleteCookie(cookie);
  if (loaded_) box_->setPlainText(DocumentCookies());
}

// Jar entries whose expiry has passed are skipped, and an expiry of 0 loads as a session cookie.
// An entry for domain d with include_subdomains gets domain ".d". Without it the cookie has no
// domain, and the origin "http(s)://d/" makes it host-only.
void WebView::LoadJarIntoEngine() {
  if (request_.cookie_jar_path.empty()) return;
  const net::CookieJar jar(request_.cookie_jar_path);
  const std::int64_t now = std::time(nullptr);
  QWebEngineCookieStore* store = profile_->cookieStore();
  for (const net::Cookie& c : jar.Load()) {
    if (c.expires != 0 && c.expires <= now) continue;
    QNetworkCookie q(QByteArray::fromStdString(c.name), QByteArray::fromStdString(c.value));
    // A host-only cookie has no domain of its own: the origin gives it.
    if (c.include_subdomains) q.setDomain(QLatin1Char('.') + QString::fromStdString(c.domain));
    q.setPath(QString::fromStdString(c.path));
    q.setSecure(c.secure);
    q.setHttpOnly(c.http_only);
    if (c.expires != 0) q.setExpirationDate(QDateTime::fromSecsSinceEpoch(c.expires));
    const QUrl origin(QString::fromLatin1(c.secure ? "https://" : "http://") + QString::fromStdString(c.domain) +
                      QLatin1Char('/'));
    store->setCookie(q, origin);
  }
}

// Turns each seen cookie into a jar entry and merges it in. An entry with the same domain, path
// and name is replaced, and a taken cookie that has already expired only removes its old entry.
// Returns false without a jar path or when the file can't be made, else what Update returns.
bool WebView::SaveEngineCookies() const {
  if (request_.cookie_jar_path.empty()) return false;
  const net::CookieJar jar(request_.cookie_jar_path);
  if (!jar.EnsureFile()) return false;
  // Under the jar's lock: a run thread's client may be saving it meanwhile.
  std::vector<net::Cookie> taken;
  const std::int64_t now = std::time(nullptr);
  for (const QNetworkCookie& q : seen_->allCookies()) {
    net::Cookie c;
    std::string domain = S(q.domain().toLower());
    // A leading dot marks a domain cookie: ".d" becomes domain "d" with include_subdomains, the
    // inverse of LoadJarIntoEngine. A cookie with no domain at all is dropped.
    c.include_subdomains = !domain.empty() && domain.front() == '.';
    if (c.include_subdomains) domain.erase(0, 1);
    if (domain.empty()) continue;
    c.domain = domain;
    c.path = q.path().isEmpty() ? std::string("/") : S(q.path());
    c.secure = q.isSecure();
    c.http_only = q.isHttpOnly();
    // Session cookies are stored with expires 0, which LoadJarIntoEngine reads back as a session
    // cookie.
    c.expires = q.isSessionCookie() ? 0 : q.expirationDate().toSecsSinceEpoch();
    c.name = q.name().toStdString();
    c.value = q.value().toStdString();
    // The jar's file is tab separated, one cookie a line.
    if (c.name.empty() || (c.name + c.value + c.path).find_first_of("\t\r\n") != std::string::npos) continue;
    taken.push_back(std::move(c));
  }
  return jar.Update([&](std::vector<net::Cookie>& all) {
    for (net::Cookie& c : taken) {
      std::erase_if(all, [&](const net::Cookie& o) {
        return o.domain == c.domain && o.path == c.path && o.name == c.name;
      });
      if (c.expires == 0 || c.expires > now) all.push_back(c);
    }
  });
}

// The caller's field gets the text unchanged, as one "a=1; b=2" line, while the box and the jar
// get it one cookie a line from CookieLines, under the site root of the address box. An empty
// result leaves the jar alone.
void WebView::TakeOwnCookies() {
  // Taken before the page has finished, the cookies the engine holds by
  // then stand in for the waiting notice.
  const QString text = loaded_ ? box_->toPlainText() : DocumentCookies();
  if (request_.write_cookie_field && ForRule(request_.kind)) request_.write_cookie_field(text);
  const QString lines = CookieLines(text);
  box_->setPlainText(lines);
  if (!lines.isEmpty() && !request_.cookie_jar_path.empty()) {
    const net::CookieJar jar(request_.cookie_jar_path);
    net::WriteStoreCookies(jar, pattern::GetSiteRoot(S(address_->text().trimmed())), S(lines));
  }
  // Closing also deletes the window, since it is set to delete on close.
  close();
}

void WebView::UseStoredCookies() {
  // The field is emptied here, and the jar is left to carry the cookies for this kind of request.
  if (request_.write_cookie_field && ForRule(request_.kind)) request_.write_cookie_field(QString());
  // This browser's store is the program's jar: what the login set goes there.
  SaveEngineCookies();
  widgets::Inform(this, UseStoredCookiesText());
  close();
}

#endif

}  // namespace kestrin::editors
