// The counters the console reads: kept by the database itself as rows of the
// queue change, on both backends, so they always equal the queue's own
// counts, whoever wrote the change and however the writes interleave.
#include "storage/counters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "storage/database.h"
#include "storage/errflag.h"
#include "storage/list_store.h"
#include "storage/schema.h"
#include "storage/work_claims.h"
#include "support/backend.h"

namespace kestrin::storage {
namespace {

// The queue counted the slow way, in the counters' states.
StateCounts CountQueue(Database& db) {
  StateCounts counts;
  Statement st = db.Prepare(
      "select coalesce(planid,0) as planid, case when postflag<>0 then -1 when actionflag=0 then 0 "
      "when errflag<>0 then errflag else -2 end as state, count(*) as n from list group by 1, 2");
  while (st.Step()) counts[static_cast<int>(st.Int("planid"))][static_cast<int>(st.Int("state"))] = st.Int("n");
  return counts;
}

StateCounts Counted(Database& db) {
  StateCounts counts;
  EXPECT_TRUE(ReadStateCounts(db, counts)) << db.error();
  return counts;
}

// Entries per state (or event) in the hours read, every plan together.
std::map<int, int64_t> Entered(Database& db) {
  std::vector<HourCount> hours;
  EXPECT_TRUE(ReadHourCounts(db, 0, hours)) << db.error();
  std::map<int, int64_t> out;
  for (const HourCount& h : hours) out[h.what] += h.n;
  return out;
}

class CountersOn : public ::testing::TestWithParam<test::Backend> {
 protected:
  void SetUp() override { ASSERT_TRUE(test::OpenNewDatabase(GetParam(), dir, db, true, &name)); }
  void AddArticles(int plans, int articles) {
    for (int p = 1; p <= plans; ++p)
      ASSERT_TRUE(db.Execute("insert into plan (name, plandelay) values ('p" + std::to_string(p) + "', 0)"));
    Transaction tx(db, true);
    Statement ins = db.Prepare("insert into list (planid, title, link) values (:p, :t, :l)");
    for (int i = 0; i < articles; ++i) {
      ins.Reset();
      ASSERT_TRUE(ins.Bind("p", 1 + i % plans).Bind("t", "t" + std::to_string(i))
                      .Bind("l", "http://127.0.0.1/" + std::to_string(i)).Exec());
    }
    ASSERT_TRUE(tx.Commit());
  }
  test::TempDir dir;
  std::string name;
  Database db;
};
INSTANTIATE_TEST_SUITE_P(Backends, CountersOn, test::AllBackends(), test::BackendCaseName);

// Every way a row changes state moves the counts: marks of each outcome, a
// post whose files follow, a requeue after a post in doubt, a move to another
// plan, a delete; only real entries into a state count as entries.
TEST_P(CountersOn, FollowEveryChangeOfTheQueue) {
  AddArticles(2, 10);  // plan 1: ids 1,3,5,7,9; plan 2: 2,4,6,8,10
  EXPECT_EQ(Counted(db), CountQueue(db));
  EXPECT_EQ(Counted(db)[1][kStateQueued], 5);

  ASSERT_TRUE(MarkArticle(db, 1, kErrNone, true, true));          // posted
  ASSERT_TRUE(MarkArticle(db, 3, kErrPages, false, false));       // failed: pages
  ASSERT_TRUE(MarkArticle(db, 5, kErrPostInDoubt, true, false));  // in doubt
  ASSERT_TRUE(MarkArticle(db, 2, kErrDuplicate, false, false));   // failed: duplicate
  ASSERT_TRUE(MarkFilesPending(db, 4, "h/1/1", "/tmp", "a.jpg")); // posted, files to go
  ASSERT_TRUE(MarkArticle(db, 4, kErrNone, false, true));         // files went up: still one post
  EXPECT_EQ(Counted(db), CountQueue(db));
  StateCounts c = Counted(db);
  EXPECT_EQ(c[1][kStatePosted], 1);
  EXPECT_EQ(c[1][kErrPostInDoubt], 1);
  EXPECT_EQ(c[2][kStatePosted], 1);
  EXPECT_EQ(c[2][kErrDuplicate], 1);

  ASSERT_TRUE(RequeueArticle(db, 5));  // settled: sent again
  ASSERT_TRUE(MarkArticle(db, 5, kErrNone, true, true));
  ASSERT_TRUE(db.Execute("update list set planid=2 where id=7"));
  ASSERT_TRUE(db.Execute("delete from list where id in (3, 9)"));
  ASSERT_TRUE(db.Execute("update list set claimedby='h/1/2', leaseuntil=5 where id=8"));  // no state change
  EXPECT_EQ(Counted(db), CountQueue(db));

  std::map<int, int64_t> entered = Entered(db);
  EXPECT_EQ(entered[kStatePosted], 3);  // ids 1, 4, 5
  EXPECT_EQ(entered[kErrPages], 1);
  EXPECT_EQ(entered[kErrDuplicate], 1);
  EXPECT_EQ(entered.count(kErrPostInDoubt), 0u);  // every post passes through it
  EXPECT_EQ(entered.count(kStateQueued), 0u);

  std::map<int64_t, int64_t> minutes;
  ASSERT_TRUE(ReadPostsPerMinute(db, DatabaseNow(db) / 60 - 5, minutes));
  int64_t posts = 0;
  for (const auto& [minute, n] : minutes) posts += n;
  EXPECT_EQ(posts, 3);
  std::map<int, std::map<int, int64_t>> totals;
  ASSERT_TRUE(ReadEventTotals(db, totals));
  EXPECT_EQ(totals[1][kStatePosted], 2);
  EXPECT_EQ(totals[2][kStatePosted], 1);
}

// A mark that is rolled back takes its count with it: they are one write.
TEST_P(CountersOn, RolledBackMarkLeavesNoCount) {
  AddArticles(1, 3);
  {
    Transaction tx(db, true);
    ASSERT_TRUE(MarkArticle(db, 1, kErrNone, true, true));
    tx.Rollback();
  }
  EXPECT_EQ(Counted(db), CountQueue(db));
  EXPECT_TRUE(Entered(db).empty());
}

// List reads and rests are counted from the plans' run rows.
TEST_P(CountersOn, CountListReadsAndRests) {
  AddArticles(1, 0);
  ASSERT_TRUE(EnsurePlanRuns(db, {1}));
  ClaimRequest request;
  request.planids = {1};
  request.holder = "h/1/1";
  request.now = 1000;
  request.lease_seconds = 60;
  request.alive = [](const std::string&, int64_t) { return true; };
  ListClaim claim = ClaimListStep(db, request, 0, false);
  ASSERT_TRUE(claim.ok) << claim.error;
  ASSERT_TRUE(FinishListStep(db, 1, "h/1/1", true));
  EXPECT_GT(RestPlan(db, 1, 1000, 30), 0);
  std::map<int, int64_t> entered = Entered(db);
  EXPECT_EQ(entered[kEventListRead], 1);
  EXPECT_EQ(entered[kEventRest], 1);
}

// A database made before the counters gets them at its upgrade, filled from
// the queue as it stands; the upgrade after that changes nothing.
TEST_P(CountersOn, UpgradeFillsThemFromTheQueue) {
  AddArticles(3, 30);
  ASSERT_TRUE(MarkArticle(db, 2, kErrTitle, false, false));
  ASSERT_TRUE(MarkArticle(db, 3, kErrNone, true, true));
  if (db.is_server()) {
    ASSERT_TRUE(db.Execute("drop trigger list_count on list; drop trigger planrun_count on planrun; "
                           "drop table planstate, planhour, planday, plantotal, postminute"));
  } else {
    ASSERT_TRUE(db.Execute("drop table planstate; drop table planhour; drop table planday; drop table plantotal; "
                           "drop table postminute; drop trigger list_count_insert; drop trigger list_count_delete; "
                           "drop trigger list_count_update; drop trigger list_count_enter; "
                           "drop trigger list_count_posted; drop trigger planrun_count_list; "
                           "drop trigger planrun_count_rest"));
  }
  EXPECT_FALSE(HasCounters(db));
  UpgradeResult up = SchemaUpgrade(db);
  ASSERT_TRUE(up.ok) << up.message;
  EXPECT_TRUE(HasCounters(db));
  EXPECT_EQ(Counted(db), CountQueue(db));
  ASSERT_TRUE(MarkArticle(db, 4, kErrNone, true, true));
  EXPECT_EQ(Counted(db), CountQueue(db));
  EXPECT_TRUE(SchemaUpgrade(db).changes.empty());
}

// Four connections (four workers, or four machines on a server) claim and
// mark at once, with every outcome: the counts never drift from the queue.
TEST_P(CountersOn, ConnectionsMarkingAtOnceNeverDrift) {
  constexpr int kPlans = 4, kArticles = 160;
  AddArticles(kPlans, kArticles);
  std::atomic<int> errors{0};
  auto worker = [&](int n) {
    Database conn;
    if (!conn.Open(name)) {
      ++errors;
      return;
    }
    conn.SetBusyTimeout(20000);
    for (int id = 1 + n; id <= kArticles; id += 4) {
      const int outcome = id % 5;
      bool ok = outcome == 0   ? MarkArticle(conn, id, kErrNone, true, true)
                : outcome == 1 ? MarkArticle(conn, id, kErrPost, false, false)
                : outcome == 2 ? MarkArticle(conn, id, kErrPostInDoubt, true, false)
                : outcome == 3 ? RequeueArticle(conn, id)
                               : conn.Execute("delete from list where id=" + std::to_string(id));
      if (!ok) ++errors;
    }
  };
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) threads.emplace_back(worker, n);
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(Counted(db), CountQueue(db));
  EXPECT_EQ(Entered(db)[kStatePosted], kArticles / 5);
}

}  // namespace
}  // namespace kestrin::storage
