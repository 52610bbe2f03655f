// The program on a PostgreSQL server: choosing it (--db, KESTRIN_DB), its
// password only from libpq's password file, the schema made once when two
// programs start together, and `db copy` between a KS.db and a server.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.h"
#include "storage/database.h"
#include "storage/db_copy.h"
#include "storage/holder_name.h"
#include "storage/local_time.h"
#include "support/scoped_env.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"
#include "support/terminal.h"

extern char** environ;

namespace kestrin::cli {
namespace {

std::string NewServerDatabase() {
  test::PgServer& server = test::PgServer::Shared();
  if (!server.running()) {
    ADD_FAILURE() << server.error();
    return {};
  }
  std::string uri = server.NewDatabase(::testing::UnitTest::GetInstance()->current_test_info()->name());
  EXPECT_FALSE(uri.empty()) << server.error();
  return uri;
}

// The name of a database in a URI the harness made.
std::string DbName(const std::string& uri) {
  const size_t start = uri.find("@/") + 2;
  return uri.substr(start, uri.find('?') - start);
}

using test::ScopedEnv;

TEST(DbServer, PasswordNeverOnTheCommandLineNorShownAndTakenFromThePasswordFile) {
  test::TempDir dir;
  // A password in the connection string is refused without being shown,
  // from the command line and from KESTRIN_DB alike.
  for (bool from_env : {false, true}) {
    const std::string uri = "postgresql://kes:topsecret@127.0.0.1:1/ks";
    std::optional<ScopedEnv> env;
    if (from_env) env.emplace("KESTRIN_DB", uri);
    CliRun r = from_env ? Cli({"--data-dir", dir.path(), "db", "upgrade"})
                        : Cli({"--data-dir", dir.path(), "--db", uri, "db", "upgrade"});
    EXPECT_EQ(r.rc, 2) << r.err;
    EXPECT_EQ((r.out + r.err).find("topsecret"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("PGPASSFILE"), std::string::npos) << r.err;
  }

  // Over TCP the server asks for a password: it comes from PGPASSFILE.
  const std::string uri = NewServerDatabase();
  ASSERT_FALSE(uri.empty());
  test::PgServer& server = test::PgServer::Shared();
  ASSERT_TRUE(server.Sql("postgres", "create role kestrin_user login password 'pw-from-file'"));
  ASSERT_TRUE(server.Sql("postgres", "alter database " + DbName(uri) + " owner to kestrin_user"));
  const std::string tcp = "postgresql://kestrin_user@127.0.0.1:" + std::to_string(server.port()) + "/" + DbName(uri);
  const std::string passfile = dir.File("pgpass");
  test::WriteFile(passfile, "127.0.0.1:" + std::to_string(server.port()) + ":*:kestrin_user:pw-from-file\n");
  ::chmod(passfile.c_str(), 0600);
  {
    ScopedEnv none("PGPASSFILE", dir.File("no-such-file"));
    CliRun r = Cli({"--data-dir", dir.path(), "--db", tcp, "db", "upgrade"});
    EXPECT_EQ(r.rc, 3) << r.out;
    EXPECT_NE(r.err.find("无法连接数据库 " + tcp), std::string::npos) << r.err;
  }
  ScopedEnv file("PGPASSFILE", passfile);
  CliRun r = Cli({"--data-dir", dir.path(), "--db", tcp, "db", "upgrade"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("已创建新数据库"), std::string::npos) << r.out;
  // Nothing the program wrote in its data folder holds the password.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file() || entry.path() == passfile) continue;
    EXPECT_EQ(test::ReadFile(entry.path().string()).find("pw-from-file"), std::string::npos) << entry.path();
  }
}

#ifdef KESTRIN_CLI_PROGRAM
// Two programs upgrading one empty server database at the same moment: one
// creates the schema, the other waits and finds it current.
TEST(DbServer, TwoProgramsUpgradingAtOnceUpgradeOnce) {
  const std::string uri = NewServerDatabase();
  ASSERT_FALSE(uri.empty());
  test::TempDir dir;
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> argv_text = {KESTRIN_CLI_PROGRAM, "--data-dir=" + dir.File("m" + std::to_string(i)),
                                          "--db", uri, "db", "upgrade"};
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir.File("out" + std::to_string(i));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string a = test::ReadFile(dir.File("out0")), b = test::ReadFile(dir.File("out1"));
  const int created = (a.find("已创建新数据库") != std::string::npos) + (b.find("已创建新数据库") != std::string::npos);
  EXPECT_EQ(created, 1) << a << "\n---\n" << b;
  std::string rows;
  ASSERT_TRUE(test::PgServer::Shared().Sql(DbName(uri), "select count(*) from kestrin_schema", &rows));
  EXPECT_EQ(rows, "1");
  ASSERT_TRUE(test::PgServer::Shared().Sql(DbName(uri), "select count(*) from base", &rows));
  EXPECT_EQ(rows, "1");
}
#endif

// Every table's rows as text (null as "<null>"), in id order.
std::map<std::string, std::vector<std::vector<std::string>>> Dump(storage::Database& db) {
  std::map<std::string, std::vector<std::vector<std::string>>> out;
  for (const std::string& table : storage::CopiedTables()) {
    const std::vector<std::string> columns = db.Columns(table);
    std::string names;
    for (const auto& c : columns) names += (names.empty() ? "\"" : ",\"") + c + "\"";
    storage::Statement st = db.Prepare("select " + names + " from " + table + " order by 1");
    auto& rows = out[table];
    while (st.Step()) {
      std::vector<std::string> row;
      for (size_t i = 0; i < columns.size(); ++i)
        row.push_back(columns[i] + "=" + (st.IsNull(columns[i]) ? "<null>" : st.Text(static_cast<int>(i))));
      rows.push_back(row);
    }
    EXPECT_TRUE(st.error().empty()) << table << ": " << st.error();
  }
  return out;
}

// Fills every column of every table of a KS.db: texts with Chinese, quotes
// and CR LF, numbers, a former true (-1), a real, a date, and nulls.
void FillEveryColumn(storage::Database& db) {
  for (const std::string& table : storage::CopiedTables()) {
    struct Column {
      std::string name, type;
      bool key;
    };
    std::vector<Column> columns;
    storage::Statement info = db.Prepare("pragma table_info(\"" + table + "\")");
    while (info.Step()) columns.push_back({info.Text("name"), info.Text("type"), info.Int("pk") == 1});
    ASSERT_FALSE(columns.empty()) << table;
    for (int row = 0; row < 3; ++row) {
      std::string names, params;
      for (size_t i = 0; i < columns.size(); ++i) {
        names += (i ? ",\"" : "\"") + columns[i].name + "\"";
        params += (i ? ",:p" : ":p") + std::to_string(i);
      }
      storage::Statement ins = db.Prepare("insert into \"" + table + "\" (" + names + ") values (" + params + ")");
      for (size_t i = 0; i < columns.size(); ++i) {
        const Column& c = columns[i];
        const std::string p = "p" + std::to_string(i);
        if (c.key) {
          ins.Bind(p, 10 * (row + 1) + 7);  // ids with gaps
        } else if (row == 2 && !c.key) {
          ins.BindNull(p);
        } else if (c.type == "INTEGER" || c.type == "BIGINT" || c.type == "BOOLEAN") {
          // (every start turns a -1 in the two former boolean columns into 1)
          const bool retyped = c.name == "ymdir" || c.name == "ymupdir";
          ins.Bind(p, row == 0 && !retyped ? -1 : 123456 + static_cast<int>(i));
        } else if (c.type == "REAL") {
          ins.Bind(p, 0.1 + row);
        } else if (c.type == "DATETIME") {
          ins.Bind(p, "2024-0" + std::to_string(row + 1) + "-02 03:04:05");
        } else {
          ins.Bind(p, "值 " + c.name + " 'q' \"d\"\r\n第二行 " + std::to_string(row));
        }
      }
      ASSERT_TRUE(ins.Exec()) << table << ": " << ins.error();
    }
  }
}

TEST(DbServer, CopyRoundTripKeepsEveryRowAndColumnAndRefusesANonEmptyTarget) {
  test::TempDir first, second, third;
  ASSERT_EQ(Cli({"--data-dir", first.path(), "db", "upgrade"}).rc, 0);
  {
    storage::Database db;
    ASSERT_TRUE(db.Open(first.File("KS.db")));
    ASSERT_TRUE(db.Execute("delete from base"));
    FillEveryColumn(db);
  }
  // What is copied (the program's exit later saves the editors' positions
  // into the settings row of the file it used).
  std::map<std::string, std::vector<std::vector<std::string>>> want;
  {
    storage::Database original;
    ASSERT_TRUE(original.Open(first.File("KS.db")));
    want = Dump(original);
  }
  const std::string uri = NewServerDatabase();
  ASSERT_FALSE(uri.empty());

  CliRun to_server = Cli({"--data-dir", first.path(), "db", "copy", "--to", uri});
  ASSERT_EQ(to_server.rc, 0) << to_server.err;
  EXPECT_NE(to_server.out.find("list: 3 行"), std::string::npos) << to_server.out;
  EXPECT_NE(to_server.out.find("复制完成，共 24 行"), std::string::npos) << to_server.out;

  // A second copy onto the now full database is refused and changes nothing.
  CliRun again = Cli({"--data-dir", first.path(), "db", "copy", "--to", uri});
  EXPECT_EQ(again.rc, 3);
  EXPECT_NE(again.err.find("目标数据库不是空的"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("--replace"), std::string::npos) << again.err;

  // Back into a new file from the server named by --db.
  CliRun back = Cli({"--data-dir", second.path(), "--db", uri, "db", "copy", "--to", third.File("KS.db")});
  ASSERT_EQ(back.rc, 0) << back.err;

  storage::Database server, copy;
  ASSERT_TRUE(server.Open(uri));
  ASSERT_TRUE(copy.Open(third.File("KS.db")));
  const auto got = Dump(copy);
  for (const auto& [table, rows] : want) {
    ASSERT_EQ(got.at(table).size(), rows.size()) << table;
    for (size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(got.at(table)[r], rows[r]) << table << " row " << r;
  }
  EXPECT_EQ(want.at("list").size(), 3u);

  // --replace empties the target first; new rows on the server take ids after
  // the copied ones.
  CliRun replaced = Cli({"--data-dir", first.path(), "db", "copy", "--to", uri, "--replace"});
  EXPECT_EQ(replaced.rc, 0) << replaced.err;
  ASSERT_TRUE(server.Execute("insert into list (planid, title, link) values (1, 'new', 'http://127.0.0.1/new')"));
  EXPECT_EQ(server.LastInsertId(), 38);
  EXPECT_EQ(server.QueryInt("select count(*) from list"), 4);
}

// `workers` lists who holds what now, from the file or from the server (the
// workers of every machine); marked articles and free plans are not listed.
TEST(DbServer, WorkersListsTheClaimsInHandOnBothBackends) {
  for (bool server : {false, true}) {
    SCOPED_TRACE(server ? "server" : "file");
    test::TempDir dir;
    const std::string uri = server ? NewServerDatabase() : "";
    std::vector<std::string> base = {"--data-dir", dir.path()};
    if (server) base.insert(base.end(), {"--db", uri});
    auto with = [&](std::vector<std::string> more) {
      std::vector<std::string> args = base;
      args.insert(args.end(), more.begin(), more.end());
      return Cli(args);
    };
    ASSERT_EQ(with({"db", "upgrade"}).rc, 0);
    EXPECT_EQ(with({"workers"}).out, "没有正在工作的线程\n");
    storage::Database db;
    ASSERT_TRUE(db.Open(server ? uri : dir.File("KS.db")));
    ASSERT_TRUE(db.Execute(
        "insert into list (planid, title, link, actionflag, claimedby, leaseuntil) values "
        "(3, 'a', 'http://127.0.0.1/a', 0, 'm1.example/4242/2', 1700000000), "
        "(3, 'b', 'http://127.0.0.1/b', 1, 'gone/1/0', 1700000000), "
        "(4, 'c', 'http://127.0.0.1/c', 0, '', 0); "
        "insert into planrun (planid, listby, listlease) values (4, 'm2/77/0', 1700000100), (5, '', 0)"))
        << db.error();
    // A worker of this machine whose process was killed with an article in
    // hand: its lease still runs, but it works no more.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const storage::HolderParts me = storage::SplitHolderName(storage::HolderName(0));
    const std::string holder =
        me.host + "/" + std::to_string(dead) + "~0badf00d" + (me.space.empty() ? "" : "@" + me.space) + "/1";
    storage::Statement held = db.Prepare(
        "insert into list (id, planid, title, link, actionflag, claimedby, leaseuntil) values "
        "(9, 6, 'd', 'http://127.0.0.1/d', 0, :holder, 1700000200)");
    held.Bind("holder", holder);
    ASSERT_TRUE(held.Exec()) << held.error();
    CliRun r = with({"workers"});
    EXPECT_EQ(r.rc, 0) << r.err;
    const std::time_t lease = 1700000000, list_lease = 1700000100, dead_lease = 1700000200;
    const std::string lines[] = {
        "主机\t进程\t线程\t文章\t方案\t租约到期\n",
        "\nm1.example\t4242\t2\t1\t3\t" + storage::FormatLocalTime(lease, "%Y-%m-%d %H:%M:%S") + "\n",
        "\nm2\t77\t0\t-\t4\t" + storage::FormatLocalTime(list_lease, "%Y-%m-%d %H:%M:%S") + "\n",
        "\n" + me.host + "\t" + std::to_string(dead) + "\t1\t9\t6\t" +
            storage::FormatLocalTime(dead_lease, "%Y-%m-%d %H:%M:%S") + "\t进程已退出，下次领取时释放\n",
    };
    for (const std::string& line : lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
    EXPECT_EQ(r.out.find("进程已退出"), r.out.rfind("进程已退出")) << r.out;
  }
}

// libpq's key=value form names no file: `db copy --to` refuses it as --db
// does, without making a file named after its words or showing the password
// among them; a file whose name holds "=" is still a file.
struct CopyTargetCase {
  const char* name;
  const char* target;
  int rc;
};

class DbCopyTarget : public ::testing::TestWithParam<CopyTargetCase> {};

TEST_P(DbCopyTarget, KeyValueWordsAreRefusedAFileNameIsNot) {
  const CopyTargetCase& c = GetParam();
  test::TempDir dir, cwd;
  ASSERT_EQ(Cli({"--data-dir", dir.path(), "db", "upgrade"}).rc, 0);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  const CliRun r = Cli({"--data-dir", dir.path(), "db", "copy", "--to", c.target});
  std::filesystem::current_path(before);
  EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
  const auto made = std::distance(std::filesystem::directory_iterator(cwd.path()), {});
  if (c.rc == 0) {
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(std::filesystem::exists(cwd.File(c.target)));
    return;
  }
  EXPECT_EQ(made, 0) << "a file was made for " << c.name;
  EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("--to 应为 postgresql://"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    DbServer, DbCopyTarget,
    ::testing::Values(CopyTargetCase{"SslPassword", "host=127.0.0.1 port=1 sslpassword=s3cret", 2},
                      CopyTargetCase{"Password", "host=127.0.0.1 port=1 password=s3cret", 2},
                      CopyTargetCase{"PasswordFirst", " password = s3cret host=127.0.0.1", 2},
                      CopyTargetCase{"UnknownWordAfterAKeyword", "host=127.0.0.1 sslpasswd=s3cret", 2},
                      CopyTargetCase{"FileNameWithAnEqualsSign", "copy=1.db", 0}),
    [](const ::testing::TestParamInfo<CopyTargetCase>& info) { return std::string(info.param.name); });

// Texts the server cannot hold are refused whole, naming where they stand,
// and nothing is half-copied or half-set; texts longer than an index row
// travel both ways.
struct TextCase {
  const char* name;
  const char* column;  // list.title or list.link: through `db copy`; userAgent: `settings set … -`
  std::string value;
  int rc;                         // of the copy to the server, or of settings set
  std::vector<std::string> said;  // in the refusal
};

class DbServerText : public ::testing::TestWithParam<TextCase> {};

std::string ColumnText(storage::Database& db, const std::string& sql) {
  storage::Statement st = db.Prepare(sql);
  EXPECT_TRUE(st.Step()) << sql << ": " << st.error();
  return st.Text(0);
}

TEST_P(DbServerText, IsKeptWholeOrRefusedWhole) {
  const TextCase& c = GetParam();
  const std::string uri = NewServerDatabase();
  ASSERT_FALSE(uri.empty());
  test::TempDir dir, back;
  if (std::string_view(c.column) == "userAgent") {
    ASSERT_EQ(Cli({"--data-dir", dir.path(), "--db", uri, "db", "upgrade"}).rc, 0);
    storage::Database server;
    ASSERT_TRUE(server.Open(uri));
    const std::string before = ColumnText(server, "select userAgent from base");
    std::istringstream typed(c.value + "\n");
    std::streambuf* const keyboard = std::cin.rdbuf(typed.rdbuf());
    const CliRun r = Cli({"--data-dir", dir.path(), "--db", uri, "settings", "set", "userAgent", "-"});
    std::cin.rdbuf(keyboard);
    EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
    for (const std::string& part : c.said) EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    EXPECT_EQ(ColumnText(server, "select userAgent from base"), c.rc == 0 ? c.value : before);
    return;
  }
  ASSERT_EQ(Cli({"--data-dir", dir.path(), "db", "upgrade"}).rc, 0);
  {
    storage::Database file;
    ASSERT_TRUE(file.Open(dir.File("KS.db")));
    ASSERT_TRUE(file.Execute("insert into plan (id, name) values (5, '方案')"));
    storage::Statement row = file.Prepare("insert into list (id, planid, title, link) values (42, 5, :title, :link)");
    row.Bind("title", std::string_view(c.column) == "title" ? c.value : "标题")
        .Bind("link", std::string_view(c.column) == "link" ? c.value : "http://127.0.0.1/a");
    ASSERT_TRUE(row.Exec()) << row.error();
  }
  const CliRun to = Cli({"--data-dir", dir.path(), "db", "copy", "--to", uri});
  EXPECT_EQ(to.rc, c.rc) << to.out << to.err;
  for (const std::string& part : c.said) EXPECT_NE(to.err.find(part), std::string::npos) << part << "\n" << to.err;
  storage::Database server;
  ASSERT_TRUE(server.Open(uri));
  const std::string read = std::string("select ") + c.column + " from list where id=42";
  if (c.rc != 0) {
    EXPECT_EQ(server.QueryInt("select count(*) from plan"), 0);
    EXPECT_EQ(server.QueryInt("select count(*) from list"), 0);
    return;
  }
  EXPECT_EQ(ColumnText(server, read), c.value);
  const CliRun from = Cli({"--data-dir", back.path(), "--db", uri, "db", "copy", "--to", back.File("copy.db")});
  ASSERT_EQ(from.rc, 0) << from.out << from.err;
  storage::Database copy;
  ASSERT_TRUE(copy.Open(back.File("copy.db")));
  EXPECT_EQ(ColumnText(copy, read), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    DbServer, DbServerText,
    ::testing::Values(
        TextCase{"NulInATitleThroughCopy", "title", std::string("前\0后", 7), 3, {"表list", "编号42", "字段title", "NUL"}},
        TextCase{"NulInTheUserAgentThroughSettingsSet", "userAgent", std::string("Agent\0Tail", 10), 3,
                 {"表base", "字段userAgent", "NUL", "未作更改"}},
        TextCase{"ALinkLongerThanAnIndexRowThroughCopyBothWays", "link",
                 "http://127.0.0.1/" + std::string(2983, 'x'), 0, {}}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// A copy from a live server is one snapshot: another connection that
// deletes a plan and its articles while the copy runs leaves the copy with
// both or neither. (The many plans keep the copy between the plan table and
// the articles long enough for the write to land there.)
TEST(DbServer, CopyFromALiveServerIsOneSnapshot) {
  const std::string uri = NewServerDatabase();
  ASSERT_FALSE(uri.empty());
  test::TempDir dir, out;
  ASSERT_EQ(Cli({"--data-dir", dir.path(), "--db", uri, "db", "upgrade"}).rc, 0);
  storage::Database writer;
  ASSERT_TRUE(writer.Open(uri));
  constexpr int kArticles = 5;
  ASSERT_TRUE(writer.Execute("insert into plan (name) select 'p' || g from generate_series(1, 30000) g"));
  ASSERT_TRUE(writer.Execute("insert into list (planid, title, link) select 1, 't' || g, 'http://127.0.0.1/' || g "
                             "from generate_series(1, " + std::to_string(kArticles) + ") g"));
  std::atomic<bool> done{false};
  CliRun copy{};
  std::thread run([&] {
    copy = Cli({"--data-dir", dir.path(), "--db", uri, "db", "copy", "--to", out.File("KS.db")});
    done = true;
  });
  // Once the copy reads the plans, plan 1 and its articles go.
  bool deleted = false;
  while (!done && !deleted) {
    const std::optional<int64_t> reading = writer.QueryInt(
        "select count(*) from pg_stat_activity where datname=current_database() and pid<>pg_backend_pid() "
        "and query like 'select \"id\",%from plan order by id'");
    if (reading.value_or(0) == 0) continue;
    storage::Transaction tx(writer, true);
    deleted = writer.Execute("delete from list where planid=1") && writer.Execute("delete from plan where id=1") &&
              tx.Commit();
    ASSERT_TRUE(deleted) << writer.error();
  }
  run.join();
  ASSERT_TRUE(deleted) << "the copy ended before the write";
  ASSERT_EQ(copy.rc, 0) << copy.err;
  storage::Database copied;
  ASSERT_TRUE(copied.Open(out.File("KS.db")));
  const int64_t plans = copied.QueryInt("select count(*) from plan where id=1").value_or(-1);
  const int64_t articles = copied.QueryInt("select count(*) from list where planid=1").value_or(-1);
  EXPECT_EQ(articles, plans * kArticles) << plans << " plan(s), " << articles << " article(s)";
}

#ifdef KESTRIN_CLI_PROGRAM
// What a run of kestrin-cli on a terminal of its own showed, having typed
// `answer` at its password prompt for the server `shown`.
struct TerminalRun {
  std::string seen;       // everything the terminal showed
  bool asked = false;     // the prompt for `shown` appeared
  bool echo_off = false;  // with the echo off
  bool ok = false;        // the program ended by itself with 0
};

TerminalRun RunOnTerminal(std::vector<std::string> args, const std::string& shown, const std::string& answer) {
  const test::TerminalRun on = test::RunOnTerminal(KESTRIN_CLI_PROGRAM, std::move(args),
                                                   {{"数据库服务器 " + shown + " 的密码: ", answer}});
  TerminalRun run;
  run.seen = on.seen;
  run.asked = on.echo_off.size() == 1;
  run.echo_off = run.asked && on.echo_off[0];
  run.ok = on.rc == 0;
  return run;
}

// On a terminal, a server that wants a password the password file lacks gets
// it from a prompt with the echo off, for the server the program works on and
// for a server it copies to: the command works, and the password shows
// nowhere (not on the terminal, not in a file of the data folder).
TEST(DbServer, PasswordIsAskedOnTheTerminalWithoutEcho) {
  test::TempDir dir;
  const std::string uri = NewServerDatabase();
  const std::string copy_uri = NewServerDatabase();
  ASSERT_FALSE(uri.empty() || copy_uri.empty());
  test::PgServer& server = test::PgServer::Shared();
  ASSERT_TRUE(server.Sql("postgres", "create role kestrin_tty login password 'tty-secret'"));
  ASSERT_TRUE(server.Sql("postgres", "alter database " + DbName(uri) + " owner to kestrin_tty"));
  ASSERT_TRUE(server.Sql("postgres", "alter database " + DbName(copy_uri) + " owner to kestrin_tty"));
  auto tcp = [&](const std::string& u) {
    return "postgresql://kestrin_tty@127.0.0.1:" + std::to_string(server.port()) + "/" + DbName(u);
  };
  ScopedEnv none("PGPASSFILE", dir.File("no-such-file"));

  const TerminalRun upgrade =
      RunOnTerminal({"--data-dir", dir.path(), "--db", tcp(uri), "db", "upgrade"}, tcp(uri), "tty-secret");
  EXPECT_TRUE(upgrade.asked) << upgrade.seen;
  EXPECT_TRUE(upgrade.echo_off) << "the echo is on while the password is typed";
  EXPECT_TRUE(upgrade.ok) << upgrade.seen;
  EXPECT_NE(upgrade.seen.find("已创建新数据库"), std::string::npos) << upgrade.seen;

  // The data folder's KS.db copied to the other server database.
  const TerminalRun copy = RunOnTerminal({"--data-dir", dir.path(), "db", "copy", "--to", tcp(copy_uri)},
                                         tcp(copy_uri), "tty-secret");
  EXPECT_TRUE(copy.asked) << copy.seen;
  EXPECT_TRUE(copy.echo_off);
  EXPECT_TRUE(copy.ok) << copy.seen;
  EXPECT_NE(copy.seen.find("复制完成"), std::string::npos) << copy.seen;

  // A wrong password: the copy says so and fails.
  const std::string other_uri = NewServerDatabase();
  ASSERT_TRUE(server.Sql("postgres", "alter database " + DbName(other_uri) + " owner to kestrin_tty"));
  const TerminalRun wrong = RunOnTerminal({"--data-dir", dir.path(), "db", "copy", "--to", tcp(other_uri)},
                                          tcp(other_uri), "not-it");
  EXPECT_TRUE(wrong.asked) << wrong.seen;
  EXPECT_FALSE(wrong.ok) << wrong.seen;
  EXPECT_NE(wrong.seen.find("无法打开目标数据库：无法连接数据库 " + tcp(other_uri) + "：密码不对"), std::string::npos)
      << wrong.seen;

  for (const TerminalRun* run : {&upgrade, &copy, &wrong}) {
    EXPECT_EQ(run->seen.find("tty-secret"), std::string::npos) << run->seen;
    EXPECT_EQ(run->seen.find("not-it"), std::string::npos) << run->seen;
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(test::ReadFile(entry.path().string()).find("tty-secret"), std::string::npos) << entry.path();
  }
}
#endif

}  // namespace
}  // namespace kestrin::cli
