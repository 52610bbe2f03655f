// `kestrin-cli rule test`: the step tests headless over a saved rule.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "storage/database.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

// Passed to posix_spawn below so the spawned program inherits this test's environment.
extern char** environ;

namespace kestrin::cli {
namespace {

// A data folder for one test, upgraded to the current schema on construction so rule_c exists
// before AddRule writes to it; the TempDir member keeps the folder for the object's lifetime.
struct Folder {
  Folder() {
    EXPECT_EQ(Cli({"--data-dir", dir.path(), "db", "upgrade"}).rc, 0);
  }
  CliRun Run(std::vector<std::string> args) {
    // Prepends the global option and subcommand, so each case lists only the rule id, the stage
    // and its options; {"7", "item"} runs `--data-dir <dir> rule test 7 item`.
    args.insert(args.begin(), {"--data-dir", dir.path(), "rule", "test"});
    return Cli(args);
  }
  // Inserts one rule_c row with a fixed name plus the given columns and returns its row id; column
  // names are pasted into the SQL text while values are bound. For {{"a", "1"}} the statement is
  // "insert into rule_c (name,a) values (:name,:a)"; with {} only name is set.
  int AddRule(const std::map<std::string, std::string>& columns) {
    storage::Database db;
    EXPECT_TRUE(db.Open(dir.File("KS.db")));
    std::string names = "name", params = ":name";
    // Both loops walk the same std::map in key order, so each name lines up with its parameter.
    for (const auto& [name, value] : columns) {
      names += "," + name;
      params += ",:" + name;
    }
    storage::Statement st = db.Prepare("insert into rule_c (" + names + ") values (" + params + ")");
    st.Bind("name", std::string("规则"));
    for (const auto& [name, value] : columns) st.Bind(name, value);
    EXPECT_TRUE(st.Exec()) << st.error();
    return static_cast<int>(db.LastInsertId());
  }
  std::string Column(int id, const std::string& column) {
    storage::Database db;
    if (!db.Open(dir.File("KS.db"), storage::Database::Mode::kReadOnly)) return "<no db>";
    storage::Statement st = db.Prepare("select " + column + " from rule_c where id=" + std::to_string(id));
    return st.Step() ? st.Text(0) : "<none>";
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    // Binary mode writes the bytes unchanged, and the temporary stream is flushed and closed at
    // the end of the statement, before the path is returned.
    std::ofstream(dir.File(name), std::ios::binary) << bytes;
    return dir.File(name);
  }
  test::TempDir dir;
};

// The ruler printed after each stage's result block; expected outputs end with it, so a match also
// shows the block was finished.
const std::string kSep = std::string(88, '=') + "\n\n";

TEST(RuleTestCommand, OfflineStagesPrintTheInformationWindowLines) {
  Folder f;
  test::HttpServer server;
  ASSERT_TRUE(server.running());
  server.Route("/article.htm",
               test::Reply::Html("<div class=pages><a href=2.htm>2</a><a href=3.htm>3</a></div>"));
  const int rule = f.AddRule({
      {"userpararule", "<@正文@><div id=c><%content%></div><@/正文@>"},
      {"pagesname", "内容页"},
      {"pagesrule", "<@内容页@>href=\"<%fileid%>\"<@/内容页@>"},
      {"pagesurl", "<@内容页@>http://h/<%fileid%><@/内容页@>"},
      {"RLpage", "<div class=pages><%content%></div>"},
      {"RLpageurl", "<a href=<%fileid%>>"},
      {"URLpage", "http://h/n/<%fileid%>"},
      {"subpageRL2", "http://h/<%fileid%>.htm"},
      {"subpageurl2", "http://h/<%fileid%>_<%step%>.htm"},
      {"subpagestart", "1"},
      {"subpageend", "5"},
      {"subpagestep", "2"},
      {"zhengliitem", "<@去广告@><%~%>广告<%=%><%~%>x<%=%>y<%~%><@/去广告@>"},
  });
  const std::string id = std::to_string(rule);
  // The body item holds a raw escape byte; the item case expects it printed as the visible text
  // \x1b.
  const std::string page = f.Write("page.htm", "<div id=c>正文\x1b[2J内容</div><a href=\"more.htm\">");
  const std::string text = f.Write("text.txt", "x广告x");

  // out and err are searched for as substrings; an empty err always matches, because find("")
  // returns 0.
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string out;  // expected in stdout
    std::string err = {};
  };
  const std::vector<Case> cases = {
      {{id, "item", "--item", "正文", "--source", page}, 0,
       ">>“正文”数据项：\n正文\\x1b[2J内容\n" + kSep},
      {{id, "item", "--source", page}, 1, "请选择需要测试的数据项\n"},
      {{id, "item", "--item", "作者", "--source", page}, 1, "“作者”数据项无采集规则，不采集本数据项\n"},
      {{id, "subpage-compose", "--page", "内容页", "--source", page}, 0,
       ">>“内容页”的下级页面网址合成结果：\nhttp://h/more.htm\n" + kSep},
      {{id, "page-compose", "--url", server.Url("/article.htm")}, 0,
       ">>分页网址合成结果：\nhttp://h/n/2.htm\nhttp://h/n/3.htm\n" + kSep},
      {{id, "url-decompose", "--url", "http://h/a/7.htm"}, 0, ">>网址分解分页地址（<%fileid%>）：\na/7\n" + kSep},
      {{id, "logical-compose", "--url", "http://h/a.htm"}, 0,
       ">>分页网址合成结果：\nhttp://h/a_1.htm\nhttp://h/a_3.htm\nhttp://h/a_5.htm\n" + kSep},
      {{id, "tidy", "--group", "去广告", "--source", text}, 0, ">>“去广告”整理结果：\nyy\n" + kSep},
      {{id, "tidy", "--group", "没有", "--source", text}, 1, "", "错误：采集规则没有整理组“没有”"},
      {{id, "page-area", "--url", server.Url("/missing.htm")}, 1, ">>分页区域（<%content%>）：\n无数据\n"},
  };
  for (const Case& c : cases) {
    CliRun r = f.Run(c.args);
    // The stage name and both streams are printed on failure to show which case broke.
    EXPECT_EQ(r.rc, c.rc) << c.args[1] << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args[1] << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[1] << "\n" << r.err;
    // Outside text never reaches the terminal as control characters.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << c.args[1];
  }
}

// Each of these is a usage error: it exits 2 and names "rule test" on stderr.
TEST(RuleTestCommand, BadArgumentsAreUsageErrors) {
  Folder f;
  const std::string id = std::to_string(f.AddRule({}));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {id},
           {id, "list"},
           {"x", "item"},
           {id, "list-area", "--source", "f"},
           {id, "tidy", "--item", "正文"},
           {id, "item", "--source", "a", "--url", "b"},
           {id, "item", "--bogus"},
       }) {
    CliRun r = f.Run(args);
    EXPECT_EQ(r.rc, 2) << ::testing::PrintToString(args) << r.err;
    EXPECT_NE(r.err.find("rule test"), std::string::npos) << r.err;
  }
  // An unknown rule id or a missing source file is a failed step (1), not a usage error.
  EXPECT_EQ(f.Run({"999", "item"}).rc, 1);
  CliRun missing = f.Run({id, "item", "--item", "正文", "--source", f.dir.File("none.htm")});
  EXPECT_EQ(missing.rc, 1);
}

TEST(RuleTestCommand, OnlineStagesFetchTheNextListPageAndMoveTheListOn) {
  Folder f;
  test::HttpServer server;
  ASSERT_TRUE(server.running());
  server.Route("/a.htm", test::Reply::Html("<ul><a href=\"/1.htm\">一</a></ul>"));
  // Nothing listens on this port, so the second list address cannot be fetched.
  const int port = test::FreeLoopbackPort();
  const std::string dead = "http://127.0.0.1:" + std::to_string(port) + "/b.htm";
  const int rule = f.AddRule({{"Urllist", server.Url("/a.htm") + "\r\n" + dead},
                              {"RLlisttitle", "<a href=\"<%fileid%>\"><%title%></a>"},
                              {"Urlfile", "http://site<%fileid%>"},
                              {"isurlencode", "0"}});
  const std::string id = std::to_string(rule);

  CliRun r = f.Run({id, "list-compose"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(">>列表网址：\n" + server.Url("/a.htm") + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(">>警告：未设置列表区域规则！\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(">>文章网址合成：\nhttp://site/1.htm\n"), std::string::npos) << r.out;
  // list-compose uses the first address and moves it to the end of Urllist, so the next stage
  // takes the dead one.
  EXPECT_EQ(f.Column(rule, "Urllist"), dead + "\r\n" + server.Url("/a.htm"));

  // The second address does not answer: the red line, exit 1, the retry
  // lines on stderr.
  r = f.Run({id, "list-area"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find(">>错误：访问列表网址失败！"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("状态：访问网页失败"), std::string::npos) << r.err;
  // The failed fetch still rotates the list, putting the dead address last again.
  EXPECT_EQ(f.Column(rule, "Urllist"), server.Url("/a.htm") + "\r\n" + dead);
}

#ifdef KESTRIN_CLI_PROGRAM
// The real program reads the input from standard input when neither a file
// nor an address is given.
TEST(RuleTestCommand, ProgramReadsTheInputFromStandardInput) {
  Folder f;
  const int rule = f.AddRule({{"subpageRL2", "http://h/<%fileid%>.htm"}});
  // The leading spaces and trailing newline must be trimmed for the expected "x/9".
  const std::string in = f.Write("in.txt", "  http://h/x/9.htm\n");
  const std::string out_file = f.dir.File("out.txt");
  std::vector<std::string> argv_text = {KESTRIN_CLI_PROGRAM, "--data-dir", f.dir.path(), "rule", "test",
                                        std::to_string(rule), "url-decompose"};
  std::vector<char*> argv;
  // posix_spawn needs writable char* entries ending in a null pointer; argv_text must outlive the
  // spawn.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from the file, standard output goes to a plain file rather than a
  // terminal, and standard error is discarded.
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so argv[0] must be the program's path.
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A crash or a signal would leave WEXITSTATUS meaningless, so a normal exit is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream file(out_file, std::ios::binary);
  std::stringstream printed;
  printed << file.rdbuf();
  // Not a terminal: no colour codes.
  EXPECT_EQ(printed.str(), ">>网址分解分页地址（<%fileid%>）：\nx/9\n" + kSep);
}
#endif

}  // namespace
}  // namespace kestrin::cli
