// kestrin-render: renders pages that build themselves with JavaScript, for
// the core. It drives the distribution's Chromium, headless, over the
// DevTools protocol through a pipe (--remote-debugging-pipe: fd 3 carries our
// commands, fd 4 the browser's answers and events, each message a JSON text
// ended by a NUL byte); no debugging port is ever opened.
//
// Why a program of its own rather than code inside the core: the browser and
// this driver form one process tree that the core starts, measures (memory
// bound), and ends as a whole when it hangs or passes its bound; the core
// never forks a browser from its own many-threaded process (which would have
// to drop privileges between fork and exec), and a fault in the driver costs
// one page, not the run.
//
// One request per line on stdin, one answer per line on stdout, JSON:
//   request: id, url, cookies ("name=value; ..."), useragent, wait (CSS
//            selector), settle (ms of DOM quiet after the load), bound (ms),
//            pictures ("1" loads pictures), encoding (for a page naming
//            none), proxy ("" for the browser's own settings, "direct://",
//            or "[scheme://]host:port"), proxyuser, proxypassword
//   answer:  id, ok ("1"/"0"), error, html (document.documentElement.outerHTML
//            as the DOM stands), url (final address), status (HTTP status of
//            the document's own main-frame response, "0" when unknown),
//            cookies (array of {url, line}: a Set-Cookie line and an address
//            of the cookie's own domain to store it under), timedout ("1"
//            when the bound ended the wait)
// The first line out says whether the browser is up: {"ready":"1"} or
// {"ready":"0","error":...}.
//
// Every page gets a browser context of its own, disposed after the answer:
// no cookie, storage, cache, service worker or window.name outlives it. Only
// http and https requests leave; pictures, fonts and media are blocked
// unless the request asks for pictures (fonts and media never).
//
// Run as root, the browser runs as an unprivileged user (setgid/setuid in
// the child before exec): $KESTRIN_RENDER_USER, else "nobody". Its sandbox
// stays on (user namespaces); a browser that cannot start sandboxed is
// reported as a failed start, never run without it.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---------------------------------------------------------------- helpers

bool WriteAll(int fd, const char* p, std::size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

int g_answerFd = 1;

void WriteAnswer(const json& answer) {
  // Invalid UTF-8 in a page's text becomes U+FFFD rather than an exception.
  std::string line = answer.dump(-1, ' ', false, json::error_handler_t::replace);
  line.push_back('\n');
  if (!WriteAll(g_answerFd, line.data(), line.size())) std::_Exit(3);  // the core is gone
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The scheme of an address, lower case; empty when it has none.
std::string SchemeOf(const std::string& url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return Lower(url.substr(0, colon));
}

bool IsWebScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

std::string HostOf(const std::string& url) {
  const std::size_t start = url.find("://");
  if (start == std::string::npos) return {};
  std::size_t from = start + 3;
  std::size_t end = url.find_first_of("/?#", from);
  std::string authority = url.substr(from, end == std::string::npos ? std::string::npos : end - from);
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority[0] == '[') return Lower(authority.substr(0, authority.find(']') + 1));
  return Lower(authority.substr(0, authority.find(':')));
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const std::string& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64Decode(const std::string& in, std::size_t most) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : in) {
    const char* at = std::strchr(kB64, c);
    if (c == '=' || c == '\0' || !at) continue;
    v = (v << 6) | static_cast<unsigned>(at - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
      if (out.size() >= most) break;
    }
  }
  return out;
}

// Whether the first bytes of an HTML document name their own code page
// (<meta charset> or the http-equiv form) or start with a byte order mark.
bool NamesItsCodePage(const std::string& head) {
  if (head.rfind("\xEF\xBB\xBF", 0) == 0 || head.rfind("\xFF\xFE", 0) == 0 || head.rfind("\xFE\xFF", 0) == 0)
    return true;
  const std::string lower = Lower(head);
  for (std::size_t at = lower.find("<meta"); at != std::string::npos; at = lower.find("<meta", at + 5)) {
    const std::size_t end = lower.find('>', at);
    if (lower.substr(at, end == std::string::npos ? std::string::npos : end - at).find("charset") !=
        std::string::npos)
      return true;
  }
  return false;
}

std::string HttpDate(double unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// ---------------------------------------------------------------- browser

// The distribution's headless shell: the same Chromium, security updates
// and sandbox as the full browser, without its windows, toolbars and their
// pages, which cost a fresh context about half of its processor time. The
// full browser is the fallback where only it is installed.
const char* BrowserProgram() {
  if (const char* env = std::getenv("KESTRIN_CHROMIUM"); env && *env) return env;
  for (const char* path : {"/usr/lib/chromium/chromium-headless-shell", "/usr/lib/chromium/chromium"})
    if (::access(path, X_OK) == 0) return path;
  return "chromium";
}

class Browser {
 public:
  using Reply = std::function<void(const json& result, const std::string& error)>;
  using Events = std::function<void(const std::string& method, const json& params, const std::string& session)>;

  ~Browser() { Stop(); }

  // Starts the browser and waits until it answers; false with `error`.
  bool Start(std::string& error) {
    Stop();
    if (!MakeProfileDir(error)) return false;
    int commands[2], events[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(events, O_CLOEXEC) != 0) {
      error = std::string("无法建立管道：") + std::strerror(errno);
      return false;
    }
    const std::string program = BrowserProgram();
    const std::string profile = "--user-data-dir=" + dir_ + "/profile";
    std::vector<std::string> words = {
        program, "--headless", "--remote-debugging-pipe", profile,
        // A closed machine: nothing is fetched but the pages asked for.
        "--disable-gpu", "--disable-quic", "--no-first-run", "--no-default-browser-check",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-default-apps", "--disable-extensions", "--disable-breakpad", "--disable-domain-reliability",
        "--disable-client-side-phishing-detection", "--no-pings", "--dns-prefetch-disable", "--mute-audio",
        "--password-store=basic", "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication,"
        "SpareRendererForSitePerProcess,"
        // The omnibox popup's web pages, made (with a page process of their
        // own) for every window and never shown here: most of what a fresh
        // context's window cost.
        "WebUIOmniboxPopup,WebUIOmniboxAimPopup,PreloadTopChromeWebUI",
        // Pages without a window count as hidden; their timers must not slow down.
        "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
        "--disable-backgrounding-occluded-windows", "--log-level=3",
        // No first window and no spare page process: pages come with their
        // own contexts, each starting its own process.
        "--no-startup-window"};
    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls run.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_words;
    for (char** e = environ; *e; ++e) {
      const std::string item = *e;
      if (item.rfind("HOME=", 0) == 0 || item.rfind("XDG_", 0) == 0 || item.rfind("DBUS_", 0) == 0) continue;
      env_words.push_back(item);
    }
    env_words.push_back("HOME=" + dir_);
    env_words.push_back("XDG_CONFIG_HOME=" + dir_ + "/config");
    env_words.push_back("XDG_CACHE_HOME=" + dir_ + "/cache");
    env_words.push_back("XDG_DATA_HOME=" + dir_ + "/data");
    std::vector<char*> envp;
    for (std::string& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);
    const std::string log_path = dir_ + "/browser.log";
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    const pid_t pid = ::fork();
    if (pid < 0) {
      error = std::string("无法启动浏览器：") + std::strerror(errno);
      return false;
    }
    if (pid == 0) {
      // Fds 3 and 4 may be taken by the pipes themselves: move them out of
      // the way first.
      const int in = ::fcntl(commands[0], F_DUPFD, 10);
      const int out = ::fcntl(events[1], F_DUPFD, 10);
      const int logto = log_fd >= 0 ? ::fcntl(log_fd, F_DUPFD, 10) : -1;
      if (in < 0 || out < 0 || ::dup2(in, 3) < 0 || ::dup2(out, 4) < 0) ::_exit(120);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(logto >= 0 ? logto : null, 2);
      for (int fd = 5; fd < 1024; ++fd) ::close(fd);
      ::setsid();
      if (run_as_) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(121);
        if (::setuid(0) == 0) ::_exit(122);  // the privileges must be gone for good
      }
      // Set after the change of user, which clears it: the browser goes
      // when this program does.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() == 1) ::_exit(123);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (log_fd >= 0) ::close(log_fd);
    ::close(commands[0]);
    ::close(events[1]);
    pid_ = pid;
    to_ = commands[1];
    from_ = events[0];
    ::fcntl(from_, F_SETFL, ::fcntl(from_, F_GETFL) | O_NONBLOCK);
    buffer_.clear();
    scanned_ = 0;

    std::string version_error;
    std::optional<json> version = Call("Browser.getVersion", json::object(), "", Clock::now() + milliseconds(30000),
                                       &version_error);
    // Tabs' changes of address come from the browser itself, too.
    Send("Target.setDiscoverTargets", {{"discover", true}}, "");
    if (!version) {
      error = "浏览器未能启动（" + program + "）：" + (version_error.empty() ? "无应答" : version_error);
      const std::string tail = LogTail();
      if (!tail.empty()) error += "；浏览器说：" + tail;
      Stop();
      return false;
    }
    return true;
  }

  void Stop() {
    if (pid_ > 0) {
      if (to_ >= 0) {
        const std::string close = R"({"id":0,"method":"Browser.close"})";
        WriteAll(to_, close.c_str(), close.size() + 1);
        ::close(to_);
        to_ = -1;
      }
      bool gone = false;
      for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!gone) ::usleep(20000);
      }
      if (!gone) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    to_ = from_ = -1;
    pending_.clear();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  bool Running() const { return pid_ > 0; }
  void SetEvents(Events events) { events_ = std::move(events); }

  // Sends a command; `reply` (may be empty) runs when its answer comes.
  int Send(const std::string& method, const json& params, const std::string& session, Reply reply = {}) {
    const int id = next_id_++;
    json message = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    text.push_back('\0');
    if (to_ < 0 || !WriteAll(to_, text.data(), text.size())) {
      broken_ = true;
      return -1;
    }
    if (reply) pending_[id] = std::move(reply);
    return id;
  }

  // Sends a command and waits for its answer until `deadline`, handling
  // events meanwhile. Empty on an error answer (`error` says which), a
  // broken pipe or the deadline.
  std::optional<json> Call(const std::string& method, const json& params, const std::string& session,
                           Clock::time_point deadline, std::string* error = nullptr) {
    bool done = false;
    std::optional<json> out;
    std::string why;
    const int id = Send(method, params, session, [&](const json& result, const std::string& e) {
      done = true;
      if (e.empty()) out = result;
      why = e;
    });
    if (id < 0) {
      if (error) *error = "浏览器已退出";
      return std::nullopt;
    }
    while (!done && !broken_ && Clock::now() < deadline) Pump(deadline);
    if (!done) {
      pending_.erase(id);  // its answer, if it ever comes, finds no one
      why = broken_ ? "浏览器已退出" : "浏览器超时未应答";
    }
    if (error) *error = why;
    return out;
  }

  // Reads and handles what the browser sent, waiting at most until `until`.
  void Pump(Clock::time_point until) {
    if (HandleBuffered()) return;
    const auto now = Clock::now();
    int wait = 0;
    if (until > now) wait = static_cast<int>(std::chrono::duration_cast<milliseconds>(until - now).count()) + 1;
    pollfd p{from_, POLLIN, 0};
    const int rc = ::poll(&p, 1, std::min(wait, 1000));
    if (rc <= 0) return;
    char chunk[1 << 16];
    for (;;) {
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof chunk) break;
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) broken_ = true;
      break;
    }
    HandleBuffered();
  }

  bool broken() const { return broken_; }
  pid_t pid() const { return pid_; }
  int fd() const { return from_; }

 private:
  // Handles every complete message in the buffer; true when there was one.
  bool HandleBuffered() {
    bool any = false;
    for (;;) {
      // The search goes on from where the last one stopped: a message of
      // tens of MB arrives in many reads and is scanned once.
      const std::size_t end = buffer_.find('\0', scanned_);
      if (end == std::string::npos) {
        scanned_ = buffer_.size();
        break;
      }
      json message = json::parse(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
      buffer_.erase(0, end + 1);
      scanned_ = 0;
      any = true;
      if (message.is_discarded() || !message.is_object()) continue;
      if (message.contains("id")) {
        const int id = message["id"].is_number_integer() ? message["id"].get<int>() : -1;
        auto it = pending_.find(id);
        if (it == pending_.end()) continue;
        Reply reply = std::move(it->second);
        pending_.erase(it);
        std::string error;
        if (message.contains("error")) {
          error = message["error"].value("message", std::string("出错"));
          if (error.empty()) error = "出错";
        }
        static const json kEmpty = json::object();
        const json& result = message.contains("result") ? message["result"] : kEmpty;
        reply(result, error);
      } else if (message.contains("method") && events_) {
        static const json kNone = json::object();
        events_(message["method"].get<std::string>(), message.contains("params") ? message["params"] : kNone,
                message.value("sessionId", std::string()));
      }
    }
    return any;
  }

  bool MakeProfileDir(std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrin-render-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      error = std::string("无法建立浏览器的临时文件夹：") + std::strerror(errno);
      return false;
    }
    dir_ = pattern;
    run_as_ = false;
    if (::geteuid() == 0) {
      const char* name = std::getenv("KESTRIN_RENDER_USER");
      const std::string user = name && *name ? name : "nobody";
      const passwd* pw = ::getpwnam(user.c_str());
      if (!pw || pw->pw_uid == 0) {
        error = "以 root 身份运行时浏览器须以普通用户运行，但用户 " + user + (pw ? " 是 root" : " 不存在") +
                "（环境变量 KESTRIN_RENDER_USER 可指定另一个用户）";
        return false;
      }
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
      run_as_ = true;
      if (::chown(dir_.c_str(), uid_, gid_) != 0) {
        error = std::string("无法把浏览器的临时文件夹交给用户 ") + user + "：" + std::strerror(errno);
        return false;
      }
    }
    ::chmod(dir_.c_str(), 0700);
    return true;
  }

  std::string LogTail() const {
    std::ifstream in(dir_ + "/browser.log");
    std::string line, last;
    while (std::getline(in, line)) {
      if (line.find("dbus") != std::string::npos || line.empty()) continue;
      last = line;
    }
    if (last.size() > 300) last.resize(300);
    return last;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  std::size_t scanned_ = 0;
  int next_id_ = 1;
  bool broken_ = false;
  std::map<int, Reply> pending_;
  Events events_;
  std::string dir_;
  bool run_as_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;

 public:
  void ResetBroken() { broken_ = false; }
  void ForgetPending() { pending_.clear(); }
};

// ---------------------------------------------------------------- a page

// How long the DOM has been quiet, in ms. The first call installs the watch,
// in a script world of our own so the page's scripts neither see nor
// disturb it; quiet time counts from then.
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

// A page made ready before it is asked for: its own browser context (with
// the proxy it was made for), a hidden tab at about:blank with its page
// process already started, attached, with requests intercepted. Filled in
// by the browser's answers as they come.
struct Tab {
  std::string proxy;
  std::string context, target, session;
  bool ready = false;
  bool failed = false;
  std::string error;
};

// Every request is looked at before it leaves; documents again when their
// answer comes (their status, and the rule's code page for those that name
// none).
json FetchPatterns() {
  return json::array({{{"urlPattern", "*"}, {"requestStage", "Request"}},
                      {{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Response"}}});
}

std::shared_ptr<Tab> PrepareTab(Browser& b, const std::string& proxy) {
  auto tab = std::make_shared<Tab>();
  tab->proxy = proxy;
  auto fail = [tab](const std::string& what, const std::string& e) {
    tab->failed = true;
    tab->error = what + e;
  };
  json params = json::object();
  params["disposeOnDetach"] = false;
  if (!proxy.empty()) {
    params["proxyServer"] = proxy;
    // Loopback addresses go through the proxy too, as they do for the
    // program's HTTP client.
    if (proxy != "direct://") params["proxyBypassList"] = "<-loopback>";
  }
  const int sent = b.Send("Target.createBrowserContext", params, "", [&b, tab, fail](const json& r, const std::string& e) {
    if (!e.empty()) return fail("无法建立浏览器上下文：", e);
    tab->context = r.value("browserContextId", "");
    b.Send("Browser.setDownloadBehavior",
           {{"behavior", "deny"}, {"browserContextId", tab->context}, {"eventsEnabled", true}}, "");
    // A minimized window's page is hidden: it is not laid out and drawn
    // unless its own scripts ask, which keeps large pages small.
    b.Send("Target.createTarget",
           {{"url", "about:blank"}, {"browserContextId", tab->context}, {"newWindow", true},
            {"windowState", "minimized"}},
           "", [&b, tab, fail](const json& r, const std::string& e) {
             if (!e.empty()) return fail("无法打开页面：", e);
             tab->target = r.value("targetId", "");
             b.Send("Target.attachToTarget", {{"targetId", tab->target}, {"flatten", true}}, "",
                    [&b, tab, fail](const json& r, const std::string& e) {
                      if (!e.empty()) return fail("无法连接页面：", e);
                      tab->session = r.value("sessionId", "");
                      b.Send("Fetch.enable", {{"patterns", FetchPatterns()}, {"handleAuthRequests", true}},
                             tab->session);
                      b.Send("Page.enable", json::object(), tab->session);
                      b.Send("Target.setAutoAttach",
                             {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
                             tab->session);
                      // Answered once everything above is in place.
                      b.Send("Runtime.evaluate", {{"expression", "1"}}, tab->session,
                             [tab, fail](const json&, const std::string& e) {
                               if (!e.empty()) return fail("页面未能就绪：", e);
                               tab->ready = true;
                             });
                    });
           });
  });
  if (sent < 0) fail("", "浏览器已退出");
  return tab;
}

// Ends a tab's context (its pages, their processes, everything they kept).
void DisposeTab(Browser& b, const Tab& tab) {
  if (!tab.context.empty()) b.Send("Target.disposeBrowserContext", {{"browserContextId", tab.context}}, "");
}

struct Request {
  std::string id, url, cookies, userAgent, wait, encoding, proxy, proxyUser, proxyPassword;
  int settle = 0;
  int bound = 20000;
  bool pictures = false;
};

class PageRun {
 public:
  PageRun(Browser& browser, const Request& r, std::shared_ptr<Tab> tab)
      : b_(browser), r_(r), tab_(std::move(tab)) {}
  ~PageRun() { *alive_ = false; }
  PageRun(const PageRun&) = delete;
  PageRun& operator=(const PageRun&) = delete;

  json Run() {
    json answer = {{"id", r_.id}, {"ok", "0"}, {"html", ""}, {"url", r_.url}, {"status", "0"},
                   {"timedout", "0"}, {"cookies", json::array()}};
    const std::string scheme = SchemeOf(r_.url);
    if (!IsWebScheme(scheme)) {
      answer["error"] = "只渲染 http 和 https 网址，拒绝载入" + (scheme.empty() ? std::string("没有协议的网址") : scheme + " 网址");
      return answer;
    }
    b_.SetEvents([this](const std::string& m, const json& p, const std::string& s) { OnEvent(m, p, s); });
    std::string error;
    if (!Open(error)) {
      answer["error"] = error;
      Close();
      return answer;
    }
    Wait();
    if (!failure_.empty()) {
      answer["error"] = failure_;
    } else if (!committed_) {
      answer["error"] = "页面在渲染时限（" + std::to_string(r_.bound / 1000) + "秒）内未能载入";
    } else {
      Finish(answer);
    }
    Close();
    return answer;
  }

  // Whether the browser should be started afresh (it stopped answering).
  bool BrowserStuck() const { return stuck_; }

 private:

  bool Open(std::string& error) {
    // The bound counts from the request. A tab that is slow to come (a busy
    // machine, a browser just started) may take longer, and the page then
    // still gets a second once it is there.
    const auto arrival = Clock::now();
    const auto setup = arrival + milliseconds(std::max(15000, r_.bound));
    while (!tab_->ready && !tab_->failed && !b_.broken() && Clock::now() < setup) b_.Pump(setup);
    context_ = tab_->context;
    if (!tab_->ready) {
      error = tab_->failed ? tab_->error : b_.broken() ? "浏览器已退出" : "浏览器超时未能打开页面";
      stuck_ = !tab_->failed;
      return false;
    }
    deadline_ = std::max(arrival + milliseconds(r_.bound), Clock::now() + milliseconds(1000));
    target_ = tab_->target;
    session_ = tab_->session;
    sessions_.insert(session_);
    if (!r_.userAgent.empty()) b_.Send("Emulation.setUserAgentOverride", {{"userAgent", r_.userAgent}}, session_);
    json cookies = json::array();
    for (const auto& [name, value] : SentCookies()) {
      cookies.push_back({{"name", name}, {"value", value}, {"url", r_.url}, {"path", "/"}});
    }
    if (!cookies.empty()) {
      if (!b_.Call("Storage.setCookies", {{"cookies", cookies}, {"browserContextId", context_}}, "", setup, &error)) {
        error = "无法设置Cookie：" + error;
        return false;
      }
    }
    navigating_ = true;
    b_.Send("Page.navigate", {{"url", r_.url}}, session_, Guard([this](const json& result, const std::string& e) {
      std::string text = e.empty() ? result.value("errorText", std::string()) : e;
      if (!text.empty() && !committed_) {
        navError_ = text;
        navErrorAt_ = Clock::now();
      }
    }));
    return true;
  }

  std::vector<std::pair<std::string, std::string>> SentCookies() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (start <= r_.cookies.size()) {
      std::size_t end = r_.cookies.find(';', start);
      if (end == std::string::npos) end = r_.cookies.size();
      std::string item = r_.cookies.substr(start, end - start);
      const std::size_t a = item.find_first_not_of(" \t");
      const std::size_t z = item.find_last_not_of(" \t");
      item = a == std::string::npos ? "" : item.substr(a, z - a + 1);
      const std::size_t eq = item.find('=');
      if (eq != std::string::npos && eq > 0) {
        std::string name = item.substr(0, eq), value = item.substr(eq + 1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        const std::size_t v = value.find_first_not_of(" \t");
        value = v == std::string::npos ? "" : value.substr(v);
        out.emplace_back(name, value);
      }
      start = end + 1;
    }
    return out;
  }

  void Wait() {
    auto next_check = Clock::now();
    while (failure_.empty() && !done_ && !b_.broken()) {
      const auto now = Clock::now();
      if (now >= deadline_) {
        timedOut_ = true;
        return;
      }
      // A navigation error with no download announced after it: the page
      // could not be had.
      if (!navError_.empty() && !committed_ && now - navErrorAt_ > milliseconds(300)) {
        failure_ = "页面载入失败：" + navError_;
        return;
      }
      if (committed_ && loaded_ && !checking_ && now >= next_check) {
        Check();
        next_check = now + milliseconds(20);
      }
      b_.Pump(std::min(deadline_, checking_ ? deadline_ : std::max(next_check, now + milliseconds(5))));
    }
    if (b_.broken() && failure_.empty()) failure_ = "浏览器意外退出";
  }

  // Asks the document whether the wait is over (selector present or DOM
  // quiet long enough).
  void Check() {
    checking_ = true;
    const int doc = doc_;
    WithWorld([this, doc](int world) {
      if (doc != doc_) {
        checking_ = false;
        return;
      }
      std::string expression;
      if (!r_.wait.empty()) {
        expression = "(function(){try{return !!document.querySelector(" + json(r_.wait).dump() +
                     ");}catch(e){return 'bad';}})()";
      } else {
        expression = "(" + std::string(kQuietScript) + ") >= " + std::to_string(r_.settle);
      }
      b_.Send("Runtime.evaluate", {{"expression", expression}, {"contextId", world}, {"returnByValue", true}},
              session_, Guard([this, doc](const json& result, const std::string& e) {
                checking_ = false;
                if (doc != doc_ || !e.empty()) {
                  if (!e.empty()) world_ = 0;  // the document went: a new world for the next one
                  return;
                }
                const json& value = result.contains("result") ? result["result"] : json();
                const json v = value.is_object() && value.contains("value") ? value["value"] : json();
                if (v.is_string() && v.get<std::string>() == "bad") {
                  failure_ = "等待的选择器无效：" + r_.wait;
                } else if (v.is_boolean() && v.get<bool>()) {
                  done_ = true;
                }
              }));
    });
  }

  // Runs `then` with the id of our script world in the current document,
  // made on first need.
  void WithWorld(const std::function<void(int)>& then) {
    if (world_ != 0) {
      then(world_);
      return;
    }
    const int doc = doc_;
    b_.Send("Page.createIsolatedWorld", {{"frameId", target_}, {"worldName", "kestrin"}}, session_,
            Guard([this, doc, then](const json& result, const std::string& e) {
              if (doc != doc_ || !e.empty()) {
                checking_ = false;
                return;
              }
              world_ = result.value("executionContextId", 0);
              then(world_);
            }));
  }

  void Finish(json& answer) {
    answer["ok"] = "1";
    answer["timedout"] = timedOut_ ? "1" : "0";
    answer["url"] = docUrl_;
    answer["status"] = std::to_string(docStatus_);
    // The document as it stands, kept in our script world and taken out in
    // slices, so that no single message holds a page of tens of MB. A page
    // whose scripts never yield answers nothing: it is taken as empty after
    // a while.
    const auto until = Clock::now() + milliseconds(5000);
    checking_ = false;
    const int doc = doc_;
    // Shared with the callback, which may come after this returns.
    auto got = std::make_shared<std::optional<json>>();
    auto ask = [this, got, doc](const std::string& expression) {
      got->reset();
      WithWorld([this, got, doc, expression](int world) {
        b_.Send("Runtime.evaluate", {{"expression", expression}, {"contextId", world}, {"returnByValue", true}},
                session_, Guard([got, doc, this](const json& result, const std::string& e) {
                  if (doc != doc_) return;
                  const json& value = result.contains("result") ? result["result"] : json();
                  *got = e.empty() && value.is_object() && value.contains("value") ? value["value"] : json();
                }));
      });
    };
    auto wait = [&](Clock::time_point by) {
      while (!got->has_value() && !b_.broken() && Clock::now() < by && doc == doc_) b_.Pump(by);
      return got->has_value() && (*got)->is_object();
    };
    ask("window.__kestrinHtml = document.documentElement ? document.documentElement.outerHTML : '';"
        "({n: window.__kestrinHtml.length, u: location.href})");
    if (wait(until)) {
      const json head = **got;
      const double length = head.value("n", 0.0);
      if (head.contains("u") && head["u"].is_string() && IsWebScheme(SchemeOf(head["u"].get<std::string>())))
        answer["url"] = head["u"];
      // The text is taken only when it all comes: never a part of a page.
      std::string html;
      const auto slices_until = Clock::now() + milliseconds(30000);
      double at = 0;
      bool whole = true;
      while (at < length) {
        ask("(function(i){var s=window.__kestrinHtml,e=Math.min(s.length,i+2097152),c=s.charCodeAt(e-1);"
            "if(e<s.length&&c>=0xD800&&c<=0xDBFF)e--;return {t:s.substring(i,e),e:e};})(" +
            std::to_string(static_cast<long long>(at)) + ")");
        if (!wait(slices_until) || !(**got)["t"].is_string() || (**got).value("e", 0.0) <= at) {
          whole = false;
          break;
        }
        html += (**got)["t"].get_ref<const std::string&>();
        at = (**got).value("e", 0.0);
      }
      ask("delete window.__kestrinHtml; 0");
      if (whole) {
        answer["html"] = std::move(html);
      } else if (doc == doc_) {
        answer["ok"] = "0";
        answer["error"] = "无法取出页面内容";
      }
    } else {
      stuck_ = stuckPage_ = true;
    }
    if (doc != doc_) {
      // The page went on to another document while its text was asked for.
      answer["ok"] = "0";
      answer["error"] = "页面在取出内容时又转到了另一个网页";
      return;
    }
    answer["cookies"] = CookiesSet();
  }

  // The cookies the page's context holds that were not given to it, each
  // with an address of its own domain.
  json CookiesSet() {
    json out = json::array();
    const auto until = Clock::now() + milliseconds(3000);
    auto all = b_.Call("Storage.getCookies", {{"browserContextId", context_}}, "", until);
    if (!all || !all->contains("cookies") || !(*all)["cookies"].is_array()) return out;
    const auto sent = SentCookies();
    const std::string host = HostOf(r_.url);
    for (const json& c : (*all)["cookies"]) {
      const std::string name = c.value("name", ""), value = c.value("value", "");
      std::string domain = c.value("domain", "");
      const std::string path = c.value("path", "/");
      const bool subdomains = !domain.empty() && domain[0] == '.';
      if (subdomains) domain.erase(0, 1);
      if (name.empty() || domain.empty()) continue;
      if (!subdomains && Lower(domain) == host &&
          std::find(sent.begin(), sent.end(), std::make_pair(name, value)) != sent.end())
        continue;
      std::string line = name + "=" + value + "; Path=" + path;
      if (subdomains) line += "; Domain=" + domain;
      if (!c.value("session", true) && c.contains("expires") && c["expires"].is_number())
        line += "; Expires=" + HttpDate(c["expires"].get<double>());
      const bool secure = c.value("secure", false);
      if (secure) line += "; Secure";
      if (c.value("httpOnly", false)) line += "; HttpOnly";
      out.push_back({{"url", std::string(secure ? "https://" : "http://") + domain + path}, {"line", line}});
    }
    return out;
  }

  void Close() {
    b_.SetEvents({});
    if (context_.empty()) return;
    if (!stuckPage_) {
      // Its end is not waited for: the next page has a context of its own.
      DisposeTab(b_, *tab_);
      return;
    }
    // A page that stopped answering: its end is waited for, and a browser
    // that cannot end it is started afresh.
    std::string error;
    if (!b_.Call("Target.disposeBrowserContext", {{"browserContextId", context_}}, "",
                 Clock::now() + milliseconds(3000), &error))
      stuck_ = true;
  }

  void OnEvent(const std::string& method, const json& p, const std::string& session) {
    if (method == "Fetch.requestPaused") {
      OnRequest(p, session);
    } else if (method == "Fetch.authRequired") {
      const std::string id = p.value("requestId", "");
      json response = {{"response", "CancelAuth"}};
      const json challenge = p.contains("authChallenge") ? p["authChallenge"] : json::object();
      if (challenge.value("source", "") == "Proxy" && !r_.proxyUser.empty() && authTried_.insert(id).second)
        response = {{"response", "ProvideCredentials"}, {"username", r_.proxyUser}, {"password", r_.proxyPassword}};
      b_.Send("Fetch.continueWithAuth", {{"requestId", id}, {"authChallengeResponse", response}}, session);
    } else if (method == "Target.attachedToTarget") {
      // Frames of other sites, workers: the same rules for their requests.
      if (!sessions_.count(session)) return;
      const std::string child = p.value("sessionId", "");
      sessions_.insert(child);
      const std::string type = p.contains("targetInfo") ? p["targetInfo"].value("type", "") : "";
      if (type == "iframe" || type == "worker" || type == "service_worker" || type == "shared_worker") {
        b_.Send("Fetch.enable", {{"patterns", FetchPatterns()}, {"handleAuthRequests", true}}, child);
      }
      if (type == "iframe")
        b_.Send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
                child);
      b_.Send("Runtime.runIfWaitingForDebugger", json::object(), child);
    } else if (method == "Target.targetInfoChanged") {
      // The browser's own word that the tab committed a new document: a
      // page whose scripts hold its process from the start never sends
      // its own.
      const json info = p.contains("targetInfo") ? p["targetInfo"] : json::object();
      const std::string url = info.value("url", "");
      if (!navigating_ || committed_ || info.value("targetId", "") != target_ || url.empty() || url == "about:blank" ||
          answerStatus_ == 0)
        return;
      if (!IsWebScheme(SchemeOf(url))) return;
      Commit(url);
    } else if (session != session_) {
      if (method == "Browser.downloadWillBegin" && p.value("frameId", "") == target_ && !committed_)
        failure_ = "网址是一个下载文件，不是网页：" + p.value("url", r_.url);
      return;
    } else if (method == "Page.frameNavigated") {
      const json frame = p.contains("frame") ? p["frame"] : json::object();
      if (frame.contains("parentId") || !navigating_) return;
      const std::string url = frame.value("url", "");
      if (url == "about:blank" && !committed_) return;  // the new target's own first page
      if (frame.contains("unreachableUrl")) {
        if (failure_.empty())
          failure_ = "页面载入失败：" + (navError_.empty() ? frame.value("unreachableUrl", url) : navError_);
        return;
      }
      // Only web pages are answered; anything else the page went on to is
      // refused, never the document of what it left.
      const std::string scheme = SchemeOf(url);
      if (!IsWebScheme(scheme)) {
        failure_ = "页面转到了不允许的地址（" + (scheme.empty() ? url : scheme) + "），只渲染 http 和 https 网页";
        return;
      }
      Commit(url);
    } else if (method == "Page.navigatedWithinDocument") {
      if (p.value("frameId", "") == target_ && committed_) docUrl_ = p.value("url", docUrl_);
    } else if (method == "Page.loadEventFired") {
      if (committed_) loaded_ = true;
    } else if (method == "Page.downloadWillBegin") {
      if (p.value("frameId", "") == target_ && !committed_)
        failure_ = "网址是一个下载文件，不是网页：" + p.value("url", r_.url);
    } else if (method == "Inspector.targetCrashed") {
      failure_ = "页面进程意外结束";
    } else if (method == "Inspector.detached") {
      if (failure_.empty()) failure_ = "页面已关闭";
    }
  }

  // The main frame holds a new document of ours.
  void Commit(const std::string& url) {
    committed_ = true;
    loaded_ = false;
    ++doc_;
    world_ = 0;
    docStatus_ = answerStatus_;
    docUrl_ = url;
  }

  void OnRequest(const json& p, const std::string& session) {
    const std::string id = p.value("requestId", "");
    const json request = p.contains("request") ? p["request"] : json::object();
    const std::string url = request.value("url", "");
    const std::string type = p.value("resourceType", "");
    if (p.contains("responseStatusCode") || p.contains("responseErrorReason")) {
      OnDocumentResponse(p, session);
      return;
    }
    const std::string scheme = SchemeOf(url);
    bool block = !IsWebScheme(scheme);
    if (type == "Image" && !r_.pictures) block = true;
    if (type == "Font" || type == "Media") block = true;
    if (block) {
      b_.Send("Fetch.failRequest", {{"requestId", id}, {"errorReason", "BlockedByClient"}}, session);
      if (type == "Document" && p.value("frameId", "") == target_ && failure_.empty() && !IsWebScheme(scheme))
        failure_ = "页面转到了不允许的地址（" + scheme + "），只渲染 http 和 https 网页";
      return;
    }
    b_.Send("Fetch.continueRequest", {{"requestId", id}}, session);
  }

  // A document's answer: when it names no code page (header or the first
  // bytes of the page), the rule's goes in as the header's charset.
  void OnDocumentResponse(const json& p, const std::string& session) {
    const std::string id = p.value("requestId", "");
    const int status = p.value("responseStatusCode", 0);
    // The main frame's last answer before a commit (after any redirects) is
    // the status of the document that commits.
    if (p.value("frameId", "") == target_) answerStatus_ = status;
    if (r_.encoding.empty()) {
      b_.Send("Fetch.continueRequest", {{"requestId", id}}, session);
      return;
    }
    const json headers = p.contains("responseHeaders") ? p["responseHeaders"] : json::array();
    std::string type_header;
    for (const json& h : headers)
      if (Lower(h.value("name", "")) == "content-type") type_header = h.value("value", "");
    const std::string lower = Lower(type_header);
    if (p.contains("responseErrorReason") || (status >= 300 && status < 400) ||
        lower.find("charset") != std::string::npos ||
        (!lower.empty() && lower.find("html") == std::string::npos && lower.find("text/plain") == std::string::npos)) {
      b_.Send("Fetch.continueRequest", {{"requestId", id}}, session);
      return;
    }
    b_.Send("Fetch.getResponseBody", {{"requestId", id}}, session,
            Guard([this, id, status, headers, type_header, session](const json& result, const std::string& e) {
              if (!e.empty()) {
                b_.Send("Fetch.continueRequest", {{"requestId", id}}, session);
                return;
              }
              const bool encoded = result.value("base64Encoded", false);
              const std::string body = result.value("body", "");
              const std::string head = encoded ? Base64Decode(body.substr(0, 2048), 1024) : body.substr(0, 1024);
              json out = json::array();
              bool named = NamesItsCodePage(head);
              for (const json& h : headers) {
                const std::string name = Lower(h.value("name", ""));
                if (name == "content-type" && !named) continue;
                if (name == "content-length" || name == "content-encoding" || name == "transfer-encoding") continue;
                out.push_back(h);
              }
              if (!named)
                out.push_back({{"name", "Content-Type"},
                               {"value", (type_header.empty() ? std::string("text/html") : type_header) +
                                             "; charset=" + r_.encoding}});
              b_.Send("Fetch.fulfillRequest",
                      {{"requestId", id},
                       {"responseCode", status},
                       {"responseHeaders", out},
                       {"body", encoded ? body : Base64Encode(body)}},
                      session);
            }));
  }

  // An answer that comes after the page is over finds it gone.
  Browser::Reply Guard(Browser::Reply fn) const {
    return [alive = alive_, fn = std::move(fn)](const json& r, const std::string& e) {
      if (*alive) fn(r, e);
    };
  }

  Browser& b_;
  const Request& r_;
  std::shared_ptr<Tab> tab_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Clock::time_point deadline_;
  std::string context_, target_, session_;
  std::set<std::string> sessions_;
  std::set<std::string> authTried_;
  int answerStatus_ = 0;  // the main frame's last document answer
  int docStatus_ = 0;     // the status of the committed document
  bool navigating_ = false;
  bool committed_ = false;
  bool loaded_ = false;
  bool checking_ = false;
  bool done_ = false;
  bool timedOut_ = false;
  bool stuck_ = false;
  bool stuckPage_ = false;
  int doc_ = 0;    // counts the documents the main frame committed
  int world_ = 0;  // our script world in the current document; 0: none yet
  std::string docUrl_;
  std::string navError_;
  Clock::time_point navErrorAt_;
  std::string failure_;
};

std::string Member(const json& r, const char* name) {
  if (!r.contains(name)) return {};
  const json& v = r[name];
  return v.is_string() ? v.get<std::string>() : std::string();
}

int Number(const std::string& s, int fallback) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (end == s.c_str()) return fallback;
  return static_cast<int>(std::clamp(v, 0L, 3600L * 1000L));
}

}  // namespace

int main() {
  // Answers go to a private copy of stdout; anything else that writes on
  // stdout lands on stderr instead and cannot break a message.
  g_answerFd = ::dup(1);
  ::dup2(2, 1);
  ::signal(SIGPIPE, SIG_IGN);

  Browser browser;
  std::string error;
  if (!browser.Start(error)) {
    WriteAnswer({{"ready", "0"}, {"error", error}});
    return 2;
  }
  // Most pages go without a proxy: the first tab is made for that, before
  // the program says it is ready.
  std::shared_ptr<Tab> spare = PrepareTab(browser, "direct://");
  const auto tab_by = Clock::now() + milliseconds(15000);
  while (!spare->ready && !spare->failed && !browser.broken() && Clock::now() < tab_by) browser.Pump(tab_by);
  WriteAnswer({{"ready", "1"}});

  // The next page's tab is made while this one renders and while the core
  // thinks: a page then starts in a ready process.
  std::string input;
  std::size_t scanned = 0;
  char chunk[1 << 16];
  for (;;) {
    const std::size_t nl = input.find('\n', scanned);
    if (nl == std::string::npos) {
      scanned = input.size();
      pollfd fds[2] = {{0, POLLIN, 0}, {browser.fd(), POLLIN, 0}};
      const int rc = ::poll(fds, browser.Running() ? 2 : 1, 1000);
      if (rc < 0 && errno != EINTR) break;
      if (rc > 0 && browser.Running() && (fds[1].revents & (POLLIN | POLLHUP))) browser.Pump(Clock::now());
      if (rc <= 0 || !(fds[0].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the core went away
      input.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    const std::string line = input.substr(0, nl);
    input.erase(0, nl + 1);
    scanned = 0;
    const json r = json::parse(line, nullptr, false);
    if (!r.is_object()) {
      WriteAnswer({{"ok", "0"}, {"error", "请求不是 JSON 对象"}});
      continue;
    }
    Request request;
    request.id = Member(r, "id");
    request.url = Member(r, "url");
    request.cookies = Member(r, "cookies");
    request.userAgent = Member(r, "useragent");
    request.wait = Member(r, "wait");
    request.settle = Number(Member(r, "settle"), 0);
    request.bound = Number(Member(r, "bound"), 20000);
    if (request.bound <= 0) request.bound = 20000;
    request.pictures = Member(r, "pictures") == "1";
    request.encoding = Member(r, "encoding");
    request.proxy = Member(r, "proxy");
    request.proxyUser = Member(r, "proxyuser");
    request.proxyPassword = Member(r, "proxypassword");

    if (!browser.Running() || browser.broken()) {
      browser.ResetBroken();
      if (!browser.Start(error)) {
        WriteAnswer({{"id", request.id}, {"ok", "0"}, {"error", error}});
        return 2;
      }
      spare.reset();
    }
    // The spare serves when it was made for this proxy; else one is made now.
    std::shared_ptr<Tab> tab = spare;
    if (!tab || tab->failed || tab->proxy != request.proxy) {
      if (tab) DisposeTab(browser, *tab);
      tab = PrepareTab(browser, request.proxy);
    }
    spare = PrepareTab(browser, request.proxy);
    bool stuck = false;
    {
      PageRun page(browser, request, tab);
      const json answer = page.Run();
      WriteAnswer(answer);
      stuck = page.BrowserStuck();
    }
    // A browser that stopped answering is started afresh for the next page.
    if (stuck || browser.broken()) {
      browser.Stop();
      spare.reset();
      browser.ResetBroken();
      if (!browser.Start(error)) return 2;
      spare = PrepareTab(browser, request.proxy);
    }
  }
  browser.Stop();
  return 0;
}
