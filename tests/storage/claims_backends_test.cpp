// Claims with leases on both backends: connections claiming at once never
// hold one article twice, and on a server the pick stays an index search.
#include "storage/work_claims.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "storage/database.h"
#include "storage/list_store.h"
#include "storage/schema.h"
#include "support/backend.h"

namespace kestrin::storage {
namespace {

class ClaimsOn : public ::testing::TestWithParam<test::Backend> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::OpenNewDatabase(GetParam(), dir, db, true, &name));
  }
  test::TempDir dir;
  std::string name;  // the file or the server's connection string
  Database db;
};
INSTANTIATE_TEST_SUITE_P(Backends, ClaimsOn, test::AllBackends(), test::BackendCaseName);

// Four connections (as four workers, or four machines on a server) claim and
// mark as fast as they can: every article is claimed once and marked once,
// and no plan ever has two articles in hand.
TEST_P(ClaimsOn, FourConnectionsClaimEachArticleOnce) {
  constexpr int kPlans = 6, kArticles = 240;
  ASSERT_TRUE(db.Execute(test::TestSql(db, "insert into plan (name, plandelay) values ('p1',0),('p2',0),('p3',0),"
                                           "('p4',0),('p5',0),('p6',0)")));
  {
    Transaction tx(db, true);
    Statement ins = db.Prepare("insert into list (planid, title, link) values (:p, :t, :l)");
    for (int i = 0; i < kArticles; ++i) {
      ins.Reset();
      ASSERT_TRUE(ins.Bind("p", 1 + i % kPlans).Bind("t", "t" + std::to_string(i)).Bind("l", "http://127.0.0.1/" + std::to_string(i)).Exec());
    }
    ASSERT_TRUE(tx.Commit());
  }
  std::mutex mu;
  std::multiset<int> claimed;
  std::set<int> in_hand_plans;
  std::atomic<int> overlaps{0}, errors{0};
  auto worker = [&](int n) {
    Database conn;
    if (!conn.Open(name)) {
      ++errors;
      return;
    }
    ClaimRequest request;
    for (int p = 1; p <= kPlans; ++p) request.planids.push_back(p);
    request.holder = "host/1/" + std::to_string(n);
    request.lease_seconds = 600;
    request.alive = [](const std::string& holder, int64_t lease) { return !holder.empty() && lease > 0; };
    int idle = 0, busy = 0;
    while (idle < 50) {
      request.now = 1000;
      ArticleClaim c = ClaimNextArticle(conn, request, 1);
      if (!c.error.empty() && !conn.is_server() && c.error == "database is locked" && ++busy < 100) {
        // SQLite's busy wait is not fair: on a loaded machine a connection
        // may wait out its timeout, and then tries again (as a worker does).
        continue;
      }
      if (!c.error.empty()) {
        ++errors;
        ADD_FAILURE() << c.error;
        return;
      }
      if (!c.ok) {
        ++idle;
        std::this_thread::yield();
        continue;
      }
      idle = 0;
      {
        std::lock_guard<std::mutex> lock(mu);
        claimed.insert(c.id);
        if (!in_hand_plans.insert(c.planid).second) ++overlaps;
      }
      std::string error;
      if (!MarkArticle(conn, c.id, 0, false, true, &error, request.holder)) {
        ++errors;
        ADD_FAILURE() << error;
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        in_hand_plans.erase(c.planid);
      }
      ReleasePlanSlot(conn, c.planid, request.holder);
    }
  };
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) threads.emplace_back(worker, n);
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(claimed.size(), static_cast<size_t>(kArticles));
  EXPECT_EQ(std::set<int>(claimed.begin(), claimed.end()).size(), claimed.size()) << "an article claimed twice";
  EXPECT_EQ(db.QueryInt("select count(*) from list where actionflag=0"), 0);
  EXPECT_EQ(db.QueryInt("select count(*) from list where postflag<>0"), kArticles);
}

// The query plan of `sql` with the pick's parameters bound, one line a step.
std::string QueryPlan(Database& db, std::string_view sql) {
  Statement st = db.Prepare(std::string(db.Sql("explain query plan ", "explain ")) + std::string(sql));
  if (db.is_server()) {
    st.Bind("planid", 1).Bind("now", 1000).Bind("now_ms", 1000000).Bind("skip", "{}");
    st.Bind("holder", "host/1/0").Bind("until", 1600).Bind("stage", 1);
  } else {
    st.Bind("planid", 1).Bind("after", -1);
  }
  std::string plan;
  while (st.Step()) plan += st.Text(db.is_server() ? "QUERY PLAN" : "detail") + "\n";
  EXPECT_TRUE(st.error().empty()) << st.error();
  return plan;
}

// A million articles in 100 plans, all but the last ten processed, analysed:
// the claim picks a plan's next queued article with an index search (on the
// server the partial index of queued rows; the whole one-statement claim is
// explained). The size is one where the planner needs that index: dropped
// (in a transaction rolled back), the same statement reads the table. A
// larger table only makes the whole read dearer, while the search stays a
// few pages of the index of queued rows.
TEST_P(ClaimsOn, PickIsAnIndexSearchAtAMillionRows) {
  constexpr const char* kRows = "1000000";
  // The pick reads list by planid, actionflag and id: the indexes of links
  // and titles play no part in its plan and are left out, the one on
  // (planid, actionflag) is made after the fill, and the rows carry no text
  // (narrow rows only make a whole read cheaper for the planner).
  ASSERT_TRUE(db.Execute("drop index list_link; drop index list_title; drop index list_link_nocase; "
                         "drop index list_title_nocase; drop index list_plan_action"))
      << db.error();
  {
    Transaction tx(db, true);
    const std::string series = db.is_server()
                                   ? std::string("select i from generate_series(1, ") + kRows + ") i"
                                   : std::string("with recursive s(i) as (select 1 union all select i + 1 from s "
                                                 "where i < ") + kRows + ") select i from s";
    ASSERT_TRUE(db.Execute("insert into plan (name, plandelay) select 'p' || i, 0 from (" +
                           std::string(db.is_server() ? "select i from generate_series(1, 100) i"
                                                      : "with recursive s(i) as (select 1 union all select i + 1 "
                                                        "from s where i < 100) select i from s") + ") q"))
        << db.error();
    ASSERT_TRUE(db.Execute("insert into list (id, planid, actionflag, posttime) select i, 1 + i % 100, "
                           "case when i > " + std::string(kRows) + " - 10 then 0 else 1 end, '' from (" + series +
                           ") q"))
        << db.error();
    ASSERT_TRUE(db.Execute("create index list_plan_action on list(planid, actionflag)")) << db.error();
    ASSERT_TRUE(tx.Commit()) << db.error();
  }
  ASSERT_TRUE(db.Execute("analyze")) << db.error();

  const std::string plan = QueryPlan(db, ArticleClaimSql(db));
  if (db.is_server()) {
    // An index scan or an index-only one (after a vacuum marked the pages
    // all-visible): a search of the queued rows either way.
    EXPECT_NE(plan.find("Scan using list_queued on list"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("Seq Scan on list"), std::string::npos) << plan;
  } else {
    // Either index of queued rows serves: both find a plan's first queued
    // row after :after by a search.
    EXPECT_NE(plan.find("SEARCH list USING INDEX"), std::string::npos) << plan;
    EXPECT_NE(plan.find("(planid=? AND"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN list"), std::string::npos) << plan;
  }

  // Without the indexes of queued rows the same pick reads the table: on the
  // server whole, on SQLite every row after :after in id order.
  Transaction tx(db, true);
  ASSERT_TRUE(db.Execute("drop index list_queued; drop index list_plan_action")) << db.error();
  const std::string without = QueryPlan(db, ArticleClaimSql(db));
  if (db.is_server()) EXPECT_NE(without.find("Seq Scan on list"), std::string::npos) << without;
  else EXPECT_EQ(without.find("USING INDEX"), std::string::npos) << without;
  tx.Rollback();
}

class ClaimsOnServer : public ClaimsOn {};
INSTANTIATE_TEST_SUITE_P(Backends, ClaimsOnServer, ::testing::Values(test::Backend::kPostgres),
                         test::BackendCaseName);

// How often the server read list whole and through its queued rows' index.
std::pair<int64_t, int64_t> ListScans(Database& db) {
  db.Execute("select pg_stat_force_next_flush()");  // this session's counts, at its transaction's end
  db.Execute("select pg_stat_clear_snapshot()");
  return {db.QueryInt("select seq_scan from pg_stat_user_tables where relname='list'").value_or(-1),
          db.QueryInt("select idx_scan from pg_stat_user_indexes where indexrelname='list_queued'").value_or(-1)};
}

// With 200,000 rows, all but a few processed, the server's claim picks the
// next queued article from the partial index of queued rows, never reading
// the table whole.
TEST_P(ClaimsOnServer, PickIsAnIndexSearch) {
  ASSERT_TRUE(db.Execute("insert into plan (name, plandelay) values ('p1', 0), ('p2', 0); "
                         "insert into list (planid, title, link, actionflag) select 1 + i % 2, 't' || i, "
                         "'http://127.0.0.1/' || i, case when i > 199990 then 0 else 1 end "
                         "from generate_series(1, 200000) i; analyze list"))
      << db.error();
  const auto before = ListScans(db);
  ClaimRequest request;
  request.planids = {1, 2};
  request.holder = "host/1/0";
  request.now = 1000;
  request.lease_seconds = 60;
  request.alive = [](const std::string& h, int64_t) { return !h.empty(); };
  ArticleClaim c = ClaimNextArticle(db, request, 1);
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.id, 199992);  // the first queued row of plan 1 (i even)
  const auto after = ListScans(db);
  EXPECT_EQ(after.first, before.first) << "the claim read list whole";
  EXPECT_GT(after.second, before.second) << "the claim did not use list_queued";
}

}  // namespace
}  // namespace kestrin::storage
