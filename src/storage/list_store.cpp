#include "storage/list_store.h"

#include <algorithm>

#include "storage/database.h"

namespace kestrin::storage {

std::optional<int> FirstQueuedArticle(Database& db, std::optional<int> planid) {
  Statement st = planid ? db.Prepare(
                              "select id from list where actionflag=0 and planid=:planid "
                              "order by id limit 1")
                        : db.Prepare("select id from list where actionflag=0 order by id limit 1");
  if (planid) st.Bind("planid", *planid);
  if (!st.Step()) return std::nullopt;
  return static_cast<int>(st.Int("id"));
}

std::optional<int> FirstQueuedArticleOf(Database& db, const std::vector<int>& planids,
                                        const std::vector<int>& skip) {
  Statement st = db.Prepare(
      "select id, planid from list where actionflag=0 and id>:after order by id limit 200");
  int after = -1;
  while (true) {
    st.Reset();
    st.Bind("after", after);
    bool any = false;
    while (st.Step()) {
      any = true;
      int id = static_cast<int>(st.Int("id"));
      int plan = static_cast<int>(st.Int("planid"));
      after = id;
      if (std::find(planids.begin(), planids.end(), plan) == planids.end()) continue;
      if (std::find(skip.begin(), skip.end(), id) != skip.end()) continue;
      return id;
    }
    if (!any) return std::nullopt;
  }
}

bool MarkArticle(Database& db, int id, int errflag, bool set_chkflag, bool set_postflag,
                 std::string* error) {
  Statement st = db.Prepare(
      "update list set actionflag=1, errflag=:errflag, "
      "chkflag=case when :chk then 1 else chkflag end, "
      "postflag=case when :post then 1 else postflag end where id=:id");
  st.Bind("errflag", errflag).Bind("chk", set_chkflag).Bind("post", set_postflag).Bind("id", id);
  if (!st.Exec()) {
    if (error) *error = st.error().empty() ? db.error() : st.error();
    return false;
  }
  if (db.Changes() == 0) {
    if (error) *error = "no row " + std::to_string(id);
    return false;
  }
  return true;
}

std::vector<QueueRow> ListQueue(Database& db, std::optional<int> planid, bool pending_only,
                                int limit) {
  std::string sql = "select * from list where 1=1";
  if (planid) sql += " and planid=:planid";
  if (pending_only) sql += " and actionflag=0";
  sql += " order by id";
  if (limit > 0) sql += " limit :limit";
  Statement st = db.Prepare(sql);
  if (planid) st.Bind("planid", *planid);
  if (limit > 0) st.Bind("limit", limit);
  std::vector<QueueRow> rows;
  while (st.Step()) {
    QueueRow r;
    r.id = static_cast<int>(st.Int("id"));
    r.planid = static_cast<int>(st.Int("planid"));
    r.title = st.Text("title");
    r.link = st.Text("link");
    r.postflag = st.Bool("postflag");
    r.chkflag = st.Bool("chkflag");
    r.actionflag = st.Bool("actionflag");
    r.errflag = static_cast<int>(st.Int("errflag"));
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace kestrin::storage
