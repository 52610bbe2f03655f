#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "net/cookie_jar.h"
#include "net_fixture.h"

namespace kestrin::net::testing {
namespace {

using test::Reply;

constexpr const char* kFar = "expires = Sat, 01-Jan-2050 00:00:00 GMT";

TEST(StoreCookieLineTest, AddsSemicolonOnlyWhenMissing) {
  struct Case {
    const char* line;
    std::string expected;
  } cases[] = {
      {"sid=abc", std::string("sid=abc;") + kFar},
      {"sid=abc;", std::string("sid=abc;") + kFar},
      {"  sid=abc  \r", std::string("sid=abc;") + kFar},
      {"a=1; path=/x", std::string("a=1; path=/x;") + kFar},
  };
  for (const auto& c : cases) EXPECT_EQ(StoreCookieLine(c.line), c.expected) << c.line;
}

class CookieTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    Reply login = Reply::Html("welcome");
    login.headers.emplace_back("Set-Cookie", "sid=s3cret; Path=/");
    server.Route("/login", login);
    Reply other = Reply::Html("other");
    other.headers.emplace_back("Set-Cookie", "intruder=1; Path=/");
    server.Route("/sets", other);
    server.Route("/page", Reply::Html("page"));
  }
  std::string SentCookie() {
    auto reqs = server.Requests("/page");
    return reqs.empty() ? "<none>" : reqs.back().Header("Cookie");
  }
  bool SentAnyCookie() {
    auto reqs = server.Requests("/page");
    return !reqs.empty() && reqs.back().HasHeader("Cookie");
  }
};

TEST_F(CookieTest, JarKeepsWhatTheServerSetsInAPrivateFile) {
  std::string body;
  ASSERT_TRUE(Get("/login", body));
  ASSERT_TRUE(Get("/page", body, "   "));  // blank: the jar supplies cookies
  EXPECT_EQ(SentCookie(), "sid=s3cret");
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("cookies.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(test::ReadFile(dir.File("cookies.txt")).find("s3cret"), std::string::npos);

  // A second client on the same jar (the next program start) still has it.
  HttpClient again(settings, state, log, dir.File("cookies.txt"));
  ASSERT_TRUE(again.HttpGet(server.Url("/page"), "", "", false, false, body));
  EXPECT_EQ(SentCookie(), "sid=s3cret");
}

TEST_F(CookieTest, ExplicitCookieIsSentAloneAndNothingIsStored) {
  std::string body;
  ASSERT_TRUE(Get("/login", body));
  ASSERT_TRUE(Get("/page", body, "own=1; two=2"));
  EXPECT_EQ(SentCookie(), "own=1; two=2");
  EXPECT_EQ(server.Requests("/page").back().headers.size(),
            server.Requests("/login").back().headers.size() + 1);  // one Cookie line more, nothing else

  // What a server sets during an explicit-cookie request stays out of the jar.
  ASSERT_TRUE(Get("/sets", body, "own=1"));
  ASSERT_TRUE(Get("/page", body));
  EXPECT_EQ(SentCookie(), "sid=s3cret");
}

TEST_F(CookieTest, EmptyJarSendsNoCookieLine) {
  std::string body;
  ASSERT_TRUE(Get("/page", body));
  EXPECT_FALSE(SentAnyCookie());
}

TEST_F(CookieTest, WrittenLinesReachTheServerAndReadBack) {
  const std::string site = server.Url("");
  ASSERT_TRUE(WriteStoreCookies(client->cookieJar(), site, "uid=7\r\nname=kestrin;\r\n\r\n"));
  std::string text = ReadStoreCookies(client->cookieJar(), site);
  EXPECT_NE(text.find("uid=7"), std::string::npos);
  EXPECT_NE(text.find("name=kestrin"), std::string::npos);
  // The far expiry date is in the file (2050-01-01 00:00:00 UTC).
  EXPECT_NE(test::ReadFile(dir.File("cookies.txt")).find("2524608000"), std::string::npos);

  std::string body;
  ASSERT_TRUE(Get("/page", body));
  std::string sent = SentCookie();
  EXPECT_NE(sent.find("uid=7"), std::string::npos) << sent;
  EXPECT_NE(sent.find("name=kestrin"), std::string::npos) << sent;
}

// The client keeps the jar's cookies in memory between requests; whatever
// changes the file in between (the embedded browser, another client, a
// deletion) is what the next request sends.
TEST_F(CookieTest, ChangesToTheJarFileReachTheNextRequest) {
  const std::string site = server.Url("");
  const std::string jarFile = dir.File("cookies.txt");
  std::string body;
  ASSERT_TRUE(Get("/login", body));
  ASSERT_TRUE(Get("/page", body));
  EXPECT_EQ(SentCookie(), "sid=s3cret");

  // Added by the browser: sent at once, beside the server's own.
  ASSERT_TRUE(WriteStoreCookies(client->cookieJar(), site, "uid=7"));
  ASSERT_TRUE(Get("/page", body));
  std::string sent = SentCookie();
  EXPECT_NE(sent.find("uid=7"), std::string::npos) << sent;
  EXPECT_NE(sent.find("sid=s3cret"), std::string::npos) << sent;

  // Removed from the file: no longer sent, though the client had it.
  ASSERT_TRUE(client->cookieJar().Store(site, "sid=; max-age=0"));
  ASSERT_TRUE(Get("/page", body));
  EXPECT_EQ(SentCookie(), "uid=7");

  // Set through a second client on the same jar.
  HttpClient other(settings, state, log, jarFile);
  ASSERT_TRUE(other.HttpGet(server.Url("/login"), "", "", false, false, body));
  ASSERT_TRUE(Get("/page", body));
  sent = SentCookie();
  EXPECT_NE(sent.find("sid=s3cret"), std::string::npos) << sent;

  // The file deleted: an empty jar again, created afresh.
  ASSERT_EQ(std::remove(jarFile.c_str()), 0);
  ASSERT_TRUE(Get("/page", body));
  EXPECT_FALSE(SentAnyCookie());
  struct stat st {};
  ASSERT_EQ(::stat(jarFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Between jar requests, an explicit cookie request neither sends nor
  // loses the jar's cookies.
  ASSERT_TRUE(Get("/login", body));
  ASSERT_TRUE(Get("/page", body, "own=1"));
  EXPECT_EQ(SentCookie(), "own=1");
  ASSERT_TRUE(Get("/page", body));
  EXPECT_EQ(SentCookie(), "sid=s3cret");
}

TEST_F(CookieTest, WriteRefusesEmptyTextAndBadLines) {
  const std::string site = server.Url("");
  EXPECT_FALSE(WriteStoreCookies(client->cookieJar(), site, ""));
  EXPECT_FALSE(WriteStoreCookies(client->cookieJar(), site, " \r\n "));
  // The first refused line stops the rest.
  EXPECT_FALSE(WriteStoreCookies(client->cookieJar(), site, "a=1\r\nnovalue\r\nb=2"));
  EXPECT_EQ(ReadStoreCookies(client->cookieJar(), site), "a=1");
  EXPECT_FALSE(WriteStoreCookies(client->cookieJar(), "not a url", "a=1"));
}

TEST_F(CookieTest, ReadHonoursHostPathSecureAndExpiry) {
  CookieJar& jar = client->cookieJar();
  ASSERT_TRUE(jar.Store("http://a.example/", "root=1"));
  ASSERT_TRUE(jar.Store("http://a.example/shop/", "shop=2; path=/shop"));
  ASSERT_TRUE(jar.Store("http://a.example/", "sec=3; secure"));
  ASSERT_TRUE(jar.Store("http://a.example/", "old=4; expires=Thu, 01-Jan-2004 00:00:00 GMT"));
  ASSERT_TRUE(jar.Store("http://a.example/", "wide=5; domain=.example"));
  EXPECT_FALSE(jar.Store("http://a.example/", "evil=6; domain=other.test"));
  EXPECT_EQ(ReadStoreCookies(jar, "http://a.example/"), "root=1; wide=5");
  EXPECT_EQ(ReadStoreCookies(jar, "http://a.example/shop/cart"), "shop=2; root=1; wide=5");
  EXPECT_EQ(ReadStoreCookies(jar, "https://a.example/"), "root=1; sec=3; wide=5");
  EXPECT_EQ(ReadStoreCookies(jar, "http://b.example/"), "wide=5");
  EXPECT_EQ(ReadStoreCookies(jar, "http://other.test/"), "");
  // Replacing and expiring.
  ASSERT_TRUE(jar.Store("http://a.example/", "root=9"));
  ASSERT_TRUE(jar.Store("http://a.example/", "wide=; domain=example; max-age=0"));
  EXPECT_EQ(ReadStoreCookies(jar, "http://a.example/"), "root=9");
}

TEST_F(CookieTest, LongCookieTextIsReturnedWhole) {
  std::string value(3000, 'v');
  ASSERT_TRUE(client->cookieJar().Store("http://a.example/", "big=" + value));
  EXPECT_EQ(ReadStoreCookies(client->cookieJar(), "http://a.example/"), "big=" + value);
}

// Saving replaces the jar by a new file and a rename: a link named like the
// jar, or like a temporary file beside it, leaves its target as it was.
TEST(CookieJarFile, SaveNeverWritesThroughALink) {
  test::TempDir data, outside;
  const std::string jar_path = data.File("cookies.txt");
  const std::string jar_target = outside.File("jar-target.txt");
  const std::string temp_target = outside.File("temp-target.txt");
  test::WriteFile(jar_target, "jar target\n");
  test::WriteFile(temp_target, "temp target\n");
  ASSERT_EQ(::symlink(jar_target.c_str(), jar_path.c_str()), 0);
  ASSERT_EQ(::symlink(temp_target.c_str(), (jar_path + ".tmp").c_str()), 0);

  CookieJar jar(jar_path);
  Cookie c;
  c.domain = "127.0.0.1";
  c.name = "sid";
  c.value = "v1";
  ASSERT_TRUE(jar.Save({c}));
  EXPECT_EQ(test::ReadFile(jar_target), "jar target\n");
  EXPECT_EQ(test::ReadFile(temp_target), "temp target\n");
  EXPECT_FALSE(std::filesystem::is_symlink(jar_path));
  struct stat st {};
  ASSERT_EQ(::stat(jar_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(jar.Load().size(), 1u);
  EXPECT_EQ(jar.Load()[0].value, "v1");
  // Nothing but the jar and the planted link is left in the folder.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(data.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);
}

}  // namespace
}  // namespace kestrin::net::testing
