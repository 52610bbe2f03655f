// The article queue under real SQLite conditions: a batch that meets a full
// disk, a lock or a read-only file; the duplicate test's letter case; and
// the query plans of the duplicate test and of the next-article pick.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collect/list_collect.h"
#include "run/controller.h"
#include "run/log_sink.h"
#include "storage/settings.h"
#include "storage/article_queries.h"
#include "storage/database.h"
#include "storage/errflag.h"
#include "storage/list_store.h"
#include "storage/queue_store.h"
#include "storage/records.h"
#include "storage/schema.h"
#include "support/backend.h"
#include "support/temp_dir.h"

namespace kestrin::storage {
namespace {

class Queue : public ::testing::TestWithParam<test::Backend> {
 protected:
  void SetUp() override { ASSERT_TRUE(test::OpenNewDatabase(GetParam(), dir, db)); }
  int64_t Rows() { return db.QueryInt("select count(*) from list").value_or(-1); }
  // Leaves room for about `pages` more pages on this connection: writes
  // beyond it fail with SQLITE_FULL, as on a full disk.
  void LimitPages(int pages) {
    int64_t now = db.QueryInt("pragma page_count").value_or(0);
    ASSERT_TRUE(db.Execute("pragma max_page_count=" + std::to_string(now + pages)));
  }

  test::TempDir dir;
  Database db;
};
INSTANTIATE_TEST_SUITE_P(Backends, Queue, test::AllBackends(), test::BackendCaseName);

// Faults of the file (a full disk, a lock) and SQLite's query plans.
class QueueOnSqlite : public Queue {};
INSTANTIATE_TEST_SUITE_P(Backends, QueueOnSqlite, ::testing::Values(test::Backend::kSqlite),
                         test::BackendCaseName);

TEST_P(QueueOnSqlite, FullDiskEndsTheBatchAndKeepsNoneOfItsRows) {
  LimitPages(40);
  QueueBatch batch(db, 1, 3, false);  // chkmode 3: every link is inserted
  ASSERT_TRUE(batch.ok()) << batch.error();
  const std::string title(3000, 'x');
  int inserted = 0, first_failure = -1;
  for (int i = 0; i < 200; ++i) {
    std::string n = std::to_string(i);
    if (batch.Insert("http://127.0.0.1/list", title + n, "http://127.0.0.1/a/" + n, ""))
      ++inserted;
    else if (first_failure < 0)
      first_failure = i;
  }
  ASSERT_GT(first_failure, 0) << "the page limit was never reached";
  // Nothing is written once the disk was full, not even row by row outside
  // the transaction.
  EXPECT_EQ(inserted, first_failure);
  EXPECT_FALSE(batch.ok());
  EXPECT_FALSE(batch.Commit());
  EXPECT_NE(batch.error().find("磁盘已满"), std::string::npos) << batch.error();
  EXPECT_EQ(Rows(), 0);

  // With room again the same connection queues normally.
  ASSERT_TRUE(db.Execute("pragma max_page_count=1073741823"));
  QueueBatch next(db, 1, 0, false);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_TRUE(next.Insert("http://127.0.0.1/list", "t", "http://127.0.0.1/a/1", ""));
  EXPECT_TRUE(next.Commit()) << next.error();
  EXPECT_EQ(Rows(), 1);
}

// A list step's queueing (as the run does it) against each fault: the step
// fails, its red line names the cause, and no row of the list stays.
TEST_P(QueueOnSqlite, ListStepFailsWholeAndSaysWhyOnEachFault) {
  struct Case {
    const char* name;
    const char* cause;
  } cases[] = {{"full", "磁盘已满"}, {"locked", "数据库正被其他程序使用"}, {"readonly", "数据库文件只读"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.Execute("delete from list"));
    Database other;
    Database reader;
    Database* target = &db;
    std::string name = c.name;
    if (name == "full") {
      LimitPages(40);
    } else if (name == "locked") {
      ASSERT_TRUE(other.Open(db.path()));
      ASSERT_TRUE(other.Execute("begin immediate; insert into plan(name) values('x')"));
      sqlite3_busy_timeout(db.handle(), 100);
    } else {
      ASSERT_TRUE(reader.Open(db.path(), Database::Mode::kReadOnly)) << reader.error();
      target = &reader;
    }
    storage::TRDATABASE settings;
    run::LogSink log;
    run::LogRecorder lines(log);
    run::RunState state;
    state.BeginWork();
    run::StepContext ctx{*target, settings, log, state};
    TRDataPlan plan;
    plan.id = 1;
    plan.chkmode = 0;
    TRDataFile file;
    file.listlink = "http://127.0.0.1/list";
    run::ListStepData data{ctx, plan, file, {}, {}, {}, 0};
    for (int i = 0; i < 200; ++i) {
      std::string n = std::to_string(i);
      data.entries.push_back({"http://127.0.0.1/a/" + n, std::string(3000, 't') + n, ""});
    }
    EXPECT_FALSE(collect::QueueListItems(data));
    EXPECT_EQ(data.queued, 0);
    bool named = false;
    for (const auto& line : lines.Lines(run::Pane::kWork))
      if (line.colour == run::Colour::kRed && line.text.find(c.cause) != std::string::npos) named = true;
    EXPECT_TRUE(named) << "no red line names " << c.cause;
    EXPECT_FALSE(lines.Contains(run::Pane::kWork, "采集文章列表更新结束"));
    other.Close();
    sqlite3_busy_timeout(db.handle(), 3000);
    ASSERT_TRUE(db.Execute("pragma max_page_count=1073741823"));
    EXPECT_EQ(Rows(), 0);
  }
}

// A changed list rule makes the queued articles not yet published stale:
// they go, from every plan, whatever their other flags; published ones stay.
// A connection that cannot write says so and deletes nothing.
TEST_P(Queue, DroppingUnpublishedArticlesKeepsThePublishedOnes) {
  ASSERT_TRUE(db.Execute(
      "insert into list (planid, title, link, actionflag, postflag, errflag) values "
      "(1, 'a', 'http://127.0.0.1/a', 0, 0, 0), (1, 'b', 'http://127.0.0.1/b', 1, 0, 2), "
      "(2, 'c', 'http://127.0.0.1/c', 1, 1, 0), (3, 'd', 'http://127.0.0.1/d', 1, 0, 0), "
      "(3, 'e', 'http://127.0.0.1/e', 1, 1, 1)"));
  EXPECT_EQ(CountUnpublishedArticles(db), 3);

  Database reader;
  ASSERT_TRUE(reader.Open(db.path(), Database::Mode::kReadOnly)) << reader.error();
  EXPECT_EQ(DropUnpublishedArticles(reader), -1);
  EXPECT_FALSE(reader.error().empty());
  EXPECT_EQ(Rows(), 5);

  EXPECT_EQ(DropUnpublishedArticles(db), 3);
  EXPECT_EQ(CountUnpublishedArticles(db), 0);
  EXPECT_EQ(db.QueryInt("select count(*) from list where postflag=1").value_or(-1), 2);
  EXPECT_EQ(DropUnpublishedArticles(db), 0);
}

// A posted mark records when it was written; the queue time (which names
// the download folders) stays, and other marks record no post time.
TEST_P(Queue, PostedMarkRecordsThePostTimeAndKeepsTheQueueTime) {
  ASSERT_TRUE(db.Execute(
      "insert into list (planid, title, link, posttime) values "
      "(1, 'posted', 'http://127.0.0.1/a', '2024-01-02 03:04:05'), "
      "(1, 'skipped', 'http://127.0.0.1/b', '2024-01-02 03:04:05')"));
  const struct {
    int id;
    int errflag;
    bool chk, post;
    bool has_post_time;
  } cases[] = {{1, 0, false, true, true}, {2, 2, true, false, false}};
  auto now = db.Prepare(std::string("select ") + std::string(db.Sql(kSqliteNow, kServerNow)));
  ASSERT_TRUE(now.Step());
  const std::string today = now.Text(0).substr(0, 10);
  for (const auto& c : cases) {
    ASSERT_TRUE(MarkArticle(db, c.id, c.errflag, c.chk, c.post));
    auto row = db.Prepare("select posttime, postedtime from list where id=:id");
    row.Bind("id", c.id);
    ASSERT_TRUE(row.Step());
    EXPECT_EQ(row.Text(0), "2024-01-02 03:04:05") << c.id;
    EXPECT_EQ(row.Text(1).substr(0, 10), c.has_post_time ? today : "") << c.id;
  }
}

// 发布时间 follows the post: settling a post in doubt as published or
// posting a row again writes the time of that post; every way back into
// the queue clears it; a posted row whose files or replies follow keeps it.
TEST_P(Queue, PostTimeFollowsSettlingReSendingAndRequeueing) {
  const std::string old = "2020-01-02 03:04:05";
  const struct {
    const char* name;
    int actionflag, postflag, errflag;
    bool had_time;
    std::function<bool(int64_t)> act;
    const char* expect;  // "old", "now" or "" (none)
  } cases[] = {
      {"settled_as_posted", 1, 0, kErrPostInDoubt, false,
       [&](int64_t id) { return SettlePostsInDoubt(db, std::span(&id, 1), true) == 1; }, "now"},
      {"in_doubt_sent_again", 1, 0, kErrPostInDoubt, true,
       [&](int64_t id) { return SettlePostsInDoubt(db, std::span(&id, 1), false) == 1; }, ""},
      {"published_marked_to_send_again", 1, 1, 0, true,
       [&](int64_t id) { return MarkArticles(db, std::span(&id, 1), {false, false}) == 1; }, ""},
      {"processed_mark_cleared", 1, 1, 0, true,
       [&](int64_t id) { return MarkArticles(db, std::span(&id, 1), {false, std::nullopt}) == 1; }, ""},
      {"marked_processed_only", 1, 1, 0, true,
       [&](int64_t id) { return MarkArticles(db, std::span(&id, 1), {true, std::nullopt}) == 1; }, "old"},
      {"marked_sent_by_hand", 1, 0, 0, false,
       [&](int64_t id) { return MarkArticles(db, std::span(&id, 1), {true, true}) == 1; }, "now"},
      {"requeued_before_post", 1, 0, kErrPostInDoubt, true,
       [&](int64_t id) { return RequeueArticle(db, static_cast<int>(id)); }, ""},
      // A time left on an unposted row (an older version kept it) is not
      // the time of this post.
      {"posted_again_with_a_stale_time", 0, 0, 0, true,
       [&](int64_t id) { return MarkArticle(db, static_cast<int>(id), 0, false, true); }, "now"},
      {"files_pending_then_up", 0, 1, kErrUpload, true,
       [&](int64_t id) { return MarkArticle(db, static_cast<int>(id), 0, false, true); }, "old"},
      {"failed_without_post", 0, 0, 0, false,
       [&](int64_t id) { return MarkArticle(db, static_cast<int>(id), 5, false, false); }, ""},
  };
  auto now = db.Prepare(std::string("select ") + std::string(db.Sql(kSqliteNow, kServerNow)));
  ASSERT_TRUE(now.Step());
  const std::string today = now.Text(0).substr(0, 10);
  for (const auto& c : cases) {
    auto add = db.Prepare(
        "insert into list (planid, title, link, posttime, actionflag, postflag, errflag, postedtime) "
        "values (1, :t, :l, :q, :a, :p, :e, :d)");
    add.Bind("t", c.name).Bind("l", std::string("http://127.0.0.1/") + c.name).Bind("q", old)
        .Bind("a", c.actionflag).Bind("p", c.postflag).Bind("e", c.errflag);
    if (c.had_time) add.Bind("d", old);
    else add.BindNull("d");
    ASSERT_TRUE(add.Exec()) << c.name << ": " << add.error();
    const int64_t id = db.QueryInt("select max(id) from list").value_or(-1);
    ASSERT_TRUE(c.act(id)) << c.name;
    auto row = db.Prepare("select postedtime from list where id=:id");
    row.Bind("id", id);
    ASSERT_TRUE(row.Step()) << c.name;
    const std::string at = row.Text(0);
    const std::string want = c.expect;
    if (want == "now") EXPECT_EQ(at.substr(0, 10), today) << c.name;
    else if (want == "old") EXPECT_EQ(at, old) << c.name;
    else EXPECT_EQ(at, "") << c.name;
  }
}

TEST_P(Queue, DuplicateTestIgnoresAsciiLetterCase) {
  ASSERT_TRUE(db.Execute(
      "insert into list(planid,title,link) values"
      "(1,'Apple launches','http://127.0.0.1/news/a1.html'),"
      "(2,'Ärger im Büro','http://127.0.0.1/other/B2.html')"));
  struct Case {
    int chkmode;
    bool selfchk;
    const char* link;
    const char* title;
    bool exists;
  } cases[] = {
      {0, false, "http://127.0.0.1/news/A1.HTML", "x", true},
      {0, false, "HTTP://127.0.0.1/NEWS/a1.html", "x", true},
      {0, false, "http://127.0.0.1/news/a2.html", "Apple launches", false},
      {1, false, "http://x/1", "APPLE LAUNCHES", true},
      {1, false, "http://x/1", "apple launches", true},
      {1, false, "http://x/1", "Apple launched", false},
      {1, false, "http://x/1", "ÄRGER IM BüRO", true},   // ASCII letters only:
      {1, false, "http://x/1", "ärger im büro", false},  // Ä/ä are not folded
      {2, false, "http://127.0.0.1/NEWS/A1.html", "apple LAUNCHES", true},
      {2, false, "http://127.0.0.1/news/a1.html", "Pear", false},
      {0, true, "http://127.0.0.1/news/A1.html", "x", true},    // plan 1's own row
      {0, true, "http://127.0.0.1/other/b2.html", "x", false},  // plan 2's row
      {1, true, "http://x", "ÄRGER IM BüRO", false},
  };
  for (const auto& c : cases) {
    QueueBatch batch(db, 1, c.chkmode, c.selfchk);
    ASSERT_TRUE(batch.ok()) << batch.error();
    std::optional<bool> exists = batch.Exists(c.link, c.title);
    ASSERT_TRUE(exists.has_value());
    EXPECT_TRUE(batch.ok()) << batch.error();
    EXPECT_EQ(*exists, c.exists) << "chkmode " << c.chkmode << (c.selfchk ? " selfchk " : " ")
                                 << c.link << " / " << c.title;
  }
}

// Query plans of every SELECT the action runs on `db`, read with EXPLAIN
// QUERY PLAN on the statement's text with its values filled in.
template <typename F>
std::vector<std::string> QueryPlans(Database& db, F&& action) {
  std::vector<std::string> sql;
  sqlite3_trace_v2(
      db.handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* p, void*) {
        char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
        if (text) static_cast<std::vector<std::string>*>(ctx)->push_back(text);
        sqlite3_free(text);
        return 0;
      },
      &sql);
  action();
  sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
  std::vector<std::string> plans;
  for (const auto& s : sql) {
    if (!s.starts_with("select") && !s.starts_with("with")) continue;
    Statement st = db.Prepare("explain query plan " + s);
    std::string plan = s + "\n";
    while (st.Step()) plan += "  " + st.Text("detail") + "\n";
    plans.push_back(plan);
  }
  return plans;
}

bool ScansList(const std::string& plan) {
  return plan.find("\n  SCAN list") != std::string::npos;
}

TEST_P(QueueOnSqlite, DuplicateQueriesUseTheCaseFreeIndexes) {
  for (int chkmode : {0, 1, 2}) {
    for (bool selfchk : {false, true}) {
      QueueBatch batch(db, 1, chkmode, selfchk);
      ASSERT_TRUE(batch.ok());
      auto plans = QueryPlans(db, [&] { batch.Exists("http://127.0.0.1/A", "Title"); });
      ASSERT_EQ(plans.size(), 1u);
      EXPECT_FALSE(ScansList(plans[0])) << plans[0];
      EXPECT_NE(plans[0].find("_nocase"), std::string::npos) << plans[0];
    }
  }
}

TEST_P(Queue, NextArticlePickReadsThePlanIndexForEveryFilter) {
  // Plans 1 to 3 with processed rows first, then a few unprocessed ones.
  ASSERT_TRUE(db.Execute(
      "with recursive n(i) as (select 1 union all select i+1 from n where i<3000) "
      "insert into list(planid,title,link,actionflag) "
      "select 1 + i % 3, 't' || i, 'http://127.0.0.1/' || i, 1 from n"));
  ASSERT_TRUE(db.Execute(
      "insert into list(id,planid,title,link,actionflag) values"
      "(5001,3,'a','http://127.0.0.1/a',0),(5002,2,'b','http://127.0.0.1/b',0),"
      "(5003,3,'c','http://127.0.0.1/c',0),(5004,1,'d','http://127.0.0.1/d',1)"));
  ASSERT_TRUE(db.Execute("analyze"));
  struct Case {
    const char* name;
    std::function<std::optional<int>()> pick;
    std::optional<int> expected;
  } cases[] = {
      {"one plan", [&] { return FirstQueuedArticle(db, 2); }, 5002},
      {"plan without rows", [&] { return FirstQueuedArticle(db, 9); }, std::nullopt},
      {"all plans", [&] { return FirstQueuedArticle(db, std::nullopt); }, 5001},
      {"set of plans", [&] { return FirstQueuedArticleOf(db, {2, 3}, {}); }, 5001},
      {"set skipping", [&] { return FirstQueuedArticleOf(db, {1, 3}, {5001}); }, 5003},
      {"set all skipped", [&] { return FirstQueuedArticleOf(db, {3}, {5001, 5003}); }, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<int> got;
    if (db.is_server()) {
      EXPECT_EQ(c.pick(), c.expected) << c.name;
      continue;
    }
    auto plans = QueryPlans(db, [&] { got = c.pick(); });
    EXPECT_EQ(got, c.expected) << c.name;
    ASSERT_FALSE(plans.empty()) << c.name;
    for (const auto& plan : plans) {
      EXPECT_FALSE(ScansList(plan)) << c.name << ": " << plan;
      EXPECT_NE(plan.find("list_plan_action"), std::string::npos) << c.name << ": " << plan;
    }
  }
}

}  // namespace
}  // namespace kestrin::storage

namespace kestrin::storage {
namespace {

class QueueOnServer : public Queue {};
INSTANTIATE_TEST_SUITE_P(Backends, QueueOnServer, ::testing::Values(test::Backend::kPostgres),
                         test::BackendCaseName);

// How often the server read list whole and through each case-free index.
struct Scans {
  int64_t whole = 0, link = 0, title = 0;
};
Scans ReadScans(Database& db) {
  // This session's counts reach the statistics when a transaction ends.
  db.Execute("select pg_stat_force_next_flush()");
  db.Execute("select pg_stat_clear_snapshot()");
  Scans s;
  s.whole = db.QueryInt("select seq_scan from pg_stat_user_tables where relname='list'").value_or(-1);
  s.link = db.QueryInt("select idx_scan from pg_stat_user_indexes where indexrelname='list_link_nocase'").value_or(-1);
  s.title = db.QueryInt("select idx_scan from pg_stat_user_indexes where indexrelname='list_title_nocase'").value_or(-1);
  return s;
}

// The server's duplicate statements are answered by the expression indexes
// on lower(…), never by reading the table whole, at 20,000 rows.
TEST_P(QueueOnServer, DuplicateQueriesUseTheCaseFreeIndexes) {
  ASSERT_TRUE(db.Execute("insert into list(planid,title,link,actionflag) select 1 + i % 3, 't' || i, "
                         "'http://127.0.0.1/' || i, 1 from generate_series(1, 20000) i; analyze list"));
  for (int chkmode : {0, 1, 2}) {
    for (bool selfchk : {false, true}) {
      SCOPED_TRACE("chkmode " + std::to_string(chkmode) + (selfchk ? " selfchk" : ""));
      const Scans before = ReadScans(db);
      {
        QueueBatch batch(db, 1, chkmode, selfchk);
        ASSERT_TRUE(batch.ok()) << batch.error();
        EXPECT_EQ(batch.Exists("HTTP://127.0.0.1/78", "T78"), std::optional<bool>(true));
        ASSERT_TRUE(db.Execute("select pg_stat_force_next_flush()"));
      }  // the batch's transaction ends: its counts reach the statistics
      const Scans after = ReadScans(db);
      EXPECT_EQ(after.whole, before.whole);
      EXPECT_GT(after.link + after.title, before.link + before.title);
    }
  }
}

}  // namespace
}  // namespace kestrin::storage
