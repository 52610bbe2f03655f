#include "cli/run_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "cli/cli.h"
#include "cli_runner.h"
#include "storage/database.h"
#include "storage/schema.h"
#include "support/temp_dir.h"

namespace kestrin::cli {
namespace {

// A data folder whose KS.db holds one working plan (id 1, "方案一") with a
// queued article, and a broken plan (id 2) whose middle rule is gone.
void MakePlans(const std::string& dir, const std::string& recplansel) {
  storage::Database db;
  ASSERT_TRUE(db.Open(dir + "/KS.db"));
  ASSERT_TRUE(storage::CreateSchema(db));
  ASSERT_TRUE(db.Execute(
      "insert into Glist (G_name, g_type) values ('组', 'plan');"
      "insert into rule_c (name, Urllist, RLlisttitle, pagesname, pagesitem) values"
      " ('c', 'http://127.0.0.1/l', 'x', 'p', '<@p@>正文<@/p@>');"
      "insert into rule_key (name) values ('k');"
      "insert into rule_post (name, URLpost, ptitle) values ('p', 'http://127.0.0.1/p', 't');"
      "insert into plan (name, g_id, rulecj, rulemg, rulepost) values ('方案一', 1, 1, 1, 1),"
      " ('坏方案', 1, 1, 7, 1);"
      "insert into list (planid, title, link) values (1, '文章', 'http://127.0.0.1/a');"))
      << db.error();
  auto st = db.Prepare("update base set recplansel=:r");
  st.Bind("r", recplansel);
  ASSERT_TRUE(st.Exec());
}

std::string RecPlanSel(const std::string& dir) {
  storage::Database db;
  EXPECT_TRUE(db.Open(dir + "/KS.db"));
  auto st = db.Prepare("select recplansel from base");
  return st.Step() ? st.Text(0) : "<none>";
}

TEST(RunCommand, EmptyDatabaseStopsAtOnceWithTheHint) {
  test::TempDir dir;
  CliRun r = Cli({"--data-dir", dir.path(), "run"});
  EXPECT_EQ(r.rc, 1) << r.err;
  EXPECT_NE(r.out.find("提示：请选择工作方案"), std::string::npos) << r.out;
  EXPECT_EQ(RecPlanSel(dir.path()), "");
  // The same lines went to the day's log file in the data folder.
  bool found = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/logs"))
    found = found || test::ReadFile(e.path().string()).find("提示：请选择工作方案") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST(RunCommand, SignalStopsTheRunAndSavesTheTickedPlans) {
  test::TempDir dir;
  MakePlans(dir.path(), ",2,1,99");
  std::promise<void> started;
  SetRunStartedObserver([&] { started.set_value(); });
  std::ostringstream out, err;
  auto run = std::async(std::launch::async, [&] {
    return RunCli({"--data-dir", dir.path(), "/AUTO", "run"}, out, err);
  });
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  kill(getpid(), SIGTERM);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(run.get(), 143) << err.str();  // stopped by SIGTERM
  SetRunStartedObserver(nullptr);
  std::string log = out.str();
  // The broken plan was unticked by its check; the working one was saved.
  EXPECT_NE(log.find("未找到选中的中间规则（）！"), std::string::npos) << log;
  EXPECT_NE(log.find("状态：运行已停止"), std::string::npos) << log;
  EXPECT_EQ(RecPlanSel(dir.path()), ",1");
  // The handler is gone again: SIGTERM is back to its old disposition.
  struct sigaction now {};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(RunCommand, DrainRunsTheListStepThenMarksAnArticleWhosePagesCannotBeHad) {
  test::TempDir dir;
  MakePlans(dir.path(), "");
  CliRun r = Cli({"--data-dir", dir.path(), "run", "--drain", "--plan", "方案一", "--plan", "nope"});
  EXPECT_EQ(r.rc, 1) << r.err;  // the list step and the article step failed
  EXPECT_NE(r.out.find("错误：未找到方案“nope”"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("执行：采集目录开始"), std::string::npos) << r.out;
  // The list step runs (its page cannot be had); the article step runs the
  // stages that exist: its page cannot be had either, so it is marked 2.
  EXPECT_NE(r.out.find("错误：访问列表网址失败！"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("错误：访问采集页网址失败！"), std::string::npos) << r.out;
  EXPECT_EQ(RecPlanSel(dir.path()), "");  // --plan does not change the saved ticks

  CliRun q = Cli({"--data-dir", dir.path(), "queue"});
  EXPECT_EQ(q.rc, 0);
  EXPECT_NE(q.out.find("1\t1\t文章\t0\t0\t1\t2\t2 文章采集失败\n"), std::string::npos) << q.out;
  EXPECT_EQ(Cli({"--data-dir", dir.path(), "queue", "--plan", "x"}).rc, 2);
  EXPECT_EQ(Cli({"--data-dir", dir.path(), "run", "--bogus"}).rc, 2);
}

// Runs `run` in-process until it has started, then stops it with SIGTERM.
CliRun RunUntilStarted(const std::string& dir, const std::vector<std::string>& more = {}) {
  std::promise<void> started;
  SetRunStartedObserver([&] { started.set_value(); });
  std::ostringstream out, err;
  std::vector<std::string> args = {"--data-dir", dir, "run"};
  args.insert(args.end(), more.begin(), more.end());
  auto run = std::async(std::launch::async, [&] { return RunCli(args, out, err); });
  const bool ok = started.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (ok) kill(getpid(), SIGTERM);
  int rc = run.get();
  SetRunStartedObserver(nullptr);
  EXPECT_TRUE(ok) << out.str();
  return {rc, out.str(), err.str()};
}

// Ticks changed in the database while a run goes (the console's, another
// machine's) are followed from the next tick on and saved as they stand; a
// plan that fails its check stays unticked as at the start.
TEST(RunCommand, StoredTickChangesReachTheRunningRun) {
  struct Case {
    const char* name;
    const char* start;
    const char* stored;
    const char* saved;
    const char* says;
  } cases[] = {
      {"tick", ",1", ",1,3", ",1,3", "状态：方案“方案三”已在别处勾选"},
      {"untick", ",1,3", ",3", ",3", "状态：方案“方案一”已在别处取消勾选"},
      {"broken", ",1", ",1,2", ",1", "未找到选中的中间规则（）！"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    MakePlans(dir.path(), c.start);
    {
      storage::Database db;
      ASSERT_TRUE(db.Open(dir.path() + "/KS.db"));
      ASSERT_TRUE(db.Execute("insert into plan (id, name, g_id, rulecj, rulemg, rulepost) values (3, '方案三', 1, 1, 1, 1)"));
    }
    std::promise<void> started;
    SetRunStartedObserver([&] { started.set_value(); });
    std::ostringstream out, err;
    auto run = std::async(std::launch::async, [&] {
      return RunCli({"--data-dir", dir.path(), "/AUTO", "run"}, out, err);
    });
    const bool ok = started.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(ok);
    if (ok) {
      storage::Database db;
      ASSERT_TRUE(db.Open(dir.path() + "/KS.db"));
      auto st = db.Prepare("update base set recplansel=:r");
      st.Bind("r", std::string(c.stored));
      EXPECT_TRUE(st.Exec()) << db.error();
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      kill(getpid(), SIGTERM);
    }
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(run.get(), 143) << err.str();
    SetRunStartedObserver(nullptr);
    EXPECT_NE(out.str().find(c.says), std::string::npos) << out.str();
    EXPECT_EQ(RecPlanSel(dir.path()), c.saved);
  }
}

TEST(RunCommand, TimedPlansStartTheRunOrKeepItWaiting) {
  struct Case {
    const char* autotime;
    std::vector<std::string> args;
    bool open;
  };
  // Open all day every day (but the last second); no weekday: never open.
  // A timed plan named by --plan is not ticked by hand: it waits for its
  // window like the others.
  const Case cases[] = {{"00:00:00;23:59:59;,1,2,3,4,5,6,7,", {}, true},
                        {"00:00;23:59;,", {}, false},
                        {"00:00;23:59;,", {"--plan", "方案一"}, false},
                        {"00:00:00;23:59:59;,1,2,3,4,5,6,7,", {"--plan", "1"}, true}};
  for (const Case& c : cases) {
    test::TempDir dir;
    MakePlans(dir.path(), "");
    {
      storage::Database db;
      ASSERT_TRUE(db.Open(dir.path() + "/KS.db"));
      auto st = db.Prepare("update plan set istime=1, autotime=:a where id=1");
      st.Bind("a", std::string("<@autotime@>") + c.autotime + "<@/autotime@>");
      ASSERT_TRUE(st.Exec());
    }
    // Nothing is ticked: without the timetable the run would end at once.
    CliRun r = RunUntilStarted(dir.path(), c.args);
    EXPECT_EQ(r.rc, 143) << c.autotime << "\n" << r.out;  // it ran until the signal
    EXPECT_EQ(r.out.find("提示：请选择工作方案"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("等待定时方案") == std::string::npos, c.open) << r.out;
    // The plan the timetable ticked is saved as ticked, as the window would
    // (plans named by --plan leave the saved ticks alone).
    EXPECT_EQ(RecPlanSel(dir.path()), c.open && c.args.empty() ? ",1" : "") << c.autotime;
  }
}

TEST(RunCommand, ListsPlansAndRules) {
  test::TempDir dir;
  MakePlans(dir.path(), ",1");
  CliRun plans = Cli({"--data-dir", dir.path(), "plans"});
  EXPECT_EQ(plans.rc, 0);
  EXPECT_NE(plans.out.find("1\t组\t方案一\t1\t1\t1\t30\t0\t1\t*\n"), std::string::npos) << plans.out;
  EXPECT_NE(plans.out.find("2\t组\t坏方案\t1\t7\t1\t30\t0\t0\t\n"), std::string::npos) << plans.out;
  CliRun rules = Cli({"--data-dir", dir.path(), "rules"});
  EXPECT_EQ(rules.rc, 0);
  EXPECT_NE(rules.out.find("cj\t1\t\tc\n"), std::string::npos) << rules.out;
  EXPECT_NE(rules.out.find("post\t1\t\tp\n"), std::string::npos);
}

}  // namespace
}  // namespace kestrin::cli
