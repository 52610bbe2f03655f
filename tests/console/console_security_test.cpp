// The console's locks, over a real server on loopback: no action without a
// session and its CSRF token, failed logins slowed, no address beyond
// loopback without a password (as a listening address or as the Host a
// browser names), text from sites escaped on every page, the
// password kept nowhere but as its hash.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <fstream>
#include <sstream>

#include "console/console_auth.h"
#include "console/console_fixture.h"
#include "storage/console_store.h"
#include "support/case_name.h"
#include "support/http_server.h"
#include "support/process.h"

namespace kestrin::console {
namespace {

class ConsoleSecurity : public ::testing::Test, public ConsoleFixture {
 protected:
  void SetUp() override {
    SetUpConsole();
    ASSERT_TRUE(StartConsole());
  }
  // A session as a visitor on loopback gets one: its cookie and token.
  std::pair<std::string, std::string> OpenSession() {
    auto c = Client();
    auto r = c.Get("/plans");
    EXPECT_TRUE(r && r->status == 200);
    return {SessionCookie(r), r ? CsrfOf(r->body) : ""};
  }
  std::string Ticks() {
    return db.QueryInt("select count(*) from base where recplansel=',1,2'").value_or(0) ? ",1,2" : "changed";
  }
  int64_t InDoubt() { return db.QueryInt("select count(*) from list where errflag=11").value_or(-1); }
  int64_t ListLast() { return db.QueryInt("select count(*) from planrun where listlast=0").value_or(-1); }
};

struct ActionCase {
  const char* name;
  const char* path;
  const char* body;  // without csrf
};

class ConsoleActions : public ConsoleSecurity, public ::testing::WithParamInterface<ActionCase> {};

// Every action is refused (403, a line saying why, nothing written) without
// a session, with a session but no token, or with another session's token;
// with both it goes through.
TEST_P(ConsoleActions, NeedSessionAndItsToken) {
  const ActionCase& action = GetParam();
  auto [cookie, csrf] = OpenSession();
  auto [other_cookie, other_csrf] = OpenSession();
  ASSERT_FALSE(cookie.empty());
  ASSERT_FALSE(csrf.empty());
  ASSERT_NE(csrf, other_csrf);
  const std::string form = std::string(action.body) + "&confirm=1";
  struct Try {
    std::string cookie, csrf;
  };
  for (const Try& t : {Try{"", csrf}, Try{cookie, ""}, Try{cookie, other_csrf}, Try{"kestrin_session=00", csrf}}) {
    auto c = Client();
    httplib::Headers headers;
    if (!t.cookie.empty()) headers.emplace("Cookie", t.cookie);
    auto r = c.Post(action.path, headers, form + "&csrf=" + t.csrf, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << t.cookie << " " << t.csrf;
    EXPECT_EQ(Ticks(), ",1,2");
    EXPECT_EQ(InDoubt(), 2);
    EXPECT_EQ(ListLast(), 0);
  }
  EXPECT_GE(Log().size(), 4u);
  auto c = Client();
  auto r = c.Post(action.path, {{"Cookie", cookie}}, form + "&csrf=" + csrf, "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_TRUE(Ticks() != ",1,2" || InDoubt() != 2 || ListLast() != 0);
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleActions,
                         ::testing::Values(ActionCase{"Untick", "/plans/tick", "id=1&on=0"},
                                           ActionCase{"ReadListNow", "/plans/read", "id=2"},
                                           ActionCase{"SettlePosted", "/doubt/settle", "id=4&how=posted"},
                                           ActionCase{"SendAgain", "/doubt/settle", "id=5&how=resend"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A settle first asks the window's question and changes nothing; confirmed,
// it settles only a post that is still in doubt.
TEST_F(ConsoleSecurity, SettleAsksFirstAndOnlySettlesPostsInDoubt) {
  auto [cookie, csrf] = OpenSession();
  auto c = Client();
  auto ask = c.Post("/doubt/settle", {{"Cookie", cookie}}, "id=5&how=resend&csrf=" + csrf,
                    "application/x-www-form-urlencoded");
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->status, 200);
  EXPECT_NE(ask->body.find("重新发送可能使文章重复出现"), std::string::npos);
  EXPECT_EQ(InDoubt(), 2);
  auto done = c.Post("/doubt/settle", {{"Cookie", cookie}}, "id=5&how=resend&confirm=1&csrf=" + csrf,
                     "application/x-www-form-urlencoded");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 303);
  EXPECT_EQ(db.QueryInt("select actionflag from list where id=5"), 0);
  // An article that is not in doubt (posted) is left alone.
  auto posted = c.Post("/doubt/settle", {{"Cookie", cookie}}, "id=2&how=resend&confirm=1&csrf=" + csrf,
                       "application/x-www-form-urlencoded");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 409);
  EXPECT_EQ(db.QueryInt("select postflag from list where id=2"), 1);
}

struct QueryCase {
  const char* name;
  const char* path;
  const char* shown;  // on the page
};

class ConsoleQueries : public ConsoleSecurity, public ::testing::WithParamInterface<QueryCase> {};

// Numbers in a query far past any page or id are read as the last page or
// an id of nothing: the page answers, no line of an error.
TEST_P(ConsoleQueries, NumbersPastAnyRangeAreClamped) {
  auto c = Client();
  auto r = c.Get(GetParam().path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find(GetParam().shown), std::string::npos) << r->body;
  for (const auto& line : Log()) EXPECT_EQ(line.find("出错"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Console, ConsoleQueries,
    ::testing::Values(QueryCase{"HugePage", "/articles?page=999999999999999999", "第 100000 页"},
                      QueryCase{"PageLongerThanAnyNumber", "/articles?page=9999999999999999999999999999", "第 100000 页"},
                      QueryCase{"PageZero", "/articles?page=0", "第 1 页"},
                      QueryCase{"NegativePage", "/articles?page=-3", "第 1 页"},
                      QueryCase{"HugePlanAndCause", "/articles?plan=99999999999999999&mark=err4294967298&page=99999999999",
                                "第 100000 页"},
                      QueryCase{"PlanPastInt", "/plans?id=4294967297", "方案“#2147483647”"}),
    [](const auto& info) { return std::string(info.param.name); });

// An id past int names no plan: it is refused, not cast onto another plan.
TEST_F(ConsoleSecurity, ActionOnAnIdPastIntIsRefused) {
  auto [cookie, csrf] = OpenSession();
  auto c = Client();
  auto r = c.Post("/plans/read", {{"Cookie", cookie}}, "id=4294967297&csrf=" + csrf, "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(ListLast(), 0);
}

// Titles, plan names and causes from outside show as text on every page.
TEST_F(ConsoleSecurity, PagesEscapeWhatSitesWrote) {
  ASSERT_TRUE(db.Execute("update plan set name='<img src=x onerror=alert(1)>' where id=2"));
  auto [cookie, csrf] = OpenSession();
  auto c = Client();
  for (const char* path : {"/", "/plans", "/doubt", "/articles", "/articles?title=%3Cscript", "/log"}) {
    auto r = c.Get(path, {{"Cookie", cookie}});
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body.find("<script>alert"), std::string::npos) << path;
    EXPECT_EQ(r->body.find("<img src=x"), std::string::npos) << path;
    EXPECT_NE(r->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  }
  auto doubt = c.Get("/doubt", {{"Cookie", cookie}});
  EXPECT_NE(doubt->body.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"), std::string::npos);
}

// Each wrong password doubles the wait before the address may try again
// (up to 30 s); another address is not held up; a success clears it.
TEST(LoginThrottle, WrongPasswordsDoubleTheWaitOfTheirAddressOnly) {
  LoginThrottle throttle;
  throttle.SetFirstDelay(std::chrono::milliseconds(1000));
  EXPECT_EQ(throttle.WaitLeft("127.0.0.1").count(), 0);
  EXPECT_EQ(throttle.Failed("127.0.0.1").count(), 1000);
  EXPECT_GT(throttle.WaitLeft("127.0.0.1").count(), 900);
  EXPECT_EQ(throttle.WaitLeft("127.0.0.2").count(), 0);
  for (const int wait : {2000, 4000, 8000, 16000, 30000, 30000}) EXPECT_EQ(throttle.Failed("127.0.0.1").count(), wait);
  EXPECT_GT(throttle.WaitLeft("127.0.0.1").count(), 29000);
  throttle.Succeeded("127.0.0.1");
  EXPECT_EQ(throttle.WaitLeft("127.0.0.1").count(), 0);
  EXPECT_EQ(throttle.Failed("127.0.0.1").count(), 1000);
}

// With a password: pages lead to the login; a wrong password puts the next
// try off and gives no session; the right one gives an HttpOnly,
// SameSite=Strict cookie. The password is nowhere but as its Argon2id hash.
TEST_F(ConsoleSecurity, PasswordLoginSlowsFailuresAndIsKeptOnlyAsAHash) {
  const std::string password = "correct horse 电池 staple";
  const std::string hash = HashPassword(password);
  ASSERT_TRUE(hash.starts_with("$argon2id$"));
  ASSERT_TRUE(storage::SaveConsoleSecret(db, "password", hash));
  auto c = Client();
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 302);
  EXPECT_EQ(page->get_header_value("Location"), "/login");
  EXPECT_TRUE(SessionCookie(page).empty());
  auto metrics = c.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 401);

  // A wrong password puts the next try off (two seconds here): a try before
  // then, even with the right password, is refused at once without a
  // session, and nothing waits on the server meanwhile.
  ConsoleOptions slow = console_options;
  slow.first_login_delay = std::chrono::seconds(2);
  ASSERT_TRUE(RestartConsole(slow));
  auto c2 = Client();
  httplib::Params form{{"password", password}};
  const auto start = std::chrono::steady_clock::now();
  auto wrong = c2.Post("/login", "password=wrong", "application/x-www-form-urlencoded");
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  EXPECT_NE(wrong->body.find("密码错误，请2秒后再试"), std::string::npos);
  EXPECT_TRUE(SessionCookie(wrong).empty());
  auto early = c2.Post("/login", form);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 429);
  EXPECT_NE(early->body.find("密码错误次数过多"), std::string::npos);
  EXPECT_TRUE(SessionCookie(early).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  std::this_thread::sleep_until(answered + std::chrono::milliseconds(2100));

  auto right = c2.Post("/login", form);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 303);
  const std::string set = right->get_header_value("Set-Cookie");
  EXPECT_NE(set.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set.find("SameSite=Strict"), std::string::npos);
  const std::string cookie = SessionCookie(right);
  auto inside = c2.Get("/plans", {{"Cookie", cookie}});
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->status, 200);
  auto scraped = c2.Get("/metrics", {{"Cookie", cookie}});
  ASSERT_TRUE(scraped);
  EXPECT_EQ(scraped->status, 200);

  // Nowhere: not in the database file, a page or a line.
  db.Execute("pragma wal_checkpoint(truncate)");
  std::ifstream file(name, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  EXPECT_EQ(bytes.str().find(password), std::string::npos);
  EXPECT_NE(bytes.str().find("$argon2id$"), std::string::npos);
  EXPECT_EQ(inside->body.find(password), std::string::npos);
  for (const auto& line : Log()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

// A session belongs to the password it was opened under: setting a password
// ends the sessions every loopback visitor had without one, and changing it
// ends those of the old one, for pages, actions and /metrics alike.
TEST_F(ConsoleSecurity, SettingOrChangingThePasswordEndsEarlierSessions) {
  auto [open_cookie, open_csrf] = OpenSession();
  ASSERT_FALSE(open_cookie.empty());
  auto c = Client();
  const auto refused = [&](const std::string& cookie, const std::string& csrf) {
    auto page = c.Get("/plans", {{"Cookie", cookie}});
    EXPECT_TRUE(page && page->status == 302 && page->get_header_value("Location") == "/login");
    auto metrics = c.Get("/metrics", {{"Cookie", cookie}});
    EXPECT_TRUE(metrics && metrics->status == 401);
    auto action = c.Post("/plans/tick", {{"Cookie", cookie}}, "id=1&on=0&csrf=" + csrf,
                         "application/x-www-form-urlencoded");
    EXPECT_TRUE(action && action->status == 403);
    EXPECT_EQ(Ticks(), ",1,2");
  };
  ASSERT_TRUE(storage::SaveConsoleSecret(db, "password", HashPassword("pw")));
  refused(open_cookie, open_csrf);

  auto login = c.Post("/login", httplib::Params{{"password", "pw"}});
  ASSERT_TRUE(login && login->status == 303);
  const std::string cookie = SessionCookie(login);
  auto inside = c.Get("/plans", {{"Cookie", cookie}});
  ASSERT_TRUE(inside && inside->status == 200);
  const std::string csrf = CsrfOf(inside->body);
  ASSERT_TRUE(storage::SaveConsoleSecret(db, "password", HashPassword("pw2")));
  refused(cookie, csrf);
}

// /metrics behind a password opens to its own token too, never to another.
TEST_F(ConsoleSecurity, MetricsTokenOpensMetricsOnly) {
  ASSERT_TRUE(storage::SaveConsoleSecret(db, "password", HashPassword("pw")));
  const std::string token = RandomToken();
  ASSERT_TRUE(storage::SaveConsoleSecret(db, "metrics", HashMetricsToken(token)));
  auto c = Client();
  auto good = c.Get("/metrics", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  EXPECT_NE(good->body.find("kestrin_in_doubt_articles{plan=\"1\",plan_name=\"甲\"} 1"), std::string::npos);
  auto bad = c.Get("/metrics", {{"Authorization", "Bearer " + RandomToken()}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 401);
  auto page = c.Get("/", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 302);
}

struct HostCase {
  const char* name;
  const char* host;  // "{port}" stands for the console's port
  bool password;     // a console password is set
  int status;        // 421: refused
};

class ConsoleHost : public ::testing::TestWithParam<HostCase>, public ConsoleFixture {};

// Without a password only a loopback name or address is served: a page of
// another site whose name was pointed at 127.0.0.1 gets neither a session
// nor a token nor a figure, and the refusal is a line. With a password the
// Host may be anything (a reverse proxy's name): the login protects.
TEST_P(ConsoleHost, OnlyLoopbackNamesWithoutAPassword) {
  const HostCase& c = GetParam();
  SetUpConsole();
  if (c.password) {
    ASSERT_TRUE(storage::SaveConsoleSecret(db, "password", HashPassword("pw")));
  }
  ASSERT_TRUE(StartConsole());
  std::string host = c.host;
  if (const size_t at = host.find("{port}"); at != std::string::npos)
    host.replace(at, 6, std::to_string(server->port()));
  for (const char* path : {"/", "/plans", "/metrics", "/static/console.js"}) {
    const std::string reply = test::RawHttpGet(server->port(), path, host);
    ASSERT_FALSE(reply.empty()) << path;
    const std::string status_line = reply.substr(0, reply.find("\r\n"));
    if (c.status == 421) {
      EXPECT_EQ(status_line, "HTTP/1.1 421 Misdirected Request") << path;
      EXPECT_EQ(reply.find("Set-Cookie"), std::string::npos) << path;
      EXPECT_EQ(reply.find("name=\"csrf\""), std::string::npos) << path;
      EXPECT_EQ(reply.find("kestrin_"), std::string::npos) << path;
      EXPECT_NE(reply.find("拒绝访问"), std::string::npos) << path;
    } else {
      EXPECT_NE(status_line, "HTTP/1.1 421 Misdirected Request") << path;
    }
  }
  const std::string home = test::RawHttpGet(server->port(), "/", host);
  EXPECT_EQ(home.substr(0, home.find("\r\n")), "HTTP/1.1 " + std::to_string(c.status) + " " +
                                                    (c.status == 200 ? "OK" : c.status == 302 ? "Found" : "Misdirected Request"));
  bool logged = false;
  for (const auto& line : Log()) logged |= line.find("拒绝主机名为 " + host + " 的请求 /") != std::string::npos;
  EXPECT_EQ(logged, c.status == 421);
}

INSTANTIATE_TEST_SUITE_P(
    Console, ConsoleHost,
    ::testing::Values(HostCase{"OtherSite", "evil.example", false, 421},
                      HostCase{"OtherSiteOnThePort", "evil.example:{port}", false, 421},
                      HostCase{"LoopbackAsASubdomain", "127.0.0.1.evil.example:{port}", false, 421},
                      HostCase{"LocalhostAsASubdomain", "localhost.evil.example", false, 421},
                      HostCase{"AnyAddress", "0.0.0.0:{port}", false, 421},
                      HostCase{"LoopbackAddress", "127.0.0.1:{port}", false, 200},
                      HostCase{"LoopbackWithoutPort", "127.0.0.1", false, 200},
                      HostCase{"Localhost", "localhost:{port}", false, 200},
                      HostCase{"LocalhostInCapitals", "LocalHost.:{port}", false, 200},
                      HostCase{"Ipv6Loopback", "[::1]:{port}", false, 200},
                      HostCase{"NoHost", "", false, 200},
                      HostCase{"ProxyNameWithPassword", "console.example.org", true, 302}),
    [](const auto& info) { return std::string(info.param.name); });

// An address beyond loopback is refused until a password is set.
TEST(ConsoleListen, AddressBeyondLoopbackNeedsAPassword) {
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackHost("127.3.2.1"));
  EXPECT_TRUE(IsLoopbackHost("::1"));
  EXPECT_FALSE(IsLoopbackHost("0.0.0.0"));
  EXPECT_FALSE(IsLoopbackHost("192.168.1.2"));
  EXPECT_FALSE(IsLoopbackHost("::"));
  ConsoleFixture f;
  ConsoleOptions options;
  options.host = "0.0.0.0";
  f.SetUpConsole(test::Backend::kSqlite, options);
  std::string error;
  EXPECT_FALSE(f.StartConsole(&error));
  EXPECT_NE(error.find("--set-password"), std::string::npos) << error;
}

// HTTPS with a certificate and key; the cookie is then Secure.
TEST(ConsoleHttps, ServesWithCertificate) {
  test::TempDir certs;
  test::TlsFiles tls;
  ASSERT_TRUE(test::MakeSelfSignedCert(certs.path(), tls));
  ConsoleFixture f;
  ConsoleOptions options;
  options.cert = tls.certFile;
  options.key = tls.keyFile;
  f.SetUpConsole(test::Backend::kSqlite, options);
  ASSERT_TRUE(f.StartConsole());
  httplib::SSLClient c("127.0.0.1", f.server->port());
  c.enable_server_certificate_verification(false);
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->get_header_value("Set-Cookie").find("Secure"), std::string::npos);
  EXPECT_NE(r->body.find("id=\"total-doubt\">2<"), std::string::npos);
}

}  // namespace
}  // namespace kestrin::console
