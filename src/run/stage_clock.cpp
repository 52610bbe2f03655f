/*
 * Times the run's stages into one process-wide clock. SetStageClock publishes the clock with
 * release order, and each StageTimer reads it once, with acquire order, when it is built. A timer
 * built while no clock is installed records nothing, even if a clock is installed before it ends.
 * When a timer ends, it adds its steady-clock nanoseconds and one call to its stage's slots with
 * relaxed adds.
 */
#include "run/stage_clock.h"

namespace kestrin::run {
namespace {

std::atomic<StageClock*> g_clock{nullptr};

}  // namespace

const char* StageName(StageId id) {
  switch (id) {
    case StageId::kListStep:
      return "list_step";
    case StageId::kLoadArticle:
      return "load_article";
    case StageId::kCollectArticlePages:
      return "collect_pages";
    case StageId::kProcessTitle:
      return "process_title";
    case StageId::kCheckTarget:
      return "check_target";
    case StageId::kCollectContentPages:
      return "content_pages";
    case StageId::kProcessDataItems:
      return "data_items";
    case StageId::kDownloadArticleFiles:
      return "download_files";
    case StageId::kUploadArticleFiles:
      return "upload_files";
    case StageId::kPostArticle:
      return "post";
    case StageId::kMarkArticle:
      return "mark";
    case StageId::kRelease:
      return "release";
    // kCount is not a stage, so it falls through to "?", as any value outside the enum does.
    case StageId::kCount:
      break;
  }
  return "?";
}

void SetStageClock(StageClock* clock) {
  g_clock.store(clock, std::memory_order_release);
}

StageTimer::StageTimer(StageId id) : clock_(g_clock.load(std::memory_order_acquire)), id_(id) {
  // Without a clock, start_ stays unset; the destructor returns before reading it.
  if (clock_) start_ = std::chrono::steady_clock::now();
}

StageTimer::~StageTimer() {
  if (!clock_) return;
  const auto spent = std::chrono::steady_clock::now() - start_;
  // The enum value indexes arrays sized kCount, so only ids below kCount stay in range.
  const auto i = static_cast<std::size_t>(id_);
  clock_->nanoseconds[i].fetch_add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count(),
      std::memory_order_relaxed);
  clock_->calls[i].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kestrin::run
