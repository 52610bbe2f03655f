// A whole plan through the real run controller: a list page and two article
// pages on a loopback source site, a target that already has the second
// article. Checks every row of `list` and every byte the target received.
#include "collect/list_fixture.h"
#include "net/ftp_worker.h"
#include "publish/post_stages.h"
#include "publish/stages.h"

namespace kestrin::publish::testing {
namespace {

class PostPlanTest : public collect::testing::CollectTest {
 protected:
  PostPlanTest() {
    // Every stage is the program's own: the articles have no files to fetch
    // and the rule does not upload, so those stages pass through.
    InstallPublishStages(controller->stages(), *client, {DefaultDownloadFolder(dir.path()), &ftp});
    InstallPostStages(controller->stages(), *client);
  }

  net::FtpWorker ftp{log};
};

TEST_F(PostPlanTest, PlanRunsFromListPageToPostedArticle) {
  server.Route("/list.htm", test::Reply::Html(collect::testing::ListPage({{"/a/1.htm", "一"}, {"/a/2.htm", "二"}})));
  server.Route("/a/1.htm", test::Reply::Html("<h1>第一篇文章</h1><div class=\"c\">第一篇的正文</div>"));
  server.Route("/a/2.htm", test::Reply::Html("<h1>第二篇文章</h1><div class=\"c\">第二篇的正文</div>"));
  // The target has the second article already.
  server.Route("/check.php", [](const test::RecordedRequest& r) {
    return test::Reply::Html(r.body == "title=%B5%DA%B6%FE%C6%AA%CE%C4%D5%C2" ? "1" : "0");
  });
  server.Route("/post.php", test::Reply::Html("1"));

  int cj = AddCj({{"Urlfile", server.Url("") + "<%fileid%>"},
                  {"userpararule", "<@标题@><h1><%content%></h1><@/标题@><@正文@><div class=\"c\"><%content%></div><@/正文@>"}});
  int post = Insert("rule_post", {{"name", "目标"},
                                  {"URLchk", server.Url("/check.php?title=<%title%>")},
                                  {"URLpost", server.Url("/post.php?act=add")},
                                  {"ptitle", "title"},
                                  {"pcontent", "content"},
                                  {"psurl", "from"},
                                  {"para1", "fid=7\r\ncat=新闻"},
                                  {"Len_t_s", "0"},
                                  {"Len_t_l", "200"},
                                  {"Len_c_s", "0"},
                                  {"len_c_l", "5000"}});
  int plan = Insert("plan", {{"name", "整条"}, {"g_id", "1"}, {"rulecj", std::to_string(cj)},
                             {"rulemg", std::to_string(AddKey())}, {"rulepost", std::to_string(post)}});
  CollectList(plan);
  const std::vector<std::string> ids = Queue("id", plan);
  ASSERT_EQ(ids.size(), 2u);
  controller->BeginWork();
  for (const auto& id : ids) controller->ProcessArticle(id);
  controller->EndWork();
  EXPECT_FALSE(controller->LastStepLackedStages());

  EXPECT_EQ(Queue("link || '|' || actionflag || '|' || errflag || '|' || postflag || '|' || chkflag", plan),
            (std::vector<std::string>{server.Url("/a/1.htm") + "|1|0|1|0", server.Url("/a/2.htm") + "|1|1|0|0"}));

  // Two checks, one post, nothing else at the target.
  std::vector<std::string> target;
  for (const auto& r : server.Requests())
    if (r.path == "/check.php" || r.path == "/post.php") target.push_back(r.method + " " + r.target + " " + r.body);
  const std::string from = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(server.port()) + "%2Fa%2F1.htm";
  EXPECT_EQ(target,
            (std::vector<std::string>{
                "POST /check.php title=%B5%DA%D2%BB%C6%AA%CE%C4%D5%C2",
                "POST /post.php?act=add from=" + from +
                    "&title=%B5%DA%D2%BB%C6%AA%CE%C4%D5%C2&content=%B5%DA%D2%BB%C6%AA%B5%C4%D5%FD%CE%C4"
                    "&fid=7&cat=%D0%C2%CE%C5",
                "POST /check.php title=%B5%DA%B6%FE%C6%AA%CE%C4%D5%C2"}));
  EXPECT_TRUE(Worked("状态：文章发布完成"));
  EXPECT_TRUE(Worked("状态：目标网站已有该文章"));
}

}  // namespace
}  // namespace kestrin::publish::testing
