/*
 * Each test drives the command-line tool against its own throwaway data folder and checks the exit
 * code, the printed text and, where needed, what the commands left in KS.db. Folder adds
 * `--data-dir` in front of every command, so all runs in one test share one database. ImportAll
 * sets up the shared starting state: one collection rule, one middle rule and one publish rule,
 * each in a new group, which makes groups 1 to 3. Count and RecPlanSel open KS.db read-only after
 * a command, so they see only what that command committed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_runner.h"
#include "storage/database.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kestrin::cli {
namespace {

std::string Fixture(const std::string& name) {
  return std::string(KESTRIN_FIXTURES_DIR) + "/rule-text/" + name;
}

// The header's date line is the only line that changes between exports.
std::string WithoutTimeLine(const std::string& bytes) {
  // The search skips the first two header-line starts and stops at the third, whose "\r\n" opens
  // the date line.
  std::size_t at = bytes.find("\r\n# ");
  at = bytes.find("\r\n# ", at + 1);
  at = bytes.find("\r\n# ", at + 1);  // line 4
  std::size_t end = bytes.find("\r\n", at + 2);
  // When the date line or its line end is not found, the text comes back whole, so a changed
  // header shows up as a mismatch rather than a crash.
  if (at == std::string::npos || end == std::string::npos) return bytes;
  // This cuts out the date line together with the line break in front of it; the break that ended
  // the line stays.
  return bytes.substr(0, at) + bytes.substr(end);
}

// Returns -1 when the database cannot be opened or the count has no value, so a failure never
// matches a real count.
int64_t Count(const std::string& dir, const std::string& table) {
  storage::Database db;
  if (!db.Open(dir + "/KS.db", storage::Database::Mode::kReadOnly)) return -1;
  return db.QueryInt("select count(*) from " + table).value_or(-1);
}

// The markers "<no db>" and "<no row>" are kept apart from "", which means that no plan is ticked.
std::string RecPlanSel(const std::string& dir) {
  storage::Database db;
  if (!db.Open(dir + "/KS.db", storage::Database::Mode::kReadOnly)) return "<no db>";
  storage::Statement st = db.Prepare("select recplansel from base");
  return st.Step() ? st.Text(0) : "<no row>";
}

struct Folder {
  test::TempDir dir;
  CliRun Run(std::vector<std::string> args) {
    // The folder flag goes first so that the subcommand and its own arguments follow it.
    args.insert(args.begin(), {"--data-dir", dir.path()});
    return Cli(args);
  }
  // One rule of each kind, imported from the hand-written fixtures.
  void ImportAll() {
    // Each import names a new group, so the three imports create groups 1, 2 and 3 in this order.
    ASSERT_EQ(Run({"rule", "import", "cj", "新闻采集", Fixture("cj-export.txt")}).rc, 0);
    ASSERT_EQ(Run({"rule", "import", "key", "处理", Fixture("key-handwritten.txt")}).rc, 0);
    ASSERT_EQ(Run({"rule", "import", "post", "论坛", Fixture("post-export.txt")}).rc, 0);
  }
};

// A newcomer's whole set-up without a window: rules from texts, a plan, a
// tick the run then uses.
TEST(RuleCommands, ImportRulesAddAPlanAndTickIt) {
  Folder f;
  CliRun r = f.Run({"rule", "import", "cj", "新闻采集", Fixture("cj-export.txt")});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "已创建分组 1（新闻采集）\n已导入采集规则 1（新浪新闻）到分组 1\n");
  // The same group again, by name and by id: no new group.
  r = f.Run({"rule", "import", "cj", "新闻采集", Fixture("cj-export.txt")});
  EXPECT_EQ(r.out, "已导入采集规则 2（新浪新闻）到分组 1\n");
  // The kind is accepted in capitals, and the group can be given by its id as well as by its name.
  r = f.Run({"rule", "import", "CJ", "1", Fixture("cj-export.txt")});
  EXPECT_EQ(r.out, "已导入采集规则 3（新浪新闻）到分组 1\n");
  // The same key fixture that ImportAll imports under "key" is imported here under "mg", into
  // group 2.
  ASSERT_EQ(f.Run({"rule", "import", "mg", "处理", Fixture("key-handwritten.txt")}).rc, 0);
  ASSERT_EQ(f.Run({"rule", "import", "post", "论坛", Fixture("post-export.txt")}).rc, 0);

  r = f.Run({"plan", "add", "新闻到论坛", "--group", "方案组", "--cj", "1", "--mg", "1", "--post", "1",
             "--delay", "5"});
  EXPECT_EQ(r.rc, 0) << r.err;
  // Three imports made groups 1 to 3, so the plan's new group is number 4.
  EXPECT_EQ(r.out, "已创建分组 4（方案组）\n已添加方案 1（新闻到论坛）\n");
  r = f.Run({"plan", "tick", "新闻到论坛"});
  EXPECT_EQ(r.rc, 0) << r.err;
  // Ticking plan 1 leaves ",1" in recplansel: a comma in front of each ticked id.
  EXPECT_EQ(RecPlanSel(f.dir.path()), ",1");
  r = f.Run({"plans"});
  // The listing is tab-separated, and after the tick the plan's row ends in "*".
  EXPECT_NE(r.out.find("1\t方案组\t新闻到论坛\t1\t1\t1\t5\t0\t0\t*\n"), std::string::npos) << r.out;
  r = f.Run({"plan", "untick", "1"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(RecPlanSel(f.dir.path()), "");
  EXPECT_EQ(f.Run({"plan", "tick", "1"}).rc, 0);
  EXPECT_EQ(f.Run({"plan", "untick", "--all"}).rc, 0);
  EXPECT_EQ(RecPlanSel(f.dir.path()), "");
}

TEST(RuleCommands, PlanChecksRefuseWithTheCheckMessages) {
  Folder f;
  f.ImportAll();
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string message;
  };
  // Exit code 1 marks a check on the data that failed, and 2 marks bad usage or a bad name.
  const std::vector<Case> cases = {
      {{"plan", "add", "p", "--group", "g", "--cj", "1", "--mg", "1", "--post", "9"}, 1,
       "未找到选中的发布规则（）！"},
      {{"plan", "add", "p", "--group", "g", "--cj", "9", "--mg", "1", "--post", "1"}, 1,
       "未找到选中的采集规则（）！"},
      {{"plan", "add", "p", "--group", "g", "--cj", "1", "--mg", "9", "--post", "1"}, 1,
       "未找到选中的中间规则（）！"},
      {{"plan", "add", "a/b", "--group", "g", "--cj", "1", "--mg", "1", "--post", "1"}, 2,
       "名称不能含有“< > [ ] = / @ %”等符号"},
      {{"plan", "add", "  ", "--group", "g", "--cj", "1", "--mg", "1", "--post", "1"}, 2, "名称不能为空"},
      {{"plan", "add", "p", "--group", "g", "--cj", "1", "--mg", "1"}, 2, "用法: plan add"},
      {{"plan", "add", "p", "--group", "g", "--cj", "x", "--mg", "1", "--post", "1"}, 2, "--cj 需要一个规则编号"},
      {{"plan", "add", "p", "--group", "99", "--cj", "1", "--mg", "1", "--post", "1"}, 1, "没有这个分组：99"},
      {{"plan", "add", "p", "--group", "a]b", "--cj", "1", "--mg", "1", "--post", "1"}, 1, "分组名称无效"},
      {{"plan", "tick"}, 2, "用法: plan tick"},
      {{"plan", "tick", "nope"}, 1, "没有这个方案"},
      {{"plan", "frob"}, 2, "用法: plan add|tick|untick"},
  };
  for (const Case& c : cases) {
    CliRun r = f.Run(c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args[2] << " " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(Count(f.dir.path(), "plan"), 0);
  // Only the three groups from ImportAll exist, so neither "g" nor any other group was made for a
  // refused plan.
  EXPECT_EQ(Count(f.dir.path(), "Glist"), 3);  // no group made for a refused plan

  // A plan whose rule went missing is not ticked.
  ASSERT_EQ(f.Run({"plan", "add", "好", "--group", "g", "--cj", "1", "--mg", "1", "--post", "1"}).rc, 0);
  {
    storage::Database db;
    ASSERT_TRUE(db.Open(f.dir.File("KS.db")));
    // Blanking the publish rule's title parameter makes the tick check fail, although the plan
    // itself was added.
    ASSERT_TRUE(db.Execute("update rule_post set ptitle='' where id=1"));
  }
  CliRun r = f.Run({"plan", "tick", "好"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("发布规则（论坛发布）的“标题参数名”未设置，请修改！"), std::string::npos) << r.err;
  // A refused tick leaves the selection empty.
  EXPECT_EQ(RecPlanSel(f.dir.path()), "");
}

TEST(RuleCommands, ExportToFileAndStdout) {
  Folder f;
  f.ImportAll();
  const std::string file = f.dir.File("out.txt");
  CliRun r = f.Run({"rule", "export", "cj", "1", file});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "已导出采集规则 1（新浪新闻）到 " + file + "\n");
  // Importing and then exporting gives back the fixture byte for byte once the date line is gone,
  // both to a file and on stdout.
  const std::string expected = WithoutTimeLine(test::ReadFile(Fixture("cj-export.txt")));
  EXPECT_EQ(WithoutTimeLine(test::ReadFile(file)), expected);
  r = f.Run({"rule", "export", "cj", "1"});
  EXPECT_EQ(WithoutTimeLine(r.out), expected);

  // Secrets: empty unless asked for.
  {
    storage::Database db;
    ASSERT_TRUE(db.Open(f.dir.File("KS.db")));
    ASSERT_TRUE(db.Execute("update rule_post set FTPpsw='pw1' where id=1"));
  }
  r = f.Run({"rule", "export", "post", "1"});
  // Without --with-secrets the password section is written empty.
  EXPECT_NE(r.out.find("[ftppsw]\r\n\r\n[/ftppsw]"), std::string::npos);
  r = f.Run({"rule", "export", "post", "1", "--with-secrets"});
  // With --with-secrets the stored password appears, encoded, between the section tags.
  EXPECT_NE(r.out.find("[ftppsw]\r\ncHcx\r\n[/ftppsw]"), std::string::npos);

  EXPECT_EQ(f.Run({"rule", "export", "cj", "9"}).err, "错误：未找到该采集规则\n");
  EXPECT_EQ(f.Run({"rule", "export", "plan", "1"}).rc, 2);
  EXPECT_EQ(f.Run({"rule", "export", "cj", "x"}).rc, 2);
  EXPECT_EQ(f.Run({"rule", "export", "cj"}).rc, 2);
  // A path inside a folder that does not exist fails with 1, not the usage code 2.
  EXPECT_EQ(f.Run({"rule", "export", "cj", "1", f.dir.File("no/such/dir.txt")}).rc, 1);
}

TEST(RuleCommands, RefusedImportsChangeNothing) {
  Folder f;
  f.ImportAll();
  test::WriteFile(f.dir.File("notbase64.txt"), "[name]\r\n这不是Base64!\r\n[/name]\r\n");
  test::WriteFile(f.dir.File("plain.txt"), "just some text\n");
  test::WriteFile(f.dir.File("ctrl.txt"), "[name]\r\nGxsbAQI=\r\n[/name]\r\n");
  test::WriteFile(f.dir.File("blank.txt"), "[name]\r\nICAg\r\n[/name]\r\n");  // three blanks
  {
    // A file cut short: the last section never closes.
    std::string cut = test::ReadFile(Fixture("cj-export.txt"));
    // Cutting at the last "[/" drops the final closing tag and everything after it.
    cut.resize(cut.rfind("[/"));
    test::WriteFile(f.dir.File("cut.txt"), cut);
  }
  {
    // 100 MB, sparse: refused by its size before it is read.
    std::string big = f.dir.File("big.txt");
    test::WriteFile(big, "");
    // 100 << 20 is 104857600 bytes, which matches the "100MB" in the expected message; truncate
    // extends the file without writing any data.
    ASSERT_EQ(truncate(big.c_str(), 100 << 20), 0);
  }
  {
    storage::Database db;
    ASSERT_TRUE(db.Open(f.dir.File("KS.db")));
    // Two groups with the same name make "双" ambiguous, and they raise the group count from 3 to
    // 5.
    ASSERT_TRUE(db.Execute("insert into Glist (G_name, g_type) values ('双', 'cj'), ('双', 'cj')"));
  }
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"cj", "新组", Fixture("post-export.txt")}, 1, "文件是发布规则文本，不能导入为采集规则"},
      {{"cj", "新组", f.dir.File("notbase64.txt")}, 1, "规则文本的[name]段不是有效的Base64编码"},
      {{"cj", "新组", f.dir.File("plain.txt")}, 1, "文件中没有采集规则的数据段"},
      {{"cj", "新组", f.dir.File("ctrl.txt")}, 1, "规则名称含有控制字符"},
      {{"cj", "新组", f.dir.File("blank.txt")}, 1, "规则名称为空"},
      {{"cj", "新组", f.dir.File("cut.txt")}, 1, "段没有结束行"},
      {{"cj", "新组", f.dir.File("big.txt")}, 1, "文件过大（100MB）"},
      {{"cj", "新组", f.dir.File("missing.txt")}, 1, "无法读取文件"},
      {{"cj", "双", Fixture("cj-export.txt")}, 1, "有2个名为“双”的分组，请用分组编号"},
      {{"cj", "3", Fixture("cj-export.txt")}, 1, "没有这个分组：3"},  // group 3 holds publish rules
      {{"plan", "新组", Fixture("cj-export.txt")}, 2, "未知的规则类型: plan"},
      {{"cj", "新组"}, 2, "用法: rule import"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"rule", "import"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliRun r = f.Run(args);
    EXPECT_EQ(r.rc, c.rc) << c.message << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(Count(f.dir.path(), "rule_c"), 1);
  // Five groups means only the two inserted above were added, so the refused imports created none.
  EXPECT_EQ(Count(f.dir.path(), "Glist"), 5);  // "新组" was never made
}

TEST(RuleCommands, TestPatternPrintsWhatTheTesterShows) {
  Folder f;
  // The page mixes "<li>" and "<LI>", so a match that ignores case finds two items and one that
  // keeps case finds one.
  const std::string page = "<ul><li><a href=/a/1.html>标题一</a></li>\r\n<LI><a href=/a/2.html>标题二</a></li></ul>";
  test::WriteFile(f.dir.File("page.html"), page);
  const std::string rule = "<li><a href=<%fileid%>><%title%></a>";
  CliRun r = f.Run({"rule", "test-pattern", rule, "--file", f.dir.File("page.html")});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out,
            "匹配结果项:\n"
            "\n-----以下是第1项匹配结果-----\n\n<li><a href=/a/1.html>标题一</a>\n"
            "\n-----以下是第2项匹配结果-----\n\n<LI><a href=/a/2.html>标题二</a>\n"
            "匹配结果子项(文章编号、标题、内容、区域等):\n"
            "\n-----以下是第1项匹配结果的第1项子匹配-----\n\n/a/1.html\n"
            "\n-----以下是第1项匹配结果的第2项子匹配-----\n\n标题一\n"
            "\n-----以下是第2项匹配结果的第1项子匹配-----\n\n/a/2.html\n"
            "\n-----以下是第2项匹配结果的第2项子匹配-----\n\n标题二\n");

  // Only the first match; letter case kept; a marker in capitals is text.
  r = f.Run({"rule", "test-pattern", rule, "--file", f.dir.File("page.html"), "--first"});
  // With --first, the first match still prints both of its sub-matches.
  EXPECT_NE(r.out.find("第1项匹配结果的第2项子匹配"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("第2项匹配结果"), std::string::npos) << r.out;
  // With --case, only the capitalised second item matches, so "/a/1.html" is absent.
  r = f.Run({"rule", "test-pattern", "<LI><a href=<%fileid%>>", "--file", f.dir.File("page.html"), "--case"});
  EXPECT_NE(r.out.find("/a/2.html"), std::string::npos);
  EXPECT_EQ(r.out.find("/a/1.html"), std::string::npos);
  r = f.Run({"rule", "test-pattern", "<li><%CONTENT%></li>", "--file", f.dir.File("page.html")});
  // With no match, only the two headings are printed and the exit code is 1.
  EXPECT_EQ(r.rc, 1);  // no match: the marker stands for itself
  EXPECT_EQ(r.out, "匹配结果项:\n匹配结果子项(文章编号、标题、内容、区域等):\n");
  // A rule ending in a capture runs to the end of the source.
  r = f.Run({"rule", "test-pattern", "<LI><%content%>", "--file", f.dir.File("page.html"), "--case"});
  // The capture stops at no closing text, so it takes everything to the end of the page.
  EXPECT_NE(r.out.find("\n\n<a href=/a/2.html>标题二</a></li></ul>\n"), std::string::npos) << r.out;

  // A source made only of blanks and line breaks counts as empty.
  test::WriteFile(f.dir.File("blank.html"), " \r\n ");
  r = f.Run({"rule", "test-pattern", rule, "--file", f.dir.File("blank.html")});
  EXPECT_EQ(r.err, "源码或规则不能为空\n");
  // Giving no source at all, or giving both --file and --url, is bad usage with code 2.
  EXPECT_EQ(f.Run({"rule", "test-pattern", rule}).rc, 2);
  EXPECT_EQ(f.Run({"rule", "test-pattern", rule, "--file", "a", "--url", "b"}).rc, 2);

  // From an address on the loopback server.
  test::HttpServer server;
  test::Reply list;
  list.body = page;
  server.Route("/list.html", list);
  // The source is fetched from the loopback server, and a missing page gives a non-zero exit code.
  r = f.Run({"rule", "test-pattern", rule, "--url", server.Url("/list.html")});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("标题二"), std::string::npos) << r.out;
  r = f.Run({"rule", "test-pattern", rule, "--url", server.Url("/missing.html")});
  EXPECT_NE(r.rc, 0);
}

}  // namespace
}  // namespace kestrin::cli
