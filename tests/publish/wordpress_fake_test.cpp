// A WordPress target that answers badly: a fake REST API on loopback whose
// every route answers well until a case makes one of them lie, stall, send
// too much, redirect or break its JSON. The article is posted only on the
// site's own post object; everything else leaves a line that says what
// happened and, once the post went out, the mark "in doubt".
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "net/json_reader.h"
#include "net/throttle.h"
#include "pattern/text_codec.h"
#include "publish/wordpress.h"
#include "publish/wordpress_api.h"
#include "run/post_progress.h"
#include "storage/errflag.h"
#include "support/temp_dir.h"
#include "post_fixture.h"

namespace kestrin::publish::testing {
namespace {

constexpr const char* kPassword = "Zq9xPw7Lm3Kd8Rt2";

test::Reply JsonReply(std::string body, int status = 200) {
  test::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = "application/json; charset=UTF-8";
  return r;
}

// The routes of the fake site ("GET /wp-json/wp/v2/users/me"), each with a
// good answer that a case may replace.
class FakeWordPress {
 public:
  explicit FakeWordPress(test::HttpServer& server) : server_(server) {
    Set("GET", "/users/me",
        JsonReply(R"({"id":1,"username":"admin","roles":["administrator"],)"
                  R"("capabilities":{"edit_posts":true,"publish_posts":true,"upload_files":true}})"));
    test::Reply empty = JsonReply("[]");
    empty.headers = {{"X-WP-TotalPages", "0"}};
    Set("GET", "/posts", empty);
    Set("POST", "/posts", JsonReply(R"({"id":77,"link":"http://example.com/?p=77"})", 201));
    Set("GET", "/categories", empty);
    Set("POST", "/categories", JsonReply(R"({"id":5,"name":"新闻"})", 201));
    Set("GET", "/users", JsonReply(R"([{"id":3,"username":"writer","slug":"writer","name":"Writer"}])"));
    Set("GET", "/media", empty);
    Set("POST", "/media", JsonReply(R"({"id":9,"slug":"x","source_url":"http://media.example/up/a.png"})", 201));
    Set("POST", "/media/9", JsonReply(R"({"id":9,"slug":"x","source_url":"http://media.example/up/a.png"})"));
    for (const char* route : {"/users/me", "/posts", "/categories", "/users", "/media", "/media/9"}) {
      server_.Route(std::string("/wp-json/wp/v2") + route, [this, route](const test::RecordedRequest& r) {
        auto it = answers_.find(r.method + " " + route);
        if (it == answers_.end()) return test::Reply::Html("", 404);
        return it->second(r);
      });
    }
  }
  void Set(const std::string& method, const std::string& route, test::Reply reply) {
    answers_[method + " " + route] = [reply](const test::RecordedRequest&) { return reply; };
  }
  void Set(const std::string& method, const std::string& route, test::Handler handler) {
    answers_[method + " " + route] = std::move(handler);
  }
  std::vector<test::RecordedRequest> Requests(const std::string& route) const {
    return server_.Requests("/wp-json/wp/v2" + route);
  }

 private:
  test::HttpServer& server_;
  std::map<std::string, test::Handler> answers_;
};

class WordPressFakeTest : public PostTest {
 protected:
  WordPressFakeTest() {
    file.post.postkind = storage::kPostKindWordPress;
    file.post.wpurl = server.Url("/");
    file.post.wpuser = "admin";
    file.post.wppsw = kPassword;
    file.post.wpcategories = "新闻";
    file.DownFolder = dir.path() + "/files";
    std::filesystem::create_directories(file.DownFolder);
    test::WriteFile(file.DownFolder + "/a.png", "\x89PNG not really");
    file.FileList = "/files/a.png";
    file.paraitems = {Item(storage::kItemTitle, "", "标题"),
                      Item(storage::kItemBody, "", "<p>正文</p><img src=\"/files/a.png\">")};
    ctx.progress = &progress;
  }

  bool CheckWp() { return WordPressCheckTarget(file, ctx); }
  bool PostWp() { return WordPressPostArticle(file, ctx); }
  std::string AllLines() const {
    std::string all;
    for (const auto& line : recorder.Lines()) all += line.text + "\n";
    return all;
  }
  // What every case holds to: no line quotes the password (whole or cut),
  // and every line is UTF-8 whatever bytes the site sent.
  void ExpectCleanLines() const {
    for (const auto& line : recorder.Lines()) {
      EXPECT_EQ(line.text.find(std::string(kPassword).substr(0, 5)), std::string::npos) << line.text;
      EXPECT_TRUE(pattern::IsValidUtf8(line.text)) << line.text;
    }
  }

  FakeWordPress fake{server};
  run::PostProgress progress{[] { return true; }, [] { return true; }};
};

// ---------------------------------------------------------------- the post

struct PostCase {
  std::string name;
  test::Reply answer;  // to POST /posts
  run::PostState state;
  std::string line;
  long throttle = 0;  // the status of the note the run rests for; 0: none
};

class WordPressPostAnswer : public WordPressFakeTest, public ::testing::WithParamInterface<PostCase> {};

// Posted only on a JSON object with an integer id; WordPress's own 4xx is a
// refusal; anything else leaves the post in doubt with a line saying why.
TEST_P(WordPressPostAnswer, OnlyThePostObjectCountsAsPosted) {
  const PostCase& c = GetParam();
  fake.Set("POST", "/posts", c.answer);
  const bool posted = PostWp();
  EXPECT_EQ(posted, c.state == run::PostState::kPosted);
  EXPECT_EQ(progress.state(), c.state) << AllLines();
  EXPECT_NE(AllLines().find(c.line), std::string::npos) << AllLines();
  EXPECT_EQ(fake.Requests("/posts").size(), 1u) << "sent once";
  const std::optional<net::Throttle> note = client->TakeThrottle();
  EXPECT_EQ(note ? note->status : 0, c.throttle);
  ExpectCleanLines();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WordPressPostAnswer,
    ::testing::Values(
        PostCase{"post_object", JsonReply(R"({"id":77,"link":"http://example.com/?p=77"})", 201),
                 run::PostState::kPosted, "状态：文章发布完成"},
        PostCase{"html_page_200", test::Reply::Html("<html>已拦截</html>"), run::PostState::kSending,
                 "不能确认文章已发布（HTTP 200，应答不是WordPress接口的JSON"},
        PostCase{"object_without_id", JsonReply(R"({"ok":true})", 201), run::PostState::kSending,
                 "应答中没有整数的文章编号（id：（无））"},
        PostCase{"id_as_string", JsonReply(R"({"id":"77"})", 201), run::PostState::kSending,
                 "应答中没有整数的文章编号（id：\"77\"）"},
        PostCase{"array", JsonReply("[]", 201), run::PostState::kSending, "应答中没有整数的文章编号"},
        PostCase{"id_zero", JsonReply(R"({"id":0})", 201), run::PostState::kSending,
                 "应答中的文章编号不是正整数（id：0）"},
        PostCase{"id_negative", JsonReply(R"({"id":-77,"link":"http://example.com/?p=-77"})", 201),
                 run::PostState::kSending, "应答中的文章编号不是正整数（id：-77）"},
        PostCase{"error_500_after_insert", JsonReply(R"({"code":"db_error"})", 500), run::PostState::kSending,
                 "网站暂时不可用", 500},
        PostCase{"bad_gateway", test::Reply::Html("<html>502</html>", 502), run::PostState::kSending,
                 "（HTTP 502，网站暂时不可用", 502},
        PostCase{"too_many_requests", test::Reply::Html("slow down", 429), run::PostState::kSending, "HTTP 429", 429},
        PostCase{"redirect", test::Reply::Redirect("https://elsewhere.example/wp-json/wp/v2/posts", 301),
                 run::PostState::kSending, "请求被重定向到https://elsewhere.example/wp-json/wp/v2/posts"},
        PostCase{"refused_by_wordpress",
                 JsonReply(R"({"code":"rest_invalid_param","message":"无效参数：author"})", 400),
                 run::PostState::kRefused, "错误：WordPress网站拒绝发布文章（HTTP 400：无效参数：author）"},
        // The site quotes the password just where a quote is clipped.
        PostCase{"password_at_the_clip", test::Reply::Html(std::string(1995, 'x') + kPassword, 403),
                 run::PostState::kRefused, "没有权限发布文章"},
        PostCase{"invalid_utf8_message", test::Reply::Html("\xff\xfe 拒绝 \xc3", 400), run::PostState::kRefused,
                 "HTTP 400"}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------- before the post (check)

struct CheckCase {
  std::string name;
  std::string method, route;
  std::function<test::Reply(test::HttpServer& other)> answer;
  std::string line;
  long throttle = 0;
  std::string not_line = "拒绝登录";
};

class WordPressCheckAnswer : public WordPressFakeTest, public ::testing::WithParamInterface<CheckCase> {};

// The duplicate check against a site that misbehaves: each failure is said
// in its own words (never as a refused login or a site without WordPress),
// and a 5xx or 429 leaves the note the run rests for.
TEST_P(WordPressCheckAnswer, SaysWhatTheSiteDid) {
  const CheckCase& c = GetParam();
  test::HttpServer other("127.0.0.1", 0, false);
  other.Route("/wp-json/wp/v2/users/me",
              JsonReply(R"({"id":1,"username":"intruder","capabilities":{"edit_posts":true,"publish_posts":true,"upload_files":true}})"));
  fake.Set(c.method, c.route, c.answer(other));
  EXPECT_FALSE(CheckWp());
  EXPECT_EQ(file.errflag, storage::kErrCheck);
  const std::string all = AllLines();
  EXPECT_NE(all.find(c.line), std::string::npos) << all;
  EXPECT_EQ(all.find(c.not_line), std::string::npos) << all;
  const std::optional<net::Throttle> note = client->TakeThrottle();
  EXPECT_EQ(note ? note->status : 0, c.throttle);
  if (c.throttle == 503 && c.name.find("600") != std::string::npos) {
    ASSERT_TRUE(note && note->retryAfter);
    EXPECT_EQ(note->retryAfter->count(), 600);
  }
  ExpectCleanLines();
}

test::Reply WithRetryAfter(test::Reply r, std::string seconds) {
  r.headers.push_back({"Retry-After", std::move(seconds)});
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WordPressCheckAnswer,
    ::testing::Values(
        CheckCase{"maintenance_503_retry_600", "GET", "/users/me",
                  [](test::HttpServer&) { return WithRetryAfter(test::Reply::Html("<h1>维护中</h1>", 503), "600"); },
                  "暂时不可用（HTTP 503，网站要求等待600秒）", 503, "REST API未被关闭"},
        CheckCase{"plain_503", "GET", "/users/me", [](test::HttpServer&) { return test::Reply::Html("", 503); },
                  "暂时不可用（HTTP 503）", 503},
        CheckCase{"search_429", "GET", "/posts", [](test::HttpServer&) { return test::Reply::Html("slow", 429); },
                  "暂时不可用（HTTP 429）", 429},
        CheckCase{"gateway_502", "GET", "/users/me",
                  [](test::HttpServer&) { return test::Reply::Html("<html>502</html>", 502); },
                  "暂时不可用（HTTP 502）", 502},
        CheckCase{"redirect_to_another_port", "GET", "/users/me",
                  [](test::HttpServer& other) {
                    return test::Reply::Redirect(other.Url("/wp-json/wp/v2/users/me"), 301);
                  },
                  "被重定向到http://127.0.0.1:"},
        CheckCase{"lone_surrogate", "GET", "/users/me",
                  [](test::HttpServer&) { return JsonReply(R"({"id":1,"username":"\ud800"})"); },
                  "不是有效的JSON（含有不成对的代理项转义", 0, "不是WordPress"},
        CheckCase{"answer_over_the_budget", "GET", "/posts",
                  [](test::HttpServer&) {
                    test::Reply r = JsonReply("[" + std::string(kWordPressAnswerBytes, ' ') + "]");
                    r.chunked = true;
                    return r;
                  },
                  "的应答超过8MB的上限，已放弃读取", 0, "无法连接"},
        CheckCase{"gzip_bomb_of_64mb", "GET", "/posts",
                  [](test::HttpServer&) {
                    test::Reply r = JsonReply(test::GzipZeros(64u << 20));
                    r.contentEncoding = "gzip";
                    return r;
                  },
                  "的应答超过8MB的上限，已放弃读取", 0, "无法连接"},
        CheckCase{"search_page_not_an_array", "GET", "/posts",
                  [](test::HttpServer&) { return JsonReply(R"({"id":1})"); }, "不是WordPress接口应有的应答（HTTP 200：{\"id\":1}）"}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------ the search, page by page

// A value of the request's query, percent escapes decoded.
std::string QueryValue(const test::RecordedRequest& r, const std::string& name) {
  const std::size_t q = r.target.find('?');
  std::string_view rest = q == std::string::npos ? std::string_view() : std::string_view(r.target).substr(q + 1);
  while (!rest.empty()) {
    const std::string_view piece = rest.substr(0, rest.find('&'));
    rest = piece.size() < rest.size() ? rest.substr(piece.size() + 1) : std::string_view();
    if (!piece.starts_with(name + "=")) continue;
    std::string out;
    for (std::size_t i = name.size() + 1; i < piece.size(); ++i) {
      if (piece[i] == '%' && i + 2 < piece.size()) {
        out += static_cast<char>(std::stoi(std::string(piece.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += piece[i];
      }
    }
    return out;
  }
  return {};
}

// `count` posts of other titles, as a search page lists them.
std::string OtherPosts(int page, int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i)
    out += std::string(i ? "," : "") + R"({"id":)" + std::to_string(page * 1000 + i) +
           R"(,"status":"publish","title":{"raw":"别的标题"}})";
  return out + "]";
}

test::Reply SearchPage(std::string body, std::string total_pages = {}) {
  test::Reply r = JsonReply(std::move(body));
  if (!total_pages.empty()) r.headers = {{"X-WP-TotalPages", std::move(total_pages)}};
  return r;
}

struct SearchCase {
  std::string name;
  std::string title;
  std::function<test::Reply(int page)> page;  // the answer to page N of the search
  int errflag;                                // 0: the check passes
  std::string line;
  int pages;  // read in all
};

class WordPressSearchPages : public WordPressFakeTest, public ::testing::WithParamInterface<SearchCase> {};

// The duplicate may sit on any page: a full page is followed whatever
// X-WP-TotalPages says (or whether it is there), and a search that never
// ends is cut with a failed check, never with "no duplicate".
TEST_P(WordPressSearchPages, EveryPageIsReadOrTheCheckFails) {
  const SearchCase& c = GetParam();
  file.title = c.title;
  file.paraitems[0].value = c.title;
  std::vector<std::string> searched;
  fake.Set("GET", "/posts", [&](const test::RecordedRequest& r) {
    searched.push_back(QueryValue(r, "search"));
    EXPECT_EQ(QueryValue(r, "per_page"), "100");
    return c.page(std::stoi(QueryValue(r, "page")));
  });
  file.post.wpslug = false;
  EXPECT_EQ(CheckWp(), c.errflag == 0) << AllLines();
  EXPECT_EQ(file.errflag, c.errflag) << AllLines();
  EXPECT_NE(AllLines().find(c.line), std::string::npos) << AllLines();
  EXPECT_EQ(static_cast<int>(searched.size()), c.pages);
  for (const std::string& words : searched) EXPECT_EQ(words, c.title == "标题" ? "标题" : "") << "search words";
  ExpectCleanLines();
}

test::Reply DuplicateOn(int page, int wanted) {
  if (page == wanted) return SearchPage(R"([{"id":5,"status":"draft","title":{"raw":"标题"}}])");
  return SearchPage(OtherPosts(page, 100));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, WordPressSearchPages,
    ::testing::Values(
        SearchCase{"header_stripped_duplicate_on_page_2", "标题", [](int page) { return DuplicateOn(page, 2); },
                   storage::kErrDuplicate, "状态：目标网站已有该文章", 2},
        SearchCase{"header_says_one_page_of_a_full_page", "标题",
                   [](int page) {
                     test::Reply r = DuplicateOn(page, 3);
                     r.headers = {{"X-WP-TotalPages", "1"}};
                     return r;
                   },
                   storage::kErrDuplicate, "状态：目标网站已有该文章", 3},
        SearchCase{"short_pages_the_header_continues", "标题",
                   [](int page) {
                     if (page == 3) return SearchPage(R"([{"id":5,"title":{"raw":"标题"}}])", "3");
                     return SearchPage(OtherPosts(page, 10), "3");
                   },
                   storage::kErrDuplicate, "状态：目标网站已有该文章", 3},
        SearchCase{"full_last_page_then_past_the_end", "标题",
                   [](int page) {
                     if (page == 1) return SearchPage(OtherPosts(page, 100));
                     return JsonReply(R"({"code":"rest_post_invalid_page_number","message":"页码超过总页数。"})", 400);
                   },
                   0, "状态：文章没有重复", 2},
        SearchCase{"endless_full_pages", "标题", [](int page) { return SearchPage(OtherPosts(page, 100), "1"); },
                   storage::kErrCheck, "读到第100页时已中止", 100},
        // Nothing to search with: every post is read, to the same cap.
        SearchCase{"title_without_search_words", "A & B", [](int page) { return SearchPage(OtherPosts(page, 100)); },
                   storage::kErrCheck, "读到第100页时已中止", 100}),
    [](const auto& info) { return info.param.name; });

// A 64 MB search page of whole posts (as a site ignoring _fields sends it):
// over the budget, the check stops reading with a line; a page within the
// budget keeps only the compared fields however long the bodies are.
TEST_F(WordPressFakeTest, LargeSearchPagesAreReadWithinTheBudget) {
  const std::string body(60000, 'x');
  std::string page = "[";
  for (int i = 0; i < 100; ++i)
    page += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i + 1) +
            R"(,"title":{"raw":"别的标题","rendered":"别的标题"},"content":{"raw":")" + body + R"("}})";
  page += "]";
  ASSERT_LT(page.size(), kWordPressAnswerBytes);
  test::Reply within = JsonReply(page);
  within.headers = {{"X-WP-TotalPages", "2"}};
  int pages = 0;
  fake.Set("GET", "/posts", [&](const test::RecordedRequest& r) {
    ++pages;
    if (r.target.find("page=2") != std::string::npos) return JsonReply(R"([{"id":500,"title":{"raw":"标题"}}])");
    return within;
  });
  EXPECT_FALSE(CheckWp());
  EXPECT_EQ(file.errflag, storage::kErrDuplicate) << AllLines();
  EXPECT_EQ(pages, 2) << "compared page by page, found on the second";

  std::string huge = page;
  while (huge.size() < (64u << 20)) huge.insert(1, page.substr(1, page.size() - 2) + ",");
  fake.Set("GET", "/posts", JsonReply(huge));
  recorder.Clear();
  file.errflag = 0;
  EXPECT_FALSE(CheckWp());
  EXPECT_EQ(file.errflag, storage::kErrCheck);
  EXPECT_NE(AllLines().find("的应答超过8MB的上限"), std::string::npos) << AllLines();
}

// ----------------------------------------------------------- media, terms

struct MediaCase {
  std::string name;
  std::string source_url;  // as the media answer gives it
  std::string in_body;     // empty: refused, nothing posted
};

class WordPressMediaAddress : public WordPressFakeTest, public ::testing::WithParamInterface<MediaCase> {};

TEST_P(WordPressMediaAddress, OnlyHttpAddressesEscapedForTheAttribute) {
  const MediaCase& c = GetParam();
  fake.Set("POST", "/media", JsonReply(R"({"id":9,"source_url":)" + net::Json(c.source_url).dump() + "}", 201));
  const bool posted = PostWp();
  const auto posts = fake.Requests("/posts");
  if (c.in_body.empty()) {
    EXPECT_FALSE(posted);
    EXPECT_EQ(progress.state(), run::PostState::kNotSent);
    EXPECT_NE(AllLines().find("不是http(s)地址"), std::string::npos) << AllLines();
    for (const auto& r : posts) EXPECT_NE(r.method, "POST");
    return;
  }
  ASSERT_TRUE(posted) << AllLines();
  net::Json sent;
  ASSERT_TRUE(net::ReadJson(posts.back().body, sent));
  EXPECT_EQ(net::JsonText(sent, "content"), "<p>正文</p><img src=\"" + c.in_body + "\">");
  EXPECT_EQ(net::JsonInteger(sent, "featured_media"), 9);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, WordPressMediaAddress,
    ::testing::Values(MediaCase{"plain", "https://site.example/up/a.png", "https://site.example/up/a.png"},
                      MediaCase{"quotes_and_ampersand", "http://site.example/a.png?x=\"y\"&z='1'<>",
                                "http://site.example/a.png?x=&quot;y&quot;&amp;z=&#39;1&#39;&lt;&gt;"},
                      MediaCase{"attribute_injection", "x\" onerror=\"alert(1)", ""},
                      MediaCase{"javascript", "javascript:alert(1)", ""},
                      MediaCase{"data", "data:image/png;base64,AAAA", ""}),
    [](const auto& info) { return info.param.name; });

struct IdCase {
  std::string name;
  std::string method, route;
  std::string answer;
  std::string line;
};

class WordPressIdType : public WordPressFakeTest, public ::testing::WithParamInterface<IdCase> {};

// An id that is not an integer ends the article before the post with a line
// that says what came instead.
TEST_P(WordPressIdType, WrongTypesAreNamed) {
  const IdCase& c = GetParam();
  file.post.wpauthor = "writer";
  fake.Set(c.method, c.route, JsonReply(c.answer, c.method == "POST" ? 201 : 200));
  EXPECT_FALSE(PostWp());
  EXPECT_EQ(progress.state(), run::PostState::kNotSent);
  EXPECT_NE(AllLines().find(c.line), std::string::npos) << AllLines();
  for (const auto& r : fake.Requests("/posts")) EXPECT_NE(r.method, "POST");
}

INSTANTIATE_TEST_SUITE_P(
    Ids, WordPressIdType,
    ::testing::Values(
        IdCase{"new_category_id_string", "POST", "/categories", R"({"id":"3","name":"新闻"})",
               "分类“新闻”编号不是正整数（id：\"3\"）"},
        IdCase{"found_category_id_float", "GET", "/categories", R"([{"id":3.5,"name":"新闻"}])",
               "分类“新闻”编号不是正整数（id：3.5）"},
        IdCase{"user_id_string", "GET", "/users", R"([{"id":"3","username":"writer"}])",
               "作者“writer”的编号不是正整数（id：\"3\"）"},
        IdCase{"media_id_missing", "POST", "/media", R"({"source_url":"http://site.example/a.png"})",
               "媒体文件“a.png”的编号不是正整数（id：（无））"}),
    [](const auto& info) { return info.param.name; });

// The file name in Content-Disposition is one WordPress reads back whole;
// a file the library already holds for this article is not sent again; the
// plan's deldownfile removes the local file once the post is on the site.
TEST_F(WordPressFakeTest, MediaGoUpOnceUnderASafeNameAndLeaveWithDeldownfile) {
  const std::string odd = "a\";b=c.png";
  test::WriteFile(file.DownFolder + "/" + odd, "\x89PNG");
  file.FileList = "/files/" + odd;
  file.paraitems[1].value = "<img src=\"/files/" + odd + "\">";
  ctx.delete_sent_files = true;
  fake.Set("POST", "/posts", JsonReply(R"({"code":"rest_invalid_param","message":"no"})", 400));
  EXPECT_FALSE(PostWp());
  auto uploads = fake.Requests("/media");
  ASSERT_EQ(uploads.size(), 2u);  // the look-up, then the upload
  EXPECT_EQ(uploads[1].Header("Content-Disposition"), "attachment; filename=\"a__b_c.png\"");
  const std::size_t slug_at = uploads[1].target.find("slug=") + 5;
  const std::string slug = uploads[1].target.substr(slug_at, uploads[1].target.find('&', slug_at) - slug_at);
  EXPECT_TRUE(std::filesystem::exists(file.DownFolder + "/" + odd)) << "kept while the post is refused";

  // The second attempt finds the file by its slug and sends only the post.
  fake.Set("GET", "/media", JsonReply(R"([{"id":9,"slug":")" + slug + R"(","source_url":"http://site.example/up/a.png"}])"));
  fake.Set("POST", "/posts", JsonReply(R"({"id":78})", 201));
  server.ClearRequests();
  run::PostProgress again{[] { return true; }, [] { return true; }};
  ctx.progress = &again;
  EXPECT_TRUE(PostWp()) << AllLines();
  uploads = fake.Requests("/media");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "GET");
  EXPECT_NE(uploads[0].target.find("slug=" + slug), std::string::npos);
  EXPECT_NE(AllLines().find("媒体库中已有本文的文件，不再上传"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(file.DownFolder + "/" + odd)) << "deldownfile";
}

// An article of more files than a page of the library holds: every file an
// earlier attempt put up is found (the look-up is read to its end) and none
// goes up a second time.
TEST_F(WordPressFakeTest, EveryEarlierUploadIsFoundHoweverManyFilesTheArticleHas) {
  constexpr int kFiles = 130;
  std::string list, body;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".png";
    test::WriteFile(file.DownFolder + "/" + name, "\x89PNG");
    list += (list.empty() ? "" : ",") + ("/files/" + name);
    body += "<img src=\"/files/" + name + "\">";
  }
  file.FileList = list;
  file.paraitems[1].value = body;
  // The library holds every slug asked for, at most per_page a page.
  int pages_read = 0;
  fake.Set("GET", "/media", [&](const test::RecordedRequest& r) {
    ++pages_read;
    std::vector<std::string> slugs;
    const std::string asked = QueryValue(r, "slug");
    for (std::size_t at = 0; at < asked.size();) {
      const std::size_t comma = std::min(asked.find(',', at), asked.size());
      slugs.push_back(asked.substr(at, comma - at));
      at = comma + 1;
    }
    const std::size_t per_page = std::stoul(QueryValue(r, "per_page"));
    const std::size_t first = (std::stoul(QueryValue(r, "page")) - 1) * per_page;
    std::string out = "[";
    for (std::size_t i = first; i < std::min(slugs.size(), first + per_page); ++i)
      out += std::string(i > first ? "," : "") + R"({"id":9,"slug":")" + slugs[i] +
             R"(","source_url":"http://site.example/up/)" + std::to_string(i) + R"(.png"})";
    test::Reply reply = JsonReply(out + "]");
    reply.headers = {{"X-WP-TotalPages", std::to_string((slugs.size() + per_page - 1) / per_page)}};
    return reply;
  });
  ASSERT_TRUE(PostWp()) << AllLines();
  int uploads = 0;
  for (const auto& r : fake.Requests("/media")) uploads += r.method == "POST";
  EXPECT_EQ(uploads, 0) << "every file is in the library already";
  EXPECT_GE(pages_read, 2);
  net::Json sent;
  ASSERT_TRUE(net::ReadJson(fake.Requests("/posts").back().body, sent));
  EXPECT_EQ(net::JsonText(sent, "content").find("/files/"), std::string::npos) << "every address rewritten";
}

// The library's files are titled from the article (numbered when there are
// several), not from the time-stamped names the download step gives them,
// and once the post is made each becomes its attachment. A site that
// refuses the attachment leaves the post posted, with a warning.
TEST_F(WordPressFakeTest, MediaAreTitledFromTheArticleAndAttachedToItsPost) {
  const struct {
    const char* name;
    std::vector<std::string> files;
    test::Reply attach;  // to POST /media/9
    std::vector<std::string> titles;
    bool warned;
  } cases[] = {
      {"one_file", {"20260501083000123.png"}, JsonReply(R"({"id":9})"), {"标题"}, false},
      {"two_files", {"20260501083000123.png", "20260501083000456.png"}, JsonReply(R"({"id":9})"),
       {"标题（1）", "标题（2）"}, false},
      {"attach_refused", {"20260501083000123.png"}, JsonReply(R"({"code":"rest_cannot_edit","message":"不行"})", 403),
       {"标题"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    recorder.Clear();
    std::string list;
    for (const std::string& name : c.files) {
      test::WriteFile(file.DownFolder + "/" + name, "\x89PNG");
      list += (list.empty() ? "" : ",") + ("/files/" + name);
    }
    file.FileList = list;
    fake.Set("POST", "/media/9", c.attach);
    run::PostProgress fresh{[] { return true; }, [] { return true; }};
    ctx.progress = &fresh;
    EXPECT_TRUE(PostWp()) << AllLines();
    EXPECT_EQ(fresh.state(), run::PostState::kPosted);
    std::vector<std::string> uploaded;
    for (const auto& r : fake.Requests("/media"))
      if (r.method == "POST") {
        const std::size_t at = r.target.find("title=");
        ASSERT_NE(at, std::string::npos) << r.target;
        uploaded.push_back(r.target.substr(at + 6));
      }
    std::vector<std::string> expected;
    for (const std::string& title : c.titles) expected.push_back(QueryEncode(title));
    EXPECT_EQ(uploaded, expected);
    const auto attached = fake.Requests("/media/9");
    ASSERT_EQ(attached.size(), c.files.size());
    for (std::size_t i = 0; i < attached.size(); ++i) {
      net::Json body;
      ASSERT_TRUE(net::ReadJson(attached[i].body, body)) << attached[i].body;
      EXPECT_EQ(net::JsonInteger(body, "post"), 77);
      EXPECT_EQ(net::JsonText(body, "title"), c.titles[i]);
    }
    EXPECT_EQ(AllLines().find("个媒体文件未能关联到文章") != std::string::npos, c.warned) << AllLines();
    EXPECT_EQ(fake.Requests("/posts").size(), 1u) << "posted once";
  }
}

// A post the site has already is an ordinary skip, drawn as one, not as an
// error.
TEST_F(WordPressFakeTest, ADuplicateIsAnOrdinarySkip) {
  fake.Set("GET", "/posts", JsonReply(R"([{"id":5,"status":"publish","title":{"raw":"标题","rendered":"标题"}}])"));
  EXPECT_FALSE(CheckWp());
  EXPECT_EQ(file.errflag, storage::kErrDuplicate);
  bool seen = false;
  for (const auto& line : recorder.Lines())
    if (line.text == "状态：目标网站已有该文章") {
      seen = true;
      EXPECT_EQ(line.colour, run::Colour::kBlue);
    }
  EXPECT_TRUE(seen) << AllLines();
}

class WordPressLineText;

struct LineCase {
  std::string name;
  std::function<bool(WordPressLineText&)> act;
  run::Pane pane;
  std::string shows;
  std::string hides;  // empty: nothing
};

class WordPressLineText : public WordPressFakeTest, public ::testing::WithParamInterface<LineCase> {
 public:
  using WordPressFakeTest::CheckWp;
  using WordPressFakeTest::fake;
  using WordPressFakeTest::file;
  using WordPressFakeTest::PostWp;
};

// Lines are written for a reader: addresses with their characters instead
// of percent escapes, a failed connection's cause in Chinese first (with
// libcurl's words after it).
TEST_P(WordPressLineText, LinesAreWrittenForAReader) {
  const LineCase& c = GetParam();
  c.act(*this);
  std::string pane;
  for (const auto& line : recorder.Lines(c.pane)) pane += line.text + "\n";
  EXPECT_NE(pane.find(c.shows), std::string::npos) << pane;
  if (!c.hides.empty()) {
    EXPECT_EQ(pane.find(c.hides), std::string::npos) << pane;
  }
  ExpectCleanLines();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, WordPressLineText,
    ::testing::Values(
        LineCase{"post_link",
                 [](WordPressLineText& t) {
                   t.fake.Set("POST", "/posts",
                              JsonReply(R"({"id":77,"link":"http://example.com/2026/%E4%B8%AD%E6%96%87/?p=77"})", 201));
                   return t.PostWp();
                 },
                 run::Pane::kWork, "WordPress文章编号77：http://example.com/2026/中文/?p=77", "%E4"},
        LineCase{"request_line_search_words", [](WordPressLineText& t) { return t.CheckWp(); }, run::Pane::kSend,
                 "&search=标题", "%E6"},
        LineCase{"dead_port_cause",
                 [](WordPressLineText& t) {
                   t.file.post.wpurl = "http://127.0.0.1:1/";
                   return t.CheckWp();
                 },
                 run::Pane::kWork, "（Failed to connect to 127.0.0.1 port 1", "原因：Failed"}),
    [](const auto& info) { return info.param.name; });

// 测试连接 names a redirect off the site and believes nothing found there.
TEST_F(WordPressFakeTest, ConnectionTestNamesARedirectElsewhere) {
  test::HttpServer other("127.0.0.1", 0, false);
  other.Route("/wp-json/wp/v2/users/me",
              JsonReply(R"({"id":1,"username":"intruder","capabilities":{"edit_posts":true,"publish_posts":true,"upload_files":true}})"));
  fake.Set("GET", "/users/me", test::Reply::Redirect(other.Url("/wp-json/wp/v2/users/me"), 301));
  const WordPressTestResult result = TestWordPress(file.post, *client);
  EXPECT_EQ(result.outcome, WordPressTest::kAddress);
  EXPECT_NE(result.text.find("重定向到" + other.Url("/wp-json/wp/v2/users/me")), std::string::npos) << result.text;
  EXPECT_EQ(result.text.find("连接成功"), std::string::npos) << result.text;
}

}  // namespace
}  // namespace kestrin::publish::testing
