// The collection rule's step tests: each tries one stage of a rule and shows
// what the stage yields as coloured lines of the information window. Three
// tests work online along the list stages (they take the rule's next list
// page, fetch it and read it); the others work offline on a page source, an
// address or a text that the user gives.
//
// The tests talk to their front through StepTestIo only: the window shows
// the lines in its information window and asks with its dialogs, the headless
// program prints them and reads the input from a file, an address or stdin.
#pragma once

#include <functional>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::net {
class HttpClient;
}
namespace kestrin::run {
class RunState;
}
namespace kestrin::storage {
class Database;
}

namespace kestrin::collect {

enum class StepColour { kRed, kPurple, kBlue, kTeal, kMaroon, kBlack, kGreen };

struct StepLine {
  std::string text;
  StepColour colour = StepColour::kBlack;
  bool operator==(const StepLine&) const = default;
};

// 88 "=" and CR LF: the end of a result.
std::string StepSeparator();
// 88 "-": between the parts of a result.
std::string StepDash();

enum class StepStage {
  kListArea,        // online, up to the list area (RLlist)
  kListAnalysis,    // online, up to the list analysis (RLlisttitle)
  kListCompose,     // online, up to the article address composition (Urlfile)
  kDataItem,        // a data item's rule
  kSubPageAddress,  // a collection page's next-level address rule
  kSubPageCompose,  // ... and its composition
  kPageArea,        // RLpage
  kPageLinks,       // RLpageurl (runs the page area test first)
  kPageCompose,     // URLpage (runs the page link test first)
  kUrlDecompose,    // subpageRL2
  kLogicalCompose,  // subpageurl2 with subpagestart/end/step (runs the decomposition first)
  kTidyGroup,       // a tidy group's rows
};

// The stage's word ("list-area", ...) and back.
const char* StepStageWord(StepStage stage);
std::optional<StepStage> StepStageFromWord(std::string_view word);
bool IsOnlineStage(StepStage stage);

// What a test works on: the editor's values as they show (saved or not); the
// online tests read the saved rule `rule_id` instead.
struct StepTestInput {
  StepStage stage = StepStage::kListArea;
  int rule_id = 0;
  // kDataItem
  std::string item_name, item_pattern;
  bool item_multiple = false;  // 匹配多条内容
  // kSubPageAddress, kSubPageCompose
  std::string page_name, page_rule, page_compose;
  // kPageArea .. kPageCompose
  std::string RLpage, RLpageurl, URLpage;
  // kUrlDecompose, kLogicalCompose
  std::string subpageRL2, subpageurl2, subpagestart, subpageend, subpagestep;
  // kPageArea .. kLogicalCompose: the pages found would reach an item that
  // keeps only its first match (ContentPagesKeepFirstOnly); the test says so
  // under its result.
  bool content_keeps_first = false;
  // kTidyGroup: the group's name and its rows (原文代码, 替换为)
  std::string group_name;
  std::vector<std::pair<std::string, std::string>> group_rows;
};

// How a test ended.
enum class StepEnd {
  kResult,     // it showed what the stage yields
  kEmpty,      // it ran and the stage yielded nothing ("无数据")
  kError,      // a red line or a message ended it (a missing field or input)
  kCancelled,  // the input was abandoned (取消)
  kStopped,    // the stop flag ended it
};

struct StepOutcome {
  StepEnd end = StepEnd::kResult;
  // kTidyGroup: the row (from 1) whose 原文代码 is empty; 0 otherwise. The
  // editor focuses that cell.
  int bad_row = 0;
};

// The front of a test. Every member may be left empty.
struct StepTestIo {
  // The busy flag (set while a test runs; a line is written only while it is
  // set) and the stop flag. Closing the information window ends the work
  // (EndWork: busy cleared, stop set).
  run::RunState* state = nullptr;
  // The caller has set the busy flag already (BeginWork, as a test is asked
  // for on one thread and run on another): a close in between is not undone.
  bool begun = false;
  // A line of the information window.
  std::function<void(const StepLine&)> line;
  // A message box.
  std::function<void(const std::string&)> message;
  // Asks for the test input under `caption`; nullopt when abandoned (取消).
  std::function<std::optional<std::string>(const std::string& caption)> ask;
  // A line of the main window's information log (the fetch retry lines).
  std::function<void(const std::string&)> info_log;
  // The busy cursor while the list page is fetched.
  std::function<void(bool)> fetching;
};

// What the online tests need besides the io: the database that holds the
// rule (its list position is advanced as a run does) and the HTTP client
// (its run state should be io.state, so that a stop ends a fetch; the retry
// lines its attempt loop writes to its log are passed on to io.info_log).
struct StepOnline {
  storage::Database* db = nullptr;
  net::HttpClient* client = nullptr;
};

// Runs one test from its start to its end, with the busy flag set meanwhile
// (io.state must be given; the flag is set here unless io.begun) and cleared
// at the end. An online stage without `online` ends at once
// with kError.
StepOutcome RunStepTest(const StepTestInput& input, StepTestIo& io, const StepOnline& online = {});

// The addresses of the logical page composition: one per number from start
// to end (upwards or downwards by |step|, 0 counting as 1), every
// "<%fileid%>" of `compose` (any case) replaced by `address` and every
// "<%step%>" by the number. The first number is the start text as written;
// the others are zero-padded to the length of the start text (upwards) or of
// the end text (downwards). At most `limit` addresses; `capped` tells that
// numbers were left out.
std::vector<std::string> ComposeLogicalPages(const std::string& compose, const std::string& address,
                                             const std::string& start_text, long long start,
                                             const std::string& end_text, long long end, long long step,
                                             std::size_t limit, bool* capped = nullptr);

// The most addresses the logical composition test lists.
inline constexpr std::size_t kMaxLogicalPages = 10000;

}  // namespace kestrin::collect
