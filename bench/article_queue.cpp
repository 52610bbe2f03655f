// How fast the article grids open a queue of a million rows: the ids of the
// rows in display order (what a grid reads when it opens) and one page of
// rows (what it reads for a screenful while scrolling).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/article_queries.h"
#include "storage/database.h"
#include "storage/schema.h"

using namespace kestrin;

namespace {

// Gives fractional milliseconds, so a page read well under one millisecond still shows its
// decimals in the %.2f line.
double Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Runs f once and returns its wall time: each printed figure is one sample, with no repetition or
// warm-up.
template <typename F>
double Time(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return Millis(std::chrono::steady_clock::now() - start);
}

}  // namespace

int main() {
  // Uses a fixed folder under the temporary directory, emptied first so rows from an earlier run
  // are not counted with the new ones.
  const std::string dir = (std::filesystem::temp_directory_path() / "kestrin_bench_queue").string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  storage::Database db;
  // Open short-circuits the schema step, so error() reports whichever of the two failed.
  if (!db.Open(dir + "/KS.db") || !storage::CreateSchema(db)) {
    std::fprintf(stderr, "cannot create database: %s\n", db.error().c_str());
    return 1;
  }
  // Plan 1 holds the million queued rows; a few published rows of plan 2.
  db.Execute(
      "with recursive n(i) as (select 1 union all select i+1 from n where i<1000000) "
      "insert into list (planid, title, link, actionflag, postflag) "
      "select 1, '文章标题 ' || i, 'http://127.0.0.1/article/' || i || '.html', 0, 0 from n");
  // Plan 2 rows are already marked (actionflag 1) and posted, so the queue and pending filters
  // exclude them. Only the published filter sees them, among 1,001,000 rows in all.
  db.Execute(
      "with recursive n(i) as (select 1 union all select i+1 from n where i<1000) "
      "insert into list (planid, title, link, actionflag, postflag) "
      "select 2, 'posted ' || i, 'http://127.0.0.1/p/' || i, 1, 1 from n");
  // Gives the query planner statistics on the freshly filled table before anything is timed.
  db.Execute("analyze");

  std::vector<int64_t> ids;
  storage::ArticleFilter queue;
  queue.planid = 1;
  queue.actionflag = false;
  // ListArticleIds fills ids, and each later call reuses the same vector.
  double open_queue = Time([&] { storage::ListArticleIds(db, queue, ids); });
  std::printf("queue rows: %zu rows\n", ids.size());
  std::printf("open queue of 1000000 (main grid): %.1f ms\n", open_queue);

  double last_page = Time([&] {
    // Takes the last 256 ids of the queue listing, which needs at least 256 ids; the million
    // queued rows provide them.
    std::span<const int64_t> page(ids.data() + ids.size() - 256, 256);
    storage::ReadArticles(db, page);
  });
  std::printf("read one page of 256 rows at the end: %.2f ms\n", last_page);

  storage::ArticleFilter pending;
  pending.postflag = false;
  pending.actionflag = false;
  // No planid here, so both plans are searched. Plan 2's marked rows drop out, leaving the
  // million.
  double open_pending = Time([&] { storage::ListArticleIds(db, pending, ids); });
  std::printf("open unpublished window (pending filter, 1000000 rows): %.1f ms\n", open_pending);

  storage::ArticleFilter published;
  published.postflag = true;
  // The limit caps the ids returned at 100, whatever the number of matching rows.
  published.limit = 100;
  double open_published = Time([&] { storage::ListArticleIds(db, published, ids); });
  std::printf("open published window (100 rows of 1001000): %.1f ms\n", open_published);

  // Copies the pending filter, so it covers the same million rows and changes only the order.
  storage::ArticleFilter by_title = pending;
  by_title.order = storage::ArticleOrder::kTitle;
  double sort_title = Time([&] { storage::ListArticleIds(db, by_title, ids); });
  std::printf("sort 1000000 rows by title: %.1f ms\n", sort_title);
  db.Close();
  std::filesystem::remove_all(dir);
  return 0;
}
