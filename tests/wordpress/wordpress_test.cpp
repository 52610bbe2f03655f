// Publishing to a real WordPress (Debian's package on MariaDB, served by
// PHP's own web server on loopback), driven by whole runs of the headless
// program: the posts, their pictures in the media library, the featured
// image, categories and tags, the duplicate check, refused logins and
// rights, and the site going away in the middle of a post. One site serves
// the whole program; each test uses titles of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "net/http_client.h"
#include "net/json_reader.h"
#include "pattern/base64.h"
#include "publish/image_codecs.h"
#include "publish/wordpress.h"
#include "publish/wordpress_api.h"
#include "run/log_sink.h"
#include "run/run_state.h"
#include "storage/database.h"
#include "storage/list_store.h"
#include "storage/schema.h"
#include "storage/settings.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/wordpress_site.h"

namespace kestrin {
namespace {

test::WordPressSite* site = nullptr;

class SiteEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { owned_ = std::make_unique<test::WordPressSite>(); site = owned_.get(); }
  void TearDown() override {
    site = nullptr;
    owned_.reset();
  }

 private:
  std::unique_ptr<test::WordPressSite> owned_;
};
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SiteEnvironment);

#define REQUIRE_SITE()                                                      \
  do {                                                                      \
    if (!site || !site->running()) GTEST_SKIP() << (site ? site->error() : "no site"); \
  } while (0)

// A small PNG of one colour (WordPress checks that a picture is one).
std::string Png(int seed) {
  publish::Raster r;
  r.width = 4 + seed % 5;
  r.height = 3;
  r.rgba.assign(static_cast<std::size_t>(r.width * r.height * 4), static_cast<std::uint8_t>(40 + seed * 7));
  for (std::size_t i = 3; i < r.rgba.size(); i += 4) r.rgba[i] = 255;
  std::FILE* f = std::tmpfile();
  std::string error;
  EXPECT_TRUE(publish::EncodePng(r, f, &error)) << error;
  std::string out;
  std::rewind(f);
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  std::fclose(f);
  return out;
}

// The REST API as the tests read it back, as the administrator.
struct Rest {
  storage::TRDATABASE settings;
  run::RunState state;
  run::LogSink log;
  test::TempDir jar;
  net::HttpClient http{settings, state, log, jar.File("cookies.txt")};

  net::Json Get(const std::string& route, const std::string& query = {}) {
    settings.readtimeout = 20;
    const std::vector<std::string> headers = {
        "Authorization: Basic " + pattern::Base64Encode("admin:" + site->AppPassword("admin"))};
    std::string body;
    http.HttpApi(false, site->Address() + "wp-json" + route + (query.empty() ? "" : "?" + query), headers, {}, body);
    net::Json value;
    EXPECT_TRUE(net::ReadJson(body, value)) << route << ": " << body.substr(0, 300);
    return value;
  }
  // The site's posts (every status) whose title starts with `prefix`.
  std::vector<net::Json> Posts(const std::string& prefix) {
    std::vector<net::Json> out;
    net::Json all = Get("/wp/v2/posts", "context=edit&per_page=100&status=publish,future,draft,pending,private");
    for (auto& p : all)
      if (Raw(p, "title").starts_with(prefix)) out.push_back(std::move(p));
    return out;
  }
  int MediaCount() { return static_cast<int>(Get("/wp/v2/media", "per_page=100").size()); }
  // The raw text of a post's title, content or excerpt.
  static std::string Raw(const net::Json& post, const char* member) {
    const net::Json* m = net::JsonMember(post, member);
    return m ? net::JsonText(*m, "raw") : std::string();
  }
};

using Columns = std::vector<std::pair<std::string, std::string>>;

void Insert(storage::Database& db, const std::string& table, const Columns& columns) {
  std::string names, params;
  for (const auto& [name, value] : columns) {
    names += (names.empty() ? "" : ",") + name;
    params += (params.empty() ? ":" : ",:") + name;
  }
  storage::Statement st = db.Prepare("insert into " + table + " (" + names + ") values (" + params + ")");
  for (const auto& [name, value] : columns) st.Bind(name, value);
  ASSERT_TRUE(st.Exec()) << table << ": " << st.error();
}

// The source site: `count` articles titled prefix + n, each with a Chinese
// body, two pictures (the first named twice, once in capitals), tags in a
// data item and the second picture as its thumbnail.
struct Source {
  // Articles with titles of their own.
  Source(std::string prefix, std::vector<std::string> own) : Source(std::move(prefix), 0, std::move(own)) {}
  Source(std::string prefix, int count, std::vector<std::string> own = {})
      : prefix(std::move(prefix)), titles(std::move(own)) {
    if (!titles.empty()) count = static_cast<int>(titles.size());
    std::string list = "<html><body><ul>";
    for (int n = 1; n <= count; ++n) {
      const std::string a = "/a/" + std::to_string(n) + ".htm";
      list += "<li><a href=\"" + a + "\">" + Title(n) + "</a></li>";
      const std::string p1 = "/p/" + std::to_string(n) + "-1.png", p2 = "/p/" + std::to_string(n) + "-2.png";
      test::Reply picture;
      picture.contentType = "image/png";
      picture.body = Png(n * 2);
      server.Route(p1, picture);
      // The same address in capitals must not be fetched: it is the same file.
      server.Route("/P/" + std::to_string(n) + "-1.PNG", test::Reply::Html("not this one", 404));
      picture.body = Png(n * 2 + 1);
      server.Route(p2, picture);
      server.Route(a, test::Reply::Html("<html><body><h1>" + Title(n) + "</h1><span class=\"tags\">甲,乙</span>" +
                                        "<span class=\"thumb\"><img src=\"" + server.Url(p2) + "\"></span>" +
                                        "<span class=\"time\">2030-01-02 03:04</span><p class=\"sum\">摘要：" +
                                        Title(n) + "</p>" +
                                        "<div class=\"c\">" + Body(n, server.Url(p1), server.Url("/P/" + std::to_string(n) + "-1.PNG"),
                                                                   server.Url(p2)) +
                                        "</div></body></html>"));
    }
    server.Route("/list.htm", test::Reply::Html(list + "</ul></body></html>"));
  }
  std::string Title(int n) const {
    if (!titles.empty()) return titles.at(static_cast<std::size_t>(n - 1));
    return prefix + "第" + std::to_string(n) + "篇：中文标题“引号” & 符号";
  }
  static std::string Body(int n, const std::string& p1, const std::string& p1caps, const std::string& p2) {
    return "<p>第" + std::to_string(n) + "篇的正文，含“引号”、《书名》和全角　空格。</p><img src=\"" + p1 +
           "\"><p>中段</p><img src=\"" + p1caps + "\"><img src=\"" + p2 + "\">";
  }
  std::string prefix;
  std::vector<std::string> titles;
  test::HttpServer server;
};

// A data folder with one plan from the source to the WordPress site.
void MakeDataFolder(const std::string& dir, Source& source, const Columns& more_post = {}) {
  storage::Database db;
  ASSERT_TRUE(db.Open(dir + "/KS.db"));
  ASSERT_TRUE(storage::CreateSchema(db)) << db.error();
  ASSERT_TRUE(db.Execute("update base set readtimeout=5, trymax=0, delaytime=0")) << db.error();
  ASSERT_TRUE(db.Execute("insert into Glist (G_name, g_type) values ('组', 'plan')")) << db.error();
  Insert(db, "rule_c",
         {{"name", "源站"},
          {"Urllist", source.server.Url("/list.htm")},
          {"RLlisttitle", "<a href=\"<%fileid%>\"><%title%></a>"},
          {"Urlfile", source.server.Url("") + "<%fileid%>"},
          {"pagesname", "正文页"},
          {"pagesitem", "<@正文页@>标题\r\n正文\r\n标签\r\n缩略图\r\n时间\r\n摘要<@/正文页@>"},
          {"userparaname", "标题\r\n正文\r\n标签\r\n缩略图\r\n时间\r\n摘要"},
          {"userpararule",
           "<@标题@><h1><%content%></h1><@/标题@><@正文@><div class=\"c\"><%content%></div><@/正文@>"
           "<@标签@><span class=\"tags\"><%content%></span><@/标签@>"
           "<@缩略图@><span class=\"thumb\"><%content%></span><@/缩略图@>"
           "<@时间@><span class=\"time\"><%content%></span><@/时间@><@摘要@><p class=\"sum\"><%content%></p><@/摘要@>"},
          {"userparaflag",
           "<@标题@>0,0,0, ,0,<@/标题@><@正文@>0,-1,0, ,0,<@/正文@><@标签@>0,0,0, ,0,<@/标签@>"
           "<@缩略图@>0,-1,0, ,0,<@/缩略图@><@时间@>0,0,0, ,0,<@/时间@><@摘要@>0,0,0, ,0,<@/摘要@>"},
          {"down", "1"},
          {"filetype", "png"},
          {"filedownsign", "src"},
          {"len_t", "0"},
          {"lentl", "200"},
          {"sort", "1"},
          {"isurlencode", "0"}});
  Insert(db, "rule_key", {{"name", "不处理"}});
  Columns post = {{"name", "WordPress站"},
                  {"postkind", "1"},
                  {"wpurl", site->Address()},
                  {"wpuser", "admin"},
                  {"wppsw", site->AppPassword("admin")},
                  {"wpstatus", "publish"},
                  {"wpcategories", "新闻\r\n科技 & 生活"},
                  {"wptags", "采集"},
                  {"wptagitem", "标签"},
                  {"wpslug", "1"},
                  {"Len_t_s", "1"},
                  {"Len_t_l", "200"},
                  {"Len_c_s", "1"},
                  {"len_c_l", "100000"}};
  for (const auto& [name, value] : more_post) {
    bool replaced = false;
    for (auto& [n, v] : post)
      if (n == name) v = value, replaced = true;
    if (!replaced) post.emplace_back(name, value);
  }
  Insert(db, "rule_post", post);
  Insert(db, "plan",
         {{"name", "方案一"}, {"g_id", "1"}, {"rulecj", "1"}, {"rulemg", "1"}, {"rulepost", "1"},
          {"plandelay", "0"}, {"filepath", dir + "/files"}});
}

std::vector<storage::QueueRow> Rows(const std::string& dir) {
  storage::Database db;
  EXPECT_TRUE(db.Open(dir + "/KS.db", storage::Database::Mode::kReadOnly));
  return storage::ListQueue(db, std::nullopt, false);
}

std::string Flags(const storage::QueueRow& r) {
  return std::string(r.actionflag ? "A" : "-") + (r.postflag ? "P" : "-") + std::to_string(r.errflag);
}

cli::CliRun Drain(const std::string& dir) {
  return cli::Cli({"--data-dir", dir, "run", "--drain", "--plan", "方案一", "--verbose"});
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// ------------------------------------------------------------------ tests

// `rule test-wordpress` says in words what is right or wrong, with pretty
// links on and off (the API then answers only at ?rest_route=).
TEST(WordPressTestCommand, SaysWhatIsWrongWithAddressLoginAndRights) {
  REQUIRE_SITE();
  struct Case {
    const char* name;
    Columns post;
    bool pretty;
    int rc;
    std::string says;
  };
  test::HttpServer plain;
  plain.Route("/", test::Reply::Html("<html><body>一个普通网站</body></html>"));
  const std::vector<Case> cases = {
      {"administrator", {}, true, 0, "连接成功"},
      {"administrator, pretty links off", {}, false, 0, "连接成功"},
      {"wrong application password", {{"wppsw", "abcd efgh ijkl mnop qrst uvwx"}}, true, 1, "拒绝登录"},
      {"contributor may not publish",
       {{"wpuser", "writer"}, {"wppsw", site->AppPassword("writer")}}, true, 1, "publish_posts"},
      {"subscriber may not write", {{"wpuser", "reader"}, {"wppsw", site->AppPassword("reader")}}, false, 1, "edit_posts"},
      {"nothing listens at the address", {{"wpurl", "http://127.0.0.1:1/"}}, true, 1, "无法连接网站"},
      {"no WordPress at the address", {{"wpurl", plain.Url("/")}}, true, 1, "不是WordPress网站"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Source source("测试命令", 0);
    MakeDataFolder(dir.path(), source, c.post);
    site->SetPrettyLinks(c.pretty);
    cli::CliRun run = cli::Cli({"--data-dir", dir.path(), "rule", "test-wordpress", "1"});
    site->SetPrettyLinks(true);
    EXPECT_EQ(run.rc, c.rc) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
    // The password is never shown.
    const std::string password = site->AppPassword("admin");
    EXPECT_EQ((run.out + run.err).find(password), std::string::npos);
  }
}

// Three articles with two pictures each: each post arrives once, byte for
// byte, its pictures in the media library once each and its body pointing
// at them, the thumbnail's picture featured, categories and tags made once;
// a second run posts nothing, and a run of the same articles again finds
// every one of them on the site.
TEST(WordPressPublish, ThreeArticlesArriveOnceWithPicturesTermsAndFeaturedImage) {
  REQUIRE_SITE();
  Rest rest;
  const int media_before = rest.MediaCount();
  test::TempDir dir;
  Source source("发布", 3);
  MakeDataFolder(dir.path(), source);

  cli::CliRun run = Drain(dir.path());
  EXPECT_EQ(run.rc, 0) << run.out << run.err;
  for (const auto& row : Rows(dir.path())) EXPECT_EQ(Flags(row), "AP0") << row.title;
  // The capitalised address of the first picture was never fetched.
  EXPECT_TRUE(source.server.Requests("/P/1-1.PNG").empty());

  const std::vector<net::Json> posts = rest.Posts("发布");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(rest.MediaCount(), media_before + 6);
  std::map<std::string, long long> categories, tags;
  for (const auto& c : rest.Get("/wp/v2/categories", "context=edit&per_page=100"))
    categories[net::JsonText(c, "name")] = *net::JsonInteger(c, "id");
  for (const auto& t : rest.Get("/wp/v2/tags", "context=edit&per_page=100"))
    tags[net::JsonText(t, "name")] = *net::JsonInteger(t, "id");
  ASSERT_TRUE(categories.count("新闻"));
  ASSERT_TRUE(categories.count("科技 &amp; 生活"));  // as WordPress keeps a name with "&"
  for (const char* tag : {"采集", "甲", "乙"}) ASSERT_TRUE(tags.count(tag)) << tag;
  EXPECT_EQ(categories.size(), 3u);  // with the site's own 未分类 / Uncategorized

  std::set<std::string> titles;
  for (const net::Json& post : posts) {
    const std::string title = Rest::Raw(post, "title");
    titles.insert(title);
    const int n = title[std::string("发布第").size()] - '0';
    EXPECT_EQ(title, source.Title(n));
    EXPECT_EQ(net::JsonText(post, "status"), "publish");
    EXPECT_EQ(net::JsonText(post, "slug"), publish::WordPressSlug(source.server.Url("/a/" + std::to_string(n) + ".htm")));

    // The body's pictures are the media's own addresses, one per picture.
    const std::string content = Rest::Raw(post, "content");
    std::vector<std::string> used;
    std::set<long long> media_ids;
    for (const net::Json& m : rest.Get("/wp/v2/media", "per_page=100")) {
      const std::string url = net::JsonText(m, "source_url");
      if (content.find(url) != std::string::npos) {
        used.push_back(url);
        media_ids.insert(*net::JsonInteger(m, "id"));
      }
    }
    ASSERT_EQ(used.size(), 2u) << content;
    std::string expected_first = Source::Body(n, "[1]", "[1]", "[2]"), got = content;
    // Which of the two is the first picture: the one named twice.
    const bool first_is_0 = Replace(content, used[0], "").size() + 2 * used[0].size() == content.size();
    got = Replace(Replace(got, used[first_is_0 ? 0 : 1], "[1]"), used[first_is_0 ? 1 : 0], "[2]");
    EXPECT_EQ(got, expected_first);
    // The featured image is the thumbnail's picture (the second).
    const long long featured = *net::JsonInteger(post, "featured_media");
    EXPECT_TRUE(media_ids.count(featured));
    EXPECT_EQ(net::JsonText(rest.Get("/wp/v2/media/" + std::to_string(featured)), "source_url"), used[first_is_0 ? 1 : 0]);
    // Its two files are its attachments, titled from it.
    std::set<std::string> media_titles;
    std::set<long long> attached;
    for (const net::Json& m :
         rest.Get("/wp/v2/media", "context=edit&parent=" + std::to_string(*net::JsonInteger(post, "id")))) {
      media_titles.insert(Rest::Raw(m, "title"));
      attached.insert(*net::JsonInteger(m, "id"));
    }
    EXPECT_EQ(attached, media_ids);
    EXPECT_EQ(media_titles, (std::set<std::string>{title + "（1）", title + "（2）"}));

    std::set<long long> post_categories, post_tags;
    for (const auto& c : post.at("categories")) post_categories.insert(c.get<long long>());
    for (const auto& t : post.at("tags")) post_tags.insert(t.get<long long>());
    EXPECT_EQ(post_categories, (std::set<long long>{categories["新闻"], categories["科技 &amp; 生活"]}));
    EXPECT_EQ(post_tags, (std::set<long long>{tags["采集"], tags["甲"], tags["乙"]}));
  }
  EXPECT_EQ(titles.size(), 3u);

  // The application password appears in no line.
  EXPECT_EQ(run.out.find(site->AppPassword("admin")), std::string::npos);
  EXPECT_EQ(run.out.find(pattern::Base64Encode("admin:" + site->AppPassword("admin"))), std::string::npos);

  // A second run finds nothing new and posts nothing.
  run = Drain(dir.path());
  EXPECT_EQ(rest.Posts("发布").size(), 3u);
  // A post renamed on the site is still found: by the slug made from its
  // source address.
  site->Php("$p = get_page_by_path('" + publish::WordPressSlug(source.server.Url("/a/1.htm")) +
            "', OBJECT, 'post'); wp_update_post(['ID' => $p->ID, 'post_title' => '发布后改过的标题']);");
  ASSERT_EQ(rest.Posts("发布后改过").size(), 1u);
  // The same articles queued again: the site's posts are found and nothing
  // is sent (marked as duplicates).
  {
    storage::Database db;
    ASSERT_TRUE(db.Open(dir.File("KS.db")));
    ASSERT_TRUE(db.Execute("update list set actionflag=0, postflag=0, errflag=0"));
  }
  run = Drain(dir.path());
  for (const auto& row : Rows(dir.path())) EXPECT_EQ(Flags(row), "A-1") << row.title;
  EXPECT_NE(run.out.find("状态：目标网站已有该文章"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("发布后改过的标题"), std::string::npos) << "the renamed post is named";
  EXPECT_EQ(rest.Posts("发布").size(), 3u);
  EXPECT_EQ(rest.MediaCount(), media_before + 6);
}

// A scheduled post: its time from a data item, its excerpt from another, an
// author other than the user who posts; and a draft beside it.
TEST(WordPressPublish, ScheduledPostTakesItsTimeExcerptAndAuthorFromTheRule) {
  REQUIRE_SITE();
  Rest rest;
  const struct {
    const char* status;
    const char* prefix;
    const char* date;  // empty: whatever the site gives
  } cases[] = {{"future", "定时", "2030-01-02T03:04:00"}, {"draft", "草稿", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    test::TempDir dir;
    Source source(c.prefix, 1);
    MakeDataFolder(dir.path(), source,
                   {{"wpstatus", c.status}, {"wptimeitem", "时间"}, {"wpexcerptitem", "摘要"}, {"wpauthor", "writer"}});
    cli::CliRun run = Drain(dir.path());
    ASSERT_EQ(Flags(Rows(dir.path()).at(0)), "AP0") << run.out;
    const auto posts = rest.Posts(c.prefix);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(net::JsonText(posts[0], "status"), c.status);
    if (*c.date) {
      EXPECT_EQ(net::JsonText(posts[0], "date"), c.date);
    }
    EXPECT_EQ(Rest::Raw(posts[0], "excerpt"), "摘要：" + source.Title(1));
    EXPECT_EQ(net::JsonText(posts[0], "author"), site->Php("echo get_user_by('login', 'writer')->ID;"));
  }
}

// A refused login and a user who may not publish: each has its line, the
// articles stay unposted (marked with the check's code) and nothing reaches
// the site. A post the site refuses has the site's message and the post's
// code (its pictures went to the media library before it).
TEST(WordPressPublish, RefusedLoginMissingRightAndRefusedPostLeaveTheArticlesUnposted) {
  REQUIRE_SITE();
  Rest rest;
  struct Case {
    const char* name;
    Columns post;
    std::string line;
    std::string flags;
    int media;  // added to the library
  };
  const std::vector<Case> cases = {
      {"wrong application password", {{"wppsw", "abcd efgh ijkl mnop qrst uvwx"}}, "错误：WordPress拒绝登录", "A-4", 0},
      {"contributor", {{"wpuser", "writer"}, {"wppsw", site->AppPassword("writer")}}, "没有发布文章或上传文件的权限",
       "A-4", 0},
      {"no such author", {{"wpauthor", "999999"}}, "错误：WordPress网站拒绝发布文章（HTTP 400：", "A-9", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int media_before = rest.MediaCount();
    test::TempDir dir;
    Source source(std::string("拒绝") + c.name, 2);
    MakeDataFolder(dir.path(), source, c.post);
    cli::CliRun run = Drain(dir.path());
    EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
    const auto rows = Rows(dir.path());
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) EXPECT_EQ(Flags(row), c.flags) << row.title;
    EXPECT_TRUE(rest.Posts(source.prefix).empty());
    EXPECT_EQ(rest.MediaCount(), media_before + c.media);
    EXPECT_EQ(run.out.find(site->AppPassword("writer")), std::string::npos);
  }
}

// The site goes away while it takes the second post (its web server dies
// with the request in hand): that article is marked as a post without
// answer, the third stays queued, and the first was posted, through
// ?rest_route= as the site has no pretty links.
TEST(WordPressPublish, SiteStoppedMidRunLeavesThePostInDoubtAndTheRestQueued) {
  REQUIRE_SITE();
  Rest rest;
  test::TempDir dir;
  Source source("停机", 3);
  MakeDataFolder(dir.path(), source);
  const std::string plugin_dir = site->PluginFolder();
  test::WriteFile(plugin_dir + "/die.php",
                  "<?php\nadd_filter('rest_pre_insert_post', function ($post) {\n"
                  "  if (strpos($post->post_title, '停机第2篇') === 0) posix_kill(getmypid(), SIGKILL);\n"
                  "  return $post;\n});\n");
  site->SetPrettyLinks(false);
  cli::CliRun run = Drain(dir.path());
  std::filesystem::remove(plugin_dir + "/die.php");
  site->SetPrettyLinks(true);
  ASSERT_TRUE(site->StartWeb());

  const auto rows = Rows(dir.path());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(Flags(rows[0]), "AP0");
  EXPECT_EQ(Flags(rows[1]), "A-11");
  EXPECT_EQ(Flags(rows[2]), "--0") << "the third stays queued";
  EXPECT_NE(run.out.find("WordPress网站对文章发布没有应答"), std::string::npos) << run.out;
  const auto posts = rest.Posts("停机");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(Rest::Raw(posts[0], "title"), source.Title(1));
}

// Titles WordPress's search would read as operators (a word starting with
// "-" excludes, quotes make phrases, "+" and "," split, a backslash is an
// escape, single letters are dropped): the site's posts of those titles are
// found all the same, and nothing is posted a second time.
TEST(WordPressPublish, TitlesTheSearchWouldMisreadAreFoundOnTheSite) {
  REQUIRE_SITE();
  Rest rest;
  const std::vector<std::string> titles = {"运算符 限时折扣 -30% 促销", "运算符 \"引号\" 加号+逗号,句子",
                                           "运算符 A + B - C", "运算符 back\\slash 反斜杠 -减号"};
  for (const std::string& t : titles)
    site->Php("wp_insert_post(['post_title' => wp_slash(base64_decode('" + pattern::Base64Encode(t) +
              "')), 'post_content' => 'x', 'post_status' => 'publish']);");
  ASSERT_EQ(rest.Posts("运算符").size(), titles.size());
  test::TempDir dir;
  Source source("运算符", titles);
  MakeDataFolder(dir.path(), source, {{"wpslug", "0"}});
  cli::CliRun run = Drain(dir.path());
  const auto rows = Rows(dir.path());
  ASSERT_EQ(rows.size(), titles.size());
  for (const auto& row : rows) EXPECT_EQ(Flags(row), "A-1") << row.title << "\n" << run.out;
  EXPECT_EQ(rest.Posts("运算符").size(), titles.size());
}

// A proxy in front of the site strips X-WP-TotalPages: the search goes on
// while its pages come back full, so a duplicate on the second page is
// found, and a full last page ends at WordPress's own "past the last page"
// answer, after which the article is posted.
TEST(WordPressPublish, FullSearchPagesAreFollowedWithoutThePageCountHeader) {
  REQUIRE_SITE();
  const std::string plugin_dir = site->PluginFolder();
  test::WriteFile(plugin_dir + "/strip-pages.php",
                  "<?php\nadd_filter('rest_post_dispatch', function ($r) {\n"
                  "  if ($r instanceof WP_HTTP_Response) {\n"
                  "    $h = $r->get_headers(); unset($h['X-WP-TotalPages'], $h['X-WP-Total']); $r->set_headers($h);\n"
                  "  }\n  return $r;\n}, 99);\n");
  // A hundred newer posts that the search for either title lists, and the
  // older duplicate of the first title behind them.
  site->Php("for ($i = 1; $i <= 100; $i++) wp_insert_post(['post_title' => '满页检索 原文 新文 之' . $i, "
            "'post_content' => 'x', 'post_status' => 'publish', 'post_date' => '2024-01-01 00:00:00']);"
            "wp_insert_post(['post_title' => '满页检索 原文', 'post_content' => 'x', 'post_status' => 'publish', "
            "'post_date' => '2001-01-01 00:00:00']);");
  auto count = [](const std::string& title) {
    return site->Php("$q = new WP_Query(['title' => base64_decode('" + pattern::Base64Encode(title) +
                     "'), 'post_status' => 'any', 'posts_per_page' => -1]); echo $q->found_posts;");
  };
  ASSERT_EQ(count("满页检索 原文"), "1");
  test::TempDir dir;
  Source source("满页检索", std::vector<std::string>{"满页检索 原文", "满页检索 新文"});
  MakeDataFolder(dir.path(), source, {{"wpslug", "0"}});
  cli::CliRun run = Drain(dir.path());
  std::filesystem::remove(plugin_dir + "/strip-pages.php");
  const auto rows = Rows(dir.path());
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows)
    EXPECT_EQ(Flags(row), row.title == "满页检索 原文" ? "A-1" : "AP0") << row.title << "\n" << run.out;
  EXPECT_EQ(count("满页检索 原文"), "1") << "not posted a second time";
  EXPECT_EQ(count("满页检索 新文"), "1");
}

// A site that cannot serve (maintenance 503 with Retry-After, a 500) at the
// check: a line naming the status, no article marked, the run rests. With
// one run thread the drain leaves them queued for the next run; with
// workers the plan rests and takes them again once the site is back.
TEST(WordPressPublish, AnUnavailableSiteLeavesTheArticlesQueuedInEveryMode) {
  REQUIRE_SITE();
  Rest rest;
  const std::string plugin_dir = site->PluginFolder();
  // "STATUS RETRY-AFTER COUNT": the next COUNT requests of the API get STATUS.
  test::WriteFile(plugin_dir + "/unavailable.php",
                  "<?php\n$f = __DIR__ . '/unavailable.txt';\n"
                  "if (file_exists($f) && (strpos($_SERVER['REQUEST_URI'] ?? '', 'wp-json') !== false || "
                  "isset($_GET['rest_route']))) {\n"
                  "  $h = fopen($f, 'c+'); flock($h, LOCK_EX);\n"
                  "  $p = explode(' ', trim(stream_get_contents($h)));\n"
                  "  if ((int)$p[2] > 0) {\n"
                  "    ftruncate($h, 0); rewind($h); fwrite($h, $p[0] . ' ' . $p[1] . ' ' . ((int)$p[2] - 1));\n"
                  "    flock($h, LOCK_UN); fclose($h);\n"
                  "    http_response_code((int)$p[0]);\n"
                  "    if ($p[1] !== '-') header('Retry-After: ' . $p[1]);\n"
                  "    header('Content-Type: text/html; charset=UTF-8');\n"
                  "    echo '<html><body>网站维护中</body></html>'; exit;\n"
                  "  }\n"
                  "  flock($h, LOCK_UN); fclose($h);\n"
                  "}\n");
  struct Case {
    const char* name;
    const char* prefix;
    const char* trigger;  // "STATUS RETRY-AFTER COUNT" for unavailable.txt
    bool workers;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"maintenance, one run thread", "维护甲", "503 1 100", false, "暂时不可用（HTTP 503，网站要求等待1秒）"},
      {"server error, one run thread", "维护乙", "500 - 100", false, "回应HTTP 500，暂时不可用；运行暂停到"},
      {"maintenance, workers", "维护丙", "503 1 2", true, "回应HTTP 503，要求降低访问频率；方案[1]暂停到"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Source source(c.prefix, 2);
    MakeDataFolder(dir.path(), source);
    test::WriteFile(plugin_dir + "/unavailable.txt", c.trigger);
    std::vector<std::string> args = {"--data-dir", dir.path(), "run", "--drain", "--plan", "方案一", "--verbose"};
    if (c.workers) args.insert(args.end(), {"--workers", "2"});
    cli::CliRun run = cli::Cli(args);
    EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("检查重复失败"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("拒绝登录"), std::string::npos) << run.out;
    if (c.workers) {
      // Taken again after the rest, each posted once.
      for (const auto& row : Rows(dir.path())) EXPECT_EQ(Flags(row), "AP0") << row.title << "\n" << run.out;
      EXPECT_EQ(rest.Posts(source.prefix).size(), 2u);
      continue;
    }
    for (const auto& row : Rows(dir.path())) EXPECT_EQ(Flags(row), "--0") << row.title << "\n" << run.out;
    std::filesystem::remove(plugin_dir + "/unavailable.txt");
    EXPECT_TRUE(rest.Posts(source.prefix).empty());
    run = Drain(dir.path());
    for (const auto& row : Rows(dir.path())) EXPECT_EQ(Flags(row), "AP0") << row.title << "\n" << run.out;
    EXPECT_EQ(rest.Posts(source.prefix).size(), 2u);
  }
  std::filesystem::remove(plugin_dir + "/unavailable.txt");
  std::filesystem::remove(plugin_dir + "/unavailable.php");
}

// The files of an article go into the media library once, however often it
// is sent: a post the site refuses leaves them there, and the next attempt
// (re-queued, the rule mended) uses them instead of uploading them again.
// A 500 after WordPress inserted the post leaves it in doubt (11), posted
// once.
TEST(WordPressPublish, RetriesReuseTheArticlesMediaAndA500AfterTheInsertIsInDoubt) {
  REQUIRE_SITE();
  Rest rest;
  const int media_before = rest.MediaCount();
  test::TempDir dir;
  Source source("重发", 1);
  MakeDataFolder(dir.path(), source, {{"wpauthor", "999999"}});
  cli::CliRun run = Drain(dir.path());
  ASSERT_EQ(Flags(Rows(dir.path()).at(0)), "A-9") << run.out;
  EXPECT_EQ(rest.MediaCount(), media_before + 2);

  // 重新发送 after the rule is mended: posted, with the same two files.
  {
    storage::Database db;
    ASSERT_TRUE(db.Open(dir.File("KS.db")));
    ASSERT_TRUE(db.Execute("update list set actionflag=0, postflag=0, errflag=0"));
    ASSERT_TRUE(db.Execute("update rule_post set wpauthor=''"));
  }
  run = Drain(dir.path());
  ASSERT_EQ(Flags(Rows(dir.path()).at(0)), "AP0") << run.out;
  EXPECT_NE(run.out.find("媒体库中已有本文的文件，不再上传"), std::string::npos) << run.out;
  EXPECT_EQ(rest.MediaCount(), media_before + 2);
  const auto posts = rest.Posts("重发");
  ASSERT_EQ(posts.size(), 1u);
  // The files the refused attempt put up are the post's attachments now.
  EXPECT_EQ(rest.Get("/wp/v2/media", "parent=" + std::to_string(*net::JsonInteger(posts[0], "id"))).size(), 2u);
  const long long featured = *net::JsonInteger(posts[0], "featured_media");
  EXPECT_NE(Rest::Raw(posts[0], "content").find(net::JsonText(rest.Get("/wp/v2/media/" + std::to_string(featured)), "source_url")),
            std::string::npos);

  // The site inserts the post, then fails with a 500.
  const std::string plugin_dir = site->PluginFolder();
  test::WriteFile(plugin_dir + "/fail-after.php",
                  "<?php\nadd_action('rest_after_insert_post', function ($post) {\n"
                  "  if (strpos($post->post_title, '半途') === 0) { status_header(500); echo '<html>错误</html>'; exit; }\n"
                  "});\n");
  test::TempDir dir2;
  Source half("半途", 1);
  MakeDataFolder(dir2.path(), half);
  run = Drain(dir2.path());
  std::filesystem::remove(plugin_dir + "/fail-after.php");
  EXPECT_EQ(Flags(Rows(dir2.path()).at(0)), "A-11") << run.out;
  EXPECT_NE(run.out.find("不能确认文章已发布（HTTP 500"), std::string::npos) << run.out;
  EXPECT_EQ(rest.Posts("半途").size(), 1u);
}

}  // namespace
}  // namespace kestrin
