// Several clients in one process, as several run threads hold them: fetches
// to one host are limited program-wide, different hosts go on side by side,
// and a request waiting for its host's slot still obeys stop and time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "run/host_slots.h"
#include "net/http_client.h"
#include "run/log_sink.h"
#include "run/run_state.h"
#include "storage/settings.h"
#include "support/http_server.h"
#include "support/proxy_servers.h"
#include "support/temp_dir.h"

namespace kestrin::net::testing {
namespace {

using run::HostKeyOf;
using run::HostSlots;

using namespace std::chrono_literals;
using test::HttpServer;
using test::Reply;

TEST(HostKeyTest, SchemeUserAndPathAreLeftOutAndDefaultPortsNamed) {
  struct Case {
    const char* url;
    const char* key;
  } cases[] = {
      {"http://Example.COM/a?b#c", "example.com:80"},
      {"https://example.com", "example.com:443"},
      {"http://example.com:8080/x", "example.com:8080"},
      {"HTTP://user:pa:ss@Example.com:81/p@q", "example.com:81"},
      {"example.com/path", "example.com:80"},  // no scheme: libcurl takes it as http
      {"http://[::1]:9000/", "[::1]:9000"},
      {"https://[::1]/", "[::1]:443"},
      {"http://127.0.0.2:5000?x", "127.0.0.2:5000"},
      {"http:///nohost", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HostKeyOf(c.url), c.key) << c.url;
}

// One run thread's own client, settings, run state and log.
struct Worker {
  explicit Worker(const std::string& jar, int hostlimit = 2) {
    settings.readtimeout = 5;
    settings.userAgent = "KestrinTest/1.0";
    settings.hostlimit = hostlimit;
    client = std::make_unique<HttpClient>(settings, state, log, jar);
  }
  storage::TRDATABASE settings;
  run::RunState state;
  run::LogSink log;
  run::LogRecorder recorder{log};
  std::unique_ptr<HttpClient> client;
};

// Counts requests in flight across both hosts, to see them overlap.
struct Overlap {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  Reply Enter(std::chrono::milliseconds hold) {
    const int n = ++now;
    for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
    }
    std::this_thread::sleep_for(hold);
    --now;
    return Reply::Html("ok");
  }
};

TEST(HostSlotsTest, EightClientsNeverPressOneHostBeyondTheLimitAndHostsGoOnSideBySide) {
  test::TempDir dir;
  HttpServer a("127.0.0.2", 16), b("127.0.0.3", 16);
  ASSERT_TRUE(a.running() && b.running()) << "cannot bind 127.0.0.2/127.0.0.3";
  Overlap overlap;
  a.Route("/page", [&](const test::RecordedRequest&) { return overlap.Enter(60ms); });
  b.Route("/page", [&](const test::RecordedRequest&) { return overlap.Enter(60ms); });

  constexpr int kThreads = 8, kRounds = 6;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < kThreads; ++i) workers.push_back(std::make_unique<Worker>(dir.File("cookies.txt"), 2));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::string body;
      for (int r = 0; r < kRounds; ++r) {
        // Half the threads start on each host, then alternate.
        HttpServer& host = (i + r) % 2 == 0 ? a : b;
        if (!workers[i]->client->HttpGet(host.Url("/page"), "", "", false, false, body) || body != "ok") ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(a.Requests("/page").size() + b.Requests("/page").size(), static_cast<std::size_t>(kThreads * kRounds));
  EXPECT_LE(a.MostRequestsInFlight(), 2);
  EXPECT_LE(b.MostRequestsInFlight(), 2);
  // The limit is per host: both hosts were busy at the same time.
  EXPECT_GE(overlap.most.load(), 3);
  EXPECT_EQ(HostSlots::Shared().InFlight(HostKeyOf(a.Url())), 0);
  EXPECT_EQ(HostSlots::Shared().InFlight(HostKeyOf(b.Url())), 0);
}

TEST(HostSlotsTest, EveryMethodTakesAPlaceAndALimitOfZeroCountsAsOne) {
  test::TempDir dir;
  HttpServer server("127.0.0.2", 16);
  ASSERT_TRUE(server.running());
  Reply slow = Reply::Html("ok");
  slow.delay = 80ms;
  server.Route("/x", slow);

  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < 4; ++i) workers.push_back(std::make_unique<Worker>(dir.File("cookies.txt"), 0));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      HttpClient& c = *workers[i]->client;
      std::string out;
      const std::string url = server.Url("/x");
      switch (i) {
        case 0: c.HttpGet(url, "", "", false, false, out); break;
        case 1: c.HttpPost(url, "", "a=1", false, out); break;
        case 2: c.HttpPostJson(url, "{}", out); break;
        default: c.HttpDownload(url, "", "", dir.File("x.bin")); break;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(server.Requests("/x").size(), 4u);
  EXPECT_EQ(server.MostRequestsInFlight(), 1);
}

// A proxy stands between: the limit still counts the host asked for.
TEST(HostSlotsTest, RequestsThroughAProxyAreCountedByTheirTargetHost) {
  test::TempDir dir;
  auto proxy = test::StartTinyproxy(dir.path());
  if (!proxy->running()) GTEST_SKIP() << proxy->error();
  HttpServer server;
  ASSERT_TRUE(server.running());
  Reply slow = Reply::Html("ok");
  slow.delay = 80ms;
  server.Route("/p", slow);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < 4; ++i) {
    workers.push_back(std::make_unique<Worker>(dir.File("cookies.txt"), 1));
    workers.back()->settings.isproxy = 1;
    workers.back()->settings.proxyURL = "127.0.0.1";
    workers.back()->settings.proxyport = proxy->port();
  }
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      std::string body;
      if (workers[i]->client->HttpGet(server.Url("/p"), "", "", false, false, body) && body == "ok") ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  auto reqs = server.Requests("/p");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_NE(reqs.front().Header("Via").find("tinyproxy"), std::string::npos);
  EXPECT_EQ(server.MostRequestsInFlight(), 1);
}

// With hostlimit 1 a request holds the host; a second client waits for it.
// Its wait ends at its stop flag (as a stopped request) or at its time bound
// (a time-out), never reaching the server, while the first goes on.
TEST(HostSlotsTest, AWaitForTheHostEndsAtStopOrAtTheTimeBound) {
  struct Case {
    const char* name;
    bool stop;  // else the time bound ends it
    HttpEnd end;
  } cases[] = {{"stop", true, HttpEnd::kStopped}, {"time bound", false, HttpEnd::kTimeout}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    HttpServer server("127.0.0.2", 8);
    ASSERT_TRUE(server.running());
    Reply slow = Reply::Html("held");
    slow.delay = 2500ms;
    server.Route("/hold", slow);
    server.Route("/wait", Reply::Html("waited"));

    Worker holder(dir.File("cookies.txt"), 1), waiter(dir.File("cookies.txt"), 1);
    waiter.settings.transfertimeout = 1;
    std::string held;
    std::thread first([&] { holder.client->HttpGet(server.Url("/hold"), "", "", false, false, held); });
    for (int i = 0; i < 500 && server.RequestsInFlight() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server.RequestsInFlight(), 1);

    std::atomic<bool> returned{false};
    std::chrono::steady_clock::time_point ended;
    bool ok = true;
    std::string body;
    const auto started = std::chrono::steady_clock::now();
    std::thread second([&] {
      ok = waiter.client->HttpGet(server.Url("/wait"), "", "", false, false, body);
      ended = std::chrono::steady_clock::now();
      returned = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned.load()) << "the second request did not wait for the host";
    const auto stopAt = std::chrono::steady_clock::now();
    if (c.stop) waiter.state.RequestStop();
    second.join();
    // Back before the first request ended.
    EXPECT_EQ(server.RequestsInFlight(), 1);
    first.join();

    EXPECT_FALSE(ok);
    EXPECT_EQ(waiter.client->LastEnd(), c.end);
    EXPECT_FALSE(waiter.client->LastRequestSent());
    EXPECT_TRUE(server.Requests("/wait").empty());
    if (c.stop) {
      EXPECT_LT(ended - stopAt, 300ms);
      EXPECT_TRUE(waiter.recorder.Contains(run::Pane::kWork, "状态：中止运行"));
    } else {
      EXPECT_GE(ended - started, 900ms);
      EXPECT_LT(ended - started, 2000ms);
      EXPECT_NE(waiter.client->LastCause().find("等待访问同一网站超过1秒"), std::string::npos)
          << waiter.client->LastCause();
      EXPECT_TRUE(waiter.recorder.Contains(run::Pane::kWork, "等待访问同一网站超过1秒"));
    }
    EXPECT_EQ(held, "held");
    EXPECT_EQ(HostSlots::Shared().InFlight(HostKeyOf(server.Url())), 0);

    // The host free again, the waiter's next request goes through.
    waiter.state.ClearStop();
    EXPECT_TRUE(waiter.client->HttpGet(server.Url("/wait"), "", "", false, false, body));
    EXPECT_EQ(body, "waited");
  }
}

}  // namespace
}  // namespace kestrin::net::testing
