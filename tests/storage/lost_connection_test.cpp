// A connection the server ended is told apart from a statement's own failure:
// the run waits for the server and opens the database again on the first,
// and records the second as it always did.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace kestrin::storage
