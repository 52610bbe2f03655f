// Queries behind the window's grids: the article queue shown row by row on
// demand, the marks and deletions of the article windows, and the plan list
// of their plan filters. Every value is a bound parameter.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrin::storage {

class Database;

struct ArticleRow {
  int64_t id = 0;
  int64_t planid = 0;
  std::string title, link, listlink, litpic;
  bool chkflag = false, actionflag = false, postflag = false;
  int errflag = 0;
  std::string posttime;    // "YYYY-MM-DD HH:MM:SS": when it was queued
  std::string postedtime;  // when the posted mark was written; empty when not recorded
};

// kPostedTime sorts by the post time, the queue time where none was recorded.
enum class ArticleOrder { kId, kPlan, kTitle, kLink, kPostTime, kChk, kErr, kAction, kPost, kPostedTime };

// Which rows of `list` a grid shows. Every set condition must hold.
struct ArticleFilter {
  std::optional<bool> postflag, actionflag, chkflag;
  std::optional<int64_t> planid;
  std::optional<int> errflag;
  std::optional<std::string> posttime_from, posttime_to;  // inclusive, "YYYY-MM-DD HH:MM:SS"
  // The range applies to the post time (the queue time where none was
  // recorded) rather than the queue time.
  bool range_on_posted = false;
  std::optional<std::string> title_contains;              // ASCII letter case ignored
  int64_t limit = 0;                                      // 0: every row
  ArticleOrder order = ArticleOrder::kId;
  bool descending = false;
};

// Ids of the matching rows in display order. False (with *error) when the
// query fails.
bool ListArticleIds(Database& db, const ArticleFilter& filter, std::vector<int64_t>& ids,
                    std::string* error = nullptr);

// Reads the rows of the given ids, one result per id in the same order;
// nullopt for an id whose row has gone.
std::vector<std::optional<ArticleRow>> ReadArticles(Database& db, std::span<const int64_t> ids);

// Changes one row. False when the row could not be written.
bool SetArticleTitle(Database& db, int64_t id, const std::string& title);
bool SetArticleLink(Database& db, int64_t id, const std::string& link);

struct FlagChange {
  std::optional<bool> actionflag, postflag;
};
// Sets flags on every given row in one transaction; a row that fails is
// skipped; a posted mark records its time in postedtime, a row sent back to
// the queue or unmarked as posted loses it. Returns the number of rows
// changed.
int MarkArticles(Database& db, std::span<const int64_t> ids, const FlagChange& change);
// Settles posts in doubt (errflag 11, not posted) among the given rows: as
// published (postflag and actionflag true, errflag 0, postedtime now), or
// back into the queue to be sent again (actionflag false, errflag 0, no
// postedtime). Other rows are left
// alone. Returns the number of rows settled.
int SettlePostsInDoubt(Database& db, std::span<const int64_t> ids, bool posted);
// Deletes the given rows; returns how many went.
int DeleteArticles(Database& db, std::span<const int64_t> ids);
// Deletes every published (posted true) or every unpublished row.
bool ClearArticles(Database& db, bool posted);


struct PlanChoice {
  int64_t id = 0;
  std::string name;
};
// Every plan, ordered by sn then id (the plan filters).
std::vector<PlanChoice> ListPlanNames(Database& db);

}  // namespace kestrin::storage
