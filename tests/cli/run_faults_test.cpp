// The headless program's run under stops and faults: signals, a database that
// cannot take a mark, a data folder held by another program, and the exit
// status of each.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "cli/cli.h"
#include "cli/run_command.h"
#include "cli_runner.h"
#include "run/instance_lock.h"
#include "storage/database.h"
#include "storage/schema.h"
#include "support/http_server.h"
#include "support/read_only_folder.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kestrin::cli {
namespace {

// One plan ("方案一", id 1) whose list page answers an empty page and whose
// queued articles point at `article_urls`.
void MakeDataFolder(const std::string& dir, const std::string& list_url,
                    const std::vector<std::string>& article_urls) {
  storage::Database db;
  ASSERT_TRUE(db.Open(dir + "/KS.db"));
  ASSERT_TRUE(storage::CreateSchema(db));
  ASSERT_TRUE(db.Execute(
      "insert into Glist (G_name, g_type) values ('组', 'plan');"
      "insert into rule_c (name, Urllist, RLlisttitle, pagesname, pagesitem) values"
      " ('c', '" + list_url + "', 'x', 'p', '<@p@>正文<@/p@>');"
      "insert into rule_key (name) values ('k');"
      "insert into rule_post (name, URLpost, ptitle) values ('p', 'http://127.0.0.1:1/p', 't');"
      "insert into plan (name, g_id, rulecj, rulemg, rulepost) values ('方案一', 1, 1, 1, 1);"))
      << db.error();
  int n = 0;
  for (const auto& url : article_urls) {
    auto st = db.Prepare("insert into list (planid, title, link) values (1, :t, :l)");
    st.Bind("t", "文章" + std::to_string(++n)).Bind("l", url);
    ASSERT_TRUE(st.Exec());
  }
}

// The queue as `kestrin-cli queue` prints it.
std::string Queue(const std::string& dir) { return Cli({"--data-dir", dir, "queue"}).out; }

// A page that answers only after a long silence; `asked` is set when the
// request arrives.
struct SlowSite {
  test::HttpServer server;
  std::promise<void> asked;
  std::atomic<bool> once{false};
  SlowSite() {
    server.Route("/list", test::Reply::Html("<html></html>"));
    server.Route("/slow", [this](const test::RecordedRequest&) {
      if (!once.exchange(true)) asked.set_value();
      test::Reply r = test::Reply::Html("<p>正文</p>");
      r.delay = std::chrono::seconds(30);
      return r;
    });
  }
};

// SIGINT, SIGTERM and SIGHUP during a slow article fetch: a graceful stop.
// The article in flight stays queued for the next run, and the exit status
// names the signal.
TEST(RunFaults, SignalLeavesTheArticleInFlightQueued) {
  struct Case {
    int signo;
    int rc;
  };
  for (Case c : {Case{SIGINT, 130}, Case{SIGTERM, 143}, Case{SIGHUP, 129}}) {
    SCOPED_TRACE(c.signo);
    test::TempDir dir;
    SlowSite site;
    MakeDataFolder(dir.path(), site.server.Url("/list"), {site.server.Url("/slow")});
    std::ostringstream out, err;
    auto run = std::async(std::launch::async, [&] {
      return RunCli({"--data-dir", dir.path(), "run", "--drain", "--plan", "方案一"}, out, err);
    });
    ASSERT_EQ(site.asked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    kill(getpid(), c.signo);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(run.get(), c.rc) << out.str() << err.str();
    EXPECT_NE(Queue(dir.path()).find("1\t1\t文章1\t0\t0\t0\t0\t0 正常\n"), std::string::npos)
        << Queue(dir.path()) << out.str();
    struct sigaction now {};
    sigaction(c.signo, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

#ifdef KESTRIN_CLI_PROGRAM
// A second signal ends the program at once, the article still unmarked. Run
// as a separate process: the second signal ends the process it reaches.
TEST(RunFaults, SecondSignalEndsAtOnceLeavingTheArticleQueued) {
  test::TempDir dir;
  SlowSite site;
  MakeDataFolder(dir.path(), site.server.Url("/list"), {site.server.Url("/slow")});
  std::string data_dir = "--data-dir=" + dir.path();
  std::vector<std::string> argv_text = {KESTRIN_CLI_PROGRAM, data_dir, "run", "--drain"};
  // Tick the plan for the child through recplansel.
  {
    storage::Database db;
    ASSERT_TRUE(db.Open(dir.File("KS.db")));
    ASSERT_TRUE(db.Execute("update base set recplansel=',1'"));
  }
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  bool asked = site.asked.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  kill(pid, SIGTERM);
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 3000 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(asked);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 143);
  EXPECT_NE(Queue(dir.path()).find("1\t1\t文章1\t0\t0\t0\t0\t0 正常\n"), std::string::npos) << Queue(dir.path());
}
#endif

#ifdef KESTRIN_CLI_PROGRAM
// A data folder on a read-only mount (here: a read-only bind mount that only
// the program sees): the commands that only read open KS.db for reading and
// work; the ones that would write are refused with exit status 3.
TEST(RunFaults, ReadingCommandsWorkInAReadOnlyFolder) {
  test::TempDir dir, scratch;
  MakeDataFolder(dir.path(), "http://127.0.0.1:1/l", {"http://127.0.0.1:1/a"});
  ASSERT_FALSE(std::filesystem::exists(dir.File("KS.db-wal")));  // closed cleanly: no log beside it
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string shows;
  };
  const Case cases[] = {
      {{"queue"}, 0, "1\t1\t文章1\t0\t0\t0\t0\t0 正常\n"},
      {{"plans"}, 0, "方案一"},
      {{"rules"}, 0, "\tc\n"},
      {{"settings"}, 0, "trymax\t"},
      {{"rule", "export", "cj", "1"}, 0, "[urllist]"},
      {{"settings", "set", "trymax", "7"}, 3, ""},
      {{"run", "--drain", "--plan", "1"}, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {KESTRIN_CLI_PROGRAM, "--data-dir", dir.path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::ReadOnlyRun r = test::RunWithReadOnlyFolder(dir.path(), argv, scratch.path());
    if (!r.ran) GTEST_SKIP() << "no read-only folder can be made here: " << r.why;
    EXPECT_EQ(r.status, c.rc) << r.out << r.err;
    EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out << r.err;
    if (c.rc != 0) {
      EXPECT_FALSE(r.err.empty());
    }
  }
  EXPECT_NE(Queue(dir.path()).find("1\t1\t文章1\t0\t0\t0\t0\t0 正常\n"), std::string::npos);  // nothing changed
}
#endif

// A mark that cannot be written (the database refuses the update) ends the
// drain at once: the second article is not taken, the exit status is 3.
TEST(RunFaults, FailedMarkEndsTheDrain) {
  test::TempDir dir;
  test::HttpServer server;
  server.Route("/list", test::Reply::Html("<html></html>"));
  MakeDataFolder(dir.path(), server.Url("/list"), {server.Url("/gone1"), server.Url("/gone2")});
  {
    storage::Database db;
    ASSERT_TRUE(db.Open(dir.File("KS.db")));
    ASSERT_TRUE(db.Execute(
        "create trigger no_marks before update of actionflag on list"
        " begin select raise(abort, 'database or disk is full'); end"));
  }
  CliRun r = Cli({"--data-dir", dir.path(), "run", "--drain", "--plan", "方案一"});
  EXPECT_EQ(r.rc, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("无法写入数据库"), std::string::npos) << r.out;
  size_t first = r.out.find("执行：开始处理文章:");
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("执行：开始处理文章:", first + 1), std::string::npos) << r.out;
  EXPECT_EQ(server.Requests("/gone2").size(), 0u);
}

// A list step whose new articles cannot be written (a full disk, another
// program holding the database) ends the run with the exit status of a
// database that cannot be written, as a mark that cannot be written does.
TEST(RunFaults, ListStepThatCannotWriteExitsThree) {
  enum class Fault { kDiskFull, kLocked };
  for (Fault fault : {Fault::kDiskFull, Fault::kLocked}) {
    SCOPED_TRACE(fault == Fault::kDiskFull ? "disk full" : "locked");
    test::TempDir dir;
    test::HttpServer server;
    storage::Database holder;  // the other program
    server.Route("/list", [&](const test::RecordedRequest&) {
      if (fault == Fault::kLocked) {
        // The server's thread takes the other program's connection for the
        // lock and hands it back.
        EXPECT_TRUE(holder.Execute("begin immediate")) << holder.error();
        holder.HandOver();
      }
      return test::Reply::Html("<a href=\"/a/1.html\">第一篇</a><a href=\"/a/2.html\">第二篇</a>");
    });
    MakeDataFolder(dir.path(), server.Url("/list"), {});
    ASSERT_TRUE(holder.Open(dir.File("KS.db")));
    ASSERT_TRUE(holder.Execute("update rule_c set RLlisttitle='<a href=\"<%fileid%>\"><%title%></a>', lentl=200"));
    if (fault == Fault::kDiskFull) {
      ASSERT_TRUE(holder.Execute("create trigger no_room before insert on list"
                                 " begin select raise(abort, 'database or disk is full'); end"));
    }
    holder.HandOver();
    CliRun r = Cli({"--data-dir", dir.path(), "run", "--drain", "--plan", "方案一"});
    EXPECT_EQ(r.rc, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("错误：无法写入采集列表"), std::string::npos) << r.out;
    if (fault == Fault::kLocked) holder.Execute("rollback");
  }
}

// One running program per data folder: `run` refuses a folder another
// program holds and names its process; read-only commands still work; once
// the holder lets go, `run` starts.
TEST(RunFaults, RunRefusesAFolderHeldByAnotherProgram) {
  test::TempDir dir;
  MakeDataFolder(dir.path(), "http://127.0.0.1:1/l", {});
  {
    run::InstanceLockResult held = run::LockDataFolder(dir.path(), "kestrin");
    ASSERT_TRUE(held.lock) << held.message;
    CliRun r = Cli({"--data-dir", dir.path(), "run", "--drain"});
    EXPECT_EQ(r.rc, 4);
    EXPECT_NE(r.err.find("正被另一个程序（kestrin）使用（进程 " + std::to_string(getpid()) + "）"),
              std::string::npos)
        << r.err;
    for (const char* command : {"plans", "rules", "queue", "where", "settings"})
      EXPECT_EQ(Cli({"--data-dir", dir.path(), command}).rc, 0) << command;
    // Changes the holder would overwrite when it saves at its end wait too.
    for (std::vector<std::string> change : {std::vector<std::string>{"settings", "set", "trymax", "7"},
                                            std::vector<std::string>{"plan", "tick", "1"}}) {
      change.insert(change.begin(), {"--data-dir", dir.path()});
      CliRun refused = Cli(change);
      EXPECT_EQ(refused.rc, 4) << change[2] << refused.err;
      EXPECT_NE(refused.err.find("正被另一个程序（kestrin）使用"), std::string::npos) << refused.err;
    }
    EXPECT_EQ(Cli({"--data-dir", dir.path(), "settings"}).out.find("trymax\t7"), std::string::npos);
  }
  CliRun free = Cli({"--data-dir", dir.path(), "run", "--drain"});
  EXPECT_EQ(free.rc, 1) << free.err;  // nothing ticked
  EXPECT_NE(free.out.find("提示：请选择工作方案"), std::string::npos);
}

// Terminal escapes in a remote title reach neither the terminal nor the log
// file raw: the queue listing, the run's output and the day's log show them
// as visible escapes.
TEST(RunFaults, EscapesFromOutsideAreShownNotObeyed) {
  test::TempDir dir;
  MakeDataFolder(dir.path(), "http://127.0.0.1:1/l", {});
  {
    storage::Database db;
    ASSERT_TRUE(db.Open(dir.File("KS.db")));
    auto st = db.Prepare("insert into list (planid, title, link) values (1, :t, 'http://127.0.0.1:1/a')");
    st.Bind("t", "标题\x1b]0;owned\x07\x1b[2J尾");
    ASSERT_TRUE(st.Exec());
  }
  const std::string shown = "标题\\x1b]0;owned\\x07\\x1b[2J尾";
  CliRun queue = Cli({"--data-dir", dir.path(), "queue"});
  EXPECT_NE(queue.out.find(shown), std::string::npos) << queue.out;
  EXPECT_EQ(queue.out.find('\x1b'), std::string::npos);

  CliRun run = Cli({"--data-dir", dir.path(), "run", "--drain", "--plan", "1", "--verbose"});
  EXPECT_NE(run.out.find("执行：开始处理文章:" + shown), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/logs"))
    log += test::ReadFile(e.path().string());
  EXPECT_NE(log.find(shown), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\x07'), std::string::npos);
}

// --verbose copies pages into the output and the day's log: a page of many
// megabytes leaves only its first part there, with the size of the rest.
TEST(RunFaults, VerboseOutputKeepsOnlyTheFirstPartOfAHugePage) {
  test::TempDir dir;
  test::HttpServer server;
  server.Route("/list", test::Reply::Html("<html>" + std::string(8u << 20, 'x') + "</html>"));
  MakeDataFolder(dir.path(), server.Url("/list"), {});
  CliRun run = Cli({"--data-dir", dir.path(), "run", "--drain", "--plan", "1", "--verbose"});
  ASSERT_EQ(server.Requests("/list").size(), 1u) << run.out;
  EXPECT_LT(run.out.size(), 2u << 20);
  EXPECT_NE(run.out.find("字节未显示）"), std::string::npos);
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/logs"))
    log += test::ReadFile(e.path().string());
  EXPECT_LT(log.size(), 2u << 20);
  EXPECT_NE(log.find("字节未显示）"), std::string::npos);
}

// The documented exit codes, and where the data folder is.
TEST(RunFaults, ExitCodesAndDataFolderAreDocumented) {
  test::TempDir dir;
  CliRun help = Cli({"--data-dir", dir.path(), "--help"});
  EXPECT_EQ(help.rc, 0);
  for (const char* line : {"退出码:", "  0    全部完成", "  1    有步骤失败", "  2    用法错误",
                           "  3    数据库无法打开、升级或写入", "  4    数据文件夹正被另一个程序使用",
                           "  129  因 SIGHUP 停止", "  130  因 SIGINT (Ctrl+C) 停止",
                           "  143  因 SIGTERM 停止"})
    EXPECT_NE(help.out.find(line), std::string::npos) << line << "\n" << help.out;
  EXPECT_NE(help.out.find("数据文件夹: " + dir.path() + "\n"), std::string::npos) << help.out;

  CliRun where = Cli({"--data-dir", dir.path(), "where"});
  EXPECT_EQ(where.rc, 0);
  EXPECT_EQ(where.out, dir.path() + "\n");

  struct Case {
    std::vector<std::string> args;
    int rc;
  };
  test::WriteFile(dir.File("KS.db"), "not a database at all, just text that is long enough......");
  test::TempDir empty;
  for (const Case& c : {Case{{}, 2}, Case{{"--data-dir"}, 2}, Case{{"--data-dir", empty.path(), "frob"}, 2},
                        Case{{"--data-dir", empty.path(), "run", "--bogus"}, 2},
                        Case{{"--data-dir", empty.path(), "run"}, 1},
                        Case{{"--data-dir", empty.path(), "plans"}, 0},
                        Case{{"--data-dir", dir.path(), "queue"}, 3},
                        Case{{"--data-dir", dir.path(), "run"}, 3}}) {
    CliRun r = Cli(c.args);
    EXPECT_EQ(r.rc, c.rc) << ::testing::PrintToString(c.args) << "\n" << r.err;
  }
}

}  // namespace
}  // namespace kestrin::cli
