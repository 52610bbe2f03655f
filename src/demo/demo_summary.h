// What a demo run came to: the demo plan's articles by outcome, the files it
// downloaded (and how many pictures got the logo), and what the target site
// received. The window shows it when the demo's queue is done.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "demo/demo_site.h"

namespace kestrin::storage {
class Database;
}

namespace kestrin::demo {

struct DemoSummary {
  int queued = 0, published = 0;
  int duplicates = 0;  // the target site had it already
  int sensitive = 0;   // held back for a sensitive word
  int failed = 0;      // any other error code
  int downloaded = 0, watermarked = 0;
  DemoTargetCounts target;
};

// Counts the rows of plan `plan_id` in the queue, the files under
// `download_folder` (a picture whose bytes differ from the source's carries
// the logo) and the target's counts.
DemoSummary SummarizeDemo(storage::Database& db, int64_t plan_id, const std::string& download_folder,
                          const DemoSites& sites);

// The summary as lines under the heading "演示结果:".
std::vector<std::string> DemoSummaryLines(const DemoSummary& summary);

// The demo's queue is done: both list pages were read since the demo
// started (`list_pages_before` served then), the last article step found
// nothing left, and no row of the plan waits.
bool DemoQueueDone(storage::Database& db, int64_t plan_id, const DemoSites& sites, int list_pages_before,
                   bool queue_empty);

}  // namespace kestrin::demo
