#include "run/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "run/data_folder.h"
#include "storage/plan_store.h"
#include "support/temp_dir.h"
#include "support/unwritable_file.h"

namespace kestrin::run {
namespace {

TEST(DataFolder, ChoosesByPrecedence) {
  test::TempDir exe_with_db;
  test::WriteFile(exe_with_db.File("KS.db"), "");
  test::TempDir exe_without_db;
  struct Case {
    DataFolderInputs in;
    std::string expected;
  } cases[] = {
      {{"/d", "/k", exe_with_db.path(), "/x", "/h"}, "/d"},
      {{"", "/k", exe_with_db.path(), "/x", "/h"}, "/k"},
      {{"", "", exe_with_db.path(), "/x", "/h"}, exe_with_db.path()},
      {{"", "", exe_without_db.path(), "/x", "/h"}, "/x/kestrin"},
      {{"", "", exe_without_db.path(), "", "/h"}, "/h/.local/share/kestrin"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveDataFolder(c.in), c.expected);
}

TEST(Startup, AutoArgumentInAnyCase) {
  struct Case {
    const char* arg;
    bool is_auto;
  } cases[] = {{"/auto", true}, {"/AUTO", true}, {"/Auto", true}, {"/autorun", true},
               {"--auto", true}, {"/aut", false}, {"auto", false},  {"x/auto", false}};
  for (const auto& c : cases) EXPECT_EQ(IsAutoArgument(c.arg), c.is_auto) << c.arg;
}

TEST(Startup, CreatesPrivateDataFolderDatabaseAndJar) {
  test::TempDir dir;
  std::string data = dir.File("nested/data");
  StartResult r = Start({data, {"/AUTO"}});
  ASSERT_TRUE(r.session) << r.message;
  EXPECT_TRUE(r.session->created);
  EXPECT_TRUE(r.session->settings.loaded);
  EXPECT_TRUE(r.session->settings.isauto);
  EXPECT_EQ(r.session->settings.attempts, 2);
  for (const auto& [path, mode] : {std::pair{data, 0700u}, {data + "/KS.db", 0600u},
                                   {data + "/cookies.txt", 0600u}}) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }
  r.session->settings.recplansel = ",7";
  Shutdown(*r.session);
  r.session.reset();

  StartResult again = Start({data, {}});
  ASSERT_TRUE(again.session);
  EXPECT_FALSE(again.session->created);
  EXPECT_FALSE(again.session->settings.isauto);
  EXPECT_EQ(again.session->settings.recplansel, ",7");
}

TEST(Startup, CorruptDatabaseFailsWithMessage) {
  test::TempDir dir;
  test::WriteFile(dir.File("KS.db"), std::string(4096, 'x'));
  StartResult r = Start({dir.path(), {}});
  EXPECT_FALSE(r.session);
  EXPECT_NE(r.message.find("无法打开数据库"), std::string::npos) << r.message;
  EXPECT_EQ(test::ReadFile(dir.File("KS.db")), std::string(4096, 'x'));  // left untouched
}

// A data folder with a database holding one plan, closed again.
void MakeDataFolder(const std::string& data) {
  StartResult r = Start({data, {}});
  ASSERT_TRUE(r.session) << r.message;
  ASSERT_TRUE(r.session->db.Execute("insert into plan(name) values('p1')"));
  Shutdown(*r.session);
}

// A KS.db that cannot be written (immutable, so that root cannot either):
// a start that would write refuses it, naming the file; the commands that
// only read still read it.
TEST(Startup, UnwritableDatabaseIsRefusedButCanBeRead) {
  test::TempDir dir;
  MakeDataFolder(dir.path());
  const std::string db_path = dir.File("KS.db");
  const std::string before = test::ReadFile(db_path);
  test::UnwritableFile unwritable(db_path);
  if (!unwritable.ok()) GTEST_SKIP() << unwritable.why();

  StartResult writing = Start({dir.path(), {}});
  EXPECT_FALSE(writing.session);
  EXPECT_NE(writing.message.find("数据库文件不可写"), std::string::npos) << writing.message;
  EXPECT_NE(writing.message.find(db_path), std::string::npos) << writing.message;

  StartOptions reading{dir.path(), {}};
  reading.read_only = true;
  StartResult r = Start(reading);
  ASSERT_TRUE(r.session) << r.message;
  auto plans = storage::ListPlans(r.session->db);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].name, "p1");
  Shutdown(*r.session);
  r.session.reset();
  EXPECT_EQ(test::ReadFile(db_path), before);
}

// Another program holds the write lock: a writing start says so, naming the
// file; a reading start neither waits for nor takes the lock.
TEST(Startup, LockedDatabaseIsSaidAsSuchAndStillRead) {
  test::TempDir dir;
  MakeDataFolder(dir.path());
  storage::Database other;
  ASSERT_TRUE(other.Open(dir.File("KS.db")));
  ASSERT_TRUE(other.Execute("begin immediate; insert into plan(name) values('held')"));

  StartResult writing = Start({dir.path(), {}});
  EXPECT_FALSE(writing.session);
  EXPECT_EQ(writing.message, "数据库正被其他程序使用：" + dir.File("KS.db"));

  StartOptions reading{dir.path(), {}};
  reading.read_only = true;
  StartResult r = Start(reading);
  ASSERT_TRUE(r.session) << r.message;
  EXPECT_EQ(storage::ListPlans(r.session->db).size(), 1u);  // the held row is not seen
  Shutdown(*r.session);
  EXPECT_TRUE(other.Execute("commit")) << other.error();
}

// KS.db or cookies.txt as a link: one that leads out of the data folder is
// refused before anything is opened or created through it; one that stays
// inside is used.
TEST(Startup, DataFilesLinkedOutOfTheFolderAreRefused) {
  struct Case {
    const char* name;
    const char* link;    // the file of the data folder made a link
    bool inside;         // the link's target lies in the data folder
    bool target_exists;  // an empty file, or nothing (a dangling link)
    bool refused;
  } cases[] = {
      {"database to an outside file", "KS.db", false, true, true},
      {"database dangling outside", "KS.db", false, false, true},
      {"jar to an outside file", "cookies.txt", false, true, true},
      {"jar dangling outside", "cookies.txt", false, false, true},
      {"database to a file inside", "KS.db", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir data, outside;
    const std::string target = c.inside ? data.File("real-" + std::string(c.link)) : outside.File("target");
    if (c.target_exists) test::WriteFile(target, "");
    const std::string link = data.File(c.link);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

    StartResult r = Start({data.path(), {}});
    if (c.refused) {
      EXPECT_FALSE(r.session);
      EXPECT_NE(r.message.find("数据目录之外"), std::string::npos) << r.message;
      EXPECT_NE(r.message.find(link), std::string::npos) << r.message;
      EXPECT_EQ(std::filesystem::exists(target), c.target_exists);
      if (c.target_exists) {
        EXPECT_EQ(std::filesystem::file_size(target), 0u);
      }
      EXPECT_FALSE(std::filesystem::exists(data.File("KS.db-wal")));
    } else {
      ASSERT_TRUE(r.session) << r.message;
      EXPECT_TRUE(r.session->created);
      Shutdown(*r.session);
    }
  }
}

}  // namespace
}  // namespace kestrin::run
