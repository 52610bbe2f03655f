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

// Counts the rows of plan `plan_id` in the queue, the files under the
// plan's download folder (a picture whose bytes differ from the source's
// carries the logo) and what the target received since it had `before`.
DemoSummary SummarizeDemo(storage::Database& db, int64_t plan_id, const DemoSites& sites,
                          const DemoTargetCounts& before = {});

// The summary as lines under the heading "演示结果:".
std::vector<std::string> DemoSummaryLines(const DemoSummary& summary);

// The demo's queue is done: both list pages were read since the demo
// started (`list_pages_before` served then), the run is `idle` (no step in
// flight, or on the single run thread: its last article step found nothing
// left), and no row of the plan waits.
bool DemoQueueDone(storage::Database& db, int64_t plan_id, const DemoSites& sites, int list_pages_before,
                   bool idle);

}  // namespace kestrin::demo
