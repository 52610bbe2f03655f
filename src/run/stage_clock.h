// Time spent in each stage of the run, for the benchmarks: off (and costing
// one atomic load per stage) unless a clock is installed. The clock adds the
// wall time of every call of a stage and counts the calls.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace kestrin::run {

enum class StageId {
  kListStep,
  kLoadArticle,
  kCollectArticlePages,
  kProcessTitle,
  kCheckTarget,
  kCollectContentPages,
  kProcessDataItems,
  kDownloadArticleFiles,
  kUploadArticleFiles,
  kPostArticle,
  kMarkArticle,
  kRelease,
  kCount
};

// A short name of a stage ("collect_pages", "post", ...).
const char* StageName(StageId id);

struct StageClock {
  std::array<std::atomic<std::int64_t>, static_cast<int>(StageId::kCount)> nanoseconds{};
  std::array<std::atomic<std::int64_t>, static_cast<int>(StageId::kCount)> calls{};
};

// Installs `clock` for the whole process (nullptr: off). The clock must
// outlive every step that runs while it is installed.
void SetStageClock(StageClock* clock);

// Adds its own lifetime to the installed clock's entry for `id`.
class StageTimer {
 public:
  explicit StageTimer(StageId id);
  ~StageTimer();
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  StageClock* clock_;
  StageId id_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace kestrin::run
