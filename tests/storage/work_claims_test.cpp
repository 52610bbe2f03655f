// Claims with leases on a real SQLite file and on the test server: what may be claimed (the plan's
// one article in flight, its delay, its rest, a dead holder's rows), the
// marks a worker may still write once its hold is lost, the list step's one
// read per interval, and many threads with their own connections claiming
// from one queue at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/database.h"
#include "storage/errflag.h"
#include "storage/list_store.h"
#include "storage/schema.h"
#include "storage/work_claims.h"
#include "support/backend.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace kestrin::storage {
namespace {

constexpr int64_t kNow = 1'800'000'000;

class WorkClaims : public ::testing::TestWithParam<test::Backend> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::OpenNewDatabase(GetParam(), dir, db, true, &name));
  }
  // Plans 1..plans with `per_plan` queued articles each (ids in plan order).
  void Fill(int plans, int per_plan, int plandelay = 0) {
    ASSERT_TRUE(db.Execute("begin"));
    for (int p = 1; p <= plans; ++p) {
      Statement plan = db.Prepare("insert into plan (id, name, plandelay) values (:id, :name, :delay)");
      plan.Bind("id", p).Bind("name", "方案" + std::to_string(p)).Bind("delay", plandelay);
      ASSERT_TRUE(plan.Exec()) << plan.error();
      for (int n = 0; n < per_plan; ++n) {
        Statement st = db.Prepare("insert into list (planid, title, link) values (:p, :t, :l)");
        st.Bind("p", p).Bind("t", std::to_string(p) + "-" + std::to_string(n)).Bind("l", "http://x/" + std::to_string(n));
        ASSERT_TRUE(st.Exec()) << st.error();
      }
    }
    ASSERT_TRUE(db.Execute("commit"));
  }
  // Holders in `live` are alive; every other holder is dead.
  ClaimRequest Request(std::vector<int> plans, const std::string& holder, int64_t now = kNow) {
    ClaimRequest r;
    r.planids = std::move(plans);
    r.holder = holder;
    r.now = now;
    r.lease_seconds = 60;
    r.alive = [this](const std::string& h, int64_t) { return live.count(h) > 0; };
    return r;
  }

  test::TempDir dir;
  std::string name;  // the file or the server's connection string
  Database db;
  std::set<std::string> live = {"h/1/1", "h/1/2"};
};
INSTANTIATE_TEST_SUITE_P(Backends, WorkClaims, test::AllBackends(), test::BackendCaseName);

TEST_P(WorkClaims, APlanHasOneArticleInFlightAndADeadHoldersRowIsTakenAgain) {
  Fill(2, 3);
  ArticleClaim a = ClaimNextArticle(db, Request({1, 2}, "h/1/1"), kErrPages);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.planid, 1);
  EXPECT_EQ(a.id, 1);
  // Plan 1 has its article in flight: the second worker gets plan 2's first.
  ArticleClaim b = ClaimNextArticle(db, Request({1, 2}, "h/1/2"), kErrPages);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.id, 4);
  // Nothing more may start while both are alive.
  EXPECT_FALSE(ClaimNextArticle(db, Request({1, 2}, "h/1/3"), kErrPages).ok);

  // Worker 1 dies: its plan's slot and its article go to the next claimant,
  // which counts the death and learns the stage it died in.
  ASSERT_TRUE(RenewArticleLease(db, 1, 1, "h/1/1", kNow + 60, kErrDownload));
  live.erase("h/1/1");
  ArticleClaim c = ClaimNextArticle(db, Request({1, 2}, "h/1/3"), kErrPages);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.id, 1);
  EXPECT_TRUE(c.was_held);
  EXPECT_EQ(c.deaths, 1);
  EXPECT_EQ(c.stage, kErrDownload);

  // The dead worker's late writes find their hold gone.
  bool lost = false;
  EXPECT_FALSE(RenewArticleLease(db, 1, 1, "h/1/1", kNow + 60, kErrPost, &lost));
  EXPECT_TRUE(lost);
  std::string error;
  EXPECT_FALSE(MarkArticle(db, 1, kErrPostInDoubt, false, false, &error, "h/1/1"));
  EXPECT_EQ(error, kClaimLostError);
  EXPECT_TRUE(MarkArticle(db, 1, 0, false, true, &error, "h/1/3")) << error;
  EXPECT_EQ(db.QueryInt("select postflag*10+actionflag from list where id=1"), 11);
}

// A hold taken over from a program that did not die (paused, cut off from
// the server) counts no death, however often it happens; its stage is not
// the article's failure. A death after that counts from where it stood.
TEST_P(WorkClaims, AHoldTakenOverFromAProgramNotKnownDeadCountsNoDeath) {
  Fill(1, 1);
  std::set<std::string> died;
  auto request = [&](const std::string& holder, int64_t now) {
    ClaimRequest r = Request({1}, holder, now);
    r.died = [&](const std::string& h, int64_t) { return died.count(h) > 0; };
    return r;
  };
  int64_t now = kNow;
  std::string previous;
  for (const std::string holder : {"h/1/1", "h/1/2", "h/1/3"}) {
    SCOPED_TRACE(holder);
    live = {holder};
    ArticleClaim c = ClaimNextArticle(db, request(holder, now), kErrPages);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.id, 1);
    EXPECT_EQ(c.lapsed, !previous.empty());
    EXPECT_FALSE(c.was_held);
    EXPECT_EQ(c.deaths, 0);
    previous = holder;
    now += 120;  // past the lease
  }
  died = {"h/1/3"};
  live.clear();
  ArticleClaim c = ClaimNextArticle(db, request("h/1/4", now), kErrPages);
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_TRUE(c.was_held);
  EXPECT_FALSE(c.lapsed);
  EXPECT_EQ(c.deaths, 1);
  EXPECT_EQ(db.QueryInt("select claimdeaths from list where id=1"), 1);
}

// An article held by a live hand (a double-click) while its plan's slot is
// free is passed over, also by a plan that has run before (its run row
// there, the shortest claim); once that holder is dead it is taken over.
TEST_P(WorkClaims, AnArticleHeldByHandIsPassedOverWhileItsHolderLives) {
  Fill(2, 2);
  ArticleClaim first = ClaimNextArticle(db, Request({1}, "h/1/1"), kErrPages);
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_TRUE(MarkArticle(db, first.id, 0, false, true, nullptr, "h/1/1"));
  ASSERT_TRUE(ReleasePlanSlot(db, 1, "h/1/1"));
  ASSERT_TRUE(ClaimArticle(db, 2, "h/1/2", kErrPages).ok);

  ArticleClaim other = ClaimNextArticle(db, Request({1, 2}, "h/1/1", kNow + 1), kErrPages);
  ASSERT_TRUE(other.ok) << other.error;
  EXPECT_EQ(other.id, 3);
  EXPECT_EQ(db.QueryInt("select count(*) from list where id=2 and claimedby='h/1/2'"), 1);

  live.erase("h/1/2");
  ArticleClaim retaken = ClaimNextArticle(db, Request({1}, "h/1/1", kNow + 2), kErrPages);
  ASSERT_TRUE(retaken.ok) << retaken.error;
  EXPECT_EQ(retaken.id, 2);
  EXPECT_TRUE(retaken.was_held);
  EXPECT_EQ(retaken.deaths, 1);
}

TEST_P(WorkClaims, ArticleStartsKeepThePlansDelayAndItsRest) {
  Fill(1, 3, /*plandelay=*/30);
  ArticleClaim a = ClaimNextArticle(db, Request({1}, "h/1/1"), kErrPages);
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(MarkArticle(db, a.id, 0, false, true));
  ASSERT_TRUE(ReleasePlanSlot(db, 1, "h/1/1"));
  ArticleClaim early = ClaimNextArticle(db, Request({1}, "h/1/2", kNow + 29), kErrPages);
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.next_due, kNow + 30);
  EXPECT_TRUE(ClaimNextArticle(db, Request({1}, "h/1/2", kNow + 30), kErrPages).ok);
  ASSERT_TRUE(ReleaseClaim(db, 2, "h/1/2"));
  ASSERT_TRUE(ReleasePlanSlot(db, 1, "h/1/2"));

  // A rest: Retry-After when given, else 2, 4, 8 ... 60 s; a success resets.
  struct Step {
    std::optional<int> retry_after;
    int64_t rests;
  };
  const Step steps[] = {{std::nullopt, 2}, {std::nullopt, 4}, {7, 7},           {std::nullopt, 8},
                        {std::nullopt, 16}, {std::nullopt, 32}, {std::nullopt, 60}, {std::nullopt, 60}};
  for (const Step& s : steps) EXPECT_EQ(RestPlan(db, 1, kNow + 100, s.retry_after), kNow + 100 + s.rests);
  ArticleClaim resting = ClaimNextArticle(db, Request({1}, "h/1/1", kNow + 159), kErrPages);
  EXPECT_FALSE(resting.ok);
  EXPECT_EQ(resting.next_due, kNow + 160);
  ArticleClaim after_rest = ClaimNextArticle(db, Request({1}, "h/1/1", kNow + 160), kErrPages);
  ASSERT_TRUE(after_rest.ok);
  // A step that did not succeed gives the slot back and keeps the backoff;
  // a success ends it with the slot's release (and so does a list step's).
  ASSERT_TRUE(ReleasePlanSlot(db, 1, "h/1/1", false));
  EXPECT_EQ(ReadPlanRun(db, 1)->backoff, 60);
  ASSERT_TRUE(ReleaseClaim(db, after_rest.id, "h/1/1"));
  ASSERT_TRUE(ClaimNextArticle(db, Request({1}, "h/1/1", kNow + 190), kErrPages).ok);  // the plan's delay
  ASSERT_TRUE(ReleasePlanSlot(db, 1, "h/1/1", true));
  EXPECT_EQ(RestPlan(db, 1, kNow + 200, std::nullopt), kNow + 202);
  ASSERT_TRUE(ClaimListStep(db, Request({1}, "h/1/1", kNow + 202), 0, false).ok);
  ASSERT_TRUE(FinishListStep(db, 1, "h/1/1", true));
  EXPECT_EQ(RestPlan(db, 1, kNow + 300, std::nullopt), kNow + 302);
}

TEST_P(WorkClaims, AListIsReadOncePerIntervalHoweverManyAsk) {
  Fill(2, 0);
  ListClaim first = ClaimListStep(db, Request({1, 2}, "h/1/1"), 600, true);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.planid, 1);
  ListClaim second = ClaimListStep(db, Request({1, 2}, "h/1/2"), 600, true);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.planid, 2);
  ASSERT_TRUE(FinishListStep(db, 1, "h/1/1"));
  ASSERT_TRUE(FinishListStep(db, 2, "h/1/2"));
  ListClaim again = ClaimListStep(db, Request({1, 2}, "h/1/1", kNow + 599), 600, true);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.next_due, kNow + 600);
  // A plan with articles still queued is not read again.
  ASSERT_TRUE(db.Execute("insert into list (planid, title, link) values (1, 't', 'l')"));
  ListClaim later = ClaimListStep(db, Request({1, 2}, "h/1/1", kNow + 600), 600, true);
  ASSERT_TRUE(later.ok);
  EXPECT_EQ(later.planid, 2);
}

// After its post, an article whose files are still to go up is back in the
// queue (a run that dies in the upload is followed by one that finishes it)
// but held, with a lease, by the worker that posted it: another program on
// its own connection can neither take it (by hand or by a claim) nor mark
// it while the upload runs; the worker renews and marks it as it does any
// held article.
TEST_P(WorkClaims, FilesPendingAfterThePostStayHeldThroughTheUpload) {
  Fill(1, 1);
  const int64_t now = std::chrono::system_clock::to_time_t(db.Now());
  ArticleClaim a = ClaimNextArticle(db, Request({1}, "h/1/1", now), kErrPages);
  ASSERT_TRUE(a.ok) << a.error;
  std::string error;
  ASSERT_TRUE(MarkArticle(db, a.id, kErrPostInDoubt, false, false, &error, "h/1/1")) << error;
  ASSERT_TRUE(MarkFilesPending(db, a.id, "h/1/1", "/d", "a.jpg", &error, now + 60)) << error;
  // The plan's slot is free, as after a lease of it that ran out: only the
  // row's own hold keeps the upload to one program.
  ASSERT_TRUE(ReleasePlanSlot(db, 1, "h/1/1"));

  Database other;
  ASSERT_TRUE(other.Open(name, Database::Mode::kReadWrite)) << other.error();
  Claim by_hand = ClaimArticle(other, a.id, "m/2/0", kErrUpload, now + 60);
  EXPECT_FALSE(by_hand.ok);
  EXPECT_EQ(by_hand.held_by, "h/1/1");
  ClaimRequest elsewhere = Request({1}, "m/2/1", now + 1);
  elsewhere.alive = [&](const std::string&, int64_t lease) { return lease > elsewhere.now; };
  EXPECT_FALSE(ClaimNextArticle(other, elsewhere, kErrPages).ok);
  EXPECT_FALSE(MarkArticle(other, a.id, 0, false, true, &error, "m/2/1"));
  EXPECT_EQ(error, kClaimLostError);

  // The upload's stage renews the hold; its mark ends it.
  bool lost = true;
  EXPECT_TRUE(RenewArticleLease(db, a.id, 1, "h/1/1", now + 120, kErrUpload, &lost));
  EXPECT_FALSE(lost);
  ASSERT_TRUE(MarkArticle(db, a.id, 0, false, true, &error, "h/1/1")) << error;
  EXPECT_EQ(db.QueryInt("select actionflag*100+postflag*10+errflag from list where claimedby=''"), 110);

  // A post whose row a step by hand took meanwhile (a double-click on the
  // in-doubt row) does not put the row back under the poster's name.
  ASSERT_TRUE(db.Execute("insert into list (planid, title, link) values (1, 't2', 'l2')"));
  const int second = static_cast<int>(db.QueryInt("select max(id) from list").value_or(0));
  ASSERT_TRUE(ClaimArticle(db, second, "h/1/1", kErrPost, now + 60).ok);
  ASSERT_TRUE(MarkArticle(db, second, kErrPostInDoubt, false, false, &error, "h/1/1")) << error;
  ASSERT_TRUE(ClaimArticle(other, second, "m/2/0", kErrPages, now + 60).ok);
  EXPECT_FALSE(MarkFilesPending(db, second, "h/1/1", "/d", "b.jpg", &error, now + 60));
  EXPECT_EQ(error, kClaimLostError);
  EXPECT_EQ(db.QueryInt("select count(*) from list where claimedby='m/2/0' and id=" + std::to_string(second)), 1);
}

// Eight threads, each with its own connection, claim from ten plans until
// the queue is empty: every article is claimed exactly once and no plan ever
// has two in flight.
TEST_P(WorkClaims, ManyConnectionsClaimEachArticleOnce) {
  Fill(10, 20);
  std::mutex mutex;
  std::set<std::string> working;
  std::map<int, int> claimed;
  std::map<int, int> in_flight;
  std::atomic<bool> overlap{false};
  auto worker = [&](int n) {
    Database own;
    ASSERT_TRUE(own.Open(name, Database::Mode::kReadWrite));
    own.SetBusyTimeout(30000);
    const std::string holder = "h/1/" + std::to_string(n);
    ClaimRequest request;
    request.planids = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    request.holder = holder;
    request.now = kNow;
    request.lease_seconds = 60;
    request.alive = [&](const std::string& h, int64_t) {
      std::lock_guard lock(mutex);
      return working.count(h) > 0;
    };
    for (int idle = 0; idle < 50;) {
      {
        std::lock_guard lock(mutex);
        working.insert(holder);
      }
      ArticleClaim c = ClaimNextArticle(own, request, kErrPages);
      if (!c.ok) {
        ASSERT_TRUE(c.error.empty()) << c.error;
        std::lock_guard lock(mutex);
        working.erase(holder);
        ++idle;
        continue;
      }
      {
        std::lock_guard lock(mutex);
        ++claimed[c.id];
        if (++in_flight[c.planid] > 1) overlap = true;
      }
      std::this_thread::yield();
      {
        std::lock_guard lock(mutex);
        --in_flight[c.planid];
      }
      ASSERT_TRUE(MarkArticle(own, c.id, 0, false, true, nullptr, holder));
      ASSERT_TRUE(ReleasePlanSlot(own, c.planid, holder));
      std::lock_guard lock(mutex);
      working.erase(holder);
    }
  };
  std::vector<std::thread> threads;
  for (int n = 1; n <= 8; ++n) threads.emplace_back(worker, n);
  for (auto& t : threads) t.join();
  EXPECT_EQ(claimed.size(), 200u);
  for (const auto& [id, times] : claimed) EXPECT_EQ(times, 1) << id;
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(db.QueryInt("select count(*) from list where actionflag=0"), 0);
}


// What a claim makes of another program's hold on a server: it stands while
// its lease runs; after that a holder on this machine is dead only when its
// process is gone (a live one was paused), and one on another machine only
// once it has been silent for one more lease.
enum class HolderKind { kGone, kRunning, kElsewhere };
struct HoldCase {
  const char* name;
  HolderKind kind;
  int64_t lease_until;  // against kNow, with a lease of 60 s
  HoldState expected;
};
class JudgeHoldCases : public ::testing::TestWithParam<HoldCase> {};
INSTANTIATE_TEST_SUITE_P(
    Holds, JudgeHoldCases,
    ::testing::Values(HoldCase{"process gone, lease running", HolderKind::kGone, kNow + 5, HoldState::kLive},
                      HoldCase{"process gone, lease out", HolderKind::kGone, kNow - 1, HoldState::kDead},
                      HoldCase{"process paused, lease out", HolderKind::kRunning, kNow - 1, HoldState::kLapsed},
                      HoldCase{"process paused for hours", HolderKind::kRunning, kNow - 7200, HoldState::kLapsed},
                      HoldCase{"other machine, lease running", HolderKind::kElsewhere, kNow + 5, HoldState::kLive},
                      HoldCase{"other machine, one more lease", HolderKind::kElsewhere, kNow - 59, HoldState::kLive},
                      HoldCase{"other machine, silent two leases", HolderKind::kElsewhere, kNow - 60,
                               HoldState::kDead}),
    [](const ::testing::TestParamInfo<HoldCase>& info) { return test::CaseName(info.param.name, info.index); });

TEST_P(JudgeHoldCases, OnlyADeathCounts) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string holder;
  switch (GetParam().kind) {
    case HolderKind::kGone: {
      const pid_t child = fork();
      if (child == 0) _exit(0);
      ASSERT_GT(child, 0);
      waitpid(child, nullptr, 0);
      holder = std::string(host) + "/" + std::to_string(child) + "~0badcafe/1";
      break;
    }
    case HolderKind::kRunning:
      holder = std::string(host) + "/" + std::to_string(getppid()) + "~0badcafe/1";
      break;
    case HolderKind::kElsewhere:
      holder = "another-machine.invalid/4242~0badcafe/1";
      break;
  }
  EXPECT_EQ(JudgeHold(holder, GetParam().lease_until, kNow, 60), GetParam().expected) << holder;
}

}  // namespace
}  // namespace kestrin::storage
