// Several clients of one process on one cookie jar file, as the run threads
// hold them: what one saves never wipes out what another saved meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "net/cookie_jar.h"
#include "net/http_client.h"
#include "run/log_sink.h"
#include "run/run_state.h"
#include "storage/settings.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kestrin::net::testing {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::RecordedRequest;
using test::Reply;

struct Client {
  explicit Client(const std::string& jar) {
    settings.readtimeout = 5;
    settings.hostlimit = 64;
    client = std::make_unique<HttpClient>(settings, state, log, jar);
  }
  bool Get(const std::string& url) {
    std::string body;
    return client->HttpGet(url, "", "", false, false, body);
  }
  storage::TRDATABASE settings;
  run::RunState state;
  run::LogSink log;
  std::unique_ptr<HttpClient> client;
};

// "/set?x=1" answers with "Set-Cookie: x=1; Path=/".
Reply SetsItsQuery(const RecordedRequest& r) {
  Reply reply = Reply::Html("set");
  const auto q = r.target.find('?');
  if (q != std::string::npos) reply.headers.emplace_back("Set-Cookie", r.target.substr(q + 1) + "; Path=/");
  return reply;
}

std::set<std::string> NamesIn(const CookieJar& jar) {
  std::set<std::string> names;
  for (const Cookie& c : jar.Load()) names.insert(c.name + "=" + c.value);
  return names;
}

TEST(CookieThreadsTest, EightClientsSettingCookiesAtOnceLoseNone) {
  test::TempDir dir;
  HttpServer server("127.0.0.2", 16);
  ASSERT_TRUE(server.running());
  server.Route("/set", SetsItsQuery);
  const std::string jarFile = dir.File("cookies.txt");

  constexpr int kThreads = 8, kRounds = 12;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kThreads; ++i) clients.push_back(std::make_unique<Client>(jarFile));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r)
        EXPECT_TRUE(clients[i]->Get(server.Url("/set?t" + std::to_string(i) + "r" + std::to_string(r) + "=v")));
    });
  // The embedded browser's way in, at the same time.
  threads.emplace_back([&] {
    CookieJar jar(jarFile);
    for (int r = 0; r < kRounds; ++r)
      EXPECT_TRUE(WriteStoreCookies(jar, server.Url("/"), "browser" + std::to_string(r) + "=v"));
  });
  for (auto& t : threads) t.join();

  const CookieJar jar(jarFile);
  const std::set<std::string> names = NamesIn(jar);
  EXPECT_EQ(jar.Load().size(), names.size()) << "a cookie is in the file twice";
  for (int i = 0; i < kThreads; ++i)
    for (int r = 0; r < kRounds; ++r)
      EXPECT_TRUE(names.count("t" + std::to_string(i) + "r" + std::to_string(r) + "=v")) << i << "/" << r;
  for (int r = 0; r < kRounds; ++r) EXPECT_TRUE(names.count("browser" + std::to_string(r) + "=v")) << r;
  // Every line of the file is a header, a comment or a whole cookie line.
  const std::string text = test::ReadFile(jarFile);
  for (std::string_view rest = text; !rest.empty();) {
    const auto nl = rest.find('\n');
    ASSERT_NE(nl, std::string_view::npos) << "the file ends in the middle of a line";
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    Cookie c;
    EXPECT_TRUE(line.empty() || line.starts_with("# ") || ParseCookieLine(line, c)) << line;
  }
  // Each client now sends every cookie of the jar.
  server.Route("/page", Reply::Html("page"));
  ASSERT_TRUE(clients[0]->Get(server.Url("/page")));
  const std::string sent = server.Requests("/page").back().Header("Cookie");
  EXPECT_NE(sent.find("t7r11=v"), std::string::npos);
  EXPECT_NE(sent.find("browser11=v"), std::string::npos);
}

// While one client's request is on its way (its cookies read before), another
// sets or removes a cookie; the slow answer then sets one of its own. The
// slow client's save keeps the other's change.
TEST(CookieThreadsTest, ASaveAfterAnotherClientsChangeKeepsThatChange) {
  struct Case {
    const char* name;
    const char* meanwhile;  // the query the other client's answer sets
    const char* present;    // in the file at the end
    const char* absent;
  } cases[] = {
      {"a cookie set meanwhile stays", "other=2", "other=2", nullptr},
      {"a cookie removed meanwhile stays removed", "sid=gone;Max-Age=0", "mine=1", "sid=s"},
      {"a cookie changed meanwhile keeps its new value", "sid=new", "sid=new", "sid=s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    HttpServer server("127.0.0.2", 8);
    ASSERT_TRUE(server.running());
    server.Route("/set", SetsItsQuery);
    Reply slow = Reply::Html("slow");
    slow.headers.emplace_back("Set-Cookie", "mine=1; Path=/");
    slow.delay = 300ms;
    server.Route("/slow", slow);
    const std::string jarFile = dir.File("cookies.txt");
    Client a(jarFile), b(jarFile);
    ASSERT_TRUE(a.Get(server.Url("/set?sid=s")));

    std::thread slowOne([&] { EXPECT_TRUE(b.Get(server.Url("/slow"))); });
    for (int i = 0; i < 200 && server.RequestsInFlight() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(a.Get(server.Url(std::string("/set?") + c.meanwhile)));
    slowOne.join();

    const std::set<std::string> names = NamesIn(CookieJar(jarFile));
    EXPECT_TRUE(names.count("mine=1"));
    EXPECT_TRUE(names.count(c.present)) << c.present;
    if (c.absent) {
      EXPECT_FALSE(names.count(c.absent)) << c.absent;
    }
    // The slow client's next request sends the file's cookies, not its old view.
    server.Route("/page", Reply::Html("page"));
    ASSERT_TRUE(b.Get(server.Url("/page")));
    const std::string sent = server.Requests("/page").back().Header("Cookie");
    if (c.absent) {
      EXPECT_EQ(sent.find(c.absent), std::string::npos) << sent;
    }
    EXPECT_NE(sent.find(c.present), std::string::npos) << sent;
  }
}

}  // namespace
}  // namespace kestrin::net::testing
