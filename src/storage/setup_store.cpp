/*
 * Sets up groups and plans for the headless program. It finds groups of a kind by id or by name,
 * inserts groups and plans, and stores the ticked plans. The kind is lowercased before it is
 * compared with lower(g_type), so the letter case of stored types does not matter, and new groups
 * are always stored with the kind in lowercase. Each insert or update reports failure as 0 or
 * false, with a message built by DescribeFailure from the statement's code and text.
 */
#include "storage/setup_store.h"

#include "storage/database.h"

namespace kestrin::storage {
namespace {

// Only ASCII letters are changed. Other bytes, such as those of UTF-8 text, pass through
// unchanged.
std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool GroupOfKindExists(Database& db, std::string_view kind, int64_t g_id) {
  Statement st = db.Prepare("select count(*) from Glist where G_id=:g and lower(g_type)=:kind");
  st.Bind("g", g_id).Bind("kind", LowerAscii(kind));
  return st.Step() && st.Int(0) > 0;
}

// All groups with the name are returned, in ascending id order, so a name used twice gives two
// ids. No match gives an empty list.
std::vector<int64_t> GroupsNamed(Database& db, std::string_view kind, std::string_view name) {
  std::vector<int64_t> ids;
  Statement st = db.Prepare(
      "select G_id from Glist where G_name=:name and lower(g_type)=:kind order by G_id");
  st.Bind("name", name).Bind("kind", LowerAscii(kind));
  while (st.Step()) ids.push_back(st.Int(0));
  return ids;
}

// Returns 0 on failure. Otherwise it returns the new row's id as reported by LastInsertId.
int64_t CreateGroup(Database& db, std::string_view kind, std::string_view name, std::string* message) {
  Statement st = db.Prepare("insert into Glist (G_name, g_type) values (:name, :kind)");
  st.Bind("name", name).Bind("kind", LowerAscii(kind));
  if (!st.Exec()) {
    if (message) *message = "无法创建分组：" + DescribeFailure(st.error_code(), st.error());
    return 0;
  }
  return db.LastInsertId();
}

// Only the listed columns are written. Timing, checking and posting options take the table's
// column defaults.
int64_t InsertPlan(Database& db, const NewPlan& plan, std::string* message) {
  Statement st = db.Prepare(
      "insert into plan (name, g_id, rulecj, rulemg, rulepost, plandelay, filepath) "
      "values (:name, :g, :cj, :mg, :post, :delay, :path)");
  st.Bind("name", plan.name).Bind("g", plan.g_id).Bind("cj", plan.rulecj).Bind("mg", plan.rulemg);
  st.Bind("post", plan.rulepost).Bind("delay", plan.plandelay).Bind("path", plan.filepath);
  if (!st.Exec()) {
    if (message) *message = "无法添加方案：" + DescribeFailure(st.error_code(), st.error());
    return 0;
  }
  return db.LastInsertId();
}

bool SaveTickedPlans(Database& db, std::string_view recplansel, std::string* message) {
  // Has no where clause, so it changes every row of base. Unlike WriteSettingColumn, it inserts no
  // row when base is empty.
  Statement st = db.Prepare("update base set recplansel=:sel");
  st.Bind("sel", recplansel);
  if (!st.Exec()) {
    if (message) *message = "无法保存勾选的方案：" + DescribeFailure(st.error_code(), st.error());
    return false;
  }
  return true;
}

}  // namespace kestrin::storage
