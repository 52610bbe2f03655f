/*
 * Checks which way the client's proxy settings send a request to the loopback server's /p route.
 * ProxyTest's helpers point the shared settings at a proxy started for the test, fetch /p, and
 * then read the site's last recorded request for the proxy's Via header, which tells a proxied
 * fetch from a direct one. isproxy 1 names a proxy and wins over no_proxy, 0 goes direct even when
 * proxy variables are set, and 2 follows http_proxy and no_proxy. A test whose proxy helper cannot
 * start is skipped, not failed.
 */
#include <stdlib.h>

#include "net_fixture.h"
#include "support/scoped_env.h"
#include "support/proxy_servers.h"

namespace kestrin::net::testing {
namespace {

using test::Reply;

using test::ScopedEnv;

class ProxyTest : public NetTest {
 protected:
  // The route is added after the base SetUp, whose assertion stops the test first when the
  // loopback server did not start.
  void SetUp() override {
    NetTest::SetUp();
    server.Route("/p", Reply::Html("through"));
  }
  // These tests change settings between fetches and expect each fetch to follow the settings as
  // they are at that moment.
  bool Fetch(std::string& body) { return client->HttpGet(server.Url("/p"), "", "", false, false, body); }
  // tinyproxy names itself in a Via header.
  bool LastWentThroughTinyproxy() {
    // Only the latest /p request is judged, so an earlier proxied fetch cannot make a later direct
    // one look proxied; no request at all counts as not proxied.
    auto reqs = server.Requests("/p");
    return !reqs.empty() && reqs.back().Header("Via").find("tinyproxy") != std::string::npos;
  }
  void UseProxy(int port, const std::string& host = "127.0.0.1") {
    settings.isproxy = 1;
    settings.proxyURL = host;
    settings.proxyport = port;
  }
  // Searches every recorded line of every pane, so a password shown anywhere fails the test.
  bool LogMentions(const std::string& text) {
    for (const auto& l : recorder.Lines())
      if (l.text.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(ProxyTest, NamedHttpProxyCarriesTheRequest) {
  auto proxy = test::StartTinyproxy(dir.path());
  if (!proxy->running()) GTEST_SKIP() << proxy->error();
  UseProxy(proxy->port());
  std::string body;
  ASSERT_TRUE(Fetch(body));
  EXPECT_EQ(body, "through");
  EXPECT_TRUE(LastWentThroughTinyproxy());
}

TEST_F(ProxyTest, ProxyAskingForAuthenticationGetsUserAndPassword) {
  auto proxy = test::StartTinyproxy(dir.path(), "puser", "Pr0xyPwd");
  if (!proxy->running()) GTEST_SKIP() << proxy->error();
  UseProxy(proxy->port());
  settings.proxyuser = "puser";
  settings.proxypwd = "Pr0xyPwd";
  std::string body;
  ASSERT_TRUE(Fetch(body));
  EXPECT_EQ(body, "through");
  EXPECT_TRUE(LastWentThroughTinyproxy());

  // A wrong password: the proxy's refusal is the answer, the site is not reached.
  server.ClearRequests();
  settings.proxypwd = "wrong";
  // The result is not checked here: what matters is the status the proxy answered with and that
  // the site was never reached.
  Fetch(body);
  // tinyproxy answers a wrong password with 401 (407 when none is given).
  const long status = client->LastState().status;
  EXPECT_TRUE(status == 401 || status == 407) << status;
  EXPECT_TRUE(server.Requests("/p").empty());
  // Neither the right nor the wrong password may appear in any log line.
  EXPECT_FALSE(LogMentions("Pr0xyPwd"));
  EXPECT_FALSE(LogMentions("wrong"));
}

TEST_F(ProxyTest, Socks5ProxyWithAuthentication) {
  auto proxy = test::StartMicrosocks("suser", "S0cksPwd");
  if (!proxy->running()) GTEST_SKIP() << proxy->error();
  // With socks5h the proxy, not the client, resolves the host name.
  UseProxy(proxy->port(), "socks5h://127.0.0.1");
  settings.proxyuser = "suser";
  settings.proxypwd = "S0cksPwd";
  std::string body;
  ASSERT_TRUE(Fetch(body));
  EXPECT_EQ(body, "through");
  settings.proxypwd = "bad";
  server.ClearRequests();
  // A refused SOCKS login leaves no HTTP answer to inspect, so the fetch itself fails.
  EXPECT_FALSE(Fetch(body));
  EXPECT_TRUE(server.Requests("/p").empty());
}

TEST_F(ProxyTest, DirectModeIgnoresEnvironmentProxies) {
  // Both variables point at port 1 of loopback; if either were followed, the fetch would not reach
  // the server and the assertion below would fail.
  ScopedEnv http("http_proxy", "http://127.0.0.1:1");
  ScopedEnv all("ALL_PROXY", "http://127.0.0.1:1");
  settings.isproxy = 0;
  std::string body;
  ASSERT_TRUE(Fetch(body));
  EXPECT_EQ(body, "through");
}

TEST_F(ProxyTest, EnvironmentModeFollowsProxyVariables) {
  auto proxy = test::StartTinyproxy(dir.path());
  if (!proxy->running()) GTEST_SKIP() << proxy->error();
  // Mode 2 takes the proxy from the environment variables set below.
  settings.isproxy = 2;
  ScopedEnv http("http_proxy", "http://127.0.0.1:" + std::to_string(proxy->port()));
  std::string body;
  {
    // Each inner scope sets no_proxy only for its own fetch; a list naming an unrelated host
    // leaves the proxy in use.
    ScopedEnv none("no_proxy", "example.invalid");
    ASSERT_TRUE(Fetch(body));
    EXPECT_TRUE(LastWentThroughTinyproxy());
  }
  {
    ScopedEnv bypass("no_proxy", "127.0.0.1");
    ASSERT_TRUE(Fetch(body));
    EXPECT_FALSE(LastWentThroughTinyproxy());
  }
}

// no_proxy lists the target host, yet a named proxy (mode 1) still carries the request.
TEST_F(ProxyTest, NamedProxyIsUsedEvenWhenNoProxyListsTheHost) {
  auto proxy = test::StartTinyproxy(dir.path());
  if (!proxy->running()) GTEST_SKIP() << proxy->error();
  ScopedEnv bypass("no_proxy", "127.0.0.1");
  UseProxy(proxy->port());
  std::string body;
  ASSERT_TRUE(Fetch(body));
  EXPECT_TRUE(LastWentThroughTinyproxy());
}

}  // namespace
}  // namespace kestrin::net::testing
