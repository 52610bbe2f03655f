#include "run/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "run/data_folder.h"
#include "support/temp_dir.h"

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

}  // namespace
}  // namespace kestrin::run
