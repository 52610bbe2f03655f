// The sites and the data folder of the whole-run tests: a loopback source
// whose list links `count` articles, a target that counts the posts it gets
// by title, a data folder with one plan from one to the other, and the
// program run as a child process that a test can kill.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.h"
#include "storage/counters.h"
#include "storage/database.h"
#include "storage/list_store.h"
#include "storage/schema.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kestrin::cli {
namespace e2e {

using namespace std::chrono_literals;

inline constexpr const char* kPlan = "方案一";
inline constexpr const char* kHijack = "HIJACK-7788";

inline std::string Title(int n) {
  return "第" + std::to_string(n) + "篇文章";
}
inline std::string Body(int n) {
  return "第" + std::to_string(n) + "篇的正文";
}
inline std::string ArticlePage(int n) {
  return "<html><body><h1>" + Title(n) + "</h1><div class=\"c\">" + Body(n) +
         "</div></body></html>";
}

// The source site (a list of `count` articles) and the target, which counts
// the posts it received by title. Routes of either can be replaced per case.
class Sites {
 public:
  explicit Sites(int count, const std::string& host = "127.0.0.1") : source(host), count_(count) {
    std::string list = "<html><body><ul>";
    for (int n = 1; n <= count; ++n) {
      list += "<li><a href=\"/a/" + std::to_string(n) + ".htm\">" + Title(n) + "</a></li>";
      source.Route("/a/" + std::to_string(n) + ".htm", test::Reply::Html(ArticlePage(n)));
    }
    source.Route("/list.htm", test::Reply::Html(list + "</ul></body></html>"));
    target.Route("/post.php", [this](const test::RecordedRequest& r) { return Post(r); });
  }

  // Every post, counted by title, is answered by `answer` (the default: "1").
  void AnswerPosts(std::function<test::Reply(const std::string& title)> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::map<std::string, int> Posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  std::map<std::string, std::string> Bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  int count() const { return count_; }

  test::HttpServer source, target;

 private:
  test::Reply Post(const test::RecordedRequest& r) {
    auto form = r.Form();
    std::function<test::Reply(const std::string&)> answer;
    {
      std::lock_guard lock(mutex_);
      ++posts_[form["title"]];
      bodies_[form["title"]] = form["content"];
      answer = answer_;
    }
    return answer ? answer(form["title"]) : test::Reply::Html("1");
  }

  int count_;
  mutable std::mutex mutex_;
  std::map<std::string, int> posts_;
  std::map<std::string, std::string> bodies_;
  std::function<test::Reply(const std::string&)> answer_;
};

using Columns = std::vector<std::pair<std::string, std::string>>;

inline void Insert(storage::Database& db, const std::string& table, const Columns& columns) {
  std::string names, params;
  for (const auto& [name, value] : columns) {
    names += (names.empty() ? "" : ",") + name;
    params += (params.empty() ? ":" : ",:") + name;
  }
  storage::Statement st =
      db.Prepare("insert into " + table + " (" + names + ") values (" + params + ")");
  for (const auto& [name, value] : columns) st.Bind(name, value);
  ASSERT_TRUE(st.Exec()) << table << ": " << st.error();
}

// The database of a whole-run test: `database` empty for KS.db in the data
// folder, else a server's URI (given to the program with --db).
inline std::string DatabaseOf(const std::string& dir, const std::string& database) {
  return database.empty() ? dir + "/KS.db" : database;
}

// The program's arguments with --db first when the database is a server's.
inline std::vector<std::string> WithDb(const std::string& database, std::vector<std::string> args) {
  if (!database.empty()) args.insert(args.begin(), {"--db", database});
  return args;
}

// A collection rule that reads the sites' list page and each article's title
// and body.
inline Columns ListRule(const Sites& sites, const std::string& name) {
  return {{"name", name},
          {"Urllist", sites.source.Url("/list.htm")},
          {"RLlisttitle", "<a href=\"<%fileid%>\"><%title%></a>"},
          {"Urlfile", sites.source.Url("") + "<%fileid%>"},
          {"pagesname", "正文页"},
          {"pagesitem", "<@正文页@>标题\r\n正文<@/正文页@>"},
          {"userpararule",
           "<@标题@><h1><%content%></h1><@/标题@><@正文@><div class=\"c\"><%content%></div><@/正文@>"},
          {"len_t", "0"},
          {"lentl", "200"},
          {"sort", "1"},
          {"isurlencode", "0"}};
}

// A data folder with one plan from the sites' list page to their target, no
// duplicate check on the target (so only the program keeps an article from
// going out twice), readtimeout 2 s and two tries of every network step.
// `database`: see DatabaseOf.
inline void MakeDataFolder(const std::string& dir, Sites& sites, const Columns& more_post = {},
                    const Columns& more_cj = {}, const std::string& database = "") {
  storage::Database db;
  ASSERT_TRUE(db.Open(DatabaseOf(dir, database))) << db.error();
  if (db.is_server()) {
    ASSERT_TRUE(storage::PrepareServerSchema(db).ok) << db.error();
  } else {
    ASSERT_TRUE(storage::CreateSchema(db)) << db.error();
  }
  ASSERT_TRUE(db.Execute("update base set readtimeout=2, trymax=1, delaytime=0")) << db.error();
  ASSERT_TRUE(db.Execute("insert into Glist (G_name, g_type) values ('组', 'plan')")) << db.error();
  Columns cj = ListRule(sites, "源站");
  cj.insert(cj.end(), more_cj.begin(), more_cj.end());
  Insert(db, "rule_c", cj);
  Insert(db, "rule_key", {{"name", "不处理"}});
  Columns post = {{"name", "目标站"},   {"URLpost", sites.target.Url("/post.php")},
                  {"ptitle", "title"},  {"pcontent", "content"},
                  {"codepage", "1"},    {"Len_t_s", "1"},
                  {"Len_t_l", "200"},   {"Len_c_s", "1"},
                  {"len_c_l", "100000"}};
  post.insert(post.end(), more_post.begin(), more_post.end());
  Insert(db, "rule_post", post);
  Insert(db, "plan",
         {{"name", kPlan},
          {"g_id", "1"},
          {"rulecj", "1"},
          {"rulemg", "1"},
          {"rulepost", "1"},
          {"plandelay", "0"}});
}

inline std::vector<storage::QueueRow> Rows(const std::string& dir, const std::string& database = "") {
  storage::Database db;
  EXPECT_TRUE(db.Open(DatabaseOf(dir, database), storage::Database::Mode::kReadOnly)) << db.error();
  return storage::ListQueue(db, std::nullopt, false);
}

inline std::string Flags(const storage::QueueRow& r) {
  return std::string(r.actionflag ? "A" : "-") + (r.postflag ? "P" : "-") +
         (r.chkflag ? "S" : "-") + std::to_string(r.errflag);
}

// What must hold after any fault: the file passes SQLite's own check, every
// row is whole, no title was posted twice, and a row marked posted was
// received by the target.
// The counters the console reads equal the queue's own counts: whatever
// was killed where, they never drift from the marks they count.
inline void ExpectCountersMatchQueue(const std::string& dir, const std::string& database = "") {
  storage::Database db;
  ASSERT_TRUE(db.Open(DatabaseOf(dir, database), storage::Database::Mode::kReadOnly)) << db.error();
  storage::StateCounts counted, queue;
  ASSERT_TRUE(storage::ReadStateCounts(db, counted)) << db.error();
  storage::Statement st = db.Prepare(
      "select coalesce(planid,0) as planid, case when postflag<>0 then -1 when actionflag=0 then 0 "
      "when errflag<>0 then errflag else -2 end as state, count(*) as n from list group by 1, 2");
  while (st.Step()) queue[static_cast<int>(st.Int("planid"))][static_cast<int>(st.Int("state"))] = st.Int("n");
  EXPECT_EQ(counted, queue);
}

inline void ExpectSound(const std::string& dir, const Sites& sites, const std::string& database = "") {
  if (database.empty()) {
    storage::Database db;
    ASSERT_TRUE(db.Open(dir + "/KS.db", storage::Database::Mode::kReadOnly));
    storage::Statement st = db.Prepare("pragma integrity_check");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Text(0), "ok");
  }
  const auto posts = sites.Posts();
  for (const auto& [title, n] : posts) EXPECT_EQ(n, 1) << title << " was posted " << n << " times";
  for (const auto& r : Rows(dir, database)) {
    EXPECT_EQ(r.planid, 1);
    EXPECT_FALSE(r.title.empty());
    EXPECT_TRUE(r.link.starts_with(sites.source.Url("/a/"))) << r.link;
    if (r.postflag) {
      EXPECT_EQ(posts.count(r.title), 1u) << r.title << " marked posted, never received";
    }
    // Every outcome is a processed row, but for a posted article whose
    // files are still to go up (the next run finishes them).
    if ((r.postflag || r.errflag != 0) && !(r.postflag && r.errflag == 8)) {
      EXPECT_TRUE(r.actionflag) << r.title;
    }
  }
  ExpectCountersMatchQueue(dir, database);
}

inline CliRun Drain(const std::string& dir, const std::string& database = "") {
  return Cli(WithDb(database, {"--data-dir", dir, "run", "--drain", "--plan", kPlan, "--verbose"}));
}


#ifdef KESTRIN_CLI_PROGRAM
// The program as a child process with its output in a file.
class Child {
 public:
  Child(const std::string& dir, const std::string& out_file, const std::vector<std::string>& args = {})
      : out_file_(out_file) {
    // `args` after the data folder; none: a drain of kPlan.
    std::vector<std::string> argv_text = {KESTRIN_CLI_PROGRAM, "--data-dir=" + dir};
    if (args.empty())
      argv_text.insert(argv_text.end(), {"run", "--drain", "--plan", kPlan, "--verbose"});
    else
      argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { Kill(); }
  // True once the output holds `line` `times` times (within 30 s).
  bool WaitFor(const std::string& line, int times = 1) {
    for (int i = 0; i < 3000; ++i) {
      const std::string out = test::ReadFile(out_file_);
      int seen = 0;
      for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++seen;
      if (seen >= times) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // A signal that ends the process (SIGKILL, or SIGSEGV as a crash), then
  // reap; true when the child was still running.
  bool Kill(int signo = SIGKILL) {
    if (pid_ <= 0) return false;
    int status = 0;
    bool alive = waitpid(pid_, &status, WNOHANG) == 0;
    kill(pid_, signo);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return alive;
  }
  // A signal that leaves the process to run on (SIGSTOP, SIGCONT).
  void Signal(int signo) {
    if (pid_ > 0) kill(pid_, signo);
  }
  // Waits (at most `limit`) for the program to end by itself: its exit
  // status, or -1 when it did not end (it is killed then) or was not running.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (pid_ <= 0) return -1;
    int status = 0;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    Kill();
    return -1;
  }
  std::string Output() const { return test::ReadFile(out_file_); }

 private:
  std::string out_file_;
  pid_t pid_ = -1;
};

#endif

}  // namespace e2e
using namespace e2e;
}  // namespace kestrin::cli
