// The console over a PostgreSQL server, as a fleet uses it: the totals come
// from the server's counters, and the log page shows each machine's last
// lines from the server's bounded log table.
#include <gtest/gtest.h>

#include "cli/work_log_table.h"
#include "console/console_fixture.h"
#include "run/log_sink.h"
#include "storage/console_store.h"

namespace kestrin::console {
namespace {

class ConsoleOnServer : public ::testing::TestWithParam<test::Backend>, public ConsoleFixture {};
INSTANTIATE_TEST_SUITE_P(Backends, ConsoleOnServer, ::testing::Values(test::Backend::kPostgres), test::BackendCaseName);

TEST_P(ConsoleOnServer, TotalsAndEveryMachinesLogLines) {
  SetUpConsole(GetParam());
  ASSERT_TRUE(StartConsole());
  {
    run::LogSink sink;
    cli::WorkLogTable table(sink, name);
    sink.Write(run::Pane::kWork, "执行：文章发布开始 <b>粗体</b>");
    sink.Write(run::Pane::kAnalysis, "调试的行不写入");
  }  // the table writes what it holds before it goes
  auto c = Client();
  auto home = c.Get("/");
  ASSERT_TRUE(home);
  EXPECT_NE(home->body.find("id=\"total-doubt\">2<"), std::string::npos);
  EXPECT_NE(home->body.find("id=\"total-queued\">1<"), std::string::npos);
  const std::string cookie = SessionCookie(home);
  auto log = c.Get("/log", {{"Cookie", cookie}});
  ASSERT_TRUE(log);
  EXPECT_NE(log->body.find("执行：文章发布开始 &lt;b&gt;粗体&lt;/b&gt;"), std::string::npos) << log->body;
  EXPECT_EQ(log->body.find("调试的行不写入"), std::string::npos);

  // The table keeps each machine's last lines only.
  std::vector<storage::WorkLogLine> many(storage::kWorkLogKept + 50);
  for (size_t i = 0; i < many.size(); ++i) many[i].text = "行 " + std::to_string(i);
  ASSERT_TRUE(storage::AppendWorkLog(db, "other/1", many));
  EXPECT_EQ(db.QueryInt("select count(*) from worklog where host='other/1'"), storage::kWorkLogKept);
}

// A busy machine does not hide a quiet one: each shows its own last lines,
// in a section of its own, the machine that wrote last first.
TEST_P(ConsoleOnServer, LogShowsEachMachinesLastLines) {
  SetUpConsole(GetParam());
  ASSERT_TRUE(StartConsole());
  std::vector<storage::WorkLogLine> quiet(3);
  for (size_t i = 0; i < quiet.size(); ++i) quiet[i].text = "安静的机器 " + std::to_string(i);
  ASSERT_TRUE(storage::AppendWorkLog(db, "quiet/1", quiet));
  std::vector<storage::WorkLogLine> busy(1500);
  for (size_t i = 0; i < busy.size(); ++i) busy[i].text = "忙碌的机器 " + std::to_string(i) + "。";
  ASSERT_TRUE(storage::AppendWorkLog(db, "busy/2", busy));

  auto c = Client();
  auto log = c.Get("/log");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->status, 200);
  const std::string& page = log->body;
  const size_t busy_at = page.find("data-host=\"busy/2\"");
  const size_t quiet_at = page.find("data-host=\"quiet/1\"");
  ASSERT_NE(busy_at, std::string::npos) << page;
  ASSERT_NE(quiet_at, std::string::npos) << page;
  EXPECT_LT(busy_at, quiet_at);
  for (size_t i = 0; i < quiet.size(); ++i)
    EXPECT_GT(page.find(quiet[i].text), quiet_at) << quiet[i].text;
  // The busy machine's last lines, oldest first, and nothing before them.
  const size_t last = page.find("忙碌的机器 1499。"), first = page.find("忙碌的机器 1300。");
  EXPECT_NE(first, std::string::npos);
  EXPECT_LT(first, last);
  EXPECT_LT(last, quiet_at);
  EXPECT_EQ(page.find("忙碌的机器 1299。"), std::string::npos);
}

// Two containers with one host name, each running the program as process 1,
// hold work: 总览 and /metrics tell them apart by the instance each start
// draws.
TEST_P(ConsoleOnServer, WorkersAreToldApartByInstance) {
  SetUpConsole(GetParam());
  ASSERT_TRUE(db.Execute("insert into list (planid, title, link) values (2, 'queued two', 'http://127.0.0.1:1/6')"));
  ASSERT_TRUE(db.Execute("update list set claimedby='box/1~a1b2c3@4026531836/1', leaseuntil=4102444800 where id=1"));
  ASSERT_TRUE(db.Execute("update list set claimedby='box/1~d4e5f6@4026532999/1', leaseuntil=4102444800 where id=6"));
  ASSERT_TRUE(StartConsole());
  auto c = Client();
  auto home = c.Get("/");
  ASSERT_TRUE(home);
  ASSERT_EQ(home->status, 200);
  const std::string& page = home->body;
  EXPECT_NE(page.find("<th>主机</th><th>进程</th><th>实例</th>"), std::string::npos) << page;
  EXPECT_NE(page.find("<tr><td>box</td><td>1</td><td>a1b2c3</td><td>1</td><td>文章 1</td><td>甲</td>"),
            std::string::npos) << page;
  EXPECT_NE(page.find("<tr><td>box</td><td>1</td><td>d4e5f6</td><td>1</td><td>文章 6</td><td>乙</td>"),
            std::string::npos) << page;
  auto metrics = c.Get("/metrics", {{"Cookie", SessionCookie(home)}});
  ASSERT_TRUE(metrics);
  ASSERT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("kestrin_busy_workers{host=\"box\",pid=\"1\",instance_id=\"a1b2c3\"} 1\n"),
            std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("kestrin_busy_workers{host=\"box\",pid=\"1\",instance_id=\"d4e5f6\"} 1\n"),
            std::string::npos) << metrics->body;
}

}  // namespace
}  // namespace kestrin::console
