/*
 * Builds and runs the SQL behind the article grids on table list, and the plan filter's list of
 * plans. ListArticleIds turns an ArticleFilter into a where clause (WhereClause) and an order by
 * (OrderColumn), then binds only the parameters that clause named (BindFilter). ReadArticles
 * fetches whole rows for the ids a grid shows. MarkArticles, SettlePostsInDoubt and DeleteArticles
 * each reuse one prepared statement across the ids inside a Transaction and sum db.Changes().
 */
#include "storage/article_queries.h"

#include "storage/database.h"
#include "storage/errflag.h"

namespace kestrin::storage {
namespace {

// Texts sort by their bytes on both engines (code point order in UTF-8),
// as SQLite does; a server database's own collation would sort them by
// language rules.
std::string_view OrderColumn(const Database& db, ArticleOrder order) {
  // db.Sql takes the SQLite text first and the server text second, so only the two text columns
  // get a byte-order collation on a server.
  switch (order) {
    case ArticleOrder::kId: return "id";
    case ArticleOrder::kPlan: return "planid";
    case ArticleOrder::kTitle: return db.Sql("title", "title collate \"C\"");
    case ArticleOrder::kLink: return db.Sql("link", "link collate \"C\"");
    case ArticleOrder::kPostTime: return "posttime";
    case ArticleOrder::kChk: return "chkflag";
    case ArticleOrder::kErr: return "errflag";
    case ArticleOrder::kAction: return "actionflag";
    case ArticleOrder::kPost: return "postflag";
    // Rows with no postedtime sort by their queue time among the posted ones.
    case ArticleOrder::kPostedTime: return "coalesce(postedtime, posttime)";
  }
  return "id";
}

// Booleans may be stored as -1 by older files: test "<>0" rather than "=1".
std::string WhereClause(const Database& db, const ArticleFilter& f) {
  std::string where;
  // The first condition gets " where " and later ones get " and ", so an empty filter yields an
  // empty string and every row is listed.
  auto add = [&where](std::string_view condition) {
    where += where.empty() ? " where " : " and ";
    where += condition;
  };
  if (f.postflag) add(*f.postflag ? "postflag<>0" : "postflag=0");
  if (f.actionflag) add(*f.actionflag ? "actionflag<>0" : "actionflag=0");
  if (f.chkflag) add(*f.chkflag ? "chkflag<>0" : "chkflag=0");
  // These named parameters are bound in BindFilter under the same names and conditions, so a
  // condition added here needs its Bind there.
  if (f.planid) add("planid=:planid");
  if (f.errflag) add("errflag=:errflag");
  if (f.posttime_from) add(f.range_on_posted ? "coalesce(postedtime, posttime)>=:timestart" : "posttime>=:timestart");
  if (f.posttime_to) add(f.range_on_posted ? "coalesce(postedtime, posttime)<=:timeend" : "posttime<=:timeend");
  // Letter case is folded for ASCII letters only, as SQLite's lower() does:
  // the same rows match on both engines.
  if (f.title_contains)
    add(db.Sql("instr(lower(title),lower(:title))<>0",
               "strpos(lower(title collate \"C\"),lower(cast(:title as text) collate \"C\"))<>0"));
  return where;
}

// Binds exactly what WhereClause and ListArticleIds put in the text; limit is bound only when it
// is above 0, matching the " limit :limit" suffix.
void BindFilter(Statement& st, const ArticleFilter& f) {
  if (f.planid) st.Bind("planid", *f.planid);
  if (f.errflag) st.Bind("errflag", *f.errflag);
  if (f.posttime_from) st.Bind("timestart", *f.posttime_from);
  if (f.posttime_to) st.Bind("timeend", *f.posttime_to);
  if (f.title_contains) st.Bind("title", *f.title_contains);
  if (f.limit > 0) st.Bind("limit", f.limit);
}

ArticleRow ReadRow(const Statement& st) {
  ArticleRow r;
  r.id = st.Int("id");
  r.planid = st.Int("planid");
  r.title = st.Text("title");
  r.link = st.Text("link");
  r.listlink = st.Text("listlink");
  r.litpic = st.Text("litpic");
  r.chkflag = st.Bool("chkflag");
  r.actionflag = st.Bool("actionflag");
  r.postflag = st.Bool("postflag");
  r.errflag = static_cast<int>(st.Int("errflag"));
  r.posttime = st.Text("posttime");
  r.postedtime = st.Text("postedtime");
  return r;
}

}  // namespace

bool ListArticleIds(Database& db, const ArticleFilter& filter, std::vector<int64_t>& ids,
                    std::string* error) {
  ids.clear();
  // Empty values come first going up and last going down on both engines
  // (a server's default is the other way round).
  std::string sql = "select id from list" + WhereClause(db, filter) + " order by " +
                    std::string(OrderColumn(db, filter.order)) + (filter.descending ? " desc nulls last" : " nulls first");
  // id breaks ties in the same direction, so rows with equal sort keys keep one order from listing
  // to listing.
  if (filter.order != ArticleOrder::kId) sql += filter.descending ? ", id desc" : ", id";
  if (filter.limit > 0) sql += " limit :limit";
  Statement st = db.Prepare(sql);
  if (!st.ok()) {
    if (error) *error = st.error().empty() ? db.error() : st.error();
    return false;
  }
  BindFilter(st, filter);
  while (st.Step()) ids.push_back(st.Int(0));
  // A false from Step means either the end of rows or a failure, and a non-empty st.error() tells
  // them apart.
  if (!st.error().empty()) {
    if (error) *error = st.error();
    return false;
  }
  return true;
}

std::vector<std::optional<ArticleRow>> ReadArticles(Database& db, std::span<const int64_t> ids) {
  // Starts as one nullopt per id, so a failed prepare returns all nullopt and an id whose row is
  // gone keeps its nullopt.
  std::vector<std::optional<ArticleRow>> rows(ids.size());
  Statement st = db.Prepare("select * from list where id=:id");
  if (!st.ok()) return rows;
  for (size_t i = 0; i < ids.size(); ++i) {
    st.Reset();
    st.Bind("id", ids[i]);
    if (st.Step()) rows[i] = ReadRow(st);
  }
  st.Reset();
  return rows;
}

bool SetArticleTitle(Database& db, int64_t id, const std::string& title) {
  Statement st = db.Prepare("update list set title=:title where id=:id");
  st.Bind("title", title).Bind("id", id);
  // Changes() == 1 turns an update that matched no row into false, even though Exec succeeded.
  return st.Exec() && db.Changes() == 1;
}

bool SetArticleLink(Database& db, int64_t id, const std::string& link) {
  Statement st = db.Prepare("update list set link=:link where id=:id");
  st.Bind("link", link).Bind("id", id);
  return st.Exec() && db.Changes() == 1;
}

int MarkArticles(Database& db, std::span<const int64_t> ids, const FlagChange& change) {
  if (!change.actionflag && !change.postflag) return 0;
  std::string sets;
  if (change.actionflag) sets += "actionflag=:actionflag";
  if (change.postflag) sets += std::string(sets.empty() ? "" : ",") + "postflag=:postflag";
  // The user's mark takes the row out of the run's hands.
  sets += ",claimedby='',claimstage=0,uploadpending='',doubtby=''";
  // Marking posted stamps the database's now; otherwise postedtime is cleared for actionflag false
  // or postflag false. For example, {actionflag=true} alone keeps postedtime and {postflag=false}
  // nulls it.
  if (change.postflag && *change.postflag)
    sets += std::string(",postedtime=") + std::string(db.Sql(kSqliteNow, kServerNow));
  else if ((change.actionflag && !*change.actionflag) || change.postflag)
    sets += ",postedtime=null";  // back in the queue, or no longer posted
  // The transaction may not become active; the loop then runs each update on its own.
  Transaction tx(db, true);
  Statement st = db.Prepare("update list set " + sets + " where id=:id");
  if (!st.ok()) return 0;
  int changed = 0;
  for (int64_t id : ids) {
    st.Reset();
    if (change.actionflag) st.Bind("actionflag", *change.actionflag);
    if (change.postflag) st.Bind("postflag", *change.postflag);
    st.Bind("id", id);
    // A failed Exec adds nothing and the loop goes on, so the sum counts only rows found and
    // written.
    if (st.Exec()) changed += db.Changes();
  }
  if (!tx.active()) return changed;  // ran row by row without a transaction
  // A failed commit reports 0 instead of the counted rows.
  return tx.Commit() ? changed : 0;
}

int SettlePostsInDoubt(Database& db, std::span<const int64_t> ids, bool posted) {
  Transaction tx(db, true);
  // Both statements check errflag=:doubt and postflag=0 again, so an id already settled or posted
  // is left alone and not counted.
  Statement st = db.Prepare(
      posted ? "update list set postflag=1, actionflag=1, errflag=0, doubtby='', postedtime=" +
                   std::string(db.Sql(kSqliteNow, kServerNow)) +
                   " where id=:id and errflag=:doubt and postflag=0"
             : std::string("update list set actionflag=0, errflag=0, claimedby='', claimstage=0, doubtby='', "
                           "postedtime=null where id=:id and errflag=:doubt and postflag=0"));
  if (!st.ok()) return 0;
  int changed = 0;
  for (int64_t id : ids) {
    st.Reset();
    st.Bind("id", id).Bind("doubt", static_cast<int>(kErrPostInDoubt));
    if (st.Exec()) changed += db.Changes();
  }
  if (!tx.active()) return changed;
  return tx.Commit() ? changed : 0;
}

int DeleteArticles(Database& db, std::span<const int64_t> ids) {
  Transaction tx(db, true);
  Statement st = db.Prepare("delete from list where id=:id");
  if (!st.ok()) return 0;
  int deleted = 0;
  for (int64_t id : ids) {
    st.Reset();
    st.Bind("id", id);
    if (st.Exec()) deleted += db.Changes();
  }
  if (!tx.active()) return deleted;
  return tx.Commit() ? deleted : 0;
}

bool ClearArticles(Database& db, bool posted) {
  // Uses <>0 and =0 like WhereClause, so rows stored as -1 count as posted.
  Statement st = db.Prepare(posted ? "delete from list where postflag<>0"
                                   : "delete from list where postflag=0");
  return st.Exec();
}

std::vector<PlanChoice> ListPlanNames(Database& db) {
  std::vector<PlanChoice> plans;
  Statement st = db.Prepare("select id,name from plan order by sn,id");
  while (st.Step()) plans.push_back({st.Int("id"), st.Text("name")});
  return plans;
}

}  // namespace kestrin::storage
