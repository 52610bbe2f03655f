// Several workers on one queue, through whole runs of the headless program
// against loopback sites (one source host per plan: 127.0.0.2, 127.0.0.3,
// ...) and one target that counts what it receives: no article is taken
// twice, none is posted twice, a plan has one article in flight at a time,
// its starts are plandelay apart, and a killed program's articles are taken
// again (or, past the mark before their post, left for the user).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.h"
#include "e2e_sites.h"
#include "storage/database.h"
#include "storage/list_store.h"
#include "storage/work_claims.h"
#include "support/temp_dir.h"

namespace kestrin::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Counts the requests a route is serving at once, and when each began.
class InFlight {
 public:
  test::Handler Wrap(test::Reply reply, std::chrono::milliseconds hold) {
    return [this, reply, hold](const test::RecordedRequest&) {
      const int now = ++current_;
      {
        std::lock_guard lock(mutex_);
        peak_ = std::max(peak_, now);
        starts_.push_back(Clock::now());
      }
      std::this_thread::sleep_for(hold);
      --current_;
      return reply;
    };
  }
  int Peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  std::vector<Clock::time_point> Starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  std::atomic<int> current_{0};
  mutable std::mutex mutex_;
  int peak_ = 0;
  std::vector<Clock::time_point> starts_;
};

// `plans` plans, each over a source site of its own on 127.0.0.(2+i) with
// `count` articles (titles made distinct per plan), all posting to one
// target. Article pages are held `hold` before they are answered, so
// articles overlap when they can.
struct Farm {
  Farm(const std::string& dir, int plans, int count, std::chrono::milliseconds hold, int chkmode = 0,
       bool one_site = false)
      : target_sites(0) {
    for (int p = 0; p < plans; ++p) {
      const std::string host = "127.0.0." + std::to_string(one_site ? 2 : 2 + p);
      if (one_site && p > 0) {
        sites.push_back(nullptr);
      } else {
        sites.push_back(std::make_unique<Sites>(0, host));
        flights.push_back(std::make_unique<InFlight>());
        Sites& s = *sites.back();
        std::string list = "<html><body><ul>";
        for (int n = 1; n <= count; ++n) {
          const std::string title = Title(p * 1000 + n);
          list += "<li><a href=\"/a/" + std::to_string(n) + ".htm\">" + title + "</a></li>";
          s.source.Route("/a/" + std::to_string(n) + ".htm",
                         flights.back()->Wrap(test::Reply::Html("<html><body><h1>" + title + "</h1><div class=\"c\">" +
                                                                Body(n) + "</div></body></html>"),
                                              hold));
        }
        s.source.Route("/list.htm", test::Reply::Html(list + "</ul></body></html>"));
      }
    }
    // The first plan's folder makes the schema and the target; every other
    // plan is a copy of its rules over its own source.
    MakeDataFolder(dir, target_sites);
    storage::Database db;
    EXPECT_TRUE(db.Open(dir + "/KS.db"));
    EXPECT_TRUE(db.Execute("delete from plan; delete from rule_c; delete from sqlite_sequence"));
    for (int p = 0; p < plans; ++p) {
      Sites& s = *sites[one_site ? 0 : p];
      Insert(db, "rule_c", ListRule(s, "源站" + std::to_string(p + 1)));
      storage::Statement plan = db.Prepare(
          "insert into plan (name, g_id, rulecj, rulemg, rulepost, plandelay, chkmode) "
          "values (:name, 1, :cj, 1, 1, 0, :chkmode)");
      plan.Bind("name", "方案" + std::to_string(p + 1)).Bind("cj", p + 1).Bind("chkmode", chkmode);
      EXPECT_TRUE(plan.Exec()) << plan.error();
      names.push_back("方案" + std::to_string(p + 1));
    }
  }

  std::vector<std::string> RunArgs(const std::string& dir, int workers) const {
    std::vector<std::string> args = {"--data-dir", dir, "run", "--drain", "--workers", std::to_string(workers)};
    for (const auto& n : names) {
      args.push_back("--plan");
      args.push_back(n);
    }
    return args;
  }

  // The counters outlive the servers whose handlers use them.
  std::vector<std::unique_ptr<InFlight>> flights;
  Sites target_sites;  // its target receives every plan's posts
  std::vector<std::unique_ptr<Sites>> sites;
  std::vector<std::string> names;
};

std::map<std::string, int> Requests(const std::vector<test::RecordedRequest>& requests) {
  std::map<std::string, int> by_path;
  for (const auto& r : requests) ++by_path[r.path];
  return by_path;
}

// Whatever the plans and their local duplicate check, each article is
// fetched once, posted once and marked once, and a plan never has two
// articles in flight.
TEST(Workers, NoArticleIsTakenOrPostedTwice) {
  struct Case {
    const char* name;
    int plans;
    int articles;
    int workers;
    int chkmode;
    bool one_site;
  };
  const Case cases[] = {
      {"one plan, four workers", 1, 6, 4, 0, false},
      {"six plans, four workers", 6, 4, 4, 0, false},
      {"six plans, eight workers, duplicates checked by title", 6, 3, 8, 1, false},
      {"three plans over one site, no local check", 3, 3, 4, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool failed_before = ::testing::Test::HasFailure();
    test::TempDir dir;
    Farm farm(dir.path(), c.plans, c.articles, std::chrono::milliseconds(30), c.chkmode, c.one_site);
    CliRun run = Cli(farm.RunArgs(dir.path(), c.workers));
    EXPECT_EQ(run.rc, 0) << run.out << run.err;
    const auto rows = Rows(dir.path());
    EXPECT_EQ(rows.size(), static_cast<size_t>(c.plans * c.articles)) << run.out;
    for (const auto& r : rows) EXPECT_EQ(Flags(r), "AP-0") << r.title;
    const auto posts = farm.target_sites.Posts();
    // Plans over one site post the same titles, once per plan.
    const int per_title = c.one_site ? c.plans : 1;
    EXPECT_EQ(posts.size(), static_cast<size_t>(c.one_site ? c.articles : c.plans * c.articles));
    for (const auto& [title, n] : posts) EXPECT_EQ(n, per_title) << title;
    for (size_t s = 0; s < farm.flights.size(); ++s) {
      for (const auto& [path, n] : Requests(farm.sites[s]->source.Requests())) {
        if (path.starts_with("/a/")) {
          EXPECT_EQ(n, per_title) << path;
        }
      }
      if (!c.one_site) {
        EXPECT_EQ(farm.flights[s]->Peak(), 1) << "plan " << s + 1;
      }
    }
    // Lines carry the worker's number.
    EXPECT_NE(run.out.find("[线程"), std::string::npos);
    // A second run has nothing to do (without a local check the lists queue
    // their articles again, as they would on one thread).
    if (c.chkmode != 3) {
      const std::string first = run.out;
      run = Cli(farm.RunArgs(dir.path(), c.workers));
      EXPECT_EQ(farm.target_sites.Posts(), posts) << run.out;
      run.out = first + "\n--- the second run ---\n" + run.out;
    }
    // A fault here shows only under load: keep the whole log of the case.
    if (::testing::Test::HasFailure() && !failed_before) ADD_FAILURE() << "the runs said:\n" << run.out;
  }
}

// With eight workers on one plan, one article is in flight and consecutive
// starts are at least plandelay apart; meanwhile a second plan goes on.
TEST(Workers, PlanDelaySpacesStartsWhicheverWorkerTakesThem) {
  test::TempDir dir;
  Farm farm(dir.path(), 2, 3, std::chrono::milliseconds(20));
  {
    storage::Database db;
    ASSERT_TRUE(db.Open(dir.path() + "/KS.db"));
    ASSERT_TRUE(db.Execute("update plan set plandelay=1 where name='方案1'"));
  }
  CliRun run = Cli(farm.RunArgs(dir.path(), 8));
  EXPECT_EQ(run.rc, 0) << run.out << run.err;
  const auto starts = farm.flights[0]->Starts();
  ASSERT_EQ(starts.size(), 3u);
  // The delay runs from one claim to the next; the site sees each request a
  // little after its claim, later still on a loaded machine, so the spacing
  // it sees may fall short of the delay by that jitter (without the delay the
  // starts would be about 20 ms apart).
  for (size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(starts[i] - starts[i - 1], std::chrono::milliseconds(700)) << i;
  EXPECT_EQ(farm.flights[0]->Peak(), 1);
  // The other plan did not wait for the first one's delay.
  const auto other = farm.flights[1]->Starts();
  ASSERT_EQ(other.size(), 3u);
  EXPECT_LT(other.back() - starts.front(), std::chrono::milliseconds(900));
}

// Two plans over one site, each with a delay of a second: the site sees one
// article start a second from either plan, not one from each (their rates
// added up), and the plans take turns.
TEST(Workers, PlansOverOneSiteShareTheirDelayThere) {
  test::TempDir dir;
  Farm farm(dir.path(), 2, 3, std::chrono::milliseconds(20), 3, true);  // both plans queue the same links
  {
    storage::Database db;
    ASSERT_TRUE(db.Open(dir.path() + "/KS.db"));
    ASSERT_TRUE(db.Execute("update plan set plandelay=1"));
  }
  CliRun run = Cli(farm.RunArgs(dir.path(), 8));
  EXPECT_EQ(run.rc, 0) << run.out << run.err;
  const auto starts = farm.flights[0]->Starts();
  ASSERT_EQ(starts.size(), 6u) << run.out;
  for (size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(starts[i] - starts[i - 1], std::chrono::milliseconds(700)) << i << "\n" << run.out;
  const auto rows = Rows(dir.path());
  ASSERT_EQ(rows.size(), 6u);
  for (const auto& r : rows) EXPECT_EQ(Flags(r), "AP-0") << r.title;
}

// A site that answers 429 with Retry-After, or 503 without it, puts its
// plan to rest: the article stays queued and unmarked with a line saying
// until when, is taken again after the rest, and another plan goes on
// meanwhile.
TEST(Workers, ThrottledPlanRestsAndKeepsItsArticleQueued) {
  struct Case {
    const char* name;
    int status;
    const char* retry_after;  // empty: none
    const char* line;
    std::chrono::milliseconds rest;  // the least time the plan must wait
  };
  const Case cases[] = {
      {"429 with Retry-After", 429, "1", "（网站要求等待1秒）", std::chrono::milliseconds(900)},
      {"503 without it", 503, "", "（按退避时间）", std::chrono::milliseconds(1900)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Farm farm(dir.path(), 2, 2, std::chrono::milliseconds(0));
    std::atomic<int> asked{0};
    std::vector<Clock::time_point> times;
    std::mutex mutex;
    const std::string title = Title(1);
    farm.sites[0]->source.Route("/a/1.htm", [&](const test::RecordedRequest&) {
      {
        std::lock_guard lock(mutex);
        times.push_back(Clock::now());
      }
      if (++asked == 1) {
        test::Reply busy = test::Reply::Html("<html><body>请稍后再试</body></html>", c.status);
        if (*c.retry_after) busy.headers.push_back({"Retry-After", c.retry_after});
        return busy;
      }
      return test::Reply::Html("<html><body><h1>" + title + "</h1><div class=\"c\">" + Body(1) +
                               "</div></body></html>");
    });
    CliRun run = Cli(farm.RunArgs(dir.path(), 4));
    EXPECT_EQ(run.rc, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("留在队列中"), std::string::npos) << run.out;
    ASSERT_EQ(times.size(), 2u) << run.out;
    EXPECT_GE(times[1] - times[0], c.rest);
    // Every article posted once, the throttled one after its rest.
    for (const auto& r : Rows(dir.path())) EXPECT_EQ(Flags(r), "AP-0") << r.title;
    for (const auto& [t, n] : farm.target_sites.Posts()) EXPECT_EQ(n, 1) << t;
    // The other plan did not wait for the rest.
    const auto other = farm.flights[1]->Starts();
    ASSERT_EQ(other.size(), 2u);
    EXPECT_LT(other.back(), times[1]);
  }
}

// Politeness is the host's: two plans over one site, and a 429 that one of
// them meets rests the site for both. No article page of either plan is
// asked for until the rest has passed, and every article is posted once.
TEST(Workers, ThrottledHostRestsEveryPlanOnIt) {
  test::TempDir dir;
  Farm farm(dir.path(), 2, 3, std::chrono::milliseconds(0), 3, true);
  std::mutex mutex;
  std::vector<Clock::time_point> asked;
  std::optional<Clock::time_point> refused;
  for (int n = 1; n <= 3; ++n) {
    const std::string page = "<html><body><h1>" + Title(n) + "</h1><div class=\"c\">" + Body(n) + "</div></body></html>";
    farm.sites[0]->source.Route("/a/" + std::to_string(n) + ".htm", [&, page](const test::RecordedRequest&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      std::lock_guard lock(mutex);
      asked.push_back(Clock::now());
      if (!refused) {
        refused = Clock::now();
        test::Reply busy = test::Reply::Html("<html><body>请稍后再试</body></html>", 429);
        busy.headers.push_back({"Retry-After", "2"});
        return busy;
      }
      return test::Reply::Html(page);
    });
  }
  CliRun run = Cli(farm.RunArgs(dir.path(), 4));
  EXPECT_EQ(run.rc, 0) << run.out << run.err;
  ASSERT_TRUE(refused.has_value());
  // A page asked for just as the 429 came may be in flight; none starts
  // after it until the rest is over.
  for (const auto& t : asked) {
    if (t <= *refused + std::chrono::milliseconds(400)) continue;
    EXPECT_GE(t - *refused, std::chrono::milliseconds(1500)) << run.out;
  }
  const auto rows = Rows(dir.path());
  ASSERT_EQ(rows.size(), 6u) << run.out;
  for (const auto& r : rows) EXPECT_EQ(Flags(r), "AP-0") << r.title;
  for (const auto& [title, n] : farm.target_sites.Posts()) EXPECT_EQ(n, 2) << title;
}

#ifdef KESTRIN_CLI_PROGRAM
std::vector<std::string> ChildArgs(const Farm& farm, int workers) {
  std::vector<std::string> args = {"run", "--drain", "--workers", std::to_string(workers)};
  for (const auto& n : farm.names) {
    args.push_back("--plan");
    args.push_back(n);
  }
  return args;
}

// Killed with SIGKILL while its workers hold articles: the next run takes
// them again (the dead program's claims) and each is posted once. Killed
// while a post waits for its answer: that article is past the mark before
// its post and is left for the user ("in doubt"), never sent again.
TEST(Workers, KilledProgramsArticlesAreTakenAgainButNeverPastThePostMark) {
  struct Case {
    const char* name;
    bool during_post;  // else while article pages are being fetched
  };
  for (const Case c : {Case{"mid-article", false}, Case{"after the mark before the post", true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Farm farm(dir.path(), 3, 2, c.during_post ? std::chrono::milliseconds(0) : std::chrono::milliseconds(1500));
    std::atomic<bool> posting{false};
    std::string held_title;
    std::mutex held_mutex;
    if (c.during_post) {
      // The first post is taken and never answered while the program lives.
      farm.target_sites.AnswerPosts([&](const std::string& title) {
        bool first = false;
        {
          std::lock_guard lock(held_mutex);
          if (held_title.empty()) {
            held_title = title;
            first = true;
          }
        }
        test::Reply r = test::Reply::Html("1");
        if (first) {
          posting = true;
          r.delay = std::chrono::seconds(8);
        }
        return r;
      });
    }
    {
      Child child(dir.path(), dir.File("out1.txt"), ChildArgs(farm, 3));
      if (c.during_post) {
        for (int i = 0; i < 3000 && !posting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(posting.load()) << child.Output();
      } else {
        ASSERT_TRUE(child.WaitFor("执行：开始采集页面从", 3)) << child.Output();
      }
      ASSERT_TRUE(child.Kill()) << child.Output();
    }
    if (!c.during_post) {
      // Three articles were held by the dead program's workers.
      storage::Database db;
      ASSERT_TRUE(db.Open(dir.path() + "/KS.db", storage::Database::Mode::kReadOnly));
      EXPECT_EQ(db.QueryInt("select count(*) from list where claimedby<>'' and actionflag=0"), 3);
    }
    farm.target_sites.AnswerPosts(nullptr);
    CliRun run = Cli(farm.RunArgs(dir.path(), 3));
    const auto rows = Rows(dir.path());
    ASSERT_EQ(rows.size(), 6u) << run.out;
    const auto posts = farm.target_sites.Posts();
    for (const auto& [title, n] : posts) EXPECT_EQ(n, 1) << title;
    for (const auto& r : rows) {
      if (c.during_post && r.title == held_title) {
        EXPECT_EQ(Flags(r), "A--11") << r.title;
        EXPECT_EQ(posts.count(r.title), 1u);
      } else if (c.during_post && Flags(r) == "A--11") {
        // Another worker's post that went out as the kill came: in doubt
        // too, and never sent again.
        EXPECT_LE(posts.count(r.title), 1u) << r.title;
      } else {
        EXPECT_EQ(Flags(r), "AP-0") << r.title << "\n" << run.out;
      }
    }
    if (!c.during_post) {
      EXPECT_NE(run.out.find("上次运行在处理本文时中途退出"), std::string::npos) << run.out;
    }
  }
}

// A stage that finds the target down stops the run, not only its worker's
// step: with four workers on twelve queued articles, only the articles in
// flight when the target was found down were tried, the program ends by
// itself, every article stays queued and unmarked, and the lines say that
// all the workers stopped.
TEST(Workers, TargetDownStopsEveryWorkerAndLeavesTheQueue) {
  test::TempDir dir;
  Farm farm(dir.path(), 3, 4, std::chrono::milliseconds(200));
  std::string dead;
  {
    test::HttpServer gone("127.0.0.1");
    dead = gone.Url("/");
  }
  {
    storage::Database db;
    ASSERT_TRUE(db.Open(dir.path() + "/KS.db"));
    storage::Statement st = db.Prepare(
        "update rule_post set postkind=1, wpurl=:url, wpuser='admin', wppsw='abcd efgh ijkl mnop qrst uvwx'");
    st.Bind("url", dead);
    ASSERT_TRUE(st.Exec()) << st.error();
  }
  Child child(dir.path(), dir.File("out.txt"), ChildArgs(farm, 4));
  ASSERT_EQ(child.Wait(std::chrono::seconds(60)), 0) << child.Output();
  const std::string out = child.Output();
  EXPECT_NE(out.find("运行已停止，其余文章留在队列中"), std::string::npos) << out;
  EXPECT_NE(out.find("所有工作线程已停止"), std::string::npos) << out;
  int fetched = 0;
  for (const auto& site : farm.sites)
    for (const auto& [path, n] : Requests(site->source.Requests()))
      if (path.starts_with("/a/")) fetched += n;
  // The articles the workers had in hand, never the whole queue.
  EXPECT_GE(fetched, 1);
  EXPECT_LE(fetched, 4) << out;
  const auto rows = Rows(dir.path());
  ASSERT_EQ(rows.size(), 12u) << out;
  for (const auto& r : rows) EXPECT_EQ(Flags(r), "---0") << r.title;
  EXPECT_TRUE(farm.target_sites.Posts().empty());
}

// Killed at random moments, run after run, with several workers on several
// plans: whatever the moment, no title reaches the target twice and the
// queue ends worked through (posted, or in doubt where a kill fell on a post).
TEST(Workers, RandomKillsNeverPostATitleTwice) {
  test::TempDir dir;
  Farm farm(dir.path(), 4, 5, std::chrono::milliseconds(300));
  std::mt19937 random(20261213);
  int kills = 0;
  for (int round = 0; round < 12; ++round) {
    Child child(dir.path(), dir.File("out.txt"), ChildArgs(farm, 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 400)(random)));
    if (!child.Kill()) break;  // it finished before the kill
    ++kills;
  }
  EXPECT_GE(kills, 2);
  CliRun run = Cli(farm.RunArgs(dir.path(), 4));
  const auto posts = farm.target_sites.Posts();
  for (const auto& [title, n] : posts) EXPECT_EQ(n, 1) << title;
  const auto rows = Rows(dir.path());
  EXPECT_EQ(rows.size(), 20u);
  for (const auto& r : rows) {
    EXPECT_TRUE(r.actionflag) << r.title << " still queued\n" << run.out;
    if (r.postflag) {
      EXPECT_EQ(posts.count(r.title), 1u) << r.title;
    }
  }
}
#endif

}  // namespace
}  // namespace kestrin::cli
