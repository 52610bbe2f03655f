// The embedded browser ("网站浏览窗"): the user logs in to a site inside the
// program, and the cookies of that login go into the asking rule's cookie
// field and into the program's cookie jar (the file the HTTP client uses).
// The engine is Qt WebEngine with a private in-memory profile that starts
// with the jar's cookies; its cookie store is watched, so cookies a page sets
// with HttpOnly are seen too.
//
// Built without Qt WebEngine, OpenWebView only says what is missing.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QLineEdit;
class QNetworkCookie;
class QPlainTextEdit;
class QPushButton;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace kestrin::storage {
class Database;
}

namespace kestrin::editors {

class SeenCookies;

struct WebViewRequest {
  QString url;   // the address opened first
  QString kind;  // "cj" (a collection rule's lgcookies) or "post" (postcookies)
  // Writes the rule's cookie field; the caller puts its row in edit mode.
  // Null: nothing is written (only the messages are shown).
  std::function<void(const QString& cookies)> write_cookie_field;
  // The program's cookie jar (cookies.txt in the data folder).
  std::string cookie_jar_path;
  // The browser's UserAgent; empty keeps the engine's own.
  QString user_agent;
};

// A request for a rule editor working on `db`: the jar is cookies.txt
// beside the database (the data folder), the UserAgent the one the program
// sends (系统-基本设置), so the site sees the same browser at login and later.
WebViewRequest RuleBrowserRequest(storage::Database& db, const QString& url, const QString& kind,
                                  std::function<void(const QString& cookies)> write_cookie_field);

// Settings the browser engine reads once, at its start: call before the
// QApplication is made. Run as root, Chromium refuses to start with its
// sandbox, so the sandbox is turned off then (and only then) unless the
// environment already says otherwise.
void PrepareBrowserEngine();

// True when the program was built with the embedded browser.
bool WebViewAvailable();
// The message the browser buttons show when it is not built in.
QString WebViewMissingText();

// The browser window. Its widgets carry object names for tests: "address",
// "go", "viewSource", "browser", "cookieBox", "ownCookies", "storedCookies".
class WebView : public QWidget {
 public:
  WebView(QWidget* parent, WebViewRequest request);
  ~WebView() override;

  // "转到": loads the address field's text.
  void Go();
  // "获取独立cookies" and "使用内置浏览器保存的cookies"; both close the window.
  void TakeOwnCookies();
  void UseStoredCookies();
  // The cookie text of the loaded document: the engine's cookies for its
  // address, else what the jar holds for the site of the address field.
  QString DocumentCookies() const;
  // "查看渲染后源码": the document as it stands after its scripts ran (what
  // a rule that renders its pages analyses), in a window of its own
  // ("renderedSource", its box "renderedSourceText").
  void ShowRenderedSource();

 private:
  void Started();
  void Finished();
  void CookieAdded(const QNetworkCookie& cookie);
  void CookieRemoved(const QNetworkCookie& cookie);
  void LoadJarIntoEngine();
  // The engine's cookies written into the jar with their own attributes.
  bool SaveEngineCookies() const;
  void CentreOnMainWindow();

  WebViewRequest request_;
  QLineEdit* address_ = nullptr;
  QPushButton* go_ = nullptr;
  QPushButton* source_ = nullptr;
  QWebEngineProfile* profile_ = nullptr;
  QWebEnginePage* page_ = nullptr;
  QWebEngineView* view_ = nullptr;
  QPlainTextEdit* box_ = nullptr;
  QPushButton* own_ = nullptr;
  QPushButton* stored_ = nullptr;
  // What the engine's cookie store holds, as it reports it.
  std::unique_ptr<SeenCookies> seen_;
  bool loaded_ = false;  // a document has finished loading since the last start
};

// Opens the browser window as a child window of `parent` (so it closes with
// the editor whose field the callback writes), centred on the main window,
// and starts loading the address. The window deletes itself when closed.
// Returns null (after showing WebViewMissingText) without the browser.
WebView* OpenWebView(QWidget* parent, const WebViewRequest& request);

// The cookie box's text as the lines "获取独立cookies" stores: every ";" a
// line break, every line trimmed, blank lines dropped; "\n" between lines.
QString CookieLines(const QString& box_text);

// The message of "使用内置浏览器保存的cookies".
QString UseStoredCookiesText();

}  // namespace kestrin::editors
