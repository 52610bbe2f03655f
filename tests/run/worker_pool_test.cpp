// The worker pool's own decisions, with test stages on a real SQLite file:
// when a drain is done, while other workers' steps still change the queue,
// and how the workers' lines reach the shared panes.
#include "run/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "run/controller.h"
#include "run/log_pane.h"
#include "run/plan_set.h"
#include "storage/database.h"
#include "storage/list_store.h"
#include "support/backend.h"
#include "support/temp_dir.h"

namespace kestrin::run {
namespace {

using namespace std::chrono_literals;

// Plan 1's list queues three articles, held in its last stage until the
// test lets it go; plan 2's list is empty. Every article stage passes.
class WorkerPoolRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::OpenNewDatabase(test::Backend::kSqlite, dir_, db_, true, &name_));
    for (const char* sql :
         {"insert into Glist (G_name, g_type) values ('组', 'plan')",
          "insert into rule_c (name, Urllist, RLlisttitle, pagesname, pagesitem) values"
          " ('c', 'http://127.0.0.1/l', 'x', 'p', '<@p@>正文<@/p@>')",
          "insert into rule_key (name) values ('k')",
          "insert into rule_post (name, URLpost, ptitle) values ('post', 'http://127.0.0.1/p', 't')",
          "insert into plan (name, g_id, rulecj, rulemg, rulepost, plandelay) values"
          " ('一', 1, 1, 1, 1, 0), ('二', 1, 1, 1, 1, 0)"})
      ASSERT_TRUE(db_.Execute(sql)) << db_.error();
    plans_.Load(db_);
    plans_.SetAllTicked(true);
  }

  void Fill(StageTable& s) {
    s.ChooseListUrl = [](ListStepData& d) {
      d.file.listlink = d.file.cj.Urllist;
      return true;
    };
    s.FetchListPage = s.CutListRegion = s.ResolveThumbnails = [](ListStepData&) { return true; };
    s.ParseListItems = [](ListStepData& d) {
      if (d.plan.id == 1) d.entries = {{"http://127.0.0.1/1", "一", ""}, {"http://127.0.0.1/2", "二", ""},
                                       {"http://127.0.0.1/3", "三", ""}};
      return true;
    };
    s.QueueListItems = [this](ListStepData& d) {
      if (d.plan.id == 1) {
        std::unique_lock lock(mutex_);
        slow_list_ = std::this_thread::get_id();
        started_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 5s, [this] { return released_; });
      }
      for (const auto& e : d.entries) {
        auto st = d.ctx.db.Prepare("insert into list (planid, title, link) values (:p,:t,:l)");
        st.Bind("p", d.plan.id).Bind("t", e.title).Bind("l", e.link);
        if (!st.Exec()) return false;
        ++d.queued;
      }
      return true;
    };
    auto pass = [](ArticleStepData&) { return true; };
    auto zero = [](ArticleStepData&) { return 0; };
    s.CollectArticlePages = s.CheckTarget = s.CollectContentPages = s.DownloadArticleFiles = pass;
    s.UploadArticleFiles = s.PostArticle = s.PostArticleWithReplies = pass;
    s.ProcessTitle = s.ProcessDataItems = zero;
  }

  test::TempDir dir_;
  std::string name_;
  storage::Database db_;
  storage::TRDATABASE settings_;
  LogSink log_;
  PlanSet plans_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id slow_list_;
  bool started_ = false, released_ = false, ended_ = false;
};

// A worker that found nothing to claim while another worker's list step
// was still queueing does not end the drain on that stale answer: the hook
// holds it in the gap between its claim and its end test until the list
// step has committed and ended (its worker then kept away for a while), and
// the articles that step queued are still worked through.
TEST_F(WorkerPoolRun, AListStepThatEndsAfterAnEmptyClaimStillHasItsArticlesWorked) {
  Controller main(db_, settings_, log_, plans_);
  WorkerPoolOptions options;
  options.workers = 2;
  options.db_path = name_;
  options.nothing_claimed = [this](int) {
    std::unique_lock lock(mutex_);
    if (ended_) return;
    changed_.wait_for(lock, 5s, [this] { return started_; });
    released_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, 5s, [this] { return ended_; });
  };
  options.after_step = [this](int) {
    {
      std::lock_guard lock(mutex_);
      if (ended_ || !started_ || std::this_thread::get_id() != slow_list_) return;
      ended_ = true;
      changed_.notify_all();
    }
    std::this_thread::sleep_for(300ms);
  };
  WorkerPool pool(main, plans_, log_,
                  [this](Controller& c, const storage::TRDATABASE&, LogSink&) {
                    Fill(c.stages());
                    return std::make_unique<WorkerKit>();
                  },
                  options);
  EXPECT_FALSE(pool.Drain(settings_, nullptr));
  EXPECT_TRUE(ended_);
  const auto rows = storage::ListQueue(db_, 1, false);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) EXPECT_TRUE(r.actionflag && r.postflag) << r.title;
}

// In automatic work, as the window runs it: a stage that asks for a stop
// (a target found down) stops every worker, automatic work ends and 停止
// goes grey; the articles not taken stay queued and unmarked.
TEST_F(WorkerPoolRun, AStopAStageAsksForEndsAutomaticWork) {
  released_ = true;
  Controller main(db_, settings_, log_, plans_);
  WorkerPoolOptions options;
  options.workers = 3;
  options.db_path = name_;
  std::atomic<int> checks{0};
  WorkerPool pool(main, plans_, log_,
                  [this, &checks](Controller& c, const storage::TRDATABASE&, LogSink&) {
                    Fill(c.stages());
                    c.stages().CheckTarget = [&checks](ArticleStepData& d) {
                      ++checks;
                      d.ctx.state.RequestStop();
                      return false;
                    };
                    return std::make_unique<WorkerKit>();
                  },
                  options);
  main.SetAutoMode(true);
  ASSERT_TRUE(pool.Follow(settings_));
  for (int i = 0; i < 1000 && pool.Running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(pool.Running());
  EXPECT_FALSE(main.AutoMode());
  main.Tick();
  EXPECT_FALSE(main.Buttons().stop);
  EXPECT_TRUE(main.Buttons().start);
  // Plan 1 has one article in flight at a time: one was tried, two wait.
  EXPECT_EQ(checks.load(), 1);
  EXPECT_EQ(storage::ListQueue(db_, 1, true).size(), 2u);
}

// With several workers each work log line says which worker wrote it; the
// request and answer panes show what was sent and answered as it was, a
// body of several lines with no mark inside it.
TEST_F(WorkerPoolRun, OnlyTheWorkLogsLinesCarryTheWorkersNumber) {
  released_ = true;
  Controller main(db_, settings_, log_, plans_);
  LogRecorder recorder(log_);
  WorkerPoolOptions options;
  options.workers = 2;
  options.db_path = name_;
  const std::string body = "title=一\r\ncontent=第一行\r\n第二行";
  WorkerPool pool(main, plans_, log_,
                  [this, &body](Controller& c, const storage::TRDATABASE&, LogSink&) {
                    Fill(c.stages());
                    c.stages().PostArticle = [&body](ArticleStepData& d) {
                      d.ctx.log.Write(Pane::kSend, body, Colour::kBlack);
                      d.ctx.log.Write(Pane::kReturn, "1\r\n成功", Colour::kBlack);
                      return true;
                    };
                    return std::make_unique<WorkerKit>();
                  },
                  options);
  EXPECT_FALSE(pool.Drain(settings_, nullptr));
  const auto sent = recorder.Lines(Pane::kSend);
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& line : sent) EXPECT_EQ(line.text, body);
  for (const auto& line : recorder.Lines(Pane::kReturn)) EXPECT_EQ(line.text.find("[线程"), std::string::npos);
  const auto work = recorder.Lines(Pane::kWork);
  ASSERT_FALSE(work.empty());
  for (const auto& line : work) {
    if (line.text.find_first_not_of("\r\n") == std::string::npos) continue;  // a separator
    EXPECT_NE(line.text.find("[线程"), std::string::npos) << line.text;
  }
}

}  // namespace
}  // namespace kestrin::run
