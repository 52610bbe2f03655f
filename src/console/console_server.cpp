/*
 * Serves the console over HTTP, or HTTPS when a certificate and key are given, with cpp-httplib:
 * Bind checks the listen host against the password rule, builds the server, registers the routes
 * and binds, Run then listens until Stop. Each GET page goes through Page, which finds or opens a
 * session, fills a PageContext and renders with the request thread's own database connection. Each
 * POST action goes through Allowed, which needs a session and a matching CSRF token, writes
 * through the storage functions and redirects with a done= code that Page turns into a notice.
 * While no password is set, a pre-routing hook refuses Host names that are not loopback or the
 * listen host. Requests share the sessions, the login throttle and the per-thread connection map.
 */
#include "console/console_server.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "console/console_pages.h"
#include "storage/article_queries.h"
#include "storage/console_store.h"
#include "storage/database.h"
#include "storage/errflag.h"
#include "storage/setup_store.h"

#if __has_include("console/chart_js.h")
#include "console/chart_js.h"
#else
// Without the chart header, /static/chart.js serves an empty body: sizeof minus one is zero here.
static const char kChartJs[] = "";
#endif

namespace kestrin::console {
namespace {

// The session cookie's name, read by CookieValue and written by SetCookie.
constexpr const char* kCookie = "kestrin_session";

// Served as a same-origin file at /static/console.css, which the Content-Security-Policy's
// style-src 'self' admits where inline styles would be blocked.
constexpr const char kStyle[] = R"css(
body{font-family:"WenQuanYi Micro Hei","Noto Sans CJK SC",sans-serif;margin:0;background:#f5f6f8;color:#222;font-size:14px}
nav{background:#263238;color:#fff;padding:8px 16px;display:flex;gap:16px;align-items:center}
nav a{color:#cfd8dc;text-decoration:none}nav a.on{color:#fff;font-weight:bold;border-bottom:2px solid #fff}
nav .out{margin-left:auto}main{padding:12px 16px}h1{font-size:20px;margin:4px 0 12px}h2{font-size:16px}
table{border-collapse:collapse;background:#fff;width:100%}th,td{border:1px solid #ddd;padding:4px 6px;text-align:left;vertical-align:top}
th{background:#eceff1}td.n{text-align:right}td.act form{display:inline;margin-right:4px}
.totals{display:flex;gap:12px;margin-bottom:12px}.totals div{background:#fff;border:1px solid #ddd;padding:8px 16px;min-width:120px}
.totals span{display:block;color:#666}.totals b{font-size:24px}
.charts{display:flex;gap:12px;flex-wrap:wrap}.chart{background:#fff;border:1px solid #ddd;margin:0 0 12px;padding:8px;height:240px;flex:1;min-width:420px}
.chart canvas{height:200px!important}.good{color:#2e7d32}.bad{color:#c62828}.hint{color:#555}
pre{background:#fff;border:1px solid #ddd;padding:8px;white-space:pre-wrap}.login{max-width:360px;margin:80px auto}
)css";

// Splits the Cookie header at ';', drops leading spaces and returns the value of the first part
// starting with "name="; for "a=1; kestrin_session=xyz" it returns "xyz". Returns empty when the
// header or the cookie is absent.
std::string CookieValue(const httplib::Request& req, const std::string& name) {
  const std::string header = req.get_header_value("Cookie");
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(at, end - at);
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    if (part.starts_with(name + "=")) return part.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}

// Scripts, styles and images may come only from this origin, no other site may frame the pages,
// and no-store keeps pages that carry CSRF tokens out of caches.
void SecurityHeaders(httplib::Response& res) {
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
                 "frame-ancestors 'none'; form-action 'self'; base-uri 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
}

// Every parameter is copied, repeated keys included, which is why the pages take a multimap.
Query ToQuery(const httplib::Request& req) {
  Query q;
  for (const auto& [k, v] : req.params) q.emplace(k, v);
  return q;
}

// Only 1 to 10 decimal digits pass, so a sign, a space or a letter gives nullopt, and stoll cannot
// overflow int64 on what is left.
std::optional<int64_t> IdParam(const httplib::Request& req) {
  const std::string v = req.get_param_value("id");
  if (v.empty() || v.size() > 10 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  // Plans and articles are numbered in int: a larger id names none of them
  // (and would name another once cast).
  const int64_t id = std::stoll(v);
  // For example "2147483648" parses but exceeds INT_MAX and is refused.
  if (id > std::numeric_limits<int>::max()) return std::nullopt;
  return id;
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  return false;
}

// Brackets mean IPv6 with an optional port, exactly one colon means name:port, anything else is
// kept whole. The result is lowercased and loses one trailing dot. "[::1]:8080" gives "::1",
// "LocalHost.:80" gives "localhost", and a bare "::1" keeps its two colons.
std::string HostHeaderName(const std::string& header) {
  std::string name;
  if (header.starts_with("[")) {
    const size_t close = header.find(']');
    name = close == std::string::npos ? header : header.substr(1, close - 1);
  } else if (std::count(header.begin(), header.end(), ':') == 1) {
    name = header.substr(0, header.find(':'));
  } else {
    name = header;  // a name alone, or an IPv6 address without brackets
  }
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The size check keeps a lone "." from becoming empty.
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  return name;
}

bool HostHeaderAllowed(const std::string& header, const std::string& listen) {
  const std::string name = HostHeaderName(header);
  return IsLoopbackHost(name) || (!name.empty() && name == HostHeaderName(listen));
}

// Splitting at the last colon lets "[::1]:8080" give host "::1" and port 8080; colon 0 rejects
// ":80".
bool ParseListen(const std::string& text, std::string& host, int& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string h = text.substr(0, colon), p = text.substr(colon + 1);
  if (h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // At most five digits keeps stoi in range; "99999" still fails the 65535 check, and "0" passes,
  // which Bind takes as any free port.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  const int n = std::stoi(p);
  if (n > 65535 || h.empty()) return false;
  host = h;
  port = n;
  return true;
}

// The shared state of every handler thread; the httplib server runs handlers concurrently, so each
// member is reached through a lock, an atomic or its own type.
struct ConsoleServer::Impl {
  // The program's connection, used only as the pattern that each thread's connection copies in
  // Conn.
  storage::Database& db;
  ConsoleOptions options;
  std::unique_ptr<httplib::Server> server;
  std::mutex db_mutex;  // guards `connections`
  // One connection per server thread id, created on that thread's first request; nothing here
  // removes an entry.
  std::map<std::thread::id, std::unique_ptr<storage::Database>> connections;
  Sessions sessions;
  LoginThrottle throttle;
  // Used by Run and Stop so that a Stop arriving while Run is starting still stops the server.
  std::atomic<bool> run_started{false}, run_ended{false}, stopping{false};

  Impl(storage::Database& d, ConsoleOptions o) : db(d), options(std::move(o)) {
    throttle.SetFirstDelay(options.first_login_delay);
  }

  void Log(const std::string& line) {
    if (options.log) options.log(line);
  }

  // The connection of the request's thread: a connection belongs to one
  // thread, so each of the server's threads opens its own like the
  // program's on its first request; a server connection lost meanwhile is
  // connected again first.
  storage::Database& Conn() {
    // The lock covers only finding or creating the entry; the connection itself is then used
    // unlocked, since only this thread uses it.
    storage::Database* conn = nullptr;
    {
      std::lock_guard lock(db_mutex);
      std::unique_ptr<storage::Database>& mine = connections[std::this_thread::get_id()];
      if (!mine) mine = std::make_unique<storage::Database>();
      conn = mine.get();
    }
    // A failed open is only logged; the connection is still returned and the storage call that
    // follows reports its own error.
    if (!conn->is_open() && !conn->is_server() && !conn->OpenLike(db))
      Log("控制台：无法打开数据库：" + conn->error());
    if (conn->is_server() && conn->connection_lost()) {
      if (conn->ReconnectServer())
        Log("控制台：数据库服务器已重新连接");
      else
        Log("控制台：无法重新连接数据库服务器：" + conn->error());
    }
    return *conn;
  }

  std::string PasswordHash() {
    // Read from the database on each request, so a password set or removed while running takes
    // effect at once; empty means no password.
    return storage::ConsoleSecret(Conn(), "password");
  }

  // The session of the request: its CSRF token. Without a password every
  // visitor (on loopback) gets one at its first page.
  std::optional<std::string> Session(const httplib::Request& req, httplib::Response& res,
                                     const std::string& password_hash, bool may_open) {
    const std::string token = CookieValue(req, kCookie);
    if (!token.empty())
      if (auto csrf = sessions.Find(token, password_hash)) return csrf;
    // With a password set, or when opening is not allowed, an unknown or missing cookie gets no
    // session.
    if (!password_hash.empty() || !may_open) return std::nullopt;
    auto [new_token, csrf] = sessions.Open(password_hash);
    SetCookie(res, new_token);
    return csrf;
  }

  void SetCookie(httplib::Response& res, const std::string& token) {
    // HttpOnly hides the token from scripts and SameSite=Strict keeps cross-site requests from
    // carrying it; Secure is added only with a certificate, since a browser would not send a
    // Secure cookie back over plain HTTP.
    res.set_header("Set-Cookie", std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict" +
                                     (options.cert.empty() ? "" : "; Secure"));
  }

  void Html(httplib::Response& res, const std::string& html, int status = 200) {
    SecurityHeaders(res);
    res.status = status;
    res.set_content(html, "text/html; charset=utf-8");
  }

  // Order matters: the password hash decides whether a session may be opened, and the session must
  // exist before any page with forms is rendered.
  void Page(const httplib::Request& req, httplib::Response& res,
            const std::function<std::string(storage::Database&, const PageContext&)>& render) {
    const std::string password_hash = PasswordHash();
    const bool password_set = !password_hash.empty();
    auto csrf = Session(req, res, password_hash, true);
    if (!csrf) {
      // Only possible with a password set, because without one Session opens a new session here.
      res.set_redirect("/login");
      SecurityHeaders(res);
      return;
    }
    PageContext ctx;
    ctx.csrf = *csrf;
    ctx.data_dir = options.data_dir;
    ctx.password_set = password_set;
    // The done code from an action's redirect maps to a fixed line; any other value gives no
    // notice, so no query text reaches the page this way.
    const std::string notice = req.get_param_value("done");
    if (notice == "ticked") ctx.notice = "已勾选方案";
    else if (notice == "unticked") ctx.notice = "已取消勾选方案";
    else if (notice == "read") ctx.notice = "已安排立即读取列表";
    else if (notice == "posted") ctx.notice = "已标记为已发布";
    else if (notice == "resent") ctx.notice = "已放回队列，下次处理时重新发送";
    std::string html;
    {
      storage::Database& db = Conn();
      html = render(db, ctx);
    }
    Html(res, html);
  }

  // An action: a session and its CSRF token, or 403 with a line saying why.
  bool Allowed(const httplib::Request& req, httplib::Response& res, PageContext& ctx) {
    const std::string token = CookieValue(req, kCookie);
    auto csrf = token.empty() ? std::nullopt : sessions.Find(token, PasswordHash());
    if (!csrf) {
      Log("控制台：拒绝没有登录的操作 " + req.path + "（来自 " + req.remote_addr + "）");
      Html(res, ErrorPage("请先登录"), 403);
      return false;
    }
    // The form's csrf field must equal the session's token.
    if (!SameToken(*csrf, req.get_param_value("csrf"))) {
      Log("控制台：拒绝 CSRF 令牌不符的操作 " + req.path + "（来自 " + req.remote_addr + "）");
      Html(res, ErrorPage("操作无效：页面已过期，请刷新后重试"), 403);
      return false;
    }
    ctx.csrf = *csrf;
    ctx.data_dir = options.data_dir;
    return true;
  }

  void Redirect(httplib::Response& res, const std::string& to) {
    SecurityHeaders(res);
    // 303 makes the browser follow a POST with a GET, so reloading the result does not repeat the
    // action.
    res.set_redirect(to, 303);
  }

  // Without a password the console trusts whoever reaches it on loopback;
  // a browser page of another site whose name now points at 127.0.0.1 does
  // too, unless the Host it names is refused. A request without a Host is
  // no browser's and goes on.
  bool HostRefused(const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header("Host")) return false;
    const std::string host = req.get_header_value("Host");
    // With a password set the Host is not checked, because every page then needs a login; 421
    // answers the refused name.
    if (HostHeaderAllowed(host, options.host) || !PasswordHash().empty()) return false;
    Log("控制台：拒绝主机名为 " + host.substr(0, 200) + " 的请求 " + req.path + "（来自 " + req.remote_addr +
        "）：没有设置控制台密码时只接受本机地址");
    Html(res,
         ErrorPage("拒绝访问：没有设置控制台密码时，只能通过本机地址（127.0.0.1、localhost 或 [::1]）打开控制台"),
         421);
    return true;
  }

  void Routes() {
    httplib::Server& s = *server;
    // Runs before every route, static files and /metrics included.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return HostRefused(req, res) ? httplib::Server::HandlerResponse::Handled
                                   : httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      Page(req, res, [](storage::Database& db, const PageContext& ctx) { return OverviewPage(db, ctx); });
    });
    s.Get("/plans", [this](const httplib::Request& req, httplib::Response& res) {
      const Query q = ToQuery(req);
      // q is captured by reference, which holds because Page renders before the handler returns.
      Page(req, res, [&q](storage::Database& db, const PageContext& ctx) { return PlansPage(db, ctx, q); });
    });
    s.Get("/doubt", [this](const httplib::Request& req, httplib::Response& res) {
      Page(req, res, [](storage::Database& db, const PageContext& ctx) { return DoubtPage(db, ctx); });
    });
    s.Get("/articles", [this](const httplib::Request& req, httplib::Response& res) {
      const Query q = ToQuery(req);
      Page(req, res, [&q](storage::Database& db, const PageContext& ctx) { return ArticlesPage(db, ctx, q); });
    });
    s.Get("/log", [this](const httplib::Request& req, httplib::Response& res) {
      Page(req, res, [](storage::Database& db, const PageContext& ctx) { return LogPage(db, ctx); });
    });
    s.Get("/static/console.css", [](const httplib::Request&, httplib::Response& res) {
      // Static files get only nosniff, not the full SecurityHeaders.
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content(kStyle, "text/css; charset=utf-8");
    });
    s.Get("/static/console.js", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content(kConsoleScript, "application/javascript; charset=utf-8");
    });
    s.Get("/static/chart.js", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Content-Type-Options", "nosniff");
      // Only this large script is cached, for one day.
      res.set_header("Cache-Control", "max-age=86400");
      // The length is passed explicitly, minus the terminating zero.
      res.set_content(kChartJs, sizeof kChartJs - 1, "application/javascript; charset=utf-8");
    });
    s.Get("/login", [this](const httplib::Request&, httplib::Response& res) {
      // With no password there is nothing to log in to.
      if (PasswordHash().empty()) return Redirect(res, "/");
      Html(res, LoginPage(""));
    });
    s.Post("/login", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string hash = PasswordHash();
      if (hash.empty()) return Redirect(res, "/");
      // Seconds, rounded up, for the page.
      const auto seconds = [](std::chrono::milliseconds ms) { return std::to_string((ms.count() + 999) / 1000); };
      // The wait is checked before the password, so during it the password is not even compared.
      if (const auto left = throttle.WaitLeft(req.remote_addr); left.count() > 0) {
        Log("控制台：拒绝过早的登录（来自 " + req.remote_addr + "），" + std::to_string(left.count()) +
            " 毫秒后才能再试，密码未检查");
        return Html(res, LoginPage("密码错误次数过多，请" + seconds(left) + "秒后再试"), 429);
      }
      if (!CheckPassword(hash, req.get_param_value("password"))) {
        // Failed gives the wait before this address may try again, shown on the page.
        const auto wait = throttle.Failed(req.remote_addr);
        Log("控制台：登录密码错误（来自 " + req.remote_addr + "），" + std::to_string(wait.count()) +
            " 毫秒后才能再试");
        return Html(res, LoginPage("密码错误，请" + seconds(wait) + "秒后再试"), 403);
      }
      throttle.Succeeded(req.remote_addr);
      // Each successful login opens a new session with its own cookie and CSRF token.
      auto [token, csrf] = sessions.Open(hash);
      SetCookie(res, token);
      Log("控制台：登录成功（来自 " + req.remote_addr + "）");
      Redirect(res, "/");
    });
    s.Post("/logout", [this](const httplib::Request& req, httplib::Response& res) {
      PageContext ctx;
      if (!Allowed(req, res, ctx)) return;
      // Closing only after Allowed means a logout needs the session's CSRF token too.
      sessions.Close(CookieValue(req, kCookie));
      Redirect(res, "/login");
    });
    s.Post("/plans/tick", [this](const httplib::Request& req, httplib::Response& res) {
      PageContext ctx;
      if (!Allowed(req, res, ctx)) return;
      const auto id = IdParam(req);
      const bool on = req.get_param_value("on") == "1";
      if (!id) return Html(res, ErrorPage("没有这个方案"), 400);
      std::string message;
      bool ok = false;
      {
        storage::Database& db = Conn();
        // Ticks are kept as a comma list; the id is first removed, then appended when ticking.
        // With ",3,7", ticking 5 gives ",3,7,5" and unticking 3 gives ",7"; ticking twice never
        // duplicates.
        std::string ticks = storage::StoredTickedPlans(db);
        std::vector<std::string> kept;
        std::stringstream in(ticks);
        for (std::string word; std::getline(in, word, ',');)
          if (!word.empty() && word != std::to_string(*id)) kept.push_back(word);
        if (on) kept.push_back(std::to_string(*id));
        std::string joined;
        for (const auto& w : kept) joined += "," + w;
        ok = storage::SaveTickedPlans(db, joined, &message);
      }
      if (!ok) {
        Log("控制台：无法保存方案勾选：" + message);
        return Html(res, ErrorPage("无法保存方案勾选：" + message), 500);
      }
      Log(std::string("控制台：") + (on ? "勾选" : "取消勾选") + "方案 " + std::to_string(*id));
      Redirect(res, std::string("/plans?done=") + (on ? "ticked" : "unticked"));
    });
    s.Post("/plans/read", [this](const httplib::Request& req, httplib::Response& res) {
      PageContext ctx;
      if (!Allowed(req, res, ctx)) return;
      const auto id = IdParam(req);
      if (!id) return Html(res, ErrorPage("没有这个方案"), 400);
      bool ok = false;
      std::string error;
      {
        storage::Database& db = Conn();
        // The cast keeps the value, since IdParam rejects anything above INT_MAX.
        ok = storage::AskListReadNow(db, static_cast<int>(*id));
        if (!ok) error = db.error();
      }
      if (!ok) {
        Log("控制台：无法安排读取方案 " + std::to_string(*id) + " 的列表：" + error);
        return Html(res, ErrorPage("无法安排读取列表：" + error), 500);
      }
      Log("控制台：方案 " + std::to_string(*id) + " 立即读取列表");
      Redirect(res, "/plans?done=read");
    });
    s.Post("/doubt/settle", [this](const httplib::Request& req, httplib::Response& res) {
      PageContext ctx;
      if (!Allowed(req, res, ctx)) return;
      // Allowed leaves password_set false; the confirm page needs it for its logout button.
      ctx.password_set = !PasswordHash().empty();
      const auto id = IdParam(req);
      const std::string how = req.get_param_value("how");
      if (!id || (how != "posted" && how != "resend")) return Html(res, ErrorPage("操作无效"), 400);
      const bool posted = how == "posted";
      // The first POST, without confirm=1, only shows the question; its form posts again with
      // confirm=1 to settle.
      if (req.get_param_value("confirm") != "1") return Html(res, ConfirmSettlePage(ctx, *id, posted));
      int settled = 0;
      {
        storage::Database& db = Conn();
        const std::vector<int64_t> ids{*id};
        // The count settled; anything but 1 means the post is no longer in doubt or the write
        // failed, answered with 409.
        settled = storage::SettlePostsInDoubt(db, ids, posted);
      }
      if (settled != 1) {
        Log("控制台：文章 " + std::to_string(*id) + " 未处理：它已不是发布结果未知的文章，或无法写入数据库");
        return Html(res, ErrorPage("文章 " + std::to_string(*id) + " 已不是发布结果未知的文章，或无法写入数据库"), 409);
      }
      Log("控制台：文章 " + std::to_string(*id) + (posted ? " 确认已发布" : " 放回队列重新发送"));
      Redirect(res, std::string("/doubt?done=") + (posted ? "posted" : "resent"));
    });
    // Open to all when neither a password nor a metrics token is set; otherwise a Bearer token
    // matching the metrics secret, or a logged-in session cookie, is required.
    s.Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
      std::string text;
      {
        storage::Database& db = Conn();
        const std::string password = storage::ConsoleSecret(db, "password");
        const std::string metrics = storage::ConsoleSecret(db, "metrics");
        bool allowed = password.empty() && metrics.empty();
        const std::string auth = req.get_header_value("Authorization");
        if (!allowed && auth.starts_with("Bearer ") && !metrics.empty())
          allowed = CheckMetricsToken(metrics, auth.substr(7));
        if (!allowed) {
          const std::string token = CookieValue(req, kCookie);
          allowed = !token.empty() && sessions.Find(token, password).has_value();
        }
        if (!allowed) {
          // A plain-text 401 so a scraper sees the refusal rather than a redirect to the login
          // page.
          res.status = 401;
          res.set_content("unauthorized\n", "text/plain");
          return;
        }
        text = MetricsText(db);
      }
      res.set_content(text, "text/plain; version=0.0.4; charset=utf-8");
    });
    s.set_error_handler([this](const httplib::Request&, httplib::Response& res) {
      // Only 404 gets the console's page; other error statuses keep their response.
      if (res.status == 404) Html(res, ErrorPage("没有这个页面"), 404);
    });
    s.set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr thrown) {
      std::string what = "未知的异常";
      try {
        // Rethrowing is the only way to read the message; a non-standard exception keeps the
        // generic text.
        if (thrown) std::rethrow_exception(thrown);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      Log("控制台：处理 " + req.path + " 时出错：" + what + "（回答 500）");
      Html(res, ErrorPage("服务器内部错误"), 500);
    });
  }
};

ConsoleServer::ConsoleServer(storage::Database& db, ConsoleOptions options)
    : impl_(std::make_unique<Impl>(db, std::move(options))) {}

// Stopping in the destructor keeps a still-listening server from outliving the Impl its handlers
// use.
ConsoleServer::~ConsoleServer() { Stop(); }

bool ConsoleServer::Bind(std::string* error) {
  Impl& m = *impl_;
  if (!IsLoopbackHost(m.options.host) && m.PasswordHash().empty()) {
    *error = "拒绝在非本机地址 " + m.options.host +
             " 上提供控制台：请先用 kestrin-cli serve --set-password 设置控制台密码";
    return false;
  }
  // Giving either file switches to TLS, which then needs both.
  if (!m.options.cert.empty() || !m.options.key.empty()) {
    if (m.options.cert.empty() || m.options.key.empty()) {
      *error = "--cert 和 --key 需要同时给出";
      return false;
    }
    auto ssl = std::make_unique<httplib::SSLServer>(m.options.cert.c_str(), m.options.key.c_str());
    if (!ssl->is_valid()) {
      *error = "无法读取证书或私钥：" + m.options.cert + " " + m.options.key;
      return false;
    }
    m.server = std::move(ssl);
  } else {
    m.server = std::make_unique<httplib::Server>();
  }
  // Ten-second read and write timeouts keep a slow client from holding a handler thread
  // indefinitely.
  m.server->set_read_timeout(10, 0);
  m.server->set_write_timeout(10, 0);
  // Request bodies are capped at 64 KiB; the console's forms are small.
  m.server->set_payload_max_length(64 * 1024);
  // Routes are registered before binding, so the server answers as soon as Run listens.
  m.Routes();
  if (m.options.port == 0) {
    // Port 0 lets the system choose; the chosen port is returned and kept in port_.
    port_ = m.server->bind_to_any_port(m.options.host);
    if (port_ <= 0) {
      *error = "无法在 " + m.options.host + " 上监听";
      return false;
    }
  } else {
    if (!m.server->bind_to_port(m.options.host, m.options.port)) {
      *error = "无法在 " + m.options.host + ":" + std::to_string(m.options.port) + " 上监听（地址无效或端口已被占用）";
      return false;
    }
    port_ = m.options.port;
  }
  return true;
}

// Blocks in listen_after_bind until Stop; does nothing without a successful Bind.
void ConsoleServer::Run() {
  if (!impl_->server) return;
  // Set before checking stopping: a Stop that set stopping first makes Run skip listening, and
  // otherwise Stop sees run_started and waits for the server to run.
  impl_->run_started = true;
  if (!impl_->stopping) impl_->server->listen_after_bind();
  impl_->run_ended = true;
}

void ConsoleServer::Stop() {
  if (!impl_->server) return;
  impl_->stopping = true;
  // httplib's stop only reaches a server that is listening: a stop that
  // comes just as Run begins waits for it to listen (or to see the flag).
  while (impl_->run_started && !impl_->run_ended && !impl_->server->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server->stop();
}

}  // namespace kestrin::console
