// The console's pages and /metrics on a KS.db of 1,000,000 articles over 200
// plans with 30 days of counted history: every answer, through the real
// server on loopback, should take at most 50 ms. Prints the median of each
// page's answers and the slowest page.
#include <httplib.h>
#include <stdio.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "console/console_server.h"
#include "storage/counters.h"
#include "storage/database.h"
#include "storage/schema.h"

namespace {

// Both counts are spliced into the recursive CTEs in Fill and into its plan-number arithmetic.
constexpr int kArticles = 1'000'000;
constexpr int kPlans = 200;

// Everything goes into one transaction, so the million-row insert commits once. The first failing
// statement returns false without committing.
bool Fill(kestrin::storage::Database& db) {
  using kestrin::storage::Transaction;
  Transaction tx(db, true);
  // A single group row; every plan below points at g_id 1.
  if (!db.Execute("insert into Glist (G_name, g_type) values ('组', 'plan')")) return false;
  if (!db.Execute("with recursive s(i) as (select 1 union all select i + 1 from s where i < " + std::to_string(kPlans) +
                  ") insert into plan (name, g_id) select '方案' || i, 1 from s"))
    return false;
  // 96 % posted, 3 % failed over the causes, 0.02 % in doubt, the rest
  // queued; 16 queued articles held by workers of four machines.
  if (!db.Execute("with recursive s(i) as (select 1 union all select i + 1 from s where i < " +
                  std::to_string(kArticles) +
                  ") insert into list (planid, title, link, chkflag, actionflag, postflag, errflag, posttime, postedtime) "
                  "select 1 + ((i * 7919) % 1000003) % " + std::to_string(kPlans) +
                  ", '文章标题 ' || i || ' 的一些文字', 'http://127.0.0.1/a/' || i, 1, "
                  "case when i % 100 < 99 then 1 else 0 end, case when i % 100 < 96 then 1 else 0 end, "
                  "case when i % 100 = 97 and (i / 100) % 50 = 0 then 11 when i % 100 between 96 and 98 then 2 + i % 9 "
                  "else 0 end, "
                  "datetime('now', 'localtime', '-' || (i % 30) || ' days'), "
                  "case when i % 100 < 96 then datetime('now', 'localtime', '-' || (i % 30) || ' days') end from s"))
    return false;
  // Gives 16 queued rows a holder and a lease 300 s ahead. For id 5 the holder is
  // 'machine1/1001/2': 5%4=1 gives "machine1" and "/1001", and 5%3=2 gives "/2".
  if (!db.Execute("update list set claimedby='machine' || (id % 4) || '/100' || (id % 4) || '/' || (id % 3), "
                  "leaseuntil=cast(strftime('%s','now') as integer) + 300 "
                  "where id in (select id from list where actionflag=0 limit 16)"))
    return false;
  // Thirty days of history, as the triggers would have written it.
  if (!db.Execute("with recursive h(k) as (select 0 union all select k + 1 from h where k < 719), "
                  "p(id) as (select id from plan) "
                  "insert into planhour (hour, planid, what, n) select cast(strftime('%s','now') as integer) / 3600 - k, "
                  "p.id, w.what, 1 + (k + p.id) % 7 from h, p, (select -1 as what union all select 2 union all "
                  "select -10) w"))
    return false;
  // Adds a planid -1 row for each hour and kind, holding the sum over all plans.
  if (!db.Execute("insert into planhour (hour, planid, what, n) select hour, -1, what, sum(n) from planhour "
                  "group by 1, 3"))
    return false;
  // Rolls the hours into local-time days; with no filter, the -1 rows get day rows too.
  if (!db.Execute("insert into planday (day, planid, what, n) select date(hour * 3600, 'unixepoch', 'localtime'), "
                  "planid, what, sum(n) from planhour group by 1, 2, 3"))
    return false;
  // Only real plans get a total row; the -1 rows are left out here.
  if (!db.Execute("insert into plantotal (planid, what, n) select planid, what, sum(n) from planhour where planid<>-1 "
                  "group by 1, 2"))
    return false;
  // Runs analyze after the commit, so the statistics cover the committed rows.
  return tx.Commit() && db.Execute("analyze");
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  // The process id in the folder name keeps simultaneous runs apart.
  const fs::path dir = fs::temp_directory_path() / ("kestrin-bench-console-" + std::to_string(getpid()));
  fs::create_directories(dir);
  kestrin::storage::Database db;
  if (!db.Open((dir / "KS.db").string()) || !kestrin::storage::CreateSchema(db)) {
    fprintf(stderr, "cannot make the database: %s\n", db.error().c_str());
    return 1;
  }
  // Fill time is printed on its own line and is not part of any page timing.
  const auto fill_start = std::chrono::steady_clock::now();
  if (!Fill(db)) {
    fprintf(stderr, "cannot fill the database: %s\n", db.error().c_str());
    return 1;
  }
  printf("console_fill_s: %.1f s\n",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count());

  kestrin::console::ConsoleOptions options;
  // Port 0 is passed here, and the client connects to whatever server.port() reports after Bind.
  options.port = 0;
  options.data_dir = dir.string();
  kestrin::console::ConsoleServer server(db, options);
  std::string error;
  if (!server.Bind(&error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::thread serving([&] { server.Run(); });
  httplib::Client client("127.0.0.1", server.port());
  // A 60 s read timeout lets a page far over the 50 ms target still be measured instead of
  // failing.
  client.set_read_timeout(60, 0);
  std::string cookie;
  // Fetches "/" once to obtain the session cookie, keeping only the name=value part before the
  // first ';'. With no Set-Cookie header the cookie stays empty.
  if (auto r = client.Get("/"); r) {
    const std::string set = r->get_header_value("Set-Cookie");
    cookie = set.substr(0, set.find(';'));
  }

  struct Page {
    const char* name;
    std::string path;
  };
  const std::vector<Page> pages = {
      {"overview", "/"},
      {"plans", "/plans"},
      {"plan", "/plans?id=17"},
      {"doubt", "/doubt"},
      {"articles", "/articles"},
      {"articles_page_5", "/articles?page=5"},
      {"articles_plan_cause", "/articles?plan=17&mark=err5"},
      {"articles_cause", "/articles?mark=err5"},
      {"log", "/log"},
      {"metrics", "/metrics"},
  };
  double slowest = 0;
  int failures = 0;
  for (const Page& page : pages) {
    std::vector<double> ms;
    // Each page is requested 21 times, an odd count, so ms[10] is the true middle sample.
    for (int i = 0; i < 21; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto r = client.Get(page.path, {{"Cookie", cookie}});
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      // The time is recorded before this check, so a page that breaks early still has at least one
      // sample for its median.
      if (!r || r->status != 200) {
        ++failures;
        fprintf(stderr, "%s: no answer or status %d\n", page.path.c_str(), r ? r->status : 0);
        break;
      }
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    printf("console_page_%s_ms: %.2f ms\n", page.name, median);
    // The slowest page is judged by its median, not by its single worst answer.
    slowest = std::max(slowest, median);
  }
  printf("console_slowest_page_ms: %.2f ms\n", slowest);
  // A title search reads every title (no index serves "contains"): shown
  // apart, as what such a search costs at this size.
  {
    const auto start = std::chrono::steady_clock::now();
    // Timed once, outside the medians and the slowest page.
    auto r = client.Get("/articles?title=999999", {{"Cookie", cookie}});
    printf("console_title_search_ms: %.2f ms\n",
           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!r || r->status != 200) ++failures;
  }
  // Stop comes before join, so the serving thread's Run can return.
  server.Stop();
  serving.join();
  db.Close();
  // Setting KESTRIN_BENCH_KEEP keeps the filled database for inspection.
  if (!std::getenv("KESTRIN_BENCH_KEEP")) fs::remove_all(dir);
  // Only failed answers set the exit code; a median above 50 ms is printed but does not fail the
  // run.
  return failures ? 1 : 0;
}
