// A headless run in automatic mode for a minute of continuous steps: a plan
// ticked by hand and a plan the timetable ticks, over sources whose lists
// keep growing, while the main thread ticks beside the run's own steps.
// SIGTERM ends it cleanly within its bound; the queue is whole, its
// counters match it, nothing was posted twice. On both engines; the
// programs the tests start check that no connection crosses threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "e2e_sites.h"
#include "storage/database.h"
#include "support/backend.h"
#include "support/temp_dir.h"

namespace kestrin::cli {
namespace {

#ifdef KESTRIN_CLI_PROGRAM

using Clock = std::chrono::steady_clock;

// A source whose list page shows one more article every 250 ms (up to
// kArticles), so there is always something new to read.
class GrowingSource {
 public:
  static constexpr int kArticles = 400;
  GrowingSource(Sites& sites, int plan) : start_(Clock::now()) {
    for (int n = 1; n <= kArticles; ++n) {
      const std::string title = Title(plan * 1000 + n);
      sites.source.Route("/a/" + std::to_string(n) + ".htm",
                         test::Reply::Html("<html><body><h1>" + title + "</h1><div class=\"c\">" + Body(n) +
                                           "</div></body></html>"));
    }
    sites.source.Route("/list.htm", [this, plan](const test::RecordedRequest&) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
      const int shown = std::min<int>(kArticles, 1 + static_cast<int>(elapsed.count() / 250));
      std::string list = "<html><body><ul>";
      for (int n = 1; n <= shown; ++n)
        list += "<li><a href=\"/a/" + std::to_string(n) + ".htm\">" + Title(plan * 1000 + n) + "</a></li>";
      return test::Reply::Html(list + "</ul></body></html>");
    });
  }

 private:
  Clock::time_point start_;
};

class LongRun : public ::testing::TestWithParam<test::Backend> {};

TEST_P(LongRun, AMinuteOfTickedAndTimetabledStepsEndsCleanlyOnSigterm) {
  test::TempDir dir, work;
  const std::string database =
      GetParam() == test::Backend::kSqlite ? "" : test::NewDatabaseName(GetParam(), work);
  if (GetParam() == test::Backend::kPostgres) {
    ASSERT_FALSE(database.empty());
  }
  Sites ticked(0, "127.0.0.2"), timed(0, "127.0.0.3");
  GrowingSource ticked_source(ticked, 1), timed_source(timed, 2);
  MakeDataFolder(dir.path(), ticked, {}, {}, database);
  {
    storage::Database db;
    ASSERT_TRUE(db.Open(DatabaseOf(dir.path(), database))) << db.error();
    // The first plan is ticked as the window left it; the second reads its
    // own source, posts to the first plan's target, and is ticked by the
    // timetable (open all day, every day).
    ASSERT_TRUE(db.Execute("update base set recplansel=',1,'")) << db.error();
    Insert(db, "rule_c", ListRule(timed, "定时源站"));
    Insert(db, "plan", {{"name", "定时方案"},
                        {"g_id", "1"},
                        {"rulecj", "2"},
                        {"rulemg", "1"},
                        {"rulepost", "1"},
                        {"plandelay", "0"},
                        {"istime", "1"},
                        {"autotime", "<@autotime@>00:00;24:00;,1,2,3,4,5,6,7,<@/autotime@>"}});
  }
  Child run(dir.path(), work.File("out.txt"), WithDb(database, {"run"}));
  std::this_thread::sleep_for(std::chrono::seconds(60));
  const auto term = Clock::now();
  run.Signal(SIGTERM);
  const int rc = run.Wait(std::chrono::seconds(30));
  const std::string out = run.Output();
  EXPECT_EQ(rc, 143) << out;  // ended by the signal, not by a crash or the owner check
  EXPECT_LT(Clock::now() - term, std::chrono::seconds(10)) << out;

  // Both plans kept working (the run takes a step a second, as its timer
  // ticks, plans in turn).
  const auto posts = ticked.Posts();
  int first = 0, second = 0;
  for (const auto& [title, n] : posts) EXPECT_EQ(n, 1) << title << " was posted " << n << " times";
  for (int n = 1; n <= GrowingSource::kArticles; ++n) {
    first += posts.count(Title(1000 + n)) ? 1 : 0;
    second += posts.count(Title(2000 + n)) ? 1 : 0;
  }
  EXPECT_GE(first, 5) << out.substr(0, 4000);
  EXPECT_GE(second, 5) << out.substr(0, 4000);

  storage::Database db;
  ASSERT_TRUE(db.Open(DatabaseOf(dir.path(), database), storage::Database::Mode::kReadOnly)) << db.error();
  if (database.empty()) {
    storage::Statement check = db.Prepare("pragma integrity_check");
    ASSERT_TRUE(check.Step());
    EXPECT_EQ(check.Text(0), "ok");
  }
  for (const auto& r : storage::ListQueue(db, std::nullopt, false)) {
    EXPECT_FALSE(r.title.empty());
    if (r.postflag) {
      EXPECT_EQ(posts.count(r.title), 1u) << r.title << " marked posted, never received";
    }
  }
  ExpectCountersMatchQueue(dir.path(), database);
}

INSTANTIATE_TEST_SUITE_P(Backends, LongRun, test::AllBackends(), test::BackendCaseName);

#endif

}  // namespace
}  // namespace kestrin::cli
