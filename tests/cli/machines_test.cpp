// Several machines on one PostgreSQL server: real kestrin-cli processes, each
// with a data folder of its own and four workers, draining one shared queue
// against loopback sources (one host per plan: 127.0.0.2, 127.0.0.3, ...) and
// one target that counts what it receives. Every article is posted once,
// whether the machines all run to the end, one of them is killed in the
// middle (its articles are taken again once their leases run out), or the
// server goes away for a while (the workers wait for it and go on; nothing is
// marked failed, nothing is lost).
//
// A machine paused past its lease, or cut off by server outages longer than
// it, is no dead machine: its articles are taken over without counting a
// crash against them.
//
// (Two programs running `db upgrade` at once is DbServer's case.)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "cli_runner.h"
#include "e2e_sites.h"
#include "storage/database.h"
#include "storage/list_store.h"
#include "support/pg_relay.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace kestrin::cli {
namespace {

#ifdef KESTRIN_CLI_PROGRAM

// `plans` plans, each over a source of its own on 127.0.0.(2+p) with `count`
// articles (titles distinct across plans) whose pages are answered after
// `hold`, all posting to one target; made as a KS.db and copied whole to a
// new database on the test server.
struct SharedQueue {
  SharedQueue(int plans, int count, std::chrono::milliseconds hold) : target(0) {
    test::PgServer& server = test::PgServer::Shared();
    if (!server.running()) {
      ADD_FAILURE() << server.error();
      return;
    }
    for (int p = 0; p < plans; ++p) {
      sources.push_back(std::make_unique<Sites>(0, "127.0.0." + std::to_string(2 + p)));
      Sites& s = *sources.back();
      std::string list = "<html><body><ul>";
      for (int n = 1; n <= count; ++n) {
        const std::string title = Title(p * 1000 + n);
        list += "<li><a href=\"/a/" + std::to_string(n) + ".htm\">" + title + "</a></li>";
        test::Reply page = test::Reply::Html("<html><body><h1>" + title + "</h1><div class=\"c\">" + Body(n) +
                                             "</div></body></html>");
        page.delay = hold;
        s.source.Route("/a/" + std::to_string(n) + ".htm", page);
      }
      s.source.Route("/list.htm", test::Reply::Html(list + "</ul></body></html>"));
    }
    // The first plan's folder makes the schema and the target's rule; every
    // plan then reads its own source with a copy of the list rule.
    MakeDataFolder(seed.path(), target);
    storage::Database db;
    EXPECT_TRUE(db.Open(seed.File("KS.db")));
    EXPECT_TRUE(db.Execute("delete from plan; delete from rule_c; delete from sqlite_sequence"));
    // Answers held on purpose stay well within the time a request may take,
    // however busy the machine.
    EXPECT_TRUE(db.Execute("update base set readtimeout=15"));
    for (int p = 0; p < plans; ++p) {
      Sites& s = *sources[p];
      Insert(db, "rule_c", ListRule(s, "源站" + std::to_string(p + 1)));
      storage::Statement plan = db.Prepare(
          "insert into plan (name, g_id, rulecj, rulemg, rulepost, plandelay) values (:name, 1, :cj, 1, 1, 0)");
      plan.Bind("name", "方案" + std::to_string(p + 1)).Bind("cj", p + 1);
      EXPECT_TRUE(plan.Exec()) << plan.error();
      names.push_back("方案" + std::to_string(p + 1));
    }
    db.Close();
    uri = server.NewDatabase(::testing::UnitTest::GetInstance()->current_test_info()->name());
    EXPECT_FALSE(uri.empty()) << server.error();
    CliRun copy = Cli({"--data-dir", seed.path(), "db", "copy", "--to", uri});
    EXPECT_EQ(copy.rc, 0) << copy.err;
  }

  // A drain of every plan on the server by `workers` workers, from a data
  // folder of the machine's own.
  std::vector<std::string> Args(int workers, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"--db", uri, "run", "--drain", "--workers", std::to_string(workers)};
    args.insert(args.end(), more.begin(), more.end());
    for (const auto& n : names) args.insert(args.end(), {"--plan", n});
    return args;
  }
  std::string Folder(int machine) { return seed.File("machine" + std::to_string(machine)); }
  std::unique_ptr<Child> Start(int machine, int workers, std::vector<std::string> more = {}) {
    std::filesystem::create_directories(Folder(machine));
    return std::make_unique<Child>(Folder(machine), seed.File("out" + std::to_string(machine) + ".txt"),
                                   Args(workers, std::move(more)));
  }

  std::vector<storage::QueueRow> Rows() const {
    storage::Database db;
    EXPECT_TRUE(db.Open(uri, storage::Database::Mode::kReadOnly)) << db.error();
    return storage::ListQueue(db, std::nullopt, false);
  }

  test::TempDir seed;
  Sites target;  // its target receives every plan's posts
  std::vector<std::unique_ptr<Sites>> sources;
  std::vector<std::string> names;
  std::string uri;
};

std::map<std::string, int> Requests(const std::vector<test::RecordedRequest>& requests) {
  std::map<std::string, int> by_path;
  for (const auto& r : requests) ++by_path[r.path];
  return by_path;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Three machines share the queue of twelve plans (with four workers each,
// as many as there are workers, one article of a plan at a time; with one
// each, whose run is a single worker's on a server, never the unleased run
// thread): every article is fetched, posted and marked once, and every
// machine takes a part.
TEST(Machines, ThreeMachinesPostEveryArticleOnce) {
  for (const int workers : {4, 1}) {
    SCOPED_TRACE(std::to_string(workers) + " worker(s) a machine");
    SharedQueue queue(12, 3, std::chrono::milliseconds(300));
    ASSERT_FALSE(queue.uri.empty());
    std::vector<std::unique_ptr<Child>> machines;
    for (int m = 0; m < 3; ++m) machines.push_back(queue.Start(m, workers));
    std::vector<std::string> outputs;
    for (auto& machine : machines) {
      EXPECT_EQ(machine->Wait(), 0) << machine->Output();
      outputs.push_back(machine->Output());
    }
    const auto rows = queue.Rows();
    EXPECT_EQ(rows.size(), 36u);
    for (const auto& r : rows) EXPECT_EQ(Flags(r), "AP-0") << r.title;
    const auto posts = queue.target.Posts();
    EXPECT_EQ(posts.size(), 36u);
    for (const auto& [title, n] : posts) EXPECT_EQ(n, 1) << title;
    for (size_t m = 0; m < outputs.size(); ++m) {
      EXPECT_GE(Count(outputs[m], "执行：开始处理文章"), 1) << "machine " << m << " took nothing\n" << outputs[m];
      // No machine took another's article in hand for a dead one's.
      EXPECT_EQ(Count(outputs[m], "中途退出"), 0) << outputs[m];
      // A single worker writes as the run thread does, without a number.
      if (workers == 1) {
        EXPECT_EQ(Count(outputs[m], "[线程"), 0) << outputs[m];
      }
    }
  }
}

// One machine is killed while its workers hold articles: the others pass
// those over while the leases stand, then take them again (a retake, with
// its warning); a last run finds nothing left, and no title is posted twice.
TEST(Machines, KilledMachinesArticlesAreTakenAgainAfterTheirLeases) {
  constexpr int kLease = 3;
  SharedQueue queue(6, 3, std::chrono::milliseconds(1200));
  ASSERT_FALSE(queue.uri.empty());
  const std::vector<std::string> lease = {"--lease", std::to_string(kLease)};
  auto killed = queue.Start(0, 4, lease);
  ASSERT_TRUE(killed->WaitFor("执行：开始采集页面从", 3)) << killed->Output();
  std::vector<std::unique_ptr<Child>> others;
  for (int m = 1; m < 3; ++m) others.push_back(queue.Start(m, 4, lease));
  ASSERT_TRUE(killed->Kill()) << killed->Output();
  std::string out;
  for (auto& machine : others) {
    EXPECT_EQ(machine->Wait(), 0) << machine->Output();
    out += machine->Output();
  }
  EXPECT_GE(Count(out, "上次运行在处理本文时中途退出"), 3) << out;
  auto last = queue.Start(3, 4, lease);
  EXPECT_EQ(last->Wait(), 0) << last->Output();
  EXPECT_EQ(Count(last->Output(), "执行：开始处理文章"), 0) << last->Output();

  const auto posts = queue.target.Posts();
  for (const auto& [title, n] : posts) EXPECT_EQ(n, 1) << title;
  const auto rows = queue.Rows();
  EXPECT_EQ(rows.size(), 18u);
  for (const auto& r : rows) {
    EXPECT_TRUE(r.actionflag) << r.title << " still queued\n" << out;
    if (Flags(r) == "A--11") {
      // A post that went out as the kill came is in doubt, never sent again.
      EXPECT_LE(posts.count(r.title), 1u) << r.title;
    } else {
      EXPECT_EQ(Flags(r), "AP-0") << r.title << "\n" << out;
    }
  }
}

// A machine paused (SIGSTOP) with an article in hand until its lease ran
// out is no dead machine: another one takes the article over without
// counting a crash, and when it is paused too, a third one does, which with
// the pauses counted as crashes would have marked the article failed. The
// paused machines, let go on, find the article taken over and leave it: it
// is posted once, by the third.
TEST(Machines, PausedMachinesArticleIsTakenOverWithoutCountingACrash) {
  SharedQueue queue(1, 1, std::chrono::milliseconds(1500));
  ASSERT_FALSE(queue.uri.empty());
  const std::vector<std::string> lease = {"--lease", "2"};
  std::vector<std::unique_ptr<Child>> paused;
  for (int m = 0; m < 2; ++m) {
    paused.push_back(queue.Start(m, 1, lease));
    ASSERT_TRUE(paused.back()->WaitFor("执行：开始采集页面从")) << paused.back()->Output();
    paused.back()->Signal(SIGSTOP);
  }
  auto last = queue.Start(2, 1, lease);
  EXPECT_EQ(last->Wait(), 0) << last->Output();
  for (auto& machine : paused) machine->Signal(SIGCONT);
  std::string out;
  for (auto& machine : paused) {
    EXPECT_EQ(machine->Wait(), 0) << machine->Output();
    out += machine->Output();
  }
  out += last->Output();
  EXPECT_EQ(out.find("中途退出"), std::string::npos) << out;
  EXPECT_EQ(Count(last->Output(), "由本线程接手（不计入崩溃次数）"), 1) << last->Output();
  EXPECT_EQ(Count(out, "本文的租约已过期并被其他工作线程接手"), 2) << out;

  const auto posts = queue.target.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts.begin()->second, 1);
  const auto rows = queue.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Flags(rows[0]), "AP-0");
  storage::Database db;
  ASSERT_TRUE(db.Open(queue.uri, storage::Database::Mode::kReadOnly)) << db.error();
  EXPECT_EQ(db.QueryInt("select claimdeaths from list"), 0);
}

// Two server outages longer than the lease, nobody killed, an article in
// hand at each: whichever machine is back first may take it over (its
// holder lives on: on a busy machine either one may be first), and no
// crash is counted; every article is posted once, none is marked failed.
TEST(Machines, OutagesLongerThanTheLeaseCountNoCrash) {
  // Pages answered after 4 s: the server goes and comes back while one is
  // awaited, so the other machine may be back first and take the article
  // over.
  SharedQueue queue(1, 3, std::chrono::milliseconds(4000));
  ASSERT_FALSE(queue.uri.empty());
  const std::vector<std::string> lease = {"--lease", "2"};
  std::vector<std::unique_ptr<Child>> machines;
  for (int m = 0; m < 2; ++m) machines.push_back(queue.Start(m, 1, lease));
  auto fetches = [&] {
    int n = 0;
    for (auto& machine : machines) n += Count(machine->Output(), "执行：开始采集页面从");
    return n;
  };
  test::PgServer& server = test::PgServer::Shared();
  for (int outage = 1; outage <= 2; ++outage) {
    for (int i = 0; i < 3000 && fetches() < outage; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(fetches(), outage) << machines[0]->Output() << machines[1]->Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(server.StopFast()) << server.error();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(server.StartAgain()) << server.error();
  }
  std::string out;
  for (auto& machine : machines) {
    EXPECT_EQ(machine->Wait(), 0) << machine->Output();
    out += machine->Output();
  }
  EXPECT_EQ(out.find("中途退出"), std::string::npos) << out;
  const auto posts = queue.target.Posts();
  EXPECT_EQ(posts.size(), 3u);
  for (const auto& [title, n] : posts) EXPECT_EQ(n, 1) << title;
  for (const auto& r : queue.Rows()) EXPECT_EQ(Flags(r), "AP-0") << r.title << "\n" << out;
}

// The server stops (every session cut) in the middle of a run, one post
// waiting for its answer, and comes back a few seconds later: the run (each
// worker) says the connection was lost, waits, says it is back and goes on.
// What was in hand before its post is given back, not counted as a crash,
// not marked; the post that went out is marked posted once the server is
// back. Every article is posted once and the queue ends worked through. On
// several machines with workers, and on one machine's single run thread.
TEST(Machines, ServerGoneAWhileWorkersWaitAndGoOnWithNothingFailedOrLost) {
  struct Case {
    const char* name;
    int machines, workers, plans, count;
  };
  for (const Case c : {Case{"three machines, four workers each", 3, 4, 6, 6},
                       Case{"one machine, one run thread", 1, 1, 2, 4}}) {
    SCOPED_TRACE(c.name);
    SharedQueue queue(c.plans, c.count, std::chrono::milliseconds(250));
    ASSERT_FALSE(queue.uri.empty());
    // The first post is answered (with success) only after the server went.
    std::atomic<bool> posting{false};
    queue.target.AnswerPosts([&](const std::string&) {
      test::Reply r = test::Reply::Html("1");
      if (!posting.exchange(true)) r.delay = std::chrono::seconds(3);
      return r;
    });
    std::vector<std::unique_ptr<Child>> machines;
    for (int m = 0; m < c.machines; ++m) machines.push_back(queue.Start(m, c.workers));
    for (int i = 0; i < 3000 && !posting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(posting.load()) << machines[0]->Output();
    test::PgServer& server = test::PgServer::Shared();
    ASSERT_TRUE(server.StopFast()) << server.error();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(server.StartAgain()) << server.error();

    std::vector<std::string> outputs;
    for (auto& machine : machines) {
      EXPECT_EQ(machine->Wait(), 0) << machine->Output();
      outputs.push_back(machine->Output());
    }
    const size_t articles = static_cast<size_t>(c.plans * c.count);
    const auto rows = queue.Rows();
    EXPECT_EQ(rows.size(), articles);
    for (const auto& r : rows) EXPECT_EQ(Flags(r), "AP-0") << r.title;
    const auto posts = queue.target.Posts();
    EXPECT_EQ(posts.size(), articles);
    for (const auto& [title, n] : posts) EXPECT_EQ(n, 1) << title;
    std::string all;
    for (size_t m = 0; m < outputs.size(); ++m) {
      SCOPED_TRACE("machine " + std::to_string(m));
      const std::string& out = outputs[m];
      EXPECT_NE(out.find("的连接已断开（"), std::string::npos) << out;
      EXPECT_NE(out.find("秒后重新连接"), std::string::npos) << out;
      EXPECT_NE(out.find("已重新连接数据库服务器"), std::string::npos) << out;
      // No server fault counts as a crash with an article in hand, nor
      // stops the run.
      EXPECT_EQ(out.find("中途退出"), std::string::npos) << out;
      EXPECT_EQ(out.find("无法写入数据库"), std::string::npos) << out;
      all += out;
    }
    // (Another post may have gone out just as the server went.)
    EXPECT_GE(Count(all, "本文已发出，恢复连接后写入其结果"), 1) << all;
    EXPECT_EQ(Count(all, "本文的结果已写入"), Count(all, "本文已发出，恢复连接后写入其结果")) << all;
  }
}

// A machine whose clock runs a minute ahead (its wall clock moved by a
// preloaded shim) keeps the rest another machine was asked for and the
// leases another machine holds: rests and leases are read on the server's
// clock. By its own it would ask the resting site at once and take the
// other machine's live articles for dead ones.
TEST(Machines, AClockAheadKeepsTheRestsAndLeasesOfTheOthers) {
#ifndef KESTRIN_CLOCK_SHIM
  GTEST_SKIP() << "no clock shim in a sanitizer build";
#else
  SharedQueue queue(2, 3, std::chrono::milliseconds(1200));
  ASSERT_FALSE(queue.uri.empty());
  // The first plan's site asks for a rest of 4 s at its first article.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> asked;
  const std::string title = Title(1);
  queue.sources[0]->source.Route("/a/1.htm", [&](const test::RecordedRequest&) {
    size_t n = 0;
    {
      std::lock_guard lock(mutex);
      asked.push_back(std::chrono::steady_clock::now());
      n = asked.size();
    }
    if (n == 1) {
      test::Reply busy = test::Reply::Html("<html><body>请稍后再试</body></html>", 429);
      busy.headers.push_back({"Retry-After", "4"});
      return busy;
    }
    return test::Reply::Html("<html><body><h1>" + title + "</h1><div class=\"c\">" + Body(1) + "</div></body></html>");
  });
  const std::vector<std::string> lease = {"--lease", "20"};
  auto on_time = queue.Start(0, 2, lease);
  // Rested, and the second plan's first article in hand.
  ASSERT_TRUE(on_time->WaitFor("（网站要求等待4秒）")) << on_time->Output();
  ASSERT_TRUE(on_time->WaitFor("执行：开始采集页面从http://127.0.0.3")) << on_time->Output();
  std::filesystem::create_directories(queue.Folder(1));
  Child ahead(queue.Folder(1), queue.seed.File("out1.txt"), queue.Args(2, lease),
              Launch{{}, {"LD_PRELOAD=" KESTRIN_CLOCK_SHIM, "KESTRIN_CLOCK_SKEW_SECONDS=60"}});
  EXPECT_EQ(on_time->Wait(), 0) << on_time->Output();
  EXPECT_EQ(ahead.Wait(), 0) << ahead.Output();
  const std::string out = on_time->Output() + ahead.Output();

  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(asked.size(), 2u) << out;
    EXPECT_GE(asked[1] - asked[0], std::chrono::milliseconds(3500)) << out;
  }
  for (const auto& [path, n] : Requests(queue.sources[1]->source.Requests())) {
    if (path.starts_with("/a/")) {
      EXPECT_EQ(n, 1) << path << "\n" << out;
    }
  }
  EXPECT_EQ(Count(out, "中途退出"), 0) << out;
  for (const auto& r : queue.Rows()) EXPECT_EQ(Flags(r), "AP-0") << r.title;
  const auto posts = queue.target.Posts();
  EXPECT_EQ(posts.size(), 6u);
  for (const auto& [t, n] : posts) EXPECT_EQ(n, 1) << t;
#endif
}

// Two machines, each draining a plan of its own, share one target. The
// target answers one machine's first post with 429 and Retry-After 3: the
// other machine, whose own plan never met it, sends the target nothing
// until the rest is over either (a post in flight as the 429 came may
// still arrive), and every article is posted once.
TEST(Machines, AHostThatAskedOneMachineForARestRestsForEveryMachine) {
  SharedQueue queue(2, 4, std::chrono::milliseconds(300));
  ASSERT_FALSE(queue.uri.empty());
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> posted;
  std::optional<std::chrono::steady_clock::time_point> refused;
  queue.target.AnswerPosts([&](const std::string&) {
    std::lock_guard lock(mutex);
    if (!refused) {
      refused = std::chrono::steady_clock::now();
      test::Reply busy = test::Reply::Html("<html><body>请稍后再试</body></html>", 429);
      busy.headers.push_back({"Retry-After", "3"});
      return busy;
    }
    posted.push_back(std::chrono::steady_clock::now());
    return test::Reply::Html("1");
  });
  std::vector<std::unique_ptr<Child>> machines;
  for (int m = 0; m < 2; ++m) {
    std::filesystem::create_directories(queue.Folder(m));
    machines.push_back(std::make_unique<Child>(
        queue.Folder(m), queue.seed.File("out" + std::to_string(m) + ".txt"),
        std::vector<std::string>{"--db", queue.uri, "run", "--drain", "--workers", "2", "--plan", queue.names[m]}));
  }
  std::string out;
  for (auto& machine : machines) {
    EXPECT_EQ(machine->Wait(), 0) << machine->Output();
    out += machine->Output();
  }
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(refused.has_value()) << out;
    for (const auto& t : posted) {
      if (t <= *refused + std::chrono::milliseconds(800)) continue;  // in flight as the 429 came
      EXPECT_GE(t - *refused, std::chrono::milliseconds(2500)) << out;
    }
  }
  EXPECT_EQ(Count(out, "（网站要求等待3秒）"), 1) << out;
  for (const auto& r : queue.Rows()) EXPECT_EQ(Flags(r), "AP-0") << r.title;
  const auto posts = queue.target.Posts();
  EXPECT_EQ(posts.size(), 8u) << out;
  // The refused post came again after the rest; every other one came once.
  int twice = 0;
  for (const auto& [t, n] : posts) {
    EXPECT_LE(n, 2) << t;
    twice += n == 2;
  }
  EXPECT_EQ(twice, 1) << out;
}

// Two containers with one host name, each running the program as process 1
// of a process-id namespace of its own (`unshare`), share the queue: each
// keeps its own holds apart from the other's, and a third program in a
// third such container does not read the others' process 1 as its own, nor
// as gone.
TEST(Machines, ContainersWithOneHostNameAndOnePidKeepTheirWorkApart) {
  if (std::system("unshare --pid --fork --mount-proc --uts true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no process-id namespaces here (unshare needs root)";
  SharedQueue queue(4, 3, std::chrono::milliseconds(800));
  ASSERT_FALSE(queue.uri.empty());
  const Launch box{{"unshare", "--pid", "--fork", "--mount-proc", "--uts", "--kill-child", "sh", "-c",
                    "hostname kestrin-box && exec \"$0\" \"$@\""},
                   {}};
  std::vector<std::unique_ptr<Child>> machines;
  for (int m = 0; m < 2; ++m) {
    std::filesystem::create_directories(queue.Folder(m));
    machines.push_back(std::make_unique<Child>(queue.Folder(m), queue.seed.File("out" + std::to_string(m) + ".txt"),
                                               queue.Args(2), box));
  }
  ASSERT_TRUE(machines[0]->WaitFor("执行：开始采集页面从")) << machines[0]->Output();
  ASSERT_TRUE(machines[1]->WaitFor("执行：开始采集页面从")) << machines[1]->Output();
  Child look(queue.Folder(2), queue.seed.File("look.txt"), {"--db", queue.uri, "workers"}, box);
  EXPECT_EQ(look.Wait(), 0) << look.Output();
  EXPECT_NE(look.Output().find("kestrin-box"), std::string::npos) << look.Output();
  EXPECT_EQ(look.Output().find("进程已退出"), std::string::npos) << look.Output();

  std::string out;
  for (auto& machine : machines) {
    EXPECT_EQ(machine->Wait(), 0) << machine->Output();
    out += machine->Output();
  }
  EXPECT_EQ(Count(out, "中途退出"), 0) << out;
  for (const auto& source : queue.sources) {
    for (const auto& [path, n] : Requests(source->source.Requests())) {
      if (path.starts_with("/a/")) {
        EXPECT_EQ(n, 1) << path << "\n" << out;
      }
    }
  }
  for (const auto& r : queue.Rows()) EXPECT_EQ(Flags(r), "AP-0") << r.title;
  for (const auto& [t, n] : queue.target.Posts()) EXPECT_EQ(n, 1) << t;
}

// The server stops answering without closing anything (a partition): the
// workers notice within the statement bound and say so, and a SIGTERM in the
// middle of such a wait ends the program within its usual bound.
TEST(Machines, AServerThatStopsAnsweringIsNoticedAndSigtermStillEndsTheRun) {
  for (const bool term_at_once : {true, false}) {
    SCOPED_TRACE(term_at_once ? "SIGTERM during the silence" : "silence past the bound");
    SharedQueue queue(2, 4, std::chrono::milliseconds(600));
    ASSERT_FALSE(queue.uri.empty());
    std::unique_ptr<test::PgRelay> relay;
    queue.uri = test::ThroughRelay(queue.uri, relay);
    auto machine = queue.Start(0, 2);
    ASSERT_TRUE(machine->WaitFor("执行：开始采集页面从")) << machine->Output();
    relay->Swallow();
    const auto silent = std::chrono::steady_clock::now();
    if (term_at_once) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
    } else {
      // The statement bound is 30 s: the line comes a little after it.
      bool said = false;
      while (!said && std::chrono::steady_clock::now() - silent < std::chrono::seconds(45)) {
        said = machine->Output().find("的连接已断开（") != std::string::npos;
        if (!said) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_TRUE(said) << machine->Output();
    }
    const auto term = std::chrono::steady_clock::now();
    machine->Signal(SIGTERM);
    EXPECT_GE(machine->Wait(std::chrono::seconds(20)), 0) << machine->Output();
    EXPECT_LT(std::chrono::steady_clock::now() - term, std::chrono::seconds(12)) << machine->Output();
  }
}

// The in-doubt mark before a post reaches the server and commits, and the
// connection is cut before its answer: the post never left. Once connected
// again the worker reads the row back, finds its own unsent mark and gives
// the article back to the queue with a line; it is then posted once, and
// nothing stays "11 发布结果未知". When the run is stopped before the server
// is back, the row stays in doubt, and the lines say so rather than that it
// stays queued.
TEST(Machines, AnInDoubtMarkWhoseAnswerIsCutGoesBackToTheQueueAndIsPostedOnce) {
  for (const bool server_back : {true, false}) {
    SCOPED_TRACE(server_back ? "the server answers again" : "stopped before the server is back");
    SharedQueue queue(2, 3, std::chrono::milliseconds(100));
    ASSERT_FALSE(queue.uri.empty());
    const std::string direct = queue.uri;
    std::unique_ptr<test::PgRelay> relay;
    queue.uri = test::ThroughRelay(direct, relay);
    relay->CutAnswerOnce(
        [](const std::string& query, const std::string& errflag) {
          return query.starts_with("update list set actionflag=1, errflag=") && errflag == "11";
        },
        !server_back);
    auto machine = queue.Start(0, 2);
    if (!server_back) {
      EXPECT_TRUE(machine->WaitFor("标记未得到确认")) << machine->Output();
      machine->Signal(SIGTERM);
    }
    const int rc = machine->Wait();
    if (server_back) EXPECT_EQ(rc, 0) << machine->Output();
    else EXPECT_GE(rc, 0) << machine->Output();  // ended, not killed
    const std::string out = machine->Output();
    EXPECT_EQ(relay->cuts(), 1) << out;
    queue.uri = direct;
    if (server_back) {
      EXPECT_NE(out.find("已放回队列"), std::string::npos) << out;
      for (const auto& r : queue.Rows()) EXPECT_EQ(Flags(r), "AP-0") << r.title << "\n" << out;
      const auto posts = queue.target.Posts();
      EXPECT_EQ(posts.size(), 6u) << out;
      for (const auto& [t, n] : posts) EXPECT_EQ(n, 1) << t;
      continue;
    }
    EXPECT_EQ(out.find("已放回队列"), std::string::npos) << out;
    // The worker whose mark was cut never says its article stays queued.
    const size_t cut_line = out.find("标记未得到确认");
    ASSERT_NE(cut_line, std::string::npos) << out;
    const size_t line_start = out.rfind('\n', cut_line) + 1;
    const std::string worker = out.substr(line_start, out.find(']', line_start) + 1 - line_start);
    EXPECT_EQ(out.find(worker + " 警告：与数据库服务器的连接已断开，本文不写入任何结果"), std::string::npos) << out;
    // Each row left in doubt is named (a second worker's mark may have gone
    // out before the relay fell silent).
    int in_doubt = 0;
    for (const auto& r : queue.Rows()) {
      if (Flags(r) != "A--11") continue;
      ++in_doubt;
      EXPECT_NE(out.find("运行已停止，文章（编号" + std::to_string(r.id) + "）发布前的“11 发布结果未知"),
                std::string::npos)
          << out;
    }
    EXPECT_GE(in_doubt, 1) << out;
    EXPECT_TRUE(queue.target.Posts().empty()) << out;
  }
}

#endif

}  // namespace
}  // namespace kestrin::cli
