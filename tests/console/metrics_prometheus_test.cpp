// /metrics scraped by a real Prometheus (the distribution's), started on
// loopback in a temporary folder, with the console locked by a password and
// Prometheus holding the metrics token: the scrape succeeds, and the figures
// it stores are the queue's own counts.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "console/console_auth.h"
#include "console/console_fixture.h"
#include "net/json_value.h"
#include "storage/console_store.h"
#include "support/process.h"

namespace kestrin::console {
namespace {

class MetricsScraped : public ::testing::Test, public ConsoleFixture {};

// The value Prometheus answers for an instant query; empty while it has none.
std::string QueryValue(httplib::Client& prom, const std::string& query) {
  auto r = prom.Get("/api/v1/query", httplib::Params{{"query", query}}, httplib::Headers{});
  if (!r || r->status != 200) return {};
  net::JsonValue v;
  if (!net::ParseJson(r->body, v)) return {};
  const net::JsonValue* data = v.Find("data");
  const net::JsonValue* result = data ? data->Find("result") : nullptr;
  if (!result || result->items.empty()) return {};
  const net::JsonValue* value = result->items[0].Find("value");
  return value && value->items.size() == 2 ? value->items[1].text : std::string();
}

TEST_F(MetricsScraped, ByPrometheusWithItsToken) {
  const std::string prometheus = test::FindProgram("prometheus");
  if (prometheus.empty()) GTEST_SKIP() << "prometheus not installed";
  SetUpConsole();
  ASSERT_TRUE(storage::SaveConsoleSecret(db, "password", HashPassword("pw")));
  const std::string token = RandomToken();
  ASSERT_TRUE(storage::SaveConsoleSecret(db, "metrics", HashMetricsToken(token)));
  ASSERT_TRUE(StartConsole());

  std::ofstream(dir.File("token")) << token;
  std::ofstream(dir.File("prometheus.yml"))
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
         "scrape_configs:\n  - job_name: kestrin\n    authorization:\n      type: Bearer\n      credentials_file: "
      << dir.File("token") << "\n    static_configs:\n      - targets: ['127.0.0.1:" << server->port() << "']\n";
  test::ServerProcess prom({prometheus, "--config.file=" + dir.File("prometheus.yml"),
                            "--storage.tsdb.path=" + dir.File("tsdb"), "--web.listen-address=127.0.0.1:{port}"},
                           dir.File("prometheus.log"), std::chrono::seconds(30));
  ASSERT_TRUE(prom.running()) << prom.error();
  httplib::Client client("127.0.0.1", prom.port());
  client.set_read_timeout(5, 0);

  std::string up, doubt, failed, queued;
  for (int i = 0; i < 300 && (up != "1" || doubt.empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    up = QueryValue(client, "up{job=\"kestrin\"}");
    doubt = QueryValue(client, "sum(kestrin_in_doubt_articles)");
  }
  ASSERT_EQ(up, "1") << "the scrape failed: see " << dir.File("prometheus.log");
  EXPECT_EQ(doubt, "2");
  EXPECT_EQ(QueryValue(client, "kestrin_failed_articles{plan=\"2\",cause=\"2\"}"), "1");
  EXPECT_EQ(QueryValue(client, "kestrin_queued_articles{plan_name=\"甲\"}"), "1");
  EXPECT_EQ(QueryValue(client, "kestrin_up"), "1");
}

}  // namespace
}  // namespace kestrin::console
