/*
 * Tests the synonym rewrite, where each "old=new" line of a list becomes an entry and the entries
 * are applied to the text in list order, with letters compared without regard to case. Every case
 * checks that ApplySynonymsSequential and the piecewise, cancellable ApplySynonyms give the same
 * result, including when a word straddles a piece border. The second half drives ReplaceSynonyms
 * through a SynonymWorker against a RunState and a LogSink. It checks that a time-out, a stop
 * request or a ticking response timer returns the text unchanged with one status line, and that a
 * late result from an abandoned job never leaks into the next call.
 */
#include "collect/synonyms.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "run/log_sink.h"
#include "run/run_state.h"

namespace kestrin::collect {
namespace {

using run::Colour;
using run::Pane;

// label is fed to SCOPED_TRACE so a failure names its case; words holds the raw list text before
// parsing.
struct RewriteCase {
  const char* label;
  std::string text;
  std::string words;
  std::string expected;
};

// Built once on first call as a function-local static and shared by every run of CaseTable.
const std::vector<RewriteCase>& RewriteCases() {
  static const std::vector<RewriteCase> cases = {
      {"chained entries apply in list order", "好", "好=佳\r\n佳=美", "美"},
      {"chained entries split by a lone CR", "好", "好=佳\r佳=美", "美"},
      {"later entry sees earlier result only", "佳好", "佳=美\r\n好=佳", "美佳"},
      {"letter case ignored, blanks trimmed", "apple APPLE Apple aPpLe", "Apple = Pear", "Pear Pear Pear Pear"},
      {"first = splits", "a-a", "a=b=c", "b=c-b=c"},
      {"line without = and empty old word change nothing", "abc x", "abc\r\n=x\r\n  =y", "abc x"},
      {"tabs removed before reading", "旧的", "旧\t=新", "新的"},
      {"vertical tab and form feed removed", "旧的", "\v旧\f=新", "新的"},
      {"empty and odd lines skipped", "春天", "\r\n\r\n  \r\n春=秋\r\n\r\n", "秋天"},
      {"new word may be empty", "的确的", "的=", "确"},
      {"replacement is not rescanned by its entry", "aaa", "aa=a", "aa"},
      {"leftmost occurrences, no overlap", "ababa", "aba=X", "Xba"},
      {"new word blanks trimmed, inner kept", "猫", "猫=  大 猫 ", "大 猫"},
      {"full-width letters fold", "ＡＢＣ和ａｂｃ", "ａｂｃ=x", "x和x"},
      {"Greek and Cyrillic letters fold", "ΑΒΓ МИР", "αβγ=abc\nмир=world", "abc world"},
      {"Latin-1 letters fold", "ÉCOLE école", "école=学校", "学校 学校"},
      {"Chinese text is compared exactly", "中文中", "中=汉", "汉文汉"},
      {"no entry occurs", "今天天气很好", "明天=后天", "今天天气很好"},
  };
  return cases;
}

// Each case goes through three paths: the plain sequential rewrite, ApplySynonyms with its default
// piece size, and a piece size of 1 so that every multi-byte word crosses a border.
TEST(SynonymRewriteTest, CaseTable) {
  for (const RewriteCase& c : RewriteCases()) {
    SCOPED_TRACE(c.label);
    const auto entries = ParseSynonymList(c.words);
    EXPECT_EQ(ApplySynonymsSequential(c.text, entries), c.expected);
    // value_or turns a cancelled result into a string that can never equal an expected output, so
    // cancellation shows as a mismatch.
    EXPECT_EQ(ApplySynonyms(c.text, entries).value_or("<cancelled>"), c.expected);
    EXPECT_EQ(ApplySynonyms(c.text, entries, nullptr, 1).value_or("<cancelled>"), c.expected);
  }
}

TEST(SynonymRewriteTest, ParseKeepsOrderAndTrims) {
  // Of five lines, "no equals" has no '=' and "=x" has an empty old word, so three entries remain;
  // "B\t= c=d " loses its tab and blanks and splits only at the first '='.
  const auto entries = ParseSynonymList(" 甲 = 乙 \r\nno equals\nB\t= c=d \r\n=x\r\n丙=");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].old_word, "甲");
  EXPECT_EQ(entries[0].new_word, "乙");
  EXPECT_EQ(entries[1].old_word, "B");
  EXPECT_EQ(entries[1].new_word, "c=d");
  EXPECT_EQ(entries[2].old_word, "丙");
  EXPECT_EQ(entries[2].new_word, "");
}

// Folding must keep the byte length, for example Ÿ (2 bytes) becomes ÿ (2 bytes). ĸ has no
// capital, × is not a letter, and stray bytes that are not valid UTF-8 pass through unchanged.
TEST(SynonymRewriteTest, FoldKeepsLengthAndNonLetters) {
  const std::string text = "AbZ ÀÞ× Ā ĸ Ÿ ΑΩ ЀЯ ⅠⅯ ＡＺ 中文 \xff\xc3";
  const std::string folded = FoldSynonymCase(text);
  EXPECT_EQ(folded.size(), text.size());
  EXPECT_EQ(folded, "abz àþ× ā ĸ ÿ αω ѐя ⅰⅿ ａｚ 中文 \xff\xc3");
}

// Random texts and lists over a small alphabet (so words collide, chain and
// overlap often), compared with the plain algorithm, with the default piece
// size and with tiny pieces that put words across piece borders.
TEST(SynonymRewriteTest, MatchesSequentialOnRandomInput) {
  // Upper and lower pairs in ASCII, full-width and Greek make folding decide most matches; the
  // blank tests trimming inside random words.
  const std::vector<std::string> alphabet = {"a", "A", "b", "B", "好", "佳", "ｃ", "Ｃ", "α", "Α", " "};
  // A fixed seed makes a failing round reproducible from the round number in the message.
  std::mt19937 rng(20240611);
  auto word = [&](int min_len, int max_len) {
    std::string w;
    const int len = std::uniform_int_distribution<int>(min_len, max_len)(rng);
    for (int k = 0; k < len; ++k) w += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    return w;
  };
  for (int round = 0; round < 3000; ++round) {
    // Every 50th round uses a long text and up to 300 entries.
    const bool big = round % 50 == 0;
    const std::string text = word(0, big ? 6000 : 120);
    std::vector<SynonymEntry> entries;
    const int count = std::uniform_int_distribution<int>(1, big ? 300 : 25)(rng);
    int growing = 0;  // a few entries may lengthen the text; more would let it explode
    for (int e = 0; e < count; ++e) {
      const std::string old_word = word(1, 4);
      const int old_len = static_cast<int>(old_word.size());
      // At most six entries per list may grow the text. Every other entry has its new word redrawn
      // until it is no longer in bytes than its old word.
      const bool grow = growing < 6 && std::uniform_int_distribution<int>(0, 3)(rng) == 0;
      growing += grow;
      std::string new_word = word(0, 5);
      while (!grow && static_cast<int>(new_word.size()) > old_len) new_word = word(0, 4);
      entries.push_back({old_word, new_word});
    }
    const std::string expected = ApplySynonymsSequential(text, entries);
    // A random piece size from 1 to 9 bytes puts borders inside the multi-byte letters and words.
    const std::size_t chunk = std::uniform_int_distribution<std::size_t>(1, 9)(rng);
    ASSERT_EQ(ApplySynonyms(text, entries).value_or("<cancelled>"), expected) << "round " << round;
    ASSERT_EQ(ApplySynonyms(text, entries, nullptr, chunk).value_or("<cancelled>"), expected)
        << "round " << round << " chunk " << chunk;
  }
}

TEST(SynonymRewriteTest, CancelStopsTheWork) {
  std::atomic<bool> cancel{true};
  // The flag is already set before the call, so no result may be produced even for a one-character
  // text.
  EXPECT_FALSE(ApplySynonyms("好", ParseSynonymList("好=佳"), &cancel).has_value());
}

// A list whose every entry rewrites the whole text: far more work than a
// second allows.
std::string SlowList() {
  // With a text of 200000 'a', the alternating a=b and b=a entries each rewrite every character,
  // so no entry is ever a no-op.
  std::string words;
  for (int k = 0; k < 200000; ++k) words += k % 2 == 0 ? "a=b\r\n" : "b=a\r\n";
  return words;
}

// recorder_ is built from sink_, so sink_ must stay declared before it; recorder_ captures the
// lines ReplaceSynonyms logs.
class ReplaceSynonymsTest : public ::testing::Test {
 protected:
  run::RunState state_;
  run::LogSink sink_;
  run::LogRecorder recorder_{sink_};
};

// The last argument is the time-out in seconds. A completed job logs nothing and must not leave
// the response timer counting.
TEST_F(ReplaceSynonymsTest, ReturnsWorkerResult) {
  SynonymWorker worker;
  EXPECT_EQ(ReplaceSynonyms(worker, "好天气", "好=佳\r\n佳=美", state_, sink_, 60), "美天气");
  EXPECT_EQ(ReplaceSynonyms(worker, "Apple pie", "apple=Pear", state_, sink_, 60), "Pear pie");
  EXPECT_TRUE(recorder_.Lines().empty());
  EXPECT_FALSE(state_.ResponseTimerCounting());
}

TEST_F(ReplaceSynonymsTest, EmptyTextOrListLeavesWorkerAlone) {
  std::atomic<int> jobs{0};
  // The hook counts jobs started by the worker; an empty text or an empty list must return at once
  // without starting one.
  SynonymWorker worker([&](std::uint64_t) { ++jobs; });
  EXPECT_EQ(ReplaceSynonyms(worker, "好", "", state_, sink_, 60), "好");
  EXPECT_EQ(ReplaceSynonyms(worker, "", "好=佳", state_, sink_, 60), "");
  EXPECT_EQ(jobs.load(), 0);
}

TEST_F(ReplaceSynonymsTest, TimeOutKeepsTextAndNextCallGetsItsOwnResult) {
  SynonymWorker worker;
  const std::string text(200000, 'a');
  const auto started = std::chrono::steady_clock::now();
  // A 1-second time-out returns the original text, and the 10-second bound shows the call does not
  // wait for the slow job to finish.
  EXPECT_EQ(ReplaceSynonyms(worker, text, SlowList(), state_, sink_, 1), text);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_EQ(recorder_.Lines(Pane::kWork).size(), 1u);
  EXPECT_EQ(recorder_.Lines(Pane::kWork)[0].text, "状态：同义词替换超时");
  EXPECT_EQ(recorder_.Lines(Pane::kWork)[0].colour, Colour::kBlue);

  // Clearing lets the second call be judged on its own lines only.
  recorder_.Clear();
  EXPECT_EQ(ReplaceSynonyms(worker, "好", "好=佳", state_, sink_, 5), "佳");
  EXPECT_TRUE(recorder_.Lines().empty());
}

// A job held past its time-out finishes late; its result must not be taken
// by the next call, which waits for the worker and gets its own result.
TEST_F(ReplaceSynonymsTest, LateResultOfAbandonedJobIsDiscarded) {
  std::atomic<std::uint64_t> first_job{0};
  // Only the first job wins the compare-exchange and sleeps 1.6 s, past its 1 s time-out; later
  // jobs run without delay.
  SynonymWorker worker([&](std::uint64_t job) {
    std::uint64_t expected = 0;
    if (first_job.compare_exchange_strong(expected, job))
      std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  });
  EXPECT_EQ(ReplaceSynonyms(worker, "旧文", "旧=LATE", state_, sink_, 1), "旧文");
  EXPECT_TRUE(recorder_.Contains(Pane::kWork, "状态：同义词替换超时"));
  recorder_.Clear();
  // The 5 s budget covers the rest of the sleep plus the new job. Getting "新文" rather than the
  // LATE rewrite shows the stale result was dropped.
  EXPECT_EQ(ReplaceSynonyms(worker, "旧文", "旧=新", state_, sink_, 5), "新文");
  EXPECT_TRUE(recorder_.Lines().empty());
}

TEST_F(ReplaceSynonymsTest, StopKeepsTextWithRedLine) {
  SynonymWorker worker;
  // A stop request 100 ms in must end the wait with one red line instead of the time-out line.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state_.RequestStop();
  });
  const std::string text(200000, 'a');
  EXPECT_EQ(ReplaceSynonyms(worker, text, SlowList(), state_, sink_, 1), text);
  stopper.join();
  ASSERT_EQ(recorder_.Lines(Pane::kWork).size(), 1u);
  EXPECT_EQ(recorder_.Lines(Pane::kWork)[0].text, "状态：中止运行");
  EXPECT_EQ(recorder_.Lines(Pane::kWork)[0].colour, Colour::kRed);
  EXPECT_FALSE(state_.ResponseTimerCounting());
}

// The one-second tick advances the ResponseTimer; the wait honours it.
TEST_F(ReplaceSynonymsTest, ResponseTimerEndsTheWait) {
  SynonymWorker worker;
  std::atomic<bool> ticking{true};
  // Every 20 ms adds ten response seconds, so the 30-second budget runs out after roughly 60 ms of
  // wall time, well within the 5 s bound.
  std::thread tick([&] {
    while (ticking) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (int k = 0; k < 10; ++k) state_.CountResponseSecond();
    }
  });
  const std::string text(200000, 'a');
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ReplaceSynonyms(worker, text, SlowList(), state_, sink_, 30), text);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The tick loop is stopped before the join, or the join would never return.
  ticking = false;
  tick.join();
  EXPECT_TRUE(recorder_.Contains(Pane::kWork, "状态：同义词替换超时"));
}

}  // namespace
}  // namespace kestrin::collect
