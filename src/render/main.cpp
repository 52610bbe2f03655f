// kestrin-render: renders pages that build themselves with JavaScript, for
// the core, which never links Qt. One request per line on stdin, one answer
// per line on stdout, both JSON objects of string members:
//   request: id, url, cookies ("name=value; ..."), useragent, wait (CSS
//            selector), settle (ms of DOM quiet after the load), bound (ms),
//            pictures ("1" loads pictures), encoding (for a page naming none)
//   answer:  id, ok ("1"/"0"), error, html (document.documentElement.outerHTML
//            as the DOM stands), url (final address), status (HTTP status,
//            "0" when unknown), cookies (Set-Cookie lines set during the
//            page, LF separated), timedout ("1" when the bound ended the wait)
// The proxy is fixed for the program's life: --proxy host:port, or
// --no-proxy; without either the environment's proxy settings apply.
//
// The HTTP status: Qt WebEngine 6.4 (Chromium 102) gives no status for a
// successful main-frame load and has no navigation-timing responseStatus;
// its loadingChanged signal carries an HTTP status only for a failed load
// (HttpStatusCodeDomain). So the status is the failed load's code when
// there is one, else the code read back by a same-origin HEAD request of
// the final address from inside the page (one extra request, only when the
// page loaded), else 200 for a loaded page.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QNetworkCookie>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWebEngineCookieStore>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

int g_answerFd = 1;

void WriteAnswer(const QJsonObject& answer) {
  QByteArray line = QJsonDocument(answer).toJson(QJsonDocument::Compact);
  line.append('\n');
  const char* p = line.constData();
  qsizetype left = line.size();
  while (left > 0) {
    ssize_t n = ::write(g_answerFd, p, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(3);  // the core is gone
    }
    p += n;
    left -= n;
  }
}

// Pictures, fonts and media cost time and memory and never change the
// document's text: blocked unless the request asks for pictures.
class Blocker : public QWebEngineUrlRequestInterceptor {
 public:
  bool pictures = false;
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    switch (info.resourceType()) {
      case QWebEngineUrlRequestInfo::ResourceTypeImage:
      case QWebEngineUrlRequestInfo::ResourceTypeFavicon:
        if (!pictures) info.block(true);
        break;
      case QWebEngineUrlRequestInfo::ResourceTypeFontResource:
      case QWebEngineUrlRequestInfo::ResourceTypeMedia:
      case QWebEngineUrlRequestInfo::ResourceTypeObject:
      case QWebEngineUrlRequestInfo::ResourceTypePluginResource:
        info.block(true);
        break;
      default:
        break;
    }
  }
};

// How long the DOM has been quiet, in ms. The first call after the load
// installs the watch, in the script world of the program so the page's own
// scripts neither see nor disturb it; quiet time counts from then.
const char* kQuietScript = R"js(
(function() {
  if (window.__kestrinChanged === undefined) {
    window.__kestrinChanged = performance.now();
    window.__kestrinWatch = new MutationObserver(function() { window.__kestrinChanged = performance.now(); });
    window.__kestrinWatch.observe(document, {subtree: true, childList: true, attributes: true, characterData: true});
  }
  return performance.now() - window.__kestrinChanged;
})()
)js";

class Renderer : public QObject {
 public:
  Renderer() : profile_(new QWebEngineProfile(this)) {  // no name: off the record
    profile_->setUrlRequestInterceptor(&blocker_);
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    connect(profile_->cookieStore(), &QWebEngineCookieStore::cookieAdded, this,
            [this](const QNetworkCookie& c) { OnCookie(c); });
  }

  // Requests wait their turn: one page at a time.
  void Enqueue(const QByteArray& line) {
    queue_.push_back(line);
    if (!active_) Next();
  }
  // The end of the requests: the program ends once the last one is answered.
  void EndOfInput() {
    eof_ = true;
    if (!active_ && queue_.isEmpty()) QCoreApplication::quit();
  }

 private:
  void Next() {
    while (!active_ && !queue_.isEmpty()) Handle(queue_.takeFirst());
    if (!active_ && queue_.isEmpty() && eof_) QCoreApplication::quit();
  }

  void Handle(const QByteArray& line) {
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (!doc.isObject()) {
      QJsonObject answer;
      answer["ok"] = "0";
      answer["error"] = QStringLiteral("请求不是 JSON 对象：") + error.errorString();
      WriteAnswer(answer);
      return;
    }
    Start(doc.object());
  }

  void Start(const QJsonObject& r) {
    id_ = r.value("id").toString();
    url_ = QUrl(r.value("url").toString());
    wait_ = r.value("wait").toString();
    settle_ = r.value("settle").toString().toInt();
    int bound = r.value("bound").toString().toInt();
    if (bound <= 0) bound = 20000;
    blocker_.pictures = r.value("pictures").toString() == "1";
    loaded_ = false;
    loadOk_ = false;
    failedStatus_ = 0;
    loadError_.clear();
    setCookies_.clear();
    finishing_ = false;

    // Every page starts from the cookies it is given and nothing else.
    profile_->cookieStore()->deleteAllCookies();
    sentCookies_.clear();
    const QString cookieText = r.value("cookies").toString();
    for (const QString& part : cookieText.split(';', Qt::SkipEmptyParts)) {
      const QString item = part.trimmed();
      const qsizetype eq = item.indexOf('=');
      if (eq <= 0) continue;
      QNetworkCookie c(item.left(eq).trimmed().toUtf8(), item.mid(eq + 1).trimmed().toUtf8());
      c.setPath("/");
      sentCookies_.insert(QString::fromUtf8(c.name()), QString::fromUtf8(c.value()));
      profile_->cookieStore()->setCookie(c, url_);
    }
    const QString agent = r.value("useragent").toString();
    if (!agent.isEmpty()) profile_->setHttpUserAgent(agent);

    EnsurePage();
    ++gen_;
    active_ = true;
    navStarted_ = false;
    page_->settings()->setAttribute(QWebEngineSettings::AutoLoadImages, blocker_.pictures);
    // The rule's code page, for a page that names none itself.
    const QString encoding = r.value("encoding").toString();
    page_->settings()->setDefaultTextEncoding(encoding.isEmpty() ? defaultEncoding_ : encoding);

    deadline_.start();
    bound_ = bound;
    page_->load(url_);
    // The bound holds even when the page's scripts never yield, so that no
    // check of Poll ever comes back.
    const int gen = gen_;
    QTimer::singleShot(bound_, this, [this, gen] {
      if (gen == gen_ && active_ && !finishing_) Finish(true);
    });
    Poll();
  }

  // One page serves every request, so the engine's page process and its
  // caches are set up once instead of for every page. Its signals count only
  // while a request is in hand and after that request's load has started.
  void EnsurePage() {
    if (page_) return;
    page_ = new QWebEnginePage(profile_, this);
    defaultEncoding_ = page_->settings()->defaultTextEncoding();
    page_->settings()->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    page_->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, true);
    page_->setAudioMuted(true);
    connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
      if (!active_) return;
      switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
          navStarted_ = true;
          break;
        case QWebEngineLoadingInfo::LoadSucceededStatus:
          if (!navStarted_) break;
          loaded_ = true;
          loadOk_ = true;
          break;
        case QWebEngineLoadingInfo::LoadFailedStatus:
          // -3 (aborted): the page before this one, replaced by this load.
          if (!navStarted_ || info.errorCode() == -3) break;
          if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) failedStatus_ = info.errorCode();
          loadError_ = info.errorString();
          loaded_ = true;
          loadOk_ = false;
          break;
        default:
          break;
      }
    });
    connect(page_, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus, int) {
              // The page's process died: nothing more will come from this
              // page; the next request gets a new one.
              QWebEnginePage* dead = page_;
              page_ = nullptr;
              dead->disconnect(this);
              dead->deleteLater();
              Answer(false, QStringLiteral("页面进程意外结束"), false, QString());
            });
  }

  void Poll() {
    if (!active_ || finishing_) return;
    if (deadline_.elapsed() >= bound_) {
      Finish(true);
      return;
    }
    const int gen = gen_;
    if (!loaded_) {
      QTimer::singleShot(10, this, [this, gen] {
        if (gen == gen_) Poll();
      });
      return;
    }
    if (!loadOk_ && failedStatus_ == 0) {
      Answer(false, loadError_.isEmpty() ? QStringLiteral("页面载入失败") : loadError_, false, QString());
      return;
    }
    QString check;
    if (!wait_.isEmpty()) {
      check = QStringLiteral("(function(){try{return !!document.querySelector(%1);}catch(e){return 'bad';}})()")
                  .arg(QString::fromUtf8(QJsonDocument(QJsonObject{{"s", wait_}}).toJson(QJsonDocument::Compact)) + ".s");
    } else {
      check = QStringLiteral("(%1) >= %2").arg(QString::fromUtf8(kQuietScript)).arg(settle_);
    }
    page_->runJavaScript(check, QWebEngineScript::ApplicationWorld, [this, gen](const QVariant& v) {
      if (gen != gen_ || !active_ || finishing_) return;
      if (v.typeId() == QMetaType::QString && v.toString() == "bad") {
        Answer(false, QStringLiteral("等待的选择器无效：") + wait_, false, QString());
        return;
      }
      if (v.toBool()) {
        Finish(false);
        return;
      }
      QTimer::singleShot(20, this, [this, gen] {
        if (gen == gen_) Poll();
      });
    });
  }

  // Takes the document as it stands, then the status.
  void Finish(bool timedOut) {
    if (finishing_) return;
    finishing_ = true;
    const int gen = gen_;
    page_->runJavaScript(
        QStringLiteral("document.documentElement ? document.documentElement.outerHTML : ''"),
        QWebEngineScript::ApplicationWorld, [this, gen, timedOut](const QVariant& v) {
          if (gen != gen_ || !active_) return;
          html_ = v.toString();
          if (failedStatus_ != 0 || !loaded_ || !loadOk_) {
            Answer(true, QString(), timedOut, html_);
            return;
          }
          // A synchronous HEAD of the final address from inside the page:
          // same origin, so the page's cookies go along and the answer is
          // readable.
          page_->runJavaScript(
              QStringLiteral("(function(){try{var x=new XMLHttpRequest();x.open('HEAD',location.href,false);"
                             "x.send(null);return x.status;}catch(e){return 0;}})()"),
              QWebEngineScript::ApplicationWorld, [this, gen, timedOut](const QVariant& s) {
                if (gen != gen_ || !active_) return;
                status_ = s.toInt();
                Answer(true, QString(), timedOut, html_);
              });
        });
    // A page that never answers the script (a busy loop) is taken as it was
    // last seen (empty), and the page is dropped: its process is stuck.
    QTimer::singleShot(5000, this, [this, gen, timedOut] {
      if (gen != gen_ || !active_) return;
      QWebEnginePage* stuck = page_;
      page_ = nullptr;
      if (stuck) {
        stuck->disconnect(this);
        stuck->deleteLater();
      }
      Answer(true, QString(), timedOut, html_);
    });
  }

  void Answer(bool ok, const QString& error, bool timedOut, const QString& html) {
    if (!active_) return;
    QJsonObject answer;
    answer["id"] = id_;
    answer["ok"] = ok ? "1" : "0";
    if (!error.isEmpty()) answer["error"] = error;
    answer["html"] = html;
    answer["url"] = (page_ ? page_->url() : url_).toString(QUrl::FullyEncoded);
    int status = failedStatus_;
    if (status == 0 && ok && loaded_ && loadOk_) status = status_ > 0 ? status_ : 200;
    answer["status"] = QString::number(status);
    answer["timedout"] = timedOut ? "1" : "0";
    answer["cookies"] = setCookies_.join('\n');
    WriteAnswer(answer);
    status_ = 0;
    html_.clear();
    active_ = false;
    // A page still loading at its bound stops here, not in the next load.
    if (page_ && !loaded_) page_->triggerAction(QWebEnginePage::Stop);
    QTimer::singleShot(0, this, [this] { Next(); });
  }

  void OnCookie(const QNetworkCookie& c) {
    if (!active_) return;
    const QString name = QString::fromUtf8(c.name());
    auto it = sentCookies_.constFind(name);
    if (it != sentCookies_.constEnd() && *it == QString::fromUtf8(c.value())) return;
    QNetworkCookie copy = c;
    // The jar takes host cookies by the address they came from.
    if (!copy.domain().startsWith('.')) copy.setDomain(QString());
    setCookies_ << QString::fromUtf8(copy.toRawForm(QNetworkCookie::Full));
  }

  Blocker blocker_;
  QWebEngineProfile* profile_;
  QWebEnginePage* page_ = nullptr;
  QString defaultEncoding_;
  int gen_ = 0;
  bool active_ = false;
  bool navStarted_ = false;
  QString id_;
  QUrl url_;
  QString wait_;
  int settle_ = 0;
  qint64 bound_ = 20000;
  QElapsedTimer deadline_;
  bool loaded_ = false;
  bool loadOk_ = false;
  bool finishing_ = false;
  int failedStatus_ = 0;
  int status_ = 0;
  QString loadError_;
  QString html_;
  QHash<QString, QString> sentCookies_;
  QStringList setCookies_;
  QList<QByteArray> queue_;
  bool eof_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Answers go to a private copy of stdout; anything the engine prints on
  // stdout lands on stderr instead and cannot break a message.
  g_answerFd = ::dup(1);
  ::dup2(2, 1);

  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--proxy" && i + 1 < argc) {
      // Loopback addresses go through the proxy too, as they do for the
      // program's HTTP client.
      flags += " --proxy-server=" + QByteArray(argv[++i]) + " --proxy-bypass-list=<-loopback>";
    } else if (arg == "--no-proxy") {
      flags += " --no-proxy-server";
    }
  }
  // A page without a view counts as hidden, and Chromium slows the timers of
  // hidden pages to one a second: the page's scripts would run at a crawl.
  flags += " --disable-gpu --disable-extensions --mute-audio --disable-background-timer-throttling"
           " --disable-renderer-backgrounding --disable-backgrounding-occluded-windows"
           // One page at a time: one page process, reused, instead of a new
           // process started for every page.
           " --renderer-process-limit=1";
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.trimmed());
  // No display is needed: the offscreen platform draws into memory.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The engine's sandbox refuses to run as root; off then, and only then.
  if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  qputenv("QT_LOGGING_RULES", "js.debug=false;js.info=false;js.warning=false;qt.webenginecontext.debug=false");

  int qtArgc = 1;
  QGuiApplication app(qtArgc, argv);
  Renderer renderer;

  // Lines are read on a thread of their own and handed to the main thread;
  // the end of stdin (the core went away) ends the program.
  std::thread reader([&renderer] {
    std::string line;
    while (std::getline(std::cin, line)) {
      QByteArray bytes = QByteArray::fromStdString(line);
      QMetaObject::invokeMethod(&renderer, [&renderer, bytes] { renderer.Enqueue(bytes); }, Qt::QueuedConnection);
    }
    QMetaObject::invokeMethod(&renderer, [&renderer] { renderer.EndOfInput(); }, Qt::QueuedConnection);
  });
  reader.detach();
  WriteAnswer(QJsonObject{{"ready", "1"}});
  const int rc = app.exec();
  std::_Exit(rc);  // the reader thread may still sit in getline
}
