/*
 * Tests the record loaders and validators on each backend. LoadPlan, LoadCj, LoadKey, LoadPost and
 * LoadArticle take a text id and either set loaded or leave errmsg; the Check functions then write
 * their own messages into errmsg. RecordsTest opens a new database in a temporary directory for
 * every case. Its Insert helper passes SQLite-style SQL through test::TestSql for the backend in
 * use and returns the new row id. MakeWorkingPlan links a collection rule, a middle rule, a
 * publish rule, a plan and an article by those ids. Further tests cover page-level checks, number
 * sorting, article marking and the collect-row editor round trip.
 */
#include "storage/records.h"

#include <gtest/gtest.h>

#include "storage/database.h"
#include "storage/list_store.h"
#include "storage/rule_save.h"
#include "storage/schema.h"
#include "support/case_name.h"
#include "support/backend.h"
#include "support/temp_dir.h"

namespace kestrin::storage {
namespace {

class RecordsTest : public ::testing::TestWithParam<test::Backend> {
 protected:
  void SetUp() override { ASSERT_TRUE(test::OpenNewDatabase(GetParam(), dir_, db_)); }
  // A failed statement is recorded with its SQL and error but does not stop the test, so a later
  // step fails instead.
  int64_t Insert(const std::string& sqlite_sql) {
    const std::string sql = test::TestSql(db_, sqlite_sql);
    EXPECT_TRUE(db_.Execute(sql)) << db_.error() << "\n" << sql;
    return db_.LastInsertId();
  }
  // A working set: collection rule, middle rule, publish rule, plan, article.
  void MakeWorkingPlan() {
    // Two page levels, 文章页 then 内容页, separated by CRLF. 作者 and 正文 appear at the first level; 来源
    // and a second 正文 appear at the second. userparaflag gives each item its comma-separated
    // flags. The name's spaces must be trimmed on load.
    cj_ = Insert(
        "insert into rule_c (name, Urllist, RLlisttitle, pagesname, pagesitem, pagesrule, pagesurl,"
        " userpararule, userparaflag) values (' 采集 ', 'http://a/list', 'rule',"
        " '文章页' || char(13,10) || '内容页',"
        " '<@文章页@>作者' || char(13,10) || ' 正文 <@/文章页@>' || char(13,10) ||"
        " '<@内容页@>正文' || char(13,10) || '来源' || char(13,10) || '作者<@/内容页@>',"
        " '<@文章页@><a href=\"<%fileid%>\"><@/文章页@>', '',"
        " '<@作者@>by <%content%><@/作者@><@来源@>src<@/来源@>',"
        " '<@作者@>-1,0,-1, ,-1,jpg<@/作者@><@来源@>0,-1,0,清理<@/来源@><@正文@>-1,0,0,整理,-1<@/正文@>')");
    key_ = Insert("insert into rule_key (name) values ('中间')");
    // paralist maps 来源 twice and 正文 once; x has no matching item. The later 来源 line and the 正文
    // line are expected to win over pcontent.
    post_ = Insert(
        "insert into rule_post (name, URLpost, ptitle, pcontent, paralist) values ('发布',"
        " 'http://b/post', 'subject', 'message', '来源=from' || char(13,10) || '正文=body' ||"
        " char(13,10) || '来源=origin' || char(13,10) || 'x=y')");
    plan_ = Insert("insert into plan (name, rulecj, rulemg, rulepost, plandelay) values ('方案', " +
                   std::to_string(cj_) + "," + std::to_string(key_) + "," + std::to_string(post_) +
                   ", 5)");
    // The link carries spaces on both sides, which LoadArticle must trim.
    article_ = Insert("insert into list (planid, title, link, listlink) values (" +
                      std::to_string(plan_) + ", '文章一', ' http://a/1 ', 'http://a/list')");
  }

  test::TempDir dir_;
  Database db_;
  int64_t cj_ = 0, key_ = 0, post_ = 0, plan_ = 0, article_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Backends, RecordsTest, test::AllBackends(), test::BackendCaseName);

TEST_P(RecordsTest, LoadersReportInvalidAndMissingIds) {
  struct Case {
    std::string id;
    std::string plan, cj, key, post;
  };
  // Empty and blank ids are rejected as invalid. A well-formed but absent id gives not-found. So
  // does "1 or 1=1", even though row 1 exists in plan and rule_c.
  const Case cases[] = {
      {"", "方案编号无效", "采集规则编号无效", "中间规则编号无效", "发布规则编号无效"},
      {"  ", "方案编号无效", "采集规则编号无效", "中间规则编号无效", "发布规则编号无效"},
      {"42", "未找到该方案", "未找到该采集规则", "未找到该中间规则", "未找到该发布规则"},
      {"1 or 1=1", "未找到该方案", "未找到该采集规则", "未找到该中间规则", "未找到该发布规则"},
  };
  Insert("insert into plan (name) values ('p')");  // id 1 exists for the injection case
  Insert("insert into rule_c (name) values ('c')");
  for (const Case& c : cases) {
    TRDataPlan plan;
    TRDataCj cj;
    TRDataKey key;
    TRDataPost post;
    LoadPlan(db_, plan, c.id);
    LoadCj(db_, cj, c.id);
    LoadKey(db_, key, c.id);
    LoadPost(db_, post, c.id);
    // No loader may report success for any of these ids.
    EXPECT_FALSE(plan.loaded || cj.loaded || key.loaded || post.loaded) << c.id;
    EXPECT_EQ(plan.errmsg, c.plan) << "'" << c.id << "'";
    EXPECT_EQ(cj.errmsg, c.cj);
    EXPECT_EQ(key.errmsg, c.key);
    EXPECT_EQ(post.errmsg, c.post);
    // Not found: the brackets of the validators' messages enclose nothing.
    EXPECT_NE(CheckPlan(plan), 0);
    EXPECT_EQ(plan.errmsg, "未找到选中的方案（）！");
    EXPECT_NE(CheckCj(cj), 0);
    EXPECT_EQ(cj.errmsg, "未找到选中的采集规则（）！");
    EXPECT_NE(CheckKey(key), 0);
    EXPECT_EQ(key.errmsg, "未找到选中的中间规则（）！");
    EXPECT_NE(CheckPost(post), 0);
    EXPECT_EQ(post.errmsg, "未找到选中的发布规则（）！");
  }
}

TEST_P(RecordsTest, LoadRulesApplyTheirReadings) {
  int64_t c = Insert(
      "insert into rule_c (name, Urllist, URLpage, urlattr, filedownsign, getnum, RLlisttitle,"
      " pagesname, pagesitem, Urlfile) values (char(9) || ' 规则 ', ' HtTp:// ', ' http://', 'src' ||"
      " char(13,10) || 'href', ' a' || char(13,10) || 'b ', -4, 'r', 'p', '<@p@>正文<@/p@>', 'http://')");
  TRDataCj cj;
  LoadCj(db_, cj, std::to_string(c));
  ASSERT_TRUE(cj.loaded);
  EXPECT_EQ(cj.name, "规则");
  EXPECT_EQ(cj.Urllist, "");
  EXPECT_EQ(cj.Urlfile, "");
  EXPECT_EQ(cj.URLpage, " http://");  // only the bare text counts, untrimmed
  EXPECT_EQ(cj.urlattr, "src|href");
  EXPECT_EQ(cj.filedownsign, "a|b");
  EXPECT_EQ(cj.getnum, 0);
  EXPECT_TRUE(cj.isurlencode);  // column default
  EXPECT_NE(CheckCj(cj), 0);
  EXPECT_EQ(cj.errmsg, "采集规则（规则）的“列表网址”未填，请修改！");

  // The negative lengths -5, -60, -7 and -8000 must load as 5, 60, 7 and 8000. The CRLF list a,b
  // becomes ",a,b,". Null FTP and proxy ports fall back to 21 and 80. With isreply set and no
  // reply address, CheckPost fails on the reply address.
  int64_t p = Insert(
      "insert into rule_post (name, URLpost, Len_t_s, Len_t_l, Len_c_s, len_c_l, TransParas,"
      " FTPport, ftpproxyport, ptitle, isreply) values ('发布', 'http://x/p', -5, -60, -7, -8000,"
      " 'a' || char(13,10) || 'b', null, null, 't', -1)");
  TRDataPost post;
  LoadPost(db_, post, std::to_string(p));
  ASSERT_TRUE(post.loaded);
  EXPECT_EQ(post.Len_t_s, 5);
  EXPECT_EQ(post.Len_t_l, 60);
  EXPECT_EQ(post.Len_c_s, 7);
  EXPECT_EQ(post.len_c_l, 8000);
  EXPECT_EQ(post.TransParas, ",a,b,");
  EXPECT_EQ(post.FTPport, 21);
  EXPECT_EQ(post.ftpproxyport, 80);
  EXPECT_EQ(post.replyno, "replyno");
  EXPECT_NE(CheckPost(post), 0);
  EXPECT_EQ(post.errmsg, "发布规则（发布）的“回复网址”未设置，请修改！");

  // A length column holding text that is not a number (a file's loose
  // typing; a server refuses such a value): all four fall back.
  if (!db_.is_server()) {
    // Only Len_t_l holds text, yet all four lengths take the fallbacks 0, 200, 0 and 5000. With no
    // URLpost, CheckPost returns 2.
    int64_t bad = Insert(
        "insert into rule_post (name, Len_t_s, Len_t_l, Len_c_s, len_c_l) values ('b', 3, 'abc', 4, 5)");
    TRDataPost fallback;
    LoadPost(db_, fallback, std::to_string(bad));
    EXPECT_EQ(fallback.Len_t_s, 0);
    EXPECT_EQ(fallback.Len_t_l, 200);
    EXPECT_EQ(fallback.Len_c_s, 0);
    EXPECT_EQ(fallback.len_c_l, 5000);
    EXPECT_EQ(CheckPost(fallback), 2);
    EXPECT_EQ(fallback.errmsg, "发布规则（b）的“发布网址”未设置，请修改！");
  }

  // A null plandelay loads as 30 while plandelay_column stays 0. A null chkmode gives 0, and
  // autotime keeps only the trimmed text between its tags.
  int64_t plan = Insert(
      "insert into plan (name, plandelay, chkmode, autotime) values (' 定时 ', null, null,"
      " '<@autotime@> 08:00:00;18:00:00;,2,3, <@/autotime@>')");
  TRDataPlan pl;
  LoadPlan(db_, pl, std::to_string(plan));
  ASSERT_TRUE(pl.loaded);
  EXPECT_EQ(pl.name, "定时");
  EXPECT_EQ(pl.plandelay, 30);
  EXPECT_EQ(pl.plandelay_column, 0);
  EXPECT_EQ(pl.chkmode, 0);
  EXPECT_EQ(pl.autotime, "08:00:00;18:00:00;,2,3,");
  // Rules not set fail with the plan's own message, not a not-found one.
  EXPECT_EQ(CheckPlan(pl), 2);
  EXPECT_EQ(pl.errmsg, "方案（定时）的“采集规则”未设置，请修改！");
}

// One CheckPageLevel case. k is the level checked, counted from 1 as the messages show; code is
// the expected return.
struct LevelCase {
  const char* pagesname;
  const char* pagesitem;
  const char* pagesrule;
  const char* pagesurl;
  int k;
  int code;
  const char* message;  // errmsg after the check ("" when untouched)
};

class PageLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(PageLevelTest, CodesAndMessages) {
  const LevelCase& c = GetParam();
  TRDataCj cj;
  cj.pagesname = c.pagesname;
  cj.pagesitem = c.pagesitem;
  cj.pagesrule = c.pagesrule;
  cj.pagesurl = c.pagesurl;
  EXPECT_EQ(CheckPageLevel(cj, c.k), c.code);
  EXPECT_EQ(cj.errmsg, c.message);
}

// Codes seen here: 1 for a single level with items. 0 when the next-page rule, and the address
// composition if present, contain <%fileid%>. 4 when that rule is missing or lacks it. 2, with no
// message, for a blank item. 3 when both items and rule are missing. 5 when items are missing at
// level 2. 6, with the error message, when k is 0, past the last level, or names a blank line.
INSTANTIATE_TEST_SUITE_P(
    Records, PageLevelTest,
    ::testing::Values(
        // One level with items and no next-page rule passes.
        LevelCase{"a", "<@a@>正文<@/a@>", "", "", 1, 1, ""},
        LevelCase{"a\r\nb", "<@a@>正文<@/a@>", "", "", 1, 4, "第1层采集页无下级页面规则"},
        LevelCase{"a\r\nb", "<@a@>正文<@/a@>", "<@a@>x<%FileId%>y<@/a@>", "", 1, 0, ""},
        // A next-page rule without <%fileid%> does not count, nor does an
        // address composition that lacks it.
        LevelCase{"a\r\nb", "<@a@>正文<@/a@>", "<@a@>xy<@/a@>", "", 1, 4, "第1层采集页无下级页面规则"},
        LevelCase{"a\r\nb", "<@a@>正文<@/a@>", "<@a@><%fileid%><@/a@>", "<@a@>http://x/<@/a@>", 1, 4,
                  "第1层采集页无下级页面规则"},
        LevelCase{"a\r\nb", "<@a@>正文<@/a@>", "<@a@><%fileid%><@/a@>", "<@a@>http://x/<%fileid%><@/a@>",
                  1, 0, ""},
        LevelCase{"a\r\nb", "<@a@> <@/a@>", "<@a@><%fileid%><@/a@>", "", 1, 2, ""},
        LevelCase{"a\r\nb", "", "", "", 1, 3, "第1层采集页无下属数据项无下级页面规则"},
        LevelCase{"a\r\nb", "", "<@b@><%fileid%><@/b@>", "", 2, 5, "第2层采集页无下属数据项"},
        LevelCase{"a", "", "", "", 2, 6, "检查采集页设置过程出现异常"},
        LevelCase{"a\r\n  \r\nc", "", "", "", 2, 6, "检查采集页设置过程出现异常"},
        LevelCase{"a", "", "", "", 0, 6, "检查采集页设置过程出现异常"}),
    [](const ::testing::TestParamInfo<LevelCase>& info) {
      // Level and code repeat across cases, so the index keeps each test name unique.
      return test::CaseName("level " + std::to_string(info.param.k) + " code " + std::to_string(info.param.code),
                            info.index);
    });

// Levels a and b both lack items and next-page rules, but the message names level 2, so levels are
// checked from the last one up.
TEST(CheckPageLevels, DeepestFailingLevelFirstAndCheckCjKeepsIt) {
  TRDataCj cj;
  cj.loaded = true;
  cj.name = "r";
  cj.Urllist = "http://a/";
  cj.RLlisttitle = "x";
  cj.pagesname = "a\r\nb\r\nc";
  cj.pagesitem = "<@c@>正文<@/c@>";  // a and b: no items, no next page
  EXPECT_FALSE(CheckPageLevels(cj));
  EXPECT_EQ(cj.errmsg, "第2层采集页无下属数据项无下级页面规则");  // checked from the last up
  EXPECT_NE(CheckCj(cj), 0);
  // The level message wins over an earlier failure of the rule.
  cj.RLlisttitle.clear();
  EXPECT_NE(CheckCj(cj), 0);
  EXPECT_EQ(cj.errmsg, "第2层采集页无下属数据项无下级页面规则");
  // With items and <%fileid%> rules for a and b, every level passes. CheckCj then stops at the
  // empty RLlisttitle and returns 3.
  cj.pagesitem = "<@c@>正文<@/c@><@b@>x<@/b@><@a@>y<@/a@>";
  cj.pagesrule = "<@a@><%fileid%><@/a@><@b@><%fileid%><@/b@>";
  EXPECT_TRUE(CheckPageLevels(cj));
  EXPECT_EQ(CheckCj(cj), 3);
  EXPECT_EQ(cj.errmsg, "采集规则（r）的“列表分析规则”未填，请修改！");
}

TEST(SortNumbers, NumericAscendingNonNumbersZero) {
  // "x" becomes "0" and " 2 " becomes "2", so the sorted list holds the values as numbers rather
  // than the original text.
  std::vector<std::string> list{"10", "9", "x", "-3", " 2 "};
  SortNumbers(list);
  EXPECT_EQ(list, (std::vector<std::string>{"-3", "0", "2", "9", "10"}));
  // A single-element list is left untouched, even when it is not a number.
  std::vector<std::string> one{"abc"};
  SortNumbers(one);
  EXPECT_EQ(one, std::vector<std::string>{"abc"});
}

TEST_P(RecordsTest, LoadArticleBuildsDataItems) {
  MakeWorkingPlan();
  TRDataFile file;
  TRDataPlan plan;
  LoadArticle(db_, file, plan, std::to_string(article_));
  ASSERT_TRUE(file.loaded) << file.errmsg;
  EXPECT_EQ(file.link, "http://a/1");
  EXPECT_EQ(file.errflag, 0);
  EXPECT_FALSE(file.posttime.empty());
  EXPECT_EQ(plan.plandelay, 5);
  EXPECT_EQ(file.cj.name, "采集");
  // One URL for the list page plus one for each of the two page levels; the first is the article's
  // listlink.
  ASSERT_EQ(file.pageurl.size(), 3u);
  ASSERT_EQ(file.pagecode.size(), 3u);
  EXPECT_EQ(file.pageurl[0], "http://a/list");

  // Items in order of appearance, each once, then the built-in two.
  std::vector<std::string> names;
  for (const auto& item : file.paraitems) names.push_back(item.name);
  EXPECT_EQ(names, (std::vector<std::string>{"作者", "正文", "来源", "标题", "缩略图"}));
  // Author flags "-1,0,-1, ,-1,jpg" give ismulti, not hasfiles, isfileurl, tidyname " ", issyn and
  // extname jpg. Source's "0,-1,0,清理" lacks the fifth field, so issyn is false.
  const TRParaItem& author = file.paraitems[0];
  EXPECT_EQ(author.rule, "by <%content%>");
  EXPECT_TRUE(author.ismulti);
  EXPECT_FALSE(author.hasfiles);
  EXPECT_TRUE(author.isfileurl);
  EXPECT_EQ(author.tidyname, " ");
  EXPECT_TRUE(author.issyn);
  EXPECT_EQ(author.extname, "jpg");
  EXPECT_EQ(author.level, 1);
  EXPECT_EQ(author.postname, "");
  const TRParaItem& body = file.paraitems[1];
  EXPECT_EQ(body.level, 1);
  EXPECT_EQ(file.contentlevel, 1);
  EXPECT_EQ(body.postname, "body");  // paralist wins over pcontent
  EXPECT_TRUE(body.issyn);
  EXPECT_EQ(body.tidyname, "整理");
  EXPECT_EQ(body.extname, "");
  const TRParaItem& source = file.paraitems[2];
  // 来源 first appears in 内容页, so it lands at level 2. 正文 takes level 1 from its first appearance,
  // and contentlevel follows it.
  EXPECT_EQ(source.level, 2);
  EXPECT_EQ(source.postname, "origin");  // the later line wins
  EXPECT_FALSE(source.ismulti);
  EXPECT_TRUE(source.hasfiles);
  EXPECT_FALSE(source.issyn);
  EXPECT_EQ(source.tidyname, "清理");
  // The built-in 标题 and 缩略图 sit at level 0; the title posts under the rule's ptitle.
  const TRParaItem& title = file.paraitems[3];
  EXPECT_EQ(title.postname, "subject");
  EXPECT_EQ(title.level, 0);
  EXPECT_EQ(title.tidyname, "");
  EXPECT_EQ(file.paraitems[4].level, 0);
}

TEST_P(RecordsTest, LoadArticleReportsMissingRowsAndBrokenRules) {
  MakeWorkingPlan();
  struct Case {
    std::string setup;
    std::string id;
    std::string message;
  };
  std::string a = std::to_string(article_);
  // Setups pile up across cases, so their order matters. The title is restored before the middle
  // rule goes; that rule stays deleted while the page-level and plan cases still fail first. This
  // shows a plan fault is reported before the collection rule's, and the collection rule's before
  // the middle rule's.
  const Case cases[] = {
      {"", "", "未找到该文章"},
      {"", "999", "未找到该文章"},
      {"update list set title=null", a, "未找到该文章"},
      {"update list set title='t'; delete from rule_key", a, "未找到选中的中间规则（）！"},
      {"update rule_c set pagesitem='' ", a, "第2层采集页无下属数据项无下级页面规则"},
      {"delete from rule_c", a, "未找到选中的采集规则（）！"},
      {"update plan set rulepost=null", a, "方案（方案）的“发布规则”未设置，请修改！"},
      {"delete from plan", a, "未找到选中的方案（）！"},
  };
  for (const Case& c : cases) {
    if (!c.setup.empty()) {
      ASSERT_TRUE(db_.Execute(c.setup)) << db_.error();
    }
    TRDataFile file;
    TRDataPlan plan;
    LoadArticle(db_, file, plan, c.id);
    EXPECT_FALSE(file.loaded) << c.setup;
    EXPECT_EQ(file.errmsg, c.message) << c.setup;
  }
}

TEST_P(RecordsTest, MarkArticleSetsOnlyWhatItIsAsked) {
  MakeWorkingPlan();
  // Marks the article processed with errflag 7, neither checked nor posted.
  ASSERT_TRUE(MarkArticle(db_, static_cast<int>(article_), 7, false, false));
  auto rows = ListQueue(db_, std::nullopt, false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].actionflag);
  EXPECT_EQ(rows[0].errflag, 7);
  EXPECT_FALSE(rows[0].postflag);
  ASSERT_TRUE(MarkArticle(db_, static_cast<int>(article_), 0, true, true));
  rows = ListQueue(db_, std::nullopt, false);
  EXPECT_EQ(rows[0].errflag, 0);
  EXPECT_TRUE(rows[0].postflag);
  EXPECT_TRUE(rows[0].chkflag);
  // No queued row is left to list once the article is processed.
  EXPECT_TRUE(ListQueue(db_, std::nullopt, true).empty());
  // An id with no row reports failure.
  EXPECT_FALSE(MarkArticle(db_, 12345, 0, false, false));
}

// The editor's row: every column written is read back as written, a new
// row shows the column defaults, and the loader sees what the editor saved.
TEST_P(RecordsTest, CollectRowWritesEveryColumnAndTheLoaderSeesIt) {
  const int64_t id = Insert("insert into rule_c (name) values ('新规则')");
  CollectRow row;
  ASSERT_TRUE(ReadCollectRow(db_, id, row));
  EXPECT_TRUE(row.isurlencode);
  EXPECT_FALSE(row.autolist);
  EXPECT_EQ(row.charset, 0);

  // Pointers to every text column, so one loop writes each value and another compares it. Each
  // value holds a quote and "--" so that it only survives a round trip if it is bound rather than
  // spliced into SQL.
  std::string CollectRow::*texts[] = {
      &CollectRow::name,        &CollectRow::urlattr,      &CollectRow::Urllist,       &CollectRow::Urlautolist,
      &CollectRow::autoliststart, &CollectRow::autolistend, &CollectRow::RLlist,       &CollectRow::RLlisttitle,
      &CollectRow::Urlfile,     &CollectRow::userparaname, &CollectRow::userpararule,  &CollectRow::userparaflag,
      &CollectRow::pagesname,   &CollectRow::pagesitem,    &CollectRow::pagesrule,     &CollectRow::pagesurl,
      &CollectRow::subpageRL2,  &CollectRow::subpageurl2,  &CollectRow::subpagestart,  &CollectRow::subpageend,
      &CollectRow::subpagecode, &CollectRow::subpageendcode, &CollectRow::RLpage,      &CollectRow::RLpageurl,
      &CollectRow::URLpage,     &CollectRow::filetype,     &CollectRow::filedownurl,   &CollectRow::filedownsign,
      &CollectRow::zhengliname, &CollectRow::zhengliitem,  &CollectRow::URLlogin,      &CollectRow::lgcookies};
  int n = 0;
  for (auto member : texts) row.*member = "值" + std::to_string(++n) + "'; --";
  row.Urllist = "http://127.0.0.1/list";
  // The leading zero must survive, so this field is kept as text.
  row.autoliststart = "01";
  row.Compresspage = row.getall = row.getrandom = row.autolist = row.subpagepost = row.down = true;
  row.isurlencode = false;
  row.charset = 2, row.sort = 1, row.getnum = 9999, row.accessdelay = 3, row.len_t = 4, row.lentl = 999;
  row.autostep = 7, row.subpageflag = 2, row.subpagestep = 5;
  ASSERT_TRUE(WriteCollectRow(db_, row)) << db_.error();

  CollectRow back;
  ASSERT_TRUE(ReadCollectRow(db_, id, back));
  for (auto member : texts) EXPECT_EQ(back.*member, row.*member);
  EXPECT_TRUE(back.Compresspage && back.getall && back.getrandom && back.autolist && back.subpagepost && back.down);
  EXPECT_FALSE(back.isurlencode);
  EXPECT_EQ(std::vector<int>({back.charset, back.sort, back.getnum, back.accessdelay, back.len_t, back.lentl,
                              back.autostep, back.subpageflag, back.subpagestep}),
            std::vector<int>({2, 1, 9999, 3, 4, 999, 7, 2, 5}));

  // The loader reads what the editor wrote, not a separate copy.
  TRDataCj cj;
  LoadCj(db_, cj, std::to_string(id));
  EXPECT_EQ(cj.Urllist, "http://127.0.0.1/list");
  EXPECT_EQ(cj.autoliststart, "01");
  EXPECT_EQ(cj.subpageflag, 2);
  // An id with no row makes ReadCollectRow fail.
  EXPECT_FALSE(ReadCollectRow(db_, id + 100, back));
}

}  // namespace
}  // namespace kestrin::storage
