#include "storage/database.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kestrin::storage {
namespace {

TEST(Database, NamedParametersAndNullReadings) {
  test::TempDir dir;
  Database db;
  ASSERT_TRUE(db.Open(dir.File("t.db"))) << db.error();
  ASSERT_TRUE(db.Execute("create table t (id integer primary key, Name text, flag integer, n integer)"));
  auto ins = db.Prepare("insert into t (Name, flag, n) values (:name, :flag, :n)");
  ASSERT_TRUE(ins.Bind("name", "标题").Bind("flag", -1).BindNull("n").Exec()) << ins.error();
  ins.Reset();
  ASSERT_TRUE(ins.BindNull("name").BindNull("flag").Bind("n", 7).Exec());

  auto sel = db.Prepare("select * from t order by id");
  ASSERT_TRUE(sel.Step());
  EXPECT_EQ(sel.Text("NAME"), "标题");  // column names ignore letter case
  EXPECT_TRUE(sel.Bool("flag"));        // a stored -1 reads as true
  EXPECT_EQ(sel.Int("n", 30), 30);      // null reads as the caller's default
  ASSERT_TRUE(sel.Step());
  EXPECT_EQ(sel.Text("name"), "");
  EXPECT_FALSE(sel.Bool("flag"));
  EXPECT_EQ(sel.Int("n"), 7);
  EXPECT_FALSE(sel.Step());
}

}  // namespace
}  // namespace kestrin::storage
