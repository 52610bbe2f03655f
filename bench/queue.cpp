// Queueing of one list step (100 new links) against an article queue of
// 1,000,000 rows, with each duplicate test of a plan (chkmode 0 to 3), as
// QueueListItems does it: one transaction, a duplicate query and an insert
// per link, one commit.
//
// Prints "queue chkmode N: X ms per list step", then the same for the
// plan-only test (selfchk) of chkmode 0 to 2. Before that, the time the run
// takes to pick its next article when a million processed rows lie before
// the first unprocessed one: for one plan, for every plan, and for a set of
// plans.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "collect/list_collect.h"
#include "run/controller.h"
#include "run/log_sink.h"
#include "run/plan_set.h"
#include "storage/settings.h"
#include "storage/database.h"
#include "storage/list_store.h"
#include "storage/records.h"
#include "storage/schema.h"

namespace {

using namespace kestrin;

constexpr int kProcessedRows = 1000000;
constexpr int kPendingRows = 5000;
constexpr int kQueueRows = kProcessedRows + kPendingRows;
constexpr int kPicks = 50;
constexpr int kLinks = 100;
constexpr int kSteps = 20;

std::string TempFile() {
  std::string dir = std::filesystem::temp_directory_path().string();
  return dir + "/kestrin-bench-queue-" + std::to_string(getpid()) + ".db";
}

bool FillQueue(storage::Database& db) {
  storage::Transaction tx(db);
  storage::Statement st = db.Prepare(
      "insert into list (planid, title, link, listlink, actionflag) values (:p, :t, :l, :ll, :a)");
  for (int i = 0; i < kQueueRows; ++i) {
    std::string n = std::to_string(i);
    st.Reset();
    st.Bind("p", 1 + i % 20)
        .Bind("t", "已有文章标题第" + n + "篇")
        .Bind("l", "http://www.example.com/news/2024/" + n + ".html")
        .Bind("ll", "http://www.example.com/list_" + std::to_string(i / 50) + ".html")
        .Bind("a", i < kProcessedRows);
    if (!st.Exec()) return false;
  }
  return tx.Commit();
}

template <typename F>
double MillisPerCall(F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPicks; ++i) f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
         kPicks;
}

// The first unprocessed row sits behind every processed one: a pick that
// walks processed rows pays for all of them.
void PrintPickTimes(storage::Database& db) {
  std::optional<int> found;
  double one = MillisPerCall([&] { found = storage::FirstQueuedArticle(db, 3); });
  if (!found) std::fprintf(stderr, "pick for one plan found nothing\n");
  double all = MillisPerCall([&] { found = storage::FirstQueuedArticle(db, std::nullopt); });
  if (!found) std::fprintf(stderr, "pick for every plan found nothing\n");
  const std::vector<int> plans{2, 5, 11};
  double some = MillisPerCall([&] { found = storage::FirstQueuedArticleOf(db, plans, {}); });
  if (!found) std::fprintf(stderr, "pick for a set of plans found nothing\n");
  std::printf("pick next article, one plan, %d processed rows: %.3f ms\n", kProcessedRows, one);
  std::printf("pick next article, all plans, %d processed rows: %.3f ms\n", kProcessedRows, all);
  std::printf("pick next article, 3 plans, %d processed rows: %.3f ms\n", kProcessedRows, some);
}

}  // namespace

int main() {
  const std::string path = TempFile();
  storage::Database db;
  if (!db.Open(path) || !storage::CreateSchema(db)) {
    std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), db.error().c_str());
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  if (!FillQueue(db)) {
    std::fprintf(stderr, "cannot fill the queue: %s\n", db.error().c_str());
    return 1;
  }
  double fill = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::fprintf(stderr, "(queue of %d rows built in %.1f s)\n", kQueueRows, fill);
  PrintPickTimes(db);

  storage::TRDATABASE settings;
  run::LogSink log;
  run::RunState state;
  state.BeginWork();
  run::StepContext ctx{db, settings, log, state};
  int serial = 0;
  for (int run = 0; run < 7; ++run) {
    const int mode = run % 4;
    const bool selfchk = run >= 4;
    storage::TRDataPlan plan;
    plan.id = 7;
    plan.chkmode = mode;
    plan.selfchk = selfchk;
    storage::TRDataFile file;
    file.cj.sort = 0;
    file.listlink = "http://www.example.com/list_new.html";
    double total_ms = 0;
    for (int step = 0; step < kSteps; ++step) {
      run::ListStepData data{ctx, plan, file, {}, {}, {}, 0};
      // New links: every duplicate query searches and finds nothing.
      for (int i = 0; i < kLinks; ++i) {
        std::string n = std::to_string(2000000 + serial++);
        data.entries.push_back({"http://www.example.com/news/2024/" + n + ".html", "已有文章标题第" + n + "篇",
                                ""});
      }
      auto start = std::chrono::steady_clock::now();
      collect::QueueListItems(data);
      total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    std::printf("queue chkmode %d%s: %.2f ms per list step\n", mode, selfchk ? " selfchk" : "",
                total_ms / kSteps);
  }
  db.Close();
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  return 0;
}
