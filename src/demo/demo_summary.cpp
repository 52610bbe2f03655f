/*
 * Tallies what a demo run produced and decides when to tally it. SummarizeDemo counts the plan's
 * queue rows by outcome and the files under the plan's download folder, then subtracts a snapshot
 * taken before the run from the target site's counters. DemoSummaryLines turns that result into
 * the lines shown to the user. DemoQueueDone is the test the caller polls to know when the summary
 * can be taken.
 */
#include "demo/demo_summary.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "storage/list_store.h"
#include "storage/tree_store.h"

namespace kestrin::demo {

namespace fs = std::filesystem;

DemoSummary SummarizeDemo(storage::Database& db, int64_t plan_id, const DemoSites& sites,
                          const DemoTargetCounts& before) {
  DemoSummary s;
  storage::PlanRow plan;
  // The plan's filepath is its download folder. When the plan row cannot be read the folder stays
  // empty and the file scan below is skipped, so downloaded and watermarked stay 0.
  const std::string download_folder = storage::ReadPlanRow(db, plan_id, plan) ? plan.filepath : std::string();
  for (const storage::QueueRow& row : storage::ListQueue(db, static_cast<int>(plan_id), false)) {
    ++s.queued;
    // Checked in this order, so a published row counts as published even if it also has chkflag or
    // an error code. Among the rest, errflag 1 is a duplicate and any other nonzero code is a
    // failure. A row with no flags and errflag 0 counts only toward queued.
    if (row.postflag)
      ++s.published;
    else if (row.chkflag)
      ++s.sensitive;
    else if (row.errflag == 1)
      ++s.duplicates;
    else if (row.errflag != 0)
      ++s.failed;
  }
  std::error_code ec;
  if (!download_folder.empty()) {
    // Errors go into ec instead of throwing: a missing folder or an entry that cannot be read ends
    // the walk, and the counts gathered so far stand.
    for (auto it = fs::recursive_directory_iterator(download_folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      ++s.downloaded;
      // Every regular file counts as downloaded, but only .png files are compared, so other
      // downloads never count as watermarked.
      if (it->path().extension() != ".png") continue;
      std::ifstream in(it->path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!sites.IsOriginalPicture(bytes)) ++s.watermarked;
    }
  }
  s.target = sites.Counts();
  // The target's counters keep growing across demos on the same sites. Subtracting the snapshot
  // leaves this run's share, e.g. 7 posts now and 4 before gives 3.
  s.target.checks -= before.checks;
  s.target.posts -= before.posts;
  s.target.replies -= before.replies;
  s.target.with_local_files -= before.with_local_files;
  s.target.with_synonyms -= before.with_synonyms;
  return s;
}

std::vector<std::string> DemoSummaryLines(const DemoSummary& s) {
  std::vector<std::string> lines = {
      "入队链接: " + std::to_string(s.queued),
      "已发布文章: " + std::to_string(s.published),
      "跳过（目标网站已有）: " + std::to_string(s.duplicates),
      "跳过（含敏感词）: " + std::to_string(s.sensitive),
  };
  if (s.failed) lines.push_back("出错: " + std::to_string(s.failed));
  lines.push_back("下载文件: " + std::to_string(s.downloaded) + "（其中加水印的图片 " +
                  std::to_string(s.watermarked) + " 张）");
  lines.push_back("目标网站收到: 检查 " + std::to_string(s.target.checks) + " 次，发布 " +
                  std::to_string(s.target.posts) + " 次，回复 " + std::to_string(s.target.replies) + " 次");
  lines.push_back("发布的正文: " + std::to_string(s.target.with_local_files) + " 篇的图片地址已换成目标网站的地址，" +
                  std::to_string(s.target.with_synonyms) + " 篇做了同义词替换");
  return lines;
}

bool DemoQueueDone(storage::Database& db, int64_t plan_id, const DemoSites& sites, int list_pages_before,
                   bool idle) {
  // Both list pages must have been served since the start. With 2 served before and 3 now the
  // difference is 1, below kDemoListPages, so the run is not done. The database is queried only
  // after these cheap tests pass.
  if (!idle || sites.ListPagesServed() - list_pages_before < kDemoListPages) return false;
  return storage::ListQueue(db, static_cast<int>(plan_id), true, 1).empty();
}

}  // namespace kestrin::demo
