// Which database a start opens: the server remembered in the data folder
// (database.conf), the one given on start, or KS.db; and a server's password
// asked of the user when the password file lacks it, kept in memory only.
#include "run/database_choice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "run/data_folder.h"
#include "run/startup.h"
#include "storage/database.h"
#include "storage/server_password.h"
#include "support/scoped_env.h"
#include "support/backend.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace kestrin::run {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

int Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(DatabaseChoice, OnlyAServerWithoutAPasswordIsRemembered) {
  const struct {
    const char* name;
    bool usable;
  } cases[] = {
      {"postgresql://kestrin@db.example:5432/kestrin", true},
      {"postgres://kestrin@10.0.0.5/kestrin?sslmode=require", true},
      {"", false},
      {"/home/u/KS.db", false},
      {"mysql://kestrin@db/kestrin", false},
      {"postgresql://kestrin:secret@db/kestrin", false},
      {"postgresql://kestrin@db/kestrin?password=secret", false},
      {"postgresql://kestrin@db/kestrin?%70assword=secret", false},
      {"postgresql://kestrin@db/kestrin?pass%77ord=secret", false},
      {"postgresql://kestrin@db/kestrin?sslpassword=secret", false},
      {"postgresql://kestrin@db/kestrin\nserver=postgresql://evil@x/y", false},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string problem = ServerNameProblem(c.name);
    EXPECT_EQ(problem.empty(), c.usable) << problem;
    std::string error;
    EXPECT_EQ(WriteDatabaseChoice(dir.path(), c.name, &error), c.usable || !*c.name) << error;
    if (!c.usable && *c.name) {
      EXPECT_EQ(error, problem);
      EXPECT_EQ(error.find("secret"), std::string::npos);
      continue;
    }
    // Remembered in a file of mode 0600 holding the name and nothing secret;
    // KS.db (an empty name) removes the file.
    const std::string file = dir.File(kDatabaseChoiceFileName);
    EXPECT_EQ(fs::exists(file), c.usable);
    if (c.usable) {
      EXPECT_EQ(Mode(file), 0600);
    }
    EXPECT_EQ(ReadDatabaseChoice(dir.path()).server, c.usable ? c.name : "");
    EXPECT_TRUE(ReadDatabaseChoice(dir.path()).error.empty());
  }
}

TEST(DatabaseChoice, AFileThatCannotBeUsedStopsTheStartWithoutFallingBackToKSdb) {
  const struct {
    const char* name;
    std::string text;
    const char* said;
  } cases[] = {
      {"password written in by hand", "server=postgresql://k:secret@db/k\n", "不能含密码"},
      {"not a server", "server=/tmp/other.db\n", "postgresql://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::WriteFile(dir.File(kDatabaseChoiceFileName), c.text);
    StartOptions options;
    options.data_dir = dir.path();
    StartResult start = Start(options);
    ASSERT_FALSE(start.session);
    EXPECT_TRUE(start.server_failed);
    EXPECT_NE(start.message.find(c.said), std::string::npos) << start.message;
    EXPECT_EQ(start.message.find("secret"), std::string::npos) << start.message;
    EXPECT_FALSE(fs::exists(dir.File("KS.db")));
    // The window's way on: KS.db for this start.
    options.local_database = true;
    start = Start(options);
    ASSERT_TRUE(start.session) << start.message;
    EXPECT_FALSE(start.session->db.is_server());
    EXPECT_EQ(start.session->database_source, DatabaseSource::kDataFolder);
  }
  // A choice linked to a file outside the folder is refused, not followed.
  test::TempDir dir, elsewhere;
  test::WriteFile(elsewhere.File("db.conf"), "server=postgresql://k@db/k\n");
  fs::create_symlink(elsewhere.File("db.conf"), dir.File(kDatabaseChoiceFileName));
  std::string error;
  EXPECT_FALSE(WriteDatabaseChoice(dir.path(), "postgresql://k@other/k", &error));
  EXPECT_EQ(test::ReadFile(elsewhere.File("db.conf")), "server=postgresql://k@db/k\n");
  EXPECT_FALSE(ReadDatabaseChoice(dir.path()).error.empty());
}

// The server the data folder remembers is opened at the next start (its
// schema made there); a server given on start wins over it; local_database
// opens KS.db; a server that cannot be reached fails the start with the
// cause and the name, without a crash and without KS.db.
TEST(DbServer, RememberedServerIsUsedAtTheNextStartAndAGivenOneWins) {
  test::TempDir dir;
  const std::string remembered = test::NewDatabaseName(test::Backend::kPostgres, dir);
  const std::string given = test::NewDatabaseName(test::Backend::kPostgres, dir);
  ASSERT_FALSE(remembered.empty());
  ASSERT_FALSE(given.empty());
  StartOptions options;
  options.data_dir = dir.path();
  {
    StartResult start = Start(options);
    ASSERT_TRUE(start.session) << start.message;
    EXPECT_FALSE(start.session->db.is_server());
    ASSERT_TRUE(start.session->db.Execute("insert into Glist (G_name, g_type) values ('本机', 'plan')"));
  }
  std::string error;
  ASSERT_TRUE(WriteDatabaseChoice(dir.path(), remembered, &error)) << error;

  const struct {
    const char* name;
    std::string database;
    bool local;
    std::string opened;
    DatabaseSource source;
  } cases[] = {
      {"remembered", "", false, remembered, DatabaseSource::kRemembered},
      {"given on start", given, false, given, DatabaseSource::kGiven},
      {"KS.db this time", "", true, dir.File("KS.db"), DatabaseSource::kDataFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOptions o = options;
    o.database = c.database;
    o.local_database = c.local;
    StartResult start = Start(o);
    ASSERT_TRUE(start.session) << start.message;
    EXPECT_EQ(start.session->database_path, c.opened);
    EXPECT_EQ(start.session->database_source, c.source);
    EXPECT_EQ(start.session->db.is_server(), c.source != DatabaseSource::kDataFolder);
    // The server's schema was made by the start; KS.db keeps its own rows.
    EXPECT_EQ(start.session->db.QueryInt("select count(*) from Glist where G_name = '本机'"),
              c.local ? 1 : 0);
  }

  // A remembered server that is not there.
  const std::string nowhere = "postgresql://kestrin@127.0.0.1:1/kestrin";
  ASSERT_TRUE(WriteDatabaseChoice(dir.path(), nowhere, &error)) << error;
  StartResult start = Start(options);
  ASSERT_FALSE(start.session);
  EXPECT_TRUE(start.server_failed);
  EXPECT_NE(start.message.find("无法连接数据库 " + nowhere + "：服务器没有运行，或主机、端口不对"), std::string::npos)
      << start.message;
}

// Over TCP the harness's server asks for a password. With none in the
// password file the start asks the user (once): a wrong one fails with the
// cause, the right one opens the server and later connections of the program
// to it (workers, the window's grids) get it from memory; nothing written
// holds it.
TEST(DbServer, PasswordIsAskedWhenThePasswordFileLacksItAndKeptInMemoryOnly) {
  test::TempDir dir;
  const std::string uri = test::NewDatabaseName(test::Backend::kPostgres, dir);
  ASSERT_FALSE(uri.empty());
  test::PgServer& server = test::PgServer::Shared();
  const std::string dbname = uri.substr(uri.find("@/") + 2, uri.find('?') - uri.find("@/") - 2);
  ASSERT_TRUE(server.Sql("postgres", "create role kestrin_asked login password 'typed-secret'"));
  ASSERT_TRUE(server.Sql("postgres", "alter database " + dbname + " owner to kestrin_asked"));
  const std::string tcp = "postgresql://kestrin_asked@127.0.0.1:" + std::to_string(server.port()) + "/" + dbname;
  ScopedEnv none("PGPASSFILE", dir.File("no-such-file"));
  ASSERT_TRUE(WriteDatabaseChoice(dir.path(), tcp, nullptr));

  const struct {
    const char* name;
    bool ask;
    std::optional<std::string> typed;
    const char* said;  // in the failure; empty: opened
  } cases[] = {
      {"no one to ask", false, std::nullopt, "PGPASSFILE"},
      {"given up", true, std::nullopt, "没有输入密码"},
      {"wrong password", true, "not-it", "密码不对"},
      {"right password", true, "typed-secret", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOptions options;
    options.data_dir = dir.path();
    std::vector<std::string> asked;
    if (c.ask)
      options.ask_password = [&](const std::string& shown) {
        asked.push_back(shown);
        return c.typed;
      };
    StartResult start = Start(options);
    EXPECT_EQ(asked, c.ask ? std::vector<std::string>{tcp} : std::vector<std::string>{});
    if (*c.said) {
      ASSERT_FALSE(start.session);
      EXPECT_TRUE(start.server_failed);
      EXPECT_NE(start.message.find(c.said), std::string::npos) << start.message;
      EXPECT_NE(start.message.find(tcp), std::string::npos) << start.message;
      EXPECT_FALSE(storage::KeptServerPassword(tcp));  // a wrong one is not kept
      continue;
    }
    ASSERT_TRUE(start.session) << start.message;
    EXPECT_TRUE(start.session->db.is_server());
    storage::Database worker;
    EXPECT_TRUE(worker.Open(start.session->database_path)) << worker.error();
    EXPECT_EQ(worker.QueryInt("select count(*) from plan"), 0);
    Shutdown(*start.session);
  }
  storage::ForgetServerPassword(tcp);
  storage::Database after;
  EXPECT_FALSE(after.Open(tcp));
  EXPECT_TRUE(storage::WantsPassword(after.error_code())) << after.error();
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(test::ReadFile(entry.path().string()).find("typed-secret"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace kestrin::run
