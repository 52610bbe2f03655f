#include "storage/database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "storage/pg_driver.h"
#include "support/backend.h"
#include "support/temp_dir.h"

namespace kestrin::storage {
namespace {

using test::Backend;

class DatabaseOn : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { ASSERT_TRUE(test::OpenNewDatabase(GetParam(), dir, db, false)); }
  test::TempDir dir;
  Database db;
};

TEST_P(DatabaseOn, NamedParametersAndNullReadings) {
  ASSERT_TRUE(db.Execute(db.Sql("create table t (id integer primary key autoincrement, Name text, flag integer, "
                                "n integer, r real)",
                                "create table t (id serial primary key, Name text, flag integer, n integer, "
                                "r double precision)")))
      << db.error();
  auto ins = db.Prepare("insert into t (Name, flag, n, r) values (:name, :flag, :n, :r)");
  ASSERT_TRUE(ins.Bind("name", "标题").Bind("flag", -1).BindNull("n").Bind("r", 0.1).Exec()) << ins.error();
  EXPECT_EQ(db.LastInsertId(), 1);
  ins.Reset();
  ASSERT_TRUE(ins.BindNull("name").BindNull("flag").Bind("n", 7).Bind("r", 2.5).Exec()) << ins.error();
  EXPECT_EQ(db.LastInsertId(), 2);

  auto sel = db.Prepare("select * from t order by id");
  ASSERT_TRUE(sel.Step()) << sel.error();
  EXPECT_EQ(sel.Text("NAME"), "标题");  // column names ignore letter case
  EXPECT_TRUE(sel.Bool("flag"));        // a stored -1 reads as true
  EXPECT_EQ(sel.Int("n", 30), 30);      // null reads as the caller's default
  EXPECT_TRUE(sel.IsNull("n"));
  EXPECT_DOUBLE_EQ(sel.Real("r"), 0.1);  // a double travels exactly
  ASSERT_TRUE(sel.Step());
  EXPECT_EQ(sel.Text("name"), "");
  EXPECT_FALSE(sel.Bool("flag"));
  EXPECT_EQ(sel.Int("n"), 7);
  EXPECT_FALSE(sel.Step());
  // A finished statement runs again on the next step.
  EXPECT_TRUE(sel.Step());
  EXPECT_EQ(sel.Int("id"), 1);
}

// The same name twice is one parameter; quoted identifiers in any letter
// case name the same column; colons inside literals and casts stay.
TEST_P(DatabaseOn, ParametersIdentifiersAndChanges) {
  ASSERT_TRUE(db.Execute("create table Glist (G_id integer, G_name text)"));
  auto ins = db.Prepare("insert into \"Glist\" (\"G_id\", G_name) values (:g, 'a:b' || :n || :n)");
  ASSERT_TRUE(ins.Bind("g", 3).Bind("n", "3").Exec()) << ins.error();
  ASSERT_TRUE(ins.Bind("g", 4).Bind("n", "4").Exec()) << ins.error();
  auto up = db.Prepare("update glist set g_name = g_name || ':x' where g_id >= :g");
  ASSERT_TRUE(up.Bind("g", 3).Exec());
  EXPECT_EQ(db.Changes(), 2);
  auto sel = db.Prepare("select G_name from GLIST where G_id = :g");
  ASSERT_TRUE(sel.Bind("g", 4).Step()) << sel.error();
  EXPECT_EQ(sel.Text(0), "a:b44:x");
  const std::vector<std::string> columns = db.Columns("Glist");
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_TRUE(EqualsNoCase(columns[0], "g_id"));
  EXPECT_TRUE(db.TableExists("GLIST"));
  EXPECT_FALSE(db.TableExists("nothere"));
}

// A failed statement inside a transaction leaves nothing of it: commit says
// it failed and keeps the statement's error (the server can only roll such a
// transaction back; SQLite here rolls back what the caller asks).
TEST_P(DatabaseOn, FailedTransactionLeavesNothing) {
  ASSERT_TRUE(db.Execute("create table t (n integer not null)"));
  {
    Transaction tx(db, true);
    ASSERT_TRUE(tx.active());
    ASSERT_TRUE(db.Execute("insert into t values (1)"));
    auto bad = db.Prepare("insert into t values (:n)");
    EXPECT_FALSE(bad.BindNull("n").Exec());
    EXPECT_FALSE(bad.error().empty());
    if (db.is_server()) {
      EXPECT_TRUE(db.transaction_failed());
      EXPECT_FALSE(tx.Commit());
      EXPECT_NE(db.error().find("null"), std::string::npos) << db.error();
    }
  }
  EXPECT_EQ(db.QueryInt("select count(*) from t").value_or(-1), 0);
  EXPECT_FALSE(db.in_transaction());
}

// A statement run again is kept prepared on a server: it still answers
// after its table gained a column (a kept "select *" would fail with
// "cached plan must not change result type"), whether the column came
// through a statement or through Execute, and one first kept inside a
// transaction that was rolled back runs after it.
TEST_P(DatabaseOn, StatementsRunAgainFollowTheirTable) {
  ASSERT_TRUE(db.Execute("create table t (id integer, name text); insert into t values (1, 'a')")) << db.error();
  const char* kRead = "select * from t where id = :id";
  auto read = [&](int columns) {
    for (int run = 0; run < 3; ++run) {
      auto sel = db.Prepare(kRead);
      ASSERT_TRUE(sel.Bind("id", 1).Step()) << sel.error();
      EXPECT_EQ(sel.ColumnCount(), columns);
      EXPECT_EQ(sel.Text("name"), "a");
    }
  };
  read(2);
  ASSERT_TRUE(db.Prepare("alter table t add column extra integer default 7").Exec()) << db.error();
  read(3);
  ASSERT_TRUE(db.Execute("alter table t add column more text default 'x'")) << db.error();
  read(4);

  const char* kCount = "select count(*) from t where id >= :id";
  {
    Transaction tx(db, true);
    for (int run = 0; run < 2; ++run) {
      auto count = db.Prepare(kCount);
      ASSERT_TRUE(count.Bind("id", 0).Step()) << count.error();
    }
    tx.Rollback();
  }
  auto count = db.Prepare(kCount);
  ASSERT_TRUE(count.Bind("id", 0).Step()) << count.error();
  EXPECT_EQ(count.Int(0), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, DatabaseOn, test::AllBackends(), test::BackendCaseName);

// The connections of one program to one file take turns at writing. A
// writer must give its turn back however its write ends, or every other
// writer of the program would stall until its busy timeout; a thread that
// already writes through one connection must not wait for itself on
// another; a wait that runs out is the lock failure SQLite would report.
class WriteTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.Open(dir.File("KS.db"))) << a.error();
    ASSERT_TRUE(a.Execute("create table t (id integer primary key, v text)")) << a.error();
    ASSERT_TRUE(a.Execute("insert into t (v) values ('x')"));
    ASSERT_TRUE(b.Open(dir.File("KS.db"))) << b.error();
    b.SetBusyTimeout(300);
  }
  // A write through `b` on another thread, as another worker's: the
  // connection is handed over to that thread and back.
  bool OtherThreadWrites() {
    b.HandOver();
    return std::async(std::launch::async, [this] {
             const bool written = b.Execute("update t set v='y'");
             b.HandOver();
             return written;
           }).get();
  }
  test::TempDir dir;
  Database a, b;
};

TEST_F(WriteTurns, EveryWayAWriteEndsGivesTheTurnBack) {
  // Each write calls `ended` once it has ended, while its statement or
  // transaction object still lives.
  using Ended = std::function<void()>;
  const struct {
    const char* name;
    std::function<void(Database&, const Ended&)> write;
  } cases[] = {
      {"commit",
       [](Database& db, const Ended& ended) {
         Transaction tx(db, true);
         db.Execute("update t set v='1'");
         EXPECT_TRUE(tx.Commit());
         ended();
       }},
      {"rollback",
       [](Database& db, const Ended& ended) {
         Transaction tx(db, true);
         db.Execute("update t set v='2'");
         tx.Rollback();
         ended();
       }},
      {"destroyed",
       [](Database& db, const Ended& ended) {
         {
           Transaction tx(db, true);
           db.Execute("update t set v='3'");
         }
         ended();
       }},
      {"failed commit",
       [](Database& db, const Ended& ended) {
         Transaction tx(db, true);
         db.Execute("update t set v='4'");
         db.Execute("rollback");  // SQLite ended it: the commit fails
         EXPECT_FALSE(tx.Commit());
         ended();
       }},
      {"exec",
       [](Database& db, const Ended& ended) {
         Statement st = db.Prepare("update t set v='5'");
         EXPECT_TRUE(st.Exec());
         ended();
       }},
      {"failed exec",
       [](Database& db, const Ended& ended) {
         Statement st = db.Prepare("insert into t (id) values (1)");
         EXPECT_FALSE(st.Exec());
         ended();
       }},
      {"step to the end",
       [](Database& db, const Ended& ended) {
         Statement st = db.Prepare("update t set v='6' returning id");
         EXPECT_TRUE(st.Step());
         EXPECT_FALSE(st.Step());
         ended();
       }},
      {"reset mid-rows",
       [](Database& db, const Ended& ended) {
         Statement st = db.Prepare("insert into t (v) values ('7'), ('8') returning id");
         EXPECT_TRUE(st.Step());
         st.Reset();
         ended();
       }},
      {"dropped mid-rows",
       [](Database& db, const Ended& ended) {
         {
           Statement st = db.Prepare("insert into t (v) values ('9'), ('10') returning id");
           EXPECT_TRUE(st.Step());
         }
         ended();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write(a, [&] {
      EXPECT_FALSE(a.in_transaction());
      EXPECT_TRUE(OtherThreadWrites()) << b.error();
    });
  }
}

TEST_F(WriteTurns, AWaitThatRunsOutIsALockFailureAndAThreadNeverWaitsForItself) {
  Transaction tx(a, true);
  ASSERT_TRUE(tx.active());
  ASSERT_TRUE(a.Execute("update t set v='held'"));
  // Another thread waits its busy timeout, then fails as SQLite would.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(OtherThreadWrites());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_TRUE(IsLockError(b.error_code())) << b.error_code() << " " << b.error();
  EXPECT_EQ(b.error(), "database is locked");
  // This thread, which holds the turn, reads and is refused by SQLite on
  // its other connection, rather than waiting for itself forever.
  EXPECT_EQ(b.QueryInt("select count(*) from t"), 1);
  EXPECT_FALSE(b.Execute("update t set v='self'"));
  EXPECT_TRUE(IsLockError(b.error_code())) << b.error();
  ASSERT_TRUE(tx.Commit());
  EXPECT_TRUE(OtherThreadWrites()) << b.error();
}

// A second connection of the program (an editor's step test) opens the
// file beside the window's: it must not create it anew, since closing any
// descriptor of the file drops every POSIX lock the process holds on it.
// Another program that writes and closes next would then take the window's
// write-ahead log for its own and remove it, and the window's later writes
// would reach no other program.
TEST(DatabaseFile, ASecondConnectionKeepsTheFirstOnesLocksAndItsWritesReachOtherPrograms) {
  test::TempDir dir;
  const std::string path = dir.File("KS.db");
  Database window;
  ASSERT_TRUE(window.Open(path)) << window.error();
  ASSERT_TRUE(window.Execute("create table t (x integer)"));
  ASSERT_TRUE(window.Execute("insert into t values (1)"));
  {
    Database step_test;
    ASSERT_TRUE(step_test.Open(path)) << step_test.error();  // the old create mode, as the editor had it
    EXPECT_EQ(step_test.QueryInt("select count(*) from t"), 1);
  }
  auto other_program = [&](const std::string& code) {
    const std::string command = "python3 -c \"import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); " + code +
                                "; c.close()\" " + path;
    return std::system(command.c_str());
  };
  ASSERT_EQ(other_program("c.execute('insert into t values (2)'); c.commit()"), 0);
  ASSERT_TRUE(window.Execute("insert into t values (3)")) << window.error();
  ASSERT_EQ(other_program("sys.exit(0 if c.execute('select count(*) from t').fetchone()[0] == 3 else 1)"), 0)
      << "the window's last write is invisible to other programs";
}

TEST(ServerName, PasswordNeverShown) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"postgresql://kes:s3cret@127.0.0.1:5432/ks", "postgresql://kes:***@127.0.0.1:5432/ks"},
      {"postgresql://kes@127.0.0.1/ks?password=s3cret&sslmode=disable",
       "postgresql://kes@127.0.0.1/ks?password=***&sslmode=disable"},
      {"postgresql://kes:p%40ss@host/db", "postgresql://kes:***@host/db"},
      {"host=127.0.0.1 password='a b' dbname=ks", "host=127.0.0.1 password=*** dbname=ks"},
      {"postgresql://kes@127.0.0.1/ks", "postgresql://kes@127.0.0.1/ks"},
      // Keys percent-encoded are libpq's keys all the same.
      {"postgresql://kes@127.0.0.1/ks?%70assword=s3cret", "postgresql://kes@127.0.0.1/ks?password=***"},
      {"postgresql://kes@127.0.0.1/ks?pass%77ord=s3cret&x=1", "postgresql://kes@127.0.0.1/ks?password=***&x=1"},
      {"postgresql://kes@127.0.0.1/ks?sslpassword=s3cret", "postgresql://kes@127.0.0.1/ks?sslpassword=***"},
      {"host=127.0.0.1 sslpassword=s3cret", "host=127.0.0.1 sslpassword=***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskedDatabaseName(c.in), c.out) << c.in;
    EXPECT_EQ(ConnectionCarriesPassword(c.in), std::string_view(c.in) != c.out) << c.in;
  }
  EXPECT_TRUE(Database::IsServerName("postgresql://x/y"));
  EXPECT_TRUE(Database::IsServerName("postgres://x/y"));
  EXPECT_FALSE(Database::IsServerName("/home/u/KS.db"));
}

TEST(ServerName, ParametersBecomeNumbers) {
  std::vector<std::string> names;
  EXPECT_EQ(TranslateParameters("select :a, ':b', x::int, \"Mixed\" from t where y=:a and z=:c collate \"C\" -- :d",
                                &names),
            "select $1, ':b', x::int, \"mixed\" from t where y=$1 and z=$2 collate \"C\" -- :d");
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace kestrin::storage
