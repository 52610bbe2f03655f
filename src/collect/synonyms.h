// Synonym replacement: the middle rule's word list ("旧词=新词", one entry a
// line) rewrites a data item's text. Entries apply in list order, each on the
// result of the ones before; letters compare without regard to case.
//
// The work runs on SynonymWorker's thread; ReplaceSynonyms waits for it on the
// run thread, honouring the stop flag and readtimeout.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrin::run {
class LogSink;
class RunState;
}  // namespace kestrin::run

namespace kestrin::collect {

struct SynonymEntry {
  std::string old_word;
  std::string new_word;
};

// Reads a word list: tabs, vertical tabs and form feeds are removed, the text
// is split into lines (CR, LF or CR LF), and each line "old=new" (split at its
// first "=") gives an entry with both words trimmed of blanks and control
// characters. Lines without "=" and lines whose old word is empty are left
// out; the order of the others is kept.
std::vector<SynonymEntry> ParseSynonymList(std::string_view words);

// The case folding used to compare words: UTF-8 text with the upper-case
// letters of the Latin (ASCII, Latin-1, Latin Extended-A), Greek, Cyrillic,
// Roman-numeral and full-width alphabets mapped to their lower-case forms.
// Every mapped pair has the same UTF-8 length, so the result has the same
// length as the input and byte positions carry over unchanged. Bytes that are
// not part of such a letter are copied as they are.
std::string FoldSynonymCase(std::string_view text);

// The plain algorithm: one pass of case-insensitive replace-all per entry, in
// list order (leftmost occurrences first, a replacement is never rescanned by
// the same entry).
std::string ApplySynonymsSequential(std::string_view text, const std::vector<SynonymEntry>& entries);

// The same result as ApplySynonymsSequential, but an entry is only worked
// where it can occur: one multi-pattern scan finds the entries present, and
// after a replacement only the text around the replaced words is scanned
// again. Returns nothing when `cancel` turns true before the end.
// `chunk_bytes` sets the size of the pieces the text is worked in (0: the
// default; tests use small pieces to exercise words across piece borders).
std::optional<std::string> ApplySynonyms(std::string_view text, const std::vector<SynonymEntry>& entries,
                                         const std::atomic<bool>* cancel = nullptr, std::size_t chunk_bytes = 0);

// The synonym worker: one thread for the life of the owner, one job at a
// time. Every job has its own id; a job that its caller abandoned is
// cancelled, and its result (should it still finish) is never handed to a
// later job's caller.
class SynonymWorker {
 public:
  // Called on the worker thread at the start of every job, before the text is
  // worked (tests use it to hold a job back).
  using JobHook = std::function<void(std::uint64_t job)>;

  explicit SynonymWorker(JobHook hook = {});
  ~SynonymWorker();
  SynonymWorker(const SynonymWorker&) = delete;
  SynonymWorker& operator=(const SynonymWorker&) = delete;

  // Hands a job to the worker and returns its id. When the worker is still
  // busy with an abandoned job, the new one starts once that has ended.
  std::uint64_t Start(std::string text, std::string words);
  // Waits up to `timeout` for job `id`; true when its result is ready.
  bool WaitFor(std::uint64_t id, std::chrono::milliseconds timeout);
  // Takes the result of a finished job `id` (the unchanged text when the job
  // failed); nothing when the job has not finished.
  std::optional<std::string> Take(std::uint64_t id);
  // Gives up job `id`: it is cancelled (or never started) and its result is
  // dropped.
  void Abandon(std::uint64_t id);

 private:
  struct Job {
    std::uint64_t id = 0;
    std::string text;
    std::string words;
  };

  void Run();

  JobHook hook_;
  std::mutex mutex_;
  std::condition_variable wake_worker_;
  std::condition_variable job_done_;
  bool quit_ = false;
  std::uint64_t last_id_ = 0;
  std::optional<Job> pending_;
  std::uint64_t running_id_ = 0;
  std::atomic<bool> cancel_running_{false};
  std::uint64_t done_id_ = 0;
  std::string done_text_;
  std::thread thread_;  // last: starts after the fields above exist
};

// Rewrites `text` with the word list `words` on the worker and waits for the
// result. An empty text or list returns the text without involving the
// worker. Gives up after `readtimeout` seconds (the ResponseTimer, or the
// wall clock when no tick advances it) with "状态：同义词替换超时", or on a
// stop request with "状态：中止运行"; the text is then returned unchanged.
std::string ReplaceSynonyms(SynonymWorker& worker, std::string_view text, std::string_view words,
                            run::RunState& state, run::LogSink& log, int readtimeout);

}  // namespace kestrin::collect
