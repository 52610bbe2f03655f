// The headless program's run queues the articles of a real list page.
#include <sstream>

#include "cli/cli.h"
#include "list_fixture.h"

namespace kestrin::collect::testing {
namespace {

TEST_F(CollectTest, DrainRunQueuesTheListPageOfEveryPlan) {
  server.Route("/list.htm", test::Reply::Html(ListPage({{"/n/1.htm", "第一篇"}, {"/n/2.htm", "第二篇"}})));
  int plan = AddPlan(AddCj({{"Urlfile", server.Url("") + "<%fileid%>"}}), AddKey());
  db.Close();

  std::ostringstream out, err;
  int rc = cli::RunCli({"--data-dir", dir.path(), "run", "--drain", "--plan", std::to_string(plan)}, out, err);
  // 1 while article stages are still missing.
  EXPECT_LE(rc, 1) << out.str() << err.str();
  EXPECT_NE(out.str().find("状态：采集文章列表更新结束"), std::string::npos) << out.str();
  ASSERT_TRUE(db.Open(dir.File("KS.db")));
  EXPECT_EQ(Queue("link", plan), (std::vector<std::string>{server.Url("/n/1.htm"), server.Url("/n/2.htm")}));
}

}  // namespace
}  // namespace kestrin::collect::testing
