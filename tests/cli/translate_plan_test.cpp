// A plan set up without a window that translates with a self-hosted service:
// settings and rules from the command line, a drained run against a loopback
// source site, a loopback LibreTranslate-speaking service and a loopback
// target, which must receive every translated article exactly once.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "net/translate_json.h"
#include "storage/database.h"
#include "storage/rule_text.h"
#include "storage/schema.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kestrin::cli {
namespace {

using Columns = std::map<std::string, std::string>;

// The key the fake service insists on. The cli helper below fails the test if any command prints
// it, and every translate request of the run must carry it.
constexpr const char* kKey = "Libre-Key-7f3a";

// Rule text files as a user would have them: each rule written column by
// column into a scratch database and exported with its secrets.
class RuleFiles {
 public:
  // A scratch database with the full schema, apart from the data folder the CLI uses, so rules
  // reach that folder only through `rule import`.
  RuleFiles() {
    EXPECT_TRUE(db_.Open(dir_.File("scratch.db")));
    EXPECT_TRUE(storage::CreateSchema(db_)) << db_.error();
  }
  // Inserts one row from the column map and exports it as a rule text file with its secrets,
  // returning the file's path. A second Write of the same kind overwrites the same file.
  std::string Write(storage::RuleKind kind, const Columns& columns) {
    std::string names, params;
    for (const auto& [name, value] : columns) {
      // Both strings come from the one sorted map, so names and placeholders line up: {name, sort}
      // gives "name,sort" and ":name,:sort".
      names += (names.empty() ? "" : ",") + name;
      params += (params.empty() ? ":" : ",:") + name;
    }
    storage::Statement st = db_.Prepare(std::string("insert into ") + storage::RuleTable(kind) + " (" + names +
                                        ") values (" + params + ")");
    for (const auto& [name, value] : columns) st.Bind(name, value);
    EXPECT_TRUE(st.Exec()) << st.error();
    storage::RuleTextOptions options;
    options.include_secrets = true;
    // LastInsertId picks out the row just inserted, which the export looks up by id.
    storage::RuleTextResult text = storage::RuleToText(db_, kind, db_.LastInsertId(), options);
    EXPECT_TRUE(text.ok) << text.message;
    std::string bytes, message;
    EXPECT_TRUE(storage::RuleTextFileBytes(text.text, &bytes, &message)) << message;
    // The file is named after the rule kind's word, so each kind gets its own file in the scratch
    // folder.
    const std::string path = dir_.File(std::string(storage::RuleKindWord(kind)) + ".txt");
    test::WriteFile(path, bytes);
    return path;
  }

 private:
  test::TempDir dir_;
  storage::Database db_;
};

test::Reply Json(int status, const std::string& body) {
  test::Reply r;
  r.status = status;
  r.body = body;
  r.contentType = "application/json";
  return r;
}

// Sets up three loopback servers, configures the service and imports three rules through the CLI,
// then adds and ticks a plan and drains one run. It checks the exact requests the service and the
// target saw, the list flags, and that a second run sends nothing.
TEST(TranslatePlan, HeadlessPlanPostsTranslatedTitlesAndBodiesOnce) {
  test::HttpServer source, libre, target;
  ASSERT_TRUE(source.running() && libre.running() && target.running());
  // Two linked articles, each with its title in an h1 and its body in div.c. Each body holds a <b>
  // tag that must reach the service and the target unchanged.
  source.Route("/list.htm", test::Reply::Html("<html><body><ul><li><a href=\"/a/1.htm\">一</a></li>"
                                              "<li><a href=\"/a/2.htm\">二</a></li></ul></body></html>"));
  source.Route("/a/1.htm", test::Reply::Html("<h1>第一篇文章</h1><div class=\"c\">第一篇的<b>正文</b></div>"));
  source.Route("/a/2.htm", test::Reply::Html("<h1>第二篇文章</h1><div class=\"c\">第二篇的<b>正文</b></div>"));
  // Translates by putting "[en]" before the text; refuses a wrong key.
  libre.Route("/translate", [](const test::RecordedRequest& r) {
    std::map<std::string, std::string> fields;
    // A body that is not a JSON object gets 400 and a wrong key gets 403, so a run that loses or
    // garbles the key cannot produce the expected posts.
    if (!net::ParseJsonObject(r.body, fields)) return Json(400, R"({"error":"Invalid request"})");
    if (fields["api_key"] != kKey) return Json(403, R"({"error":"Invalid API key"})");
    // JsonQuote escapes the reply text, so a q of "第一篇文章" comes back as "[en]第一篇文章".
    return Json(200, "{\"translatedText\":" + net::JsonQuote("[en]" + fields["q"]) + "}");
  });
  // Fixed bodies: each check is answered "0" and each post "1", whatever was sent.
  target.Route("/check.php", test::Reply::Html("0"));
  target.Route("/post.php", test::Reply::Html("1"));

  test::TempDir data;
  auto cli = [&](std::vector<std::string> args) {
    // Every command gets the same data folder, and every output, including that of `settings set
    // librekey`, is searched for the key.
    args.insert(args.begin(), {"--data-dir", data.path()});
    CliRun r = Cli(args);
    EXPECT_EQ(r.out.find(kKey), std::string::npos) << "the key was printed";
    EXPECT_EQ(r.err.find(kKey), std::string::npos) << "the key was printed";
    return r;
  };

  // The service from the command line.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"libreurl", libre.Url("/")}, {"librekey", kKey}, {"trymax", "1"}}) {
    CliRun r = cli({"settings", "set", name, value});
    ASSERT_EQ(r.rc, 0) << name << ": " << r.err;
  }

  RuleFiles files;
  // Lists links as <%fileid%> and <%title%>, builds each article URL from the source base plus the
  // fileid, and splits a page into two fields by the h1 and div.c patterns.
  const std::string cj = files.Write(
      storage::RuleKind::kCj,
      {{"name", "源站"},
       {"Urllist", source.Url("/list.htm")},
       {"RLlisttitle", "<a href=\"<%fileid%>\"><%title%></a>"},
       {"Urlfile", source.Url("") + "<%fileid%>"},
       {"pagesname", "正文页"},
       {"pagesitem", "<@正文页@>标题\r\n正文<@/正文页@>"},
       {"userpararule", "<@标题@><h1><%content%></h1><@/标题@><@正文@><div class=\"c\"><%content%></div><@/正文@>"},
       {"len_t", "0"},
       {"lentl", "200"},
       {"sort", "1"},
       {"isurlencode", "0"}});
  const std::string key = files.Write(storage::RuleKind::kKey, {{"name", "不处理"}});
  // Checks by title before posting and translates both fields; these translation columns are read
  // back after the import below.
  const std::string post = files.Write(storage::RuleKind::kPost, {{"name", "译后发布"},
                                                                  {"URLchk", target.Url("/check.php?t=<%title%>")},
                                                                  {"URLpost", target.Url("/post.php")},
                                                                  {"ptitle", "title"},
                                                                  {"pcontent", "content"},
                                                                  {"codepage", "1"},
                                                                  {"Len_t_s", "4"},
                                                                  {"Len_t_l", "200"},
                                                                  {"Len_c_s", "4"},
                                                                  {"len_c_l", "5000"},
                                                                  {"transmod", "2"},
                                                                  {"TransLang", "1"},
                                                                  {"TransParas", ",title,content,"}});
  for (const auto& [kind, file] : std::vector<std::pair<std::string, std::string>>{
           {"cj", cj}, {"key", key}, {"post", post}}) {
    CliRun r = cli({"rule", "import", kind, "规则", file});
    ASSERT_EQ(r.rc, 0) << kind << ": " << r.err;
  }
  {
    // The ids 1 are the rules just imported into the fresh data folder.
    CliRun r = cli({"plan", "add", "翻译方案", "--group", "方案", "--cj", "1", "--mg", "1", "--post", "1"});
    ASSERT_EQ(r.rc, 0) << r.err;
    r = cli({"plan", "tick", "翻译方案"});
    ASSERT_EQ(r.rc, 0) << r.err;
  }
  {
    storage::Database db;
    ASSERT_TRUE(db.Open(data.File("KS.db"), storage::Database::Mode::kReadOnly));
    // The three translation columns must survive the export and import round trip unchanged.
    storage::Statement st = db.Prepare("select transmod, TransLang, TransParas from rule_post where id=1");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Text(0) + "|" + st.Text(1) + "|" + st.Text(2), "2|1|,title,content,");
  }

  CliRun run = cli({"run", "--drain"});
  EXPECT_EQ(run.rc, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("状态：文章发布完成"), std::string::npos) << run.out;

  // Each title and each body went to the service once, with the key.
  std::vector<std::string> asked;
  for (const auto& r : libre.Requests("/translate")) {
    std::map<std::string, std::string> fields;
    ASSERT_TRUE(net::ParseJsonObject(r.body, fields));
    EXPECT_EQ(fields["source"] + ">" + fields["target"], "zh>en");
    EXPECT_EQ(fields["api_key"], kKey);
    asked.push_back(fields["q"]);
  }
  // The order is title, then body, for each article, with the body's HTML kept as it was on the
  // page.
  EXPECT_EQ(asked, (std::vector<std::string>{"第一篇文章", "第一篇的<b>正文</b>", "第二篇文章",
                                             "第二篇的<b>正文</b>"}));

  // The target: a check with the translated title, then one post, per article.
  std::vector<std::string> received;
  for (const auto& r : target.Requests()) {
    const auto form = r.Form();
    if (r.path == "/check.php") received.push_back("check " + form.at("t"));
    if (r.path == "/post.php") received.push_back("post " + form.at("title") + " | " + form.at("content"));
  }
  // Each article gets one check with its translated title, then one post with both translated
  // fields, in that order.
  EXPECT_EQ(received, (std::vector<std::string>{"check [en]第一篇文章", "post [en]第一篇文章 | [en]第一篇的<b>正文</b>",
                                                "check [en]第二篇文章",
                                                "post [en]第二篇文章 | [en]第二篇的<b>正文</b>"}));

  // Both are marked posted; a second run posts nothing again.
  {
    storage::Database db;
    ASSERT_TRUE(db.Open(data.File("KS.db"), storage::Database::Mode::kReadOnly));
    // Both list rows must read postflag 1 and errflag 0.
    storage::Statement st = db.Prepare("select group_concat(postflag || '/' || errflag, ',') from list");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Text(0), "1/0,1/0");
  }
  // The records are cleared so the second run's requests are counted alone; that run must ask for
  // no translation and make no post.
  libre.ClearRequests();
  target.ClearRequests();
  run = cli({"run", "--drain"});
  EXPECT_TRUE(libre.Requests().empty());
  EXPECT_TRUE(target.Requests("/post.php").empty());
}

}  // namespace
}  // namespace kestrin::cli
