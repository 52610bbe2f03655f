/*
 * Reads plans and their groups through Database and Statement. LoadPlanTreeRows joins groups to
 * plans and then re-sorts the rows with PlanTreeLess. PlanName looks up one plan's name by id.
 * ListPlans adds each plan's group name and its count of list rows with actionflag 0.
 */
#include "storage/plan_store.h"

#include <algorithm>

#include "storage/database.h"

namespace kestrin::storage {

std::vector<PlanTreeRow> LoadPlanTreeRows(Database& db) {
  std::vector<PlanTreeRow> rows;
  // The inner join drops plans with no matching Glist row. The SQL order by G_id is then replaced
  // by the sort below.
  Statement st = db.Prepare(
      "select Glist.G_id as gid, Glist.G_name as gname, plan.id as pid, plan.name as pname "
      "from Glist inner join plan on Glist.G_id = plan.G_id order by Glist.G_id, plan.name");
  while (st.Step()) {
    PlanTreeRow row;
    row.group_id = static_cast<int>(st.Int("gid"));
    row.group_name = st.Text("gname");
    row.id = static_cast<int>(st.Int("pid"));
    row.name = st.Text("pname");
    rows.push_back(std::move(row));
  }
  // The tree sorts its nodes by text: groups by name, plans by name within.
  std::sort(rows.begin(), rows.end(), PlanTreeLess);
  return rows;
}

// The group id breaks ties between groups of equal name, so ("News", 3) rows all come before
// ("News", 7) rows.
bool PlanTreeLess(const PlanTreeRow& a, const PlanTreeRow& b) {
  if (a.group_name != b.group_name) return a.group_name < b.group_name;
  if (a.group_id != b.group_id) return a.group_id < b.group_id;
  if (a.name != b.name) return a.name < b.name;
  return a.id < b.id;
}

std::string PlanName(Database& db, std::string_view id) {
  Statement st = db.Prepare("select name from plan where id=:id");
  st.Bind("id", id);
  // No matching row gives an empty string.
  return st.Step() ? st.Text("name") : std::string();
}

std::vector<PlanSummary> ListPlans(Database& db) {
  std::vector<PlanSummary> plans;
  // "G_name is null" is false (0) for grouped plans, so plans with no group sort last. "pending"
  // counts only list rows whose actionflag is 0.
  Statement st = db.Prepare(
      "select plan.*, Glist.G_name as gname, "
      "(select count(*) from list where list.planid = plan.id and list.actionflag = 0) as pending "
      "from plan left join Glist on Glist.G_id = plan.G_id "
      "order by Glist.G_name is null, Glist.G_name, Glist.G_id, plan.name, plan.id");
  while (st.Step()) {
    PlanSummary p;
    p.id = static_cast<int>(st.Int("id"));
    p.group_name = st.Text("gname");
    p.name = st.Text("name");
    p.rulecj = static_cast<int>(st.Int("rulecj"));
    p.rulemg = static_cast<int>(st.Int("rulemg"));
    p.rulepost = static_cast<int>(st.Int("rulepost"));
    p.plandelay = static_cast<int>(st.Int("plandelay", 30));
    p.istime = st.Bool("istime");
    p.pending = static_cast<int>(st.Int("pending"));
    plans.push_back(std::move(p));
  }
  return plans;
}

}  // namespace kestrin::storage
