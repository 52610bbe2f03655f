// Two programs with data folders of their own ("machines") on one server and
// a plan timed all day: only the one holding the timetable's lock runs it;
// SIGKILL of that program lets the other take the timetable over, and no
// title is posted twice.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e_sites.h"
#include "storage/database.h"
#include "support/backend.h"
#include "support/temp_dir.h"

namespace kestrin::cli {
namespace {

using namespace std::chrono_literals;

#ifdef KESTRIN_CLI_PROGRAM

// True once `done` holds (within `limit`).
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

int Lines(const std::string& out, const std::string& text) {
  int n = 0;
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

TEST(DbServer, TimetableRunsOnOneProgramAndAnotherTakesOverWhenItIsKilled) {
  test::TempDir first_dir, second_dir, work;
  const std::string uri = test::NewDatabaseName(test::Backend::kPostgres, work);
  ASSERT_FALSE(uri.empty());
  Sites sites(3);
  MakeDataFolder(first_dir.path(), sites, {}, {}, uri);
  {
    storage::Database db;
    ASSERT_TRUE(db.Open(uri)) << db.error();
    ASSERT_TRUE(db.Execute("update plan set istime=1,"
                           " autotime='<@autotime@>00:00;24:00;,1,2,3,4,5,6,7,<@/autotime@>'"))
        << db.error();
  }
  const std::string takes_over = "本机开始执行定时方案";
  const std::string other_holds = "定时方案由另一台机器执行";
  // A short lease: the first program is killed holding whatever it holds
  // (its list step, read again and again), which the second takes over only
  // once that lease has run out.
  const std::vector<std::string> args = {"--db", uri, "run", "--verbose", "--lease", "3"};
  auto first = std::make_unique<Child>(first_dir.path(), work.File("first.txt"), args);
  ASSERT_TRUE(first->WaitFor(takes_over)) << first->Output();
  Child second(second_dir.path(), work.File("second.txt"), args);
  ASSERT_TRUE(second.WaitFor(other_holds)) << second.Output();

  // The first program runs the plan to the end of its queue; the second
  // stays out of it.
  ASSERT_TRUE(Eventually([&] {
    const auto rows = Rows(first_dir.path(), uri);
    return rows.size() == 3 && std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.actionflag; });
  })) << first->Output();
  EXPECT_EQ(sites.Posts().size(), 3u);
  EXPECT_EQ(Lines(second.Output(), other_holds), 1) << second.Output();
  EXPECT_EQ(Lines(second.Output(), takes_over), 0) << second.Output();
  EXPECT_EQ(Lines(second.Output(), sites.source.Url("/list.htm")), 0) << second.Output();

  // Killed: its connection dies with it, and the second program's next
  // check takes the timetable and runs the plan, which has a new article.
  ASSERT_TRUE(first->Kill(SIGKILL));
  std::string list = "<html><body><ul>";
  for (int n = 1; n <= 4; ++n)
    list += "<li><a href=\"/a/" + std::to_string(n) + ".htm\">" + Title(n) + "</a></li>";
  sites.source.Route("/a/4.htm", test::Reply::Html(ArticlePage(4)));
  sites.source.Route("/list.htm", test::Reply::Html(list + "</ul></body></html>"));
  EXPECT_TRUE(second.WaitFor(takes_over)) << second.Output();
  EXPECT_TRUE(Eventually([&] { return sites.Posts().count(Title(4)) == 1; })) << second.Output();
  second.Kill(SIGTERM);
  ExpectSound(first_dir.path(), sites, uri);
  EXPECT_EQ(sites.Posts().size(), 4u);
}

#endif

}  // namespace
}  // namespace kestrin::cli
