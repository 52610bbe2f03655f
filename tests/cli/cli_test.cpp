/*
 * Drives the command-line program in-process against throwaway data directories and checks exit
 * codes and printed text. The cases cover the version and usage paths, and an upgrade of a
 * hand-built old schema run twice. They also cover two databases the upgrade must refuse with exit
 * code 3, one that cannot be opened and one whose upgrade step fails.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "storage/database.h"
#include "cli_runner.h"
#include "support/temp_dir.h"

namespace kestrin::cli {
namespace {

TEST(Cli, VersionAndUsage) {
  CliRun v = Cli({"--version"});
  EXPECT_EQ(v.rc, 0);
  EXPECT_EQ(v.out, "2.2.4\n");
  // No arguments at all is a usage error.
  EXPECT_NE(Cli({}).rc, 0);
  test::TempDir dir;
  CliRun unknown = Cli({"--data-dir", dir.path(), "frobnicate"});
  // An unknown command exits with 2 and names the command on stderr.
  EXPECT_EQ(unknown.rc, 2);
  EXPECT_NE(unknown.err.find("frobnicate"), std::string::npos);
}

TEST(Cli, DbUpgradeBringsAnOldFileCurrent) {
  test::TempDir dir;
  {
    storage::Database db;
    ASSERT_TRUE(db.Open(dir.File("KS.db")));
    // The tables mimic an old file. The list table lacks listlink, so the upgrade must report
    // adding that field.
    ASSERT_TRUE(db.Execute(
        "create table base (userAgent TEXT, recplansel TEXT); insert into base values ('ua', '');"
        "create table Glist (G_id INTEGER primary key, G_name TEXT, g_type TEXT);"
        "create table rule_c (id INTEGER primary key, name TEXT, g_id INTEGER);"
        "create table rule_key (id INTEGER primary key, name TEXT, g_id INTEGER);"
        "create table rule_post (id INTEGER primary key, name TEXT, g_id INTEGER, ymupdir INTEGER);"
        "create table plan (id INTEGER primary key, name TEXT, g_id INTEGER, ymdir INTEGER, istime INTEGER);"
        "create table list (id INTEGER primary key, planid INTEGER, title TEXT, link TEXT);"
        "insert into plan (name, ymdir) values ('p', -1);"));
  }
  CliRun r = Cli({"--data-dir", dir.path(), "db", "upgrade"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("加入字段[list.listlink]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("数据库升级完成"), std::string::npos);

  // A second run finds nothing left to add and still exits with 0.
  CliRun again = Cli({"--data-dir", dir.path(), "db", "upgrade"});
  EXPECT_EQ(again.rc, 0);
  EXPECT_NE(again.out.find("数据库结构已是最新"), std::string::npos) << again.out;
}

TEST(Cli, UnusableDatabaseGivesMessageAndNonZeroExit) {
  test::TempDir dir;
  // A text file stands where the database should be. Opening it fails, which gives exit code 3 and
  // the open error.
  test::WriteFile(dir.File("KS.db"), "not a database at all, just text that is long enough......");
  CliRun r = Cli({"--data-dir", dir.path(), "db", "upgrade"});
  EXPECT_EQ(r.rc, 3);
  EXPECT_NE(r.err.find("错误：无法打开数据库"), std::string::npos) << r.err;

  // A database whose upgrade cannot run (a table is missing) names the step.
  test::TempDir dir2;
  {
    storage::Database db;
    ASSERT_TRUE(db.Open(dir2.File("KS.db")));
    // Only the list table exists, so the upgrade fails at a step that needs another table, and the
    // message names that table.
    ASSERT_TRUE(db.Execute("create table list (id INTEGER primary key, title TEXT)"));
  }
  CliRun up = Cli({"--data-dir", dir2.path(), "db", "upgrade"});
  EXPECT_EQ(up.rc, 3);
  EXPECT_NE(up.err.find("文章表[rule_key]更新失败"), std::string::npos) << up.err;
}

}  // namespace
}  // namespace kestrin::cli
