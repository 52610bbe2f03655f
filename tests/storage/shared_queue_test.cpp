// The queue as several programs share it: queueing the same links at once,
// links longer than a btree row, transactions inside transactions, and the
// clock leases are read against.
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <thread>

#include "storage/article_queries.h"
#include "storage/database.h"
#include "storage/list_store.h"
#include "storage/queue_store.h"
#include "support/backend.h"
#include "support/temp_dir.h"

namespace kestrin::storage {
namespace {

using test::Backend;

class SharedQueue : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { ASSERT_TRUE(test::OpenNewDatabase(GetParam(), dir_, db_, true, &name_)); }

  int64_t Rows() { return db_.QueryInt("select count(*) from list").value_or(-1); }

  test::TempDir dir_;
  Database db_;
  std::string name_;
};

// Two list steps (two machines, or one that outlived its lease beside its
// successor) queue the same 60 links at the same moment, under every
// duplicate test: each link is queued exactly as often as one step alone
// would queue it (chkmode 3 tests nothing: both steps' rows stay).
TEST_P(SharedQueue, TwoStepsQueueingTheSameLinksAtOnceQueueEachOnceUnderEveryTest) {
  constexpr int kLinks = 60;
  for (int chkmode : {0, 1, 2, 3}) {
    SCOPED_TRACE("chkmode " + std::to_string(chkmode));
    ASSERT_TRUE(db_.Execute("delete from list"));
    std::barrier start(2);
    auto step = [&](int planid) {
      Database db;
      ASSERT_TRUE(db.Open(name_, Database::Mode::kReadWrite)) << db.error();
      db.SetBusyTimeout(30000);
      start.arrive_and_wait();
      QueueBatch batch(db, planid, chkmode, false);
      ASSERT_TRUE(batch.ok()) << batch.error();
      for (int i = 0; i < kLinks; ++i) {
        const std::string link = "http://127.0.0.1/a/" + std::to_string(i);
        const std::string title = "标题" + std::to_string(i);
        std::optional<bool> seen = batch.Exists(link, title);
        ASSERT_TRUE(seen.has_value());
        if (!*seen) {
          ASSERT_TRUE(batch.Insert("http://127.0.0.1/list", title, link, "")) << batch.error();
        }
        // Let the other step's statements in between.
        std::this_thread::yield();
      }
      ASSERT_TRUE(batch.Commit()) << batch.error();
    };
    std::thread a(step, 1), b(step, 2);
    a.join();
    b.join();
    EXPECT_EQ(Rows(), chkmode == 3 ? 2 * kLinks : kLinks);
  }
}

// A link of 3,034 characters queues and is found again, as on KS.db: on a
// server a btree index refuses a row that long and failed the whole page.
TEST_P(SharedQueue, ALinkLongerThanAnIndexRowQueuesAndIsFound) {
  const std::string link = "http://127.0.0.1/" + std::string(3017, 'x');
  ASSERT_EQ(link.size(), 3034u);
  {
    QueueBatch batch(db_, 1, 0, false);
    ASSERT_TRUE(batch.ok()) << batch.error();
    EXPECT_EQ(batch.Exists(link, "长"), false);
    ASSERT_TRUE(batch.Insert("", std::string(3000, 't'), link, "")) << batch.error();
    ASSERT_TRUE(batch.Commit()) << batch.error();
  }
  QueueBatch again(db_, 1, 0, false);
  EXPECT_EQ(again.Exists(link, "长"), true) << again.error();
  EXPECT_EQ(Rows(), 1);
}

// A transaction inside another is a savepoint on both engines: its rollback
// undoes its own rows only, and a failed statement inside it leaves the
// outer transaction able to commit.
TEST_P(SharedQueue, ANestedTransactionIsASavepointOnBothEngines) {
  ASSERT_TRUE(db_.Execute("create table t (x integer unique)"));
  {
    Transaction outer(db_, true);
    ASSERT_TRUE(outer.active()) << db_.error();
    ASSERT_TRUE(db_.Execute("insert into t values (1)"));
    {
      Transaction inner(db_);
      ASSERT_TRUE(inner.active()) << db_.error();
      ASSERT_TRUE(db_.Execute("insert into t values (2)"));
      inner.Rollback();
    }
    {
      Transaction failing(db_);
      ASSERT_TRUE(failing.active()) << db_.error();
      EXPECT_FALSE(db_.Execute("insert into t values (1)"));  // the unique column refuses it
      failing.Rollback();
    }
    {
      Transaction kept(db_);
      ASSERT_TRUE(kept.active()) << db_.error();
      ASSERT_TRUE(db_.Execute("insert into t values (3)"));
      ASSERT_TRUE(kept.Commit()) << db_.error();
    }
    ASSERT_TRUE(outer.Commit()) << db_.error();
  }
  EXPECT_EQ(db_.QueryInt("select count(*) from t"), 2);
  EXPECT_EQ(db_.QueryInt("select sum(x) from t"), 4);
}

// Leases and rests are read against the database's clock: on a server its
// own, whatever this machine's says.
TEST_P(SharedQueue, NowIsTheServersClock) {
  if (GetParam() == Backend::kSqlite) {
    EXPECT_EQ(db_.ClockOffset().count(), 0);
    return;
  }
  const std::optional<int64_t> server =
      db_.QueryInt("select cast(floor(extract(epoch from clock_timestamp())) as bigint)");
  ASSERT_TRUE(server.has_value()) << db_.error();
  const int64_t ours = std::chrono::system_clock::to_time_t(db_.Now());
  EXPECT_LE(std::llabs(ours - *server), 1);
}

// The in-doubt mark reached the server but its answer was lost with the
// connection before the post left: the article goes back to the queue, and
// only such a row (a posted or otherwise marked one stays as it is).
TEST_P(SharedQueue, AnUnsentInDoubtMarkWhoseAnswerWasLostGoesBackToTheQueue) {
  ASSERT_TRUE(db_.Execute("insert into list (planid, title, link, actionflag, errflag, postflag, doubtby) values "
                          "(1, 'a', 'http://127.0.0.1/a', 1, 11, 0, 'w/1'), (1, 'b', 'http://127.0.0.1/b', 1, 11, 1, 'w/1'), "
                          "(1, 'c', 'http://127.0.0.1/c', 1, 9, 0, 'w/1')"));
  EXPECT_TRUE(RequeueUnsentInDoubt(db_, 1, "w/1"));
  EXPECT_FALSE(RequeueUnsentInDoubt(db_, 2, "w/1"));
  EXPECT_FALSE(RequeueUnsentInDoubt(db_, 3, "w/1"));
  EXPECT_EQ(db_.QueryInt("select actionflag*100+errflag from list where id=1"), 0);
  EXPECT_EQ(db_.QueryInt("select actionflag*100+errflag from list where id=2"), 111);
  EXPECT_EQ(db_.QueryInt("select actionflag*100+errflag from list where id=3"), 109);
}

// Worker w/1 wrote the in-doubt mark and lost its answer; while it waits for
// the server, the row may be settled or re-sent by hand and taken by another
// worker. Once back, w/1 gives the article back to the queue only when the
// mark is still its own: never a row whose post another worker has out or
// has done.
TEST_P(SharedQueue, ALostInDoubtMarkGoesBackOnlyWhileItIsStillTheWritersOwn) {
  const std::string me = "w/1", other = "w/2";
  struct Case {
    const char* name;
    std::function<void(Database&, int64_t)> meanwhile;
    bool requeued;
    const char* row;  // actionflag errflag postflag claimedby
  };
  auto resend = [](Database& db, int64_t id) {
    const int64_t ids[] = {id};
    EXPECT_EQ(SettlePostsInDoubt(db, ids, false), 1);
  };
  auto take = [&](Database& db, int64_t id) {
    resend(db, id);
    EXPECT_TRUE(ClaimArticle(db, static_cast<int>(id), other, 0).ok);
  };
  const Case cases[] = {
      {"untouched", [](Database&, int64_t) {}, true, "0 0 0 "},
      {"re-sent and in another worker's hands",
       [&](Database& db, int64_t id) { take(db, id); }, false, "0 0 0 w/2"},
      {"re-sent and marked in doubt by another worker",
       [&](Database& db, int64_t id) {
         take(db, id);
         EXPECT_TRUE(MarkArticle(db, static_cast<int>(id), 11, false, false, nullptr, other));
       },
       false, "1 11 0 "},
      {"re-sent and marked in doubt by a step without a lease",
       [&](Database& db, int64_t id) {
         resend(db, id);
         EXPECT_TRUE(MarkArticle(db, static_cast<int>(id), 11, false, false));
       },
       false, "1 11 0 "},
      {"re-sent and posted by another worker",
       [&](Database& db, int64_t id) {
         take(db, id);
         EXPECT_TRUE(MarkArticle(db, static_cast<int>(id), 0, false, true, nullptr, other));
       },
       false, "1 0 1 "},
      {"sent back and marked processed again by hand",
       [](Database& db, int64_t id) {
         const int64_t ids[] = {id};
         EXPECT_EQ(MarkArticles(db, ids, FlagChange{false, std::nullopt}), 1);
         EXPECT_EQ(MarkArticles(db, ids, FlagChange{true, std::nullopt}), 1);
       },
       false, "1 11 0 "},
      {"confirmed posted by hand",
       [](Database& db, int64_t id) {
         const int64_t ids[] = {id};
         EXPECT_EQ(SettlePostsInDoubt(db, ids, true), 1);
       },
       false, "1 0 1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_.Execute("delete from list"));
    ASSERT_TRUE(db_.Execute("insert into list (planid, title, link) values (1, 'a', 'http://127.0.0.1/a')"));
    const int64_t id = db_.LastInsertId();
    ASSERT_TRUE(ClaimArticle(db_, static_cast<int>(id), me, 0).ok);
    std::string error;
    ASSERT_TRUE(MarkArticle(db_, static_cast<int>(id), 11, false, false, &error, me)) << error;
    c.meanwhile(db_, id);
    EXPECT_EQ(RequeueUnsentInDoubt(db_, static_cast<int>(id), me), c.requeued);
    Statement row = db_.Prepare("select actionflag, errflag, postflag, claimedby from list where id=:id");
    row.Bind("id", id);
    ASSERT_TRUE(row.Step()) << row.error();
    EXPECT_EQ(std::to_string(row.Int(0)) + " " + std::to_string(row.Int(1)) + " " + std::to_string(row.Int(2)) +
                  " " + row.Text(3),
              c.row);
  }
}

// Sorting by title or link and the title filter give the same rows in the
// same order on both engines: texts by their code points, empty ones first
// going up and last going down, letter case folded for ASCII letters only.
TEST_P(SharedQueue, TitlesSortAndMatchAlikeOnBothEngines) {
  ASSERT_TRUE(db_.Execute("insert into list (id, planid, title, link) values "
                          "(1, 1, 'b', 'http://127.0.0.1/b'), (2, 1, 'B', 'http://127.0.0.1/B'), "
                          "(3, 1, 'ä', 'http://127.0.0.1/%C3%A4'), (4, 1, 'Ä', 'http://127.0.0.1/a'), "
                          "(5, 1, null, 'http://127.0.0.1/z'), (6, 1, 'a b', 'http://127.0.0.1/Z'), "
                          "(7, 1, '中文', 'http://127.0.0.1/_')"));
  struct Case {
    const char* name;
    ArticleOrder order;
    bool descending;
    std::optional<std::string> contains;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {"title up", ArticleOrder::kTitle, false, std::nullopt, {5, 2, 6, 1, 4, 3, 7}},
      {"title down", ArticleOrder::kTitle, true, std::nullopt, {7, 3, 4, 1, 6, 2, 5}},
      {"link up", ArticleOrder::kLink, false, std::nullopt, {3, 2, 6, 7, 4, 1, 5}},
      {"filter folds ASCII", ArticleOrder::kId, false, "B", {1, 2, 6}},
      {"filter keeps other letters apart", ArticleOrder::kId, false, "ä", {3}},
      {"filter on Chinese", ArticleOrder::kId, false, "文", {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArticleFilter filter;
    filter.order = c.order;
    filter.descending = c.descending;
    filter.title_contains = c.contains;
    std::vector<int64_t> ids;
    std::string error;
    ASSERT_TRUE(ListArticleIds(db_, filter, ids, &error)) << error;
    EXPECT_EQ(ids, c.ids);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, SharedQueue, test::AllBackends(), test::BackendCaseName);

}  // namespace
}  // namespace kestrin::storage
