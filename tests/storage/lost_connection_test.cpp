// A connection the server ended is told apart from a statement's own failure:
// the run waits for the server and opens the database again on the first,
// and records the second as it always did.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "storage/database.h"
#include "support/backend.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace kestrin::storage {
namespace {

using test::Backend;

class LostConnectionOn : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    name = test::NewDatabaseName(GetParam(), dir);
    ASSERT_FALSE(name.empty());
    ASSERT_TRUE(db.Open(name)) << db.error();
    ASSERT_TRUE(db.Execute("create table t (n integer not null unique)")) << db.error();
    ASSERT_TRUE(db.Execute("insert into t (n) values (1)")) << db.error();
  }
  test::TempDir dir;
  std::string name;
  Database db;
};

TEST_P(LostConnectionOn, StatementFailuresAreNotALostConnection) {
  const char* failing[] = {"insert into t (n) values (1)", "insert into t (n) values (null)",
                           "select * from no_such_table", "selec 1"};
  for (const char* sql : failing) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(db.Execute(sql));
    EXPECT_FALSE(db.connection_lost()) << db.error();
  }
  {
    // A statement after a failure inside a transaction fails too, on the
    // same live connection.
    Transaction tx(db, true);
    ASSERT_TRUE(tx.active());
    EXPECT_FALSE(db.Execute("insert into t (n) values (1)"));
    Statement next = db.Prepare("insert into t (n) values (:n)");
    if (db.is_server()) {
      EXPECT_FALSE(next.Bind("n", 2).Exec());
    }
    EXPECT_FALSE(db.connection_lost()) << db.error();
  }
  EXPECT_EQ(db.QueryInt("select count(*) from t"), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, LostConnectionOn, test::AllBackends(), test::BackendCaseName);

// (Named for the server half of the suite: a file has no server to end it.)
TEST(LostConnection, ASessionTheServerEndedIsLostUntilOpenedAgainOnPostgres) {
  test::TempDir dir;
  const std::string name = test::NewDatabaseName(Backend::kPostgres, dir);
  ASSERT_FALSE(name.empty());
  Database db;
  ASSERT_TRUE(db.Open(name)) << db.error();
  ASSERT_TRUE(db.Execute("create table t (n integer not null unique); insert into t (n) values (1)")) << db.error();
  const std::optional<int64_t> pid = db.QueryInt("select pg_backend_pid()");
  ASSERT_TRUE(pid);
  const std::string dbname = name.substr(name.find("@/") + 2, name.find('?') - name.find("@/") - 2);
  ASSERT_TRUE(test::PgServer::Shared().Sql(dbname, "select pg_terminate_backend(" + std::to_string(*pid) + ")"));

  Statement st = db.Prepare("select count(*) from t");
  EXPECT_FALSE(st.Step());
  EXPECT_FALSE(st.error().empty());
  EXPECT_TRUE(db.connection_lost()) << st.error();
  // Nothing goes through it any more: a transaction cannot begin.
  {
    Transaction tx(db, true);
    EXPECT_FALSE(tx.active());
  }
  EXPECT_TRUE(db.connection_lost());
  // Opened again, it works and is no longer lost.
  ASSERT_TRUE(db.Open(name, Database::Mode::kReadWrite)) << db.error();
  EXPECT_FALSE(db.connection_lost());
  EXPECT_EQ(db.QueryInt("select count(*) from t"), 1);
}

// Once one connection of the program finds the server lost, a connection
// that must not wait on it sends nothing (and one already waiting stops),
// while the others go on as before; the first connection that reaches the
// server again ends that, and the refusing ones connect again in place.
TEST(LostConnection, ConnectionsThatMustNotWaitRefuseWhileTheServerIsKnownLostOnPostgres) {
  test::TempDir dir;
  const std::string name = test::NewDatabaseName(Backend::kPostgres, dir);
  ASSERT_FALSE(name.empty());
  const std::string dbname = name.substr(name.find("@/") + 2, name.find('?') - name.find("@/") - 2);
  Database finder, waiting, idle, plain;
  for (Database* db : {&finder, &waiting, &idle, &plain}) ASSERT_TRUE(db->Open(name)) << db->error();
  waiting.SetRefuseWhileServerLost(true);
  idle.SetRefuseWhileServerLost(true);
  EXPECT_FALSE(idle.server_known_lost());
  // A statement the server takes 20 s over, waited on by another thread.
  waiting.HandOver();
  std::future<bool> slow = std::async(std::launch::async, [&] {
    const bool ok = waiting.Execute("select pg_sleep(20)");
    waiting.HandOver();
    return ok;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const std::optional<int64_t> pid = finder.QueryInt("select pg_backend_pid()");
  ASSERT_TRUE(pid);
  ASSERT_TRUE(test::PgServer::Shared().Sql(dbname, "select pg_terminate_backend(" + std::to_string(*pid) + ")"));
  const auto found = std::chrono::steady_clock::now();
  EXPECT_FALSE(finder.Execute("select 1"));
  ASSERT_TRUE(finder.connection_lost());

  ASSERT_EQ(slow.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "still waiting on the server";
  EXPECT_FALSE(slow.get());
  EXPECT_LT(std::chrono::steady_clock::now() - found, std::chrono::seconds(2));
  EXPECT_EQ(waiting.error(), "与数据库服务器的连接已断开，正在重新连接");
  EXPECT_TRUE(waiting.connection_lost());
  EXPECT_TRUE(idle.server_known_lost());
  EXPECT_FALSE(idle.Execute("select 1"));
  EXPECT_EQ(idle.error(), "与数据库服务器的连接已断开，正在重新连接");
  EXPECT_TRUE(idle.connection_lost());
  // A connection that may wait is not held back by what another found.
  EXPECT_EQ(plain.QueryInt("select 7"), 7) << plain.error();

  ASSERT_TRUE(finder.ReconnectServer()) << finder.error();
  EXPECT_FALSE(idle.server_known_lost());
  for (Database* db : {&waiting, &idle}) {
    Database::ReconnectStep step = Database::ReconnectStep::kPending;
    for (int i = 0; i < 500 && step == Database::ReconnectStep::kPending; ++i) {
      step = db->ReconnectServerStep();
      if (step == Database::ReconnectStep::kPending) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(step, Database::ReconnectStep::kDone) << db->error();
    EXPECT_EQ(db->QueryInt("select 8"), 8) << db->error();
  }
}

}  // namespace
}  // namespace kestrin::storage
