// A connection belongs to one thread at a time: the front's tick, plan
// ticks, the timetable's reads and the commands of the window run beside a
// run thread stepping article after article, each on its own connection.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "run/controller.h"
#include "run/log_pane.h"
#include "run/plan_set.h"
#include "storage/database.h"
#include "storage/list_store.h"
#include "storage/plan_store.h"
#include "support/backend.h"
#include "support/temp_dir.h"

namespace kestrin::run {
namespace {

using test::Backend;

TEST(ConnectionOwnerDeathTest, ASecondThreadOnOneConnectionStopsNamingBothThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  EXPECT_DEATH(
      {
        storage::Database db;
        if (!db.Open(dir.path() + "/KS.db")) std::abort();
        db.Execute("create table t (x integer)");
        std::thread other([&db] { db.Execute("insert into t values (1)"); });
        other.join();
      },
      "belongs to thread .* but is used from thread");
}

TEST(ConnectionOwner, AHandedOverConnectionServesItsNewThread) {
  test::TempDir dir;
  storage::Database db;
  ASSERT_TRUE(db.Open(dir.path() + "/KS.db"));
  ASSERT_TRUE(db.Execute("create table t (x integer)"));
  db.HandOver();
  std::thread other([&db] {
    EXPECT_TRUE(db.Execute("insert into t values (1)"));
    db.HandOver();
  });
  other.join();
  EXPECT_EQ(db.QueryInt("select count(*) from t"), 1);
}

// Plans A and B with working rules and test stages that pass; the run
// thread's steps write marks, claims and loads on its own connection.
class FrontBesideSteps : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::OpenNewDatabase(GetParam(), dir_, db_));
    Exec("insert into Glist (G_name, g_type) values ('甲', 'plan')");
    Exec("insert into rule_c (name, Urllist, RLlisttitle, pagesname, pagesitem) values"
         " ('c', 'http://127.0.0.1/l', 'x', 'p', '<@p@>正文<@/p@>')");
    Exec("insert into rule_key (name) values ('k')");
    Exec("insert into rule_post (name, URLpost, ptitle) values ('post', 'http://127.0.0.1/p', 't')");
    Exec("insert into plan (name, g_id, rulecj, rulemg, rulepost, plandelay) values"
         " ('A', 1, 1, 1, 1, 0), ('B', 1, 1, 1, 1, 0)");
    for (int i = 0; i < kArticles; ++i)
      Exec("insert into list (planid, title, link) values (" + std::to_string(1 + i % 2) + ", '文" +
           std::to_string(i) + "', 'http://127.0.0.1/a" + std::to_string(i) + "')");
    plans_.Load(db_);
    controller_ = std::make_unique<Controller>(db_, settings_, log_, plans_);
    controller_->SetDie([] { return 1; });
    StageTable& s = controller_->stages();
    auto pass = [](ArticleStepData&) { return true; };
    auto zero = [](ArticleStepData&) { return 0; };
    s.ChooseListUrl = [](ListStepData&) { return false; };
    s.FetchListPage = s.CutListRegion = s.ParseListItems = s.ResolveThumbnails = s.QueueListItems =
        [](ListStepData&) { return true; };
    s.CollectArticlePages = s.CheckTarget = s.CollectContentPages = s.DownloadArticleFiles =
        s.UploadArticleFiles = s.PostArticle = s.PostArticleWithReplies = pass;
    s.ProcessTitle = s.ProcessDataItems = zero;
  }

  void Exec(const std::string& sql) { ASSERT_TRUE(db_.Execute(test::TestSql(db_, sql))) << db_.error(); }

  static constexpr int kArticles = 120;
  test::TempDir dir_;
  storage::Database db_;
  storage::TRDATABASE settings_;
  LogSink log_;
  PlanSet plans_;
  std::unique_ptr<Controller> controller_;
};

TEST_P(FrontBesideSteps, TicksPlanChecksTimetableReadsAndCommandsNeverShareTheRunThreadsConnection) {
  RunThread thread;
  controller_->SetExecutor([&thread](std::function<void()> job) { thread.Post(std::move(job)); });
  std::atomic<int> timetable_reads{0};
  // The timetable's check reads plans on the front's connection, as the
  // window's and the headless program's do.
  controller_->SetTimetableCheck([this, &timetable_reads] {
    storage::TRDataPlan plan;
    storage::LoadPlan(db_, plan, "1");
    if (plan.loaded) ++timetable_reads;
  });
  ASSERT_TRUE(controller_->TickPlan(1));
  ASSERT_TRUE(controller_->TickPlan(2));
  // Articles only: the queue of every plan is open and automatic work takes
  // one article after another on the run thread.
  controller_->SetCurrentPlan("");
  controller_->SelectPlan(1);
  controller_->StartAuto();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // What the window's thread does meanwhile: its tick (the timetable's
    // read every tenth), ticking and unticking plan B (each tick checks the
    // plan and its rules), a double-click (refused while a step runs).
    controller_->SetIdleCounter(1000);
    controller_->Tick();
    controller_->SetPlanTick(2, rounds % 3 != 0);
    controller_->ProcessRow(1);
    std::string message;
    EXPECT_TRUE(controller_->ValidatePlan("1", message)) << message;
    ++rounds;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (storage::FirstQueuedArticle(db_, 1) == std::nullopt && rounds > 50) break;
  }
  controller_->Stop();
  thread.Wait();
  controller_->SetExecutor(nullptr);
  EXPECT_EQ(storage::FirstQueuedArticle(db_, 1), std::nullopt) << "plan A's articles were all stepped";
  EXPECT_GT(timetable_reads.load(), 0);
  EXPECT_GT(rounds, 50);
}

INSTANTIATE_TEST_SUITE_P(Backends, FrontBesideSteps, test::AllBackends(), test::BackendCaseName);

}  // namespace
}  // namespace kestrin::run
