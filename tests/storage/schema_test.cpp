/*
 * Tests the database schema on each backend: CreateSchema builds a new SQLite schema,
 * SchemaUpgrade brings an older SQLite file current step by step, and PrepareServerSchema creates
 * or upgrades a server schema under a version row. kExpected lists every column each table must
 * end with, compared without case through Lower and Split. The Schema fixture opens a new database
 * per backend. SchemaOnSqlite and SchemaOnServer restrict the same fixture to one backend. The
 * upgrade tests load kOldSchema and check added columns, kept rows, mapped former booleans,
 * messages on a failed step or a locked file, and that a second run changes nothing.
 */
#include "storage/schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>

#include "support/backend.h"
#include "support/temp_dir.h"

namespace kestrin::storage {
namespace {

// Lowercases each name so column sets compare without case. The cast to unsigned char keeps
// tolower defined for bytes above 127.
std::set<std::string> Lower(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (auto n : names) {
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.insert(n);
  }
  return out;
}

// Splits on any whitespace, turning a kExpected column string into names.
std::vector<std::string> Split(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

struct TableColumns {
  const char* table;
  const char* columns;
};

// Every column the rest of the program reads, by table.
const TableColumns kExpected[] = {
    {"base",
     "userAgent Trojancode delaytime trymax readtimeout isproxy proxyURL proxyport proxyuser proxypwd "
     "isloginrun isauto ismini autoupdate reccj recmg recpost recplan recplansel transrule transrule2 "
     "transruleyd transurl transurlyd libreurl librekey librepiece transfertimeout downloadtimeout "
     "minspeed minspeedafter downloadmax workers hostlimit renderrecycle renderpool"},
    {"Glist", "G_id G_name g_type"},
    {"rule_c",
     "id name g_id Urllist autolist Urlautolist autoliststart autolistend autostep RLlist RLlisttitle "
     "Urlfile urlattr sort getall getnum getrandom len_t lentl Compresspage charset accessdelay "
     "isurlencode subpageflag subpagepost RLpage RLpageurl URLpage subpageRL2 subpageurl2 subpagestart "
     "subpageend subpagestep subpagecode subpageendcode pagesname pagesitem pagesrule pagesurl "
     "userparaname userpararule userparaflag zhengliname zhengliitem down filetype filedownurl "
     "filedownsign URLlogin lgcookies renderlist renderpage renderwait rendersettle rendertime renderpics"},
    {"rule_key",
     "id name g_id key_title key_content mg_title mg_content Synword imgmark imgmarkfilename imgwz "
     "imgalpha logow logoh"},
    {"rule_post",
     "id name g_id URLpost URLchk isreply URLreply codepage URLfile ymupdir Len_t_s Len_t_l Len_c_s "
     "len_c_l iscut isubb iscrlf ptitle pcontent puser ppsw psurl pfiles paralist para1 userlist "
     "transmod TransLang TransParas FTP FTPserver FTPport FTPuser FTPpsw FTPpasv pathfile ftpdelay "
     "ftpisproxy ftpproxyURL ftpproxyport ftpproxyuser ftpproxypwd isloginpost postaddurl postcookies "
     "postokcode postkind wpurl wpuser wppsw wpstatus wptimeitem wpcategories wpcatitem wptags wptagitem "
     "wpauthor wptitleitem wpcontentitem wpexcerptitem wpslug"},
    {"plan",
     "id name g_id sn rulecj rulemg rulepost plandelay chkmode selfchk forcepost postsort filepath "
     "prename ymdir deldownfile istime autotime"},
    {"list",
     "id planid title link listlink litpic chkflag actionflag postflag errflag posttime claimedby claimstage "
     "claimdeaths uploadpending postedtime leaseuntil doubtby"},
    {"planrun", "planid listby listlease listlast articleby articlelease laststart restuntil backoff"},
    {"hostrest", "host restuntil"},
};

// Each test gets a new database; the tests create or upgrade the schema themselves.
class Schema : public ::testing::TestWithParam<test::Backend> {
 protected:
  // ASSERT in SetUp stops the test before its body when the database cannot be opened.
  void SetUp() override { ASSERT_TRUE(test::OpenNewDatabase(GetParam(), dir, db, false)); }
  test::TempDir dir;
  Database db;
};
INSTANTIATE_TEST_SUITE_P(Backends, Schema, test::AllBackends(), test::BackendCaseName);

// Older files exist only as SQLite files.
class SchemaOnSqlite : public Schema {};
// Only SQLite files can carry the old layouts, so the upgrade tests run on that backend alone.
INSTANTIATE_TEST_SUITE_P(Backends, SchemaOnSqlite, ::testing::Values(test::Backend::kSqlite),
                         test::BackendCaseName);

TEST_P(Schema, NewDatabaseHasEveryColumnAndPassesUpgradeUnchanged) {
  // The new database must look empty before CreateSchema runs.
  ASSERT_TRUE(IsEmptyDatabase(db));
  ASSERT_TRUE(CreateSchema(db)) << db.error();
  for (const auto& t : kExpected)
    EXPECT_EQ(Lower(db.Columns(t.table)), Lower(Split(t.columns))) << t.table;

  UpgradeResult up = SchemaUpgrade(db);
  EXPECT_TRUE(up.ok) << up.message;
  // A schema that is already current gives an upgrade with no changes.
  EXPECT_TRUE(up.changes.empty());

  // A server database has no file whose mode could be checked.
  if (db.is_server()) return;
  struct stat st {};
  ASSERT_EQ(stat(db.path().c_str(), &st), 0);
  // The new file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_P(Schema, NewRowsTakeTheColumnDefaults) {
  ASSERT_TRUE(CreateSchema(db));
  ASSERT_TRUE(db.Execute(
      "insert into list(planid,listlink,title,link,litpic,chkflag,actionflag) "
      "values(1,'http://l/','t','http://a/1','',0,0)"));
  ASSERT_TRUE(db.Execute("insert into rule_c(name) values('c')"));
  ASSERT_TRUE(db.Execute("insert into rule_post(name) values('p')"));

  auto row = db.Prepare("select * from list");
  ASSERT_TRUE(row.Step());
  EXPECT_FALSE(row.Bool("postflag"));
  EXPECT_EQ(row.Int("errflag", -99), 0);
  // posttime comes from the column default: the local insertion time.
  auto now = db.Prepare(std::string("select ") + std::string(db.Sql(kSqliteNow, kServerNow)) + " as n");
  ASSERT_TRUE(now.Step());
  // Compares up to the hour ("YYYY-MM-DD HH"), which can only differ if the hour changes between
  // the insert and this query.
  EXPECT_EQ(row.Text("posttime").substr(0, 13), now.Text("n").substr(0, 13));

  auto c = db.Prepare("select * from rule_c");
  ASSERT_TRUE(c.Step());
  EXPECT_TRUE(c.Bool("isurlencode"));
  EXPECT_FALSE(c.Bool("Compresspage"));
  EXPECT_EQ(c.Int("charset", -1), 0);
  auto p = db.Prepare("select * from rule_post");
  ASSERT_TRUE(p.Step());
  // Port defaults of the publish rule: 80 for the FTP proxy and 21 for FTP.
  EXPECT_EQ(p.Int("ftpproxyport"), 80);
  EXPECT_EQ(p.Int("FTPport"), 21);

  auto base = db.Prepare("select * from base");
  ASSERT_TRUE(base.Step());
  EXPECT_EQ(base.Int("trymax"), 1);
}

// The oldest layout the upgrade knows: none of the added columns, former
// boolean ymdir/ymupdir holding -1, and unique constraints on list.
constexpr const char* kOldSchema = R"sql(
create table base (userAgent TEXT, Trojancode TEXT, delaytime INTEGER, readtimeout INTEGER,
  isproxy INTEGER, proxyURL TEXT, proxyport INTEGER, proxyuser TEXT, proxypwd TEXT,
  isloginrun BIT, isauto BIT, ismini BIT, autoupdate BIT, reccj INTEGER, recmg INTEGER,
  recpost INTEGER, recplan INTEGER, recplansel TEXT);
create table Glist (G_id INTEGER primary key autoincrement, G_name TEXT, g_type TEXT);
create table rule_c (id INTEGER primary key autoincrement, name TEXT, g_id INTEGER, Urllist TEXT);
create table rule_key (id INTEGER primary key autoincrement, name TEXT, g_id INTEGER, key_title TEXT);
create table rule_post (id INTEGER primary key autoincrement, name TEXT, g_id INTEGER, ymupdir BIT);
create table plan (id INTEGER primary key autoincrement, name TEXT, g_id INTEGER, ymdir BIT, istime BIT);
create table list (id INTEGER primary key autoincrement, planid INTEGER, title TEXT unique,
  link TEXT unique, litpic TEXT, chkflag BIT, actionflag BIT, postflag BIT default 0,
  errflag INTEGER default 0, posttime DATETIME default (datetime('now','localtime')));
insert into base (userAgent, delaytime) values ('ua', 10);
insert into rule_c (name, Urllist) values ('c1', 'http://a/');
insert into rule_key (name, key_title) values ('k1', 'x');
insert into rule_post (name, ymupdir) values ('p1', -1), ('p2', 0), ('p3', 2);
insert into plan (name, ymdir) values ('a', -1), ('b', 0), ('c', 2), ('d', 3);
insert into list (planid, title, link) values (1, 't1', 'http://a/1'), (1, 't2', 'http://a/2');
)sql";

// Loads the oldest layout, upgrades it, and checks every added column, the defaults given to
// existing rows, the remapped former booleans, the dropped unique constraints, the indexes, and
// that a rerun changes nothing.
TEST_P(SchemaOnSqlite, OldFileIsBroughtCurrentWithoutLosingRows) {
  ASSERT_TRUE(db.Execute(kOldSchema)) << db.error();
  UpgradeResult up = SchemaUpgrade(db);
  ASSERT_TRUE(up.ok) << up.message;
  // At least 19 recorded changes for this layout.
  EXPECT_GE(up.changes.size(), 19u);

  const std::pair<const char*, const char*> added[] = {
      {"list", "listlink"},         {"rule_key", "key_content"},  {"rule_key", "synword"},
      {"rule_c", "compresspage"},   {"rule_c", "charset"},        {"base", "transrule"},
      {"base", "transrule2"},       {"rule_post", "ftpisproxy"},  {"rule_post", "ftpproxyport"},
      {"rule_post", "ftpproxyurl"}, {"rule_post", "ftpproxyuser"}, {"rule_post", "ftpproxypwd"},
      {"rule_post", "iscut"},       {"base", "trymax"},           {"rule_c", "accessdelay"},
      {"rule_post", "ftpdelay"},    {"rule_c", "isurlencode"},    {"rule_post", "transmod"},
      {"base", "transruleyd"},      {"base", "transurl"},         {"base", "transurlyd"},
      {"base", "libreurl"},         {"base", "librekey"},         {"base", "librepiece"},
      {"base", "transfertimeout"},  {"base", "downloadtimeout"},  {"base", "minspeed"},
      {"base", "minspeedafter"},    {"list", "claimedby"},        {"list", "claimstage"},
      {"list", "claimdeaths"},      {"list", "uploadpending"},    {"base", "downloadmax"},
      {"base", "workers"},          {"base", "hostlimit"},        {"list", "leaseuntil"},
      {"rule_post", "postkind"},    {"rule_post", "wppsw"},       {"rule_post", "wpslug"},
      {"base", "renderrecycle"},     {"rule_c", "renderlist"},     {"rule_c", "renderpage"},
      {"rule_c", "renderwait"},     {"rule_c", "rendersettle"},   {"rule_c", "rendertime"},
      {"rule_c", "renderpics"},     {"base", "renderpool"},       {"list", "doubtby"}};
  for (const auto& [table, column] : added) EXPECT_TRUE(Lower(db.Columns(table)).count(column)) << column;
  // Existing rows get an empty listlink, not NULL.
  EXPECT_EQ(db.QueryInt("select count(*) from list where listlink=''"), 2);
  EXPECT_EQ(db.QueryInt("select count(*) from list where claimedby='' and claimstage=0 and claimdeaths=0 "
                        "and uploadpending='' and doubtby=''"),
            2);
  EXPECT_EQ(db.QueryInt("select trymax from base"), 1);
  EXPECT_EQ(db.QueryInt("select librepiece from base"), 5000);
  EXPECT_EQ(db.QueryInt("select downloadmax from base"), 256);
  EXPECT_EQ(db.QueryInt("select workers*10+hostlimit from base"), 12);
  EXPECT_TRUE(db.TableExists("planrun"));
  EXPECT_EQ(db.QueryInt("select renderrecycle from base"), 200);
  EXPECT_EQ(db.QueryInt("select renderpool from base"), 2);
  // Every existing rule_c row must have all six render defaults, so the count of matching rows
  // must equal the table's row count.
  EXPECT_EQ(db.QueryInt("select count(*) from rule_c where renderlist=0 and renderpage=0 and renderwait='' "
                        "and rendersettle=500 and rendertime=20 and renderpics=0"),
            db.QueryInt("select count(*) from rule_c"));
  EXPECT_EQ(db.QueryInt("select count(*) from base where librekey='' and libreurl=''"), 1);
  EXPECT_EQ(db.QueryInt("select isurlencode from rule_c"), 1);
  EXPECT_EQ(db.QueryInt("select ftpproxyport from rule_post where name='p1'"), 80);
  // An old publish rule stays a form-interface rule; the WordPress columns
  // take their defaults.
  EXPECT_EQ(db.QueryInt("select count(*) from rule_post where postkind=0 and wpstatus='publish' and "
                        "wptitleitem='标题' and wpcontentitem='正文' and wpslug=0 and wppsw=''"),
            3);
  EXPECT_EQ(db.QueryInt("select count(*) from rule_key where Synword='' and key_content=''"), 1);

  // Former true (-1) reads 1; 0, 2 and 3 keep their values.
  auto plans = db.Prepare("select name, ymdir from plan order by name");
  std::vector<int64_t> ymdir;
  while (plans.Step()) ymdir.push_back(plans.Int("ymdir"));
  // Ordered by name a, b, c, d: the stored -1 becomes 1, while 0, 2 and 3 stay.
  EXPECT_EQ(ymdir, (std::vector<int64_t>{1, 0, 2, 3}));
  auto posts = db.Prepare("select ymupdir from rule_post order by id");
  std::vector<int64_t> ymupdir;
  while (posts.Step()) ymupdir.push_back(posts.Int(0));
  EXPECT_EQ(ymupdir, (std::vector<int64_t>{1, 0, 2}));

  // The unique constraints are gone and the rows kept.
  EXPECT_EQ(db.QueryInt("select count(*) from list"), 2);
  // Same title and link as an existing row. This insert only succeeds once the unique constraints
  // are gone.
  EXPECT_TRUE(db.Execute("insert into list (planid, title, link) values (2, 't1', 'http://a/1')"))
      << db.error();
  // The queue's indexes exist, the case-free ones of the duplicate test too.
  EXPECT_EQ(db.QueryInt("select count(*) from sqlite_master where type='index' and name like 'list_%'"), 9);
  for (const char* index : {"list_link_nocase", "list_title_nocase", "list_plan_action", "list_queued"})
    EXPECT_EQ(db.QueryInt(std::string("select count(*) from sqlite_master where name='") + index + "'"), 1)
        << index;

  // Running it again changes nothing.
  UpgradeResult again = SchemaUpgrade(db);
  EXPECT_TRUE(again.ok);
  EXPECT_TRUE(again.changes.empty());
}

TEST_P(SchemaOnSqlite, FailedAlterStopsWithItsMessageAndKeepsEarlierSteps) {
  ASSERT_TRUE(db.Execute(kOldSchema)) << db.error();
  // A view reads like a table but cannot take a new column: the second step's
  // ALTER fails.
  ASSERT_TRUE(db.Execute("alter table rule_key rename to rule_key_data;"
                         "create view rule_key as select * from rule_key_data;"));
  UpgradeResult up = SchemaUpgrade(db);
  EXPECT_FALSE(up.ok);
  // The message names the table and the column the failed step would add.
  EXPECT_EQ(up.message, "文章表[rule_key]更新失败,请手动加入备注字段[key_content]或使用最新数据库!");
  // Step 1 ran and stays; later steps did not run; nothing was lost.
  EXPECT_TRUE(Lower(db.Columns("list")).count("listlink"));
  // charset belongs to a later step. The upgrade stops at the failure and goes no further.
  EXPECT_FALSE(Lower(db.Columns("rule_c")).count("charset"));
  EXPECT_EQ(db.QueryInt("select count(*) from list"), 2);
  EXPECT_EQ(db.QueryInt("select count(*) from rule_key_data"), 1);

  // Once mended, the next start resumes at the failed step.
  ASSERT_TRUE(db.Execute("drop view rule_key; alter table rule_key_data rename to rule_key;"));
  UpgradeResult next = SchemaUpgrade(db);
  EXPECT_TRUE(next.ok) << next.message;
  EXPECT_TRUE(Lower(db.Columns("rule_key")).count("key_content"));
}

TEST_P(SchemaOnSqlite, MissingTableFailsAtItsStep) {
  ASSERT_TRUE(db.Execute(kOldSchema));
  // Without rule_c, the upgrade fails at the step that adds Compresspage and reports that step.
  ASSERT_TRUE(db.Execute("drop table rule_c"));
  UpgradeResult up = SchemaUpgrade(db);
  EXPECT_FALSE(up.ok);
  EXPECT_EQ(up.message, "文章表[rule_c]更新失败,请手动加入布尔字段[Compresspage]或使用最新数据库!");
}

// Another program holds the write lock. A current file is only read, so the
// upgrade passes; a file that needs a change says that the file is in use,
// naming it, rather than asking for a hand-edited column.
TEST_P(SchemaOnSqlite, LockedFileIsOnlyReadAndALockIsSaidAsSuch) {
  struct Case {
    const char* name;
    const char* schema;
    bool ok;
  } cases[] = {{"current", nullptr, true}, {"old", kOldSchema, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder;
    Database file;
    ASSERT_TRUE(file.Open(folder.File("KS.db")));
    ASSERT_TRUE(c.schema ? file.Execute(c.schema) : CreateSchema(file)) << file.error();
    if (!c.schema) {
      // A former true that was already mapped: nothing left to change.
      ASSERT_TRUE(file.Execute("insert into rule_post(name,ymupdir) values('p',1)"));
    }
    Database other;
    ASSERT_TRUE(other.Open(file.path()));
    // A second connection takes the exclusive lock and keeps its transaction open while the
    // upgrade runs.
    ASSERT_TRUE(other.Execute("begin exclusive; insert into plan(name) values('held')"));
    // The upgrade's connection waits at most 200 ms for the lock, then gives up instead of
    // hanging.
    sqlite3_busy_timeout(file.handle(), 200);
    UpgradeResult up = SchemaUpgrade(file);
    EXPECT_EQ(up.ok, c.ok) << up.message;
    if (c.ok) {
      EXPECT_TRUE(up.changes.empty());
    } else {
      // The message names the locked file's path instead of asking for a column to be added by
      // hand.
      EXPECT_EQ(up.message, "数据库正被其他程序使用：" + file.path());
    }
    // Releases the lock before the next case opens its own file.
    other.Execute("rollback");
  }
}

}  // namespace
}  // namespace kestrin::storage

namespace kestrin::storage {
namespace {

// Runs only on the Postgres backend, where schemas are tracked by a version row.
class SchemaOnServer : public Schema {};
INSTANTIATE_TEST_SUITE_P(Backends, SchemaOnServer, ::testing::Values(test::Backend::kPostgres),
                         test::BackendCaseName);

// A server made by an older program (a column and an index missing, a former
// true in ymdir) is brought current once; the version row then keeps later
// starts from doing anything.
TEST_P(SchemaOnServer, OlderServerSchemaIsUpgradedOnceUnderItsVersionRow) {
  // The first call on an empty server creates the schema and records the current version.
  UpgradeResult made = PrepareServerSchema(db);
  ASSERT_TRUE(made.ok) << made.message;
  EXPECT_TRUE(made.created);
  EXPECT_EQ(made.version, SchemaVersion());
  for (const auto& t : kExpected) EXPECT_EQ(Lower(db.Columns(t.table)), Lower(Split(t.columns))) << t.table;

  // Makes the server look older: a column and an index removed, a former true (-1) in ymdir, and
  // the version set back to 1 so the next call upgrades.
  ASSERT_TRUE(db.Execute("alter table list drop column postedtime; drop index list_title_nocase; "
                         "insert into plan (name, ymdir) values ('a', -1), ('b', 2); "
                         "update kestrin_schema set version = 1"))
      << db.error();
  UpgradeResult up = PrepareServerSchema(db);
  ASSERT_TRUE(up.ok) << up.message;
  EXPECT_FALSE(up.created);
  std::string changes;
  for (const auto& c : up.changes) changes += c + "\n";
  // The change list names each added column as table.column and each added index by name.
  EXPECT_NE(changes.find("加入字段[list.postedtime]"), std::string::npos) << changes;
  EXPECT_NE(changes.find("加入索引[list_title_nocase]"), std::string::npos) << changes;
  EXPECT_EQ(db.QueryInt("select ymdir from plan where name='a'"), 1);
  EXPECT_EQ(db.QueryInt("select ymdir from plan where name='b'"), 2);

  // With the version row current, a third call changes nothing and leaves a single version row.
  UpgradeResult again = PrepareServerSchema(db);
  ASSERT_TRUE(again.ok) << again.message;
  EXPECT_TRUE(again.changes.empty());
  EXPECT_EQ(db.QueryInt("select count(*) from kestrin_schema"), 1);
  EXPECT_EQ(db.QueryInt("select version from kestrin_schema"), SchemaVersion());
}

}  // namespace
}  // namespace kestrin::storage

namespace kestrin::storage {
namespace {

// The queue time is this machine's local time on both backends, whatever
// zone the server runs in.
TEST_P(Schema, QueueTimeIsThisMachinesLocalTime) {
  // Saves TZ so it can be restored after the test.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Kathmandu", 1);  // +05:45: no server runs in it by chance
  ::tzset();
  Database local;
  // SQLite reopens the fixture's file, while a server backend gets a new database name, so the
  // schema is prepared afresh in this zone.
  ASSERT_TRUE(local.Open(GetParam() == test::Backend::kSqlite ? db.path() : test::NewDatabaseName(GetParam(), dir)));
  // A server database gets PrepareServerSchema, and a SQLite file gets CreateSchema.
  ASSERT_TRUE(db.is_server() ? PrepareServerSchema(local).ok : CreateSchema(local)) << local.error();
  ASSERT_TRUE(local.Execute("insert into list (planid, title, link) values (1, 't', 'http://127.0.0.1/t')"));
  const std::time_t now = std::time(nullptr);
  char expected[32];
  // Expected time from this process's clock in the zone set above, "YYYY-MM-DD HH:MM".
  std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M", std::localtime(&now));
  auto row = local.Prepare("select posttime from list");
  ASSERT_TRUE(row.Step());
  // TZ is put back once the row is read, before the comparison.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  // 15 characters keep the tens of minutes, so a wrong zone offset shows while a change of minute
  // during the test usually does not.
  EXPECT_EQ(row.Text(0).substr(0, 15), std::string(expected).substr(0, 15));
}

}  // namespace
}  // namespace kestrin::storage
