/*
 * Reads and writes the group trees of four kinds of items: collection rules, key rules, posting
 * rules and plans. kKinds maps each kind to the word stored in Glist.g_type and to the table that
 * holds its items. Groups live in Glist, and items point to their group through g_id. Table names
 * in the SQL are built only from kKinds, and names and ids are always bound, so no user text
 * becomes part of a statement. db.Sql chooses between two spellings of the same case-insensitive
 * match of g_type: "collate nocase", or lower() on both sides.
 */
#include "storage/tree_store.h"

#include <cctype>

#include "storage/database.h"

namespace kestrin::storage {
namespace {

struct KindInfo {
  TreeKind kind;
  const char* name;
  const char* table;
};
// KindFromName searches in this order. Each name is in lowercase, so a lowercased input matches it
// exactly.
constexpr KindInfo kKinds[] = {
    {TreeKind::kCj, "cj", "rule_c"},
    {TreeKind::kKey, "key", "rule_key"},
    {TreeKind::kPost, "post", "rule_post"},
    {TreeKind::kPlan, "plan", "plan"},
};

const KindInfo& Info(TreeKind kind) {
  for (const KindInfo& k : kKinds)
    if (k.kind == kind) return k;
  // Reached only for a TreeKind that has no entry, which then falls back to the first entry, cj
  // with table rule_c.
  return kKinds[0];
}

std::string Table(TreeKind kind) { return Info(kind).table; }

// A column name as an SQL identifier.
std::string Quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

const char* KindName(TreeKind kind) { return Info(kind).name; }
const char* KindTable(TreeKind kind) { return Info(kind).table; }

std::optional<TreeKind> KindFromName(std::string_view name) {
  std::string lower;
  // The bytes are cast to unsigned char before std::tolower, so bytes above 127 are passed
  // correctly. "Post" maps to kPost, and an unknown word gives nullopt.
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const KindInfo& k : kKinds)
    if (lower == k.name) return k.kind;
  return std::nullopt;
}

bool LoadTreeGroups(Database& db, TreeKind kind, std::vector<TreeGroup>& groups) {
  // The list is emptied first. A failure leaves it empty or partly filled, and the return value is
  // then false.
  groups.clear();
  Statement st = db.Prepare(
      db.Sql("select G_id, G_name from Glist where g_type = :kind collate nocase order by G_id",
             "select G_id, G_name from Glist where lower(g_type) = lower(:kind) order by G_id"));
  st.Bind("kind", KindName(kind));
  while (st.Step()) groups.push_back({st.Int("G_id"), st.Text("G_name")});
  return st.error().empty();
}

bool LoadTreeItems(Database& db, TreeKind kind, std::vector<TreeItem>& items) {
  items.clear();
  const std::string t = Table(kind);
  // The inner join leaves out items whose g_id matches no group of this kind. Items are sorted by
  // group, then by name inside each group.
  Statement st = db.Prepare("select Glist.G_id as gid, " + t + ".id as iid, " + t +
                            ".name as iname from Glist inner join " + t + " on Glist.G_id = " +
                            t + ".g_id where " +
                            std::string(db.Sql("Glist.g_type = :kind collate nocase",
                                               "lower(Glist.g_type) = lower(:kind)")) +
                            " order by Glist.G_id, " +
                            t + ".name");
  st.Bind("kind", KindName(kind));
  while (st.Step()) items.push_back({st.Int("iid"), st.Int("gid"), st.Text("iname")});
  return st.error().empty();
}

int CountKindRows(Database& db, TreeKind kind) {
  // A failed count gives 0, the same as an empty table.
  return static_cast<int>(db.QueryInt("select count(*) from " + Table(kind)).value_or(0));
}

std::optional<int64_t> AddTreeGroupRow(Database& db, TreeKind kind, const std::string& name) {
  Statement st = db.Prepare("insert into Glist (G_name, g_type) values (:name, :kind)");
  // KindName is already lowercase, so the type is stored in the same form that CreateGroup stores.
  st.Bind("name", name).Bind("kind", KindName(kind));
  if (!st.Exec()) return std::nullopt;
  return db.LastInsertId();
}

std::optional<int64_t> AddTreeItemRow(Database& db, TreeKind kind, int64_t group_id,
                                      const std::string& name) {
  Statement st = db.Prepare("insert into " + Table(kind) + " (name, g_id) values (:name, :g)");
  st.Bind("name", name).Bind("g", group_id);
  if (!st.Exec()) return std::nullopt;
  return db.LastInsertId();
}

std::optional<int64_t> CopyTreeItemRow(Database& db, TreeKind kind, int64_t source_id,
                                       const std::string& name) {
  const std::string t = Table(kind);
  std::string columns, values;
  // Copies every column except id, with name replaced by the bound new name. For columns id, name,
  // g_id and x, the statement is: insert into t ("name","g_id","x") select :name,"g_id","x" from t
  // where id = :id.
  for (const std::string& c : db.Columns(t)) {
    if (EqualsNoCase(c, "id")) continue;
    if (!columns.empty()) columns += ",";
    columns += Quoted(c);
    if (!values.empty()) values += ",";
    values += EqualsNoCase(c, "name") ? std::string(":name") : Quoted(c);
  }
  // A table with no column other than id has nothing to copy.
  if (columns.empty()) return std::nullopt;
  Statement st = db.Prepare("insert into " + t + " (" + columns + ") select " + values + " from " +
                            t + " where id = :id");
  st.Bind("name", name).Bind("id", source_id);
  // A source id that matches no row inserts 0 rows. Checking Changes stops the id of some earlier
  // insert from being returned in that case.
  if (!st.Exec() || db.Changes() != 1) return std::nullopt;
  return db.LastInsertId();
}

bool DeleteTreeItemRow(Database& db, TreeKind kind, int64_t id) {
  // Removes only the item. Articles of a plan are removed separately, by DeletePlanArticles.
  Statement st = db.Prepare("delete from " + Table(kind) + " where id = :id");
  st.Bind("id", id);
  return st.Exec();
}

bool DeleteTreeGroupRow(Database& db, int64_t group_id) {
  // Removes only the group row. Items that still point to this group are not touched here, and
  // LoadTreeItems then leaves them out through its join.
  Statement st = db.Prepare("delete from Glist where G_id = :g");
  st.Bind("g", group_id);
  return st.Exec();
}

bool RenameTreeGroup(Database& db, int64_t group_id, const std::string& name) {
  Statement st = db.Prepare("update Glist set G_name = :name where G_id = :g");
  st.Bind("name", name).Bind("g", group_id);
  return st.Exec();
}

bool RenameTreeItem(Database& db, TreeKind kind, int64_t id, const std::string& name) {
  Statement st = db.Prepare("update " + Table(kind) + " set name = :name where id = :id");
  st.Bind("name", name).Bind("id", id);
  return st.Exec();
}

bool MoveTreeItem(Database& db, TreeKind kind, int64_t id, int64_t group_id) {
  // Does not check that the target group exists or has the same kind.
  Statement st = db.Prepare("update " + Table(kind) + " set g_id = :g where id = :id");
  st.Bind("g", group_id).Bind("id", id);
  return st.Exec();
}

std::optional<int64_t> TreeItemGroup(Database& db, TreeKind kind, int64_t id) {
  Statement st = db.Prepare("select g_id from " + Table(kind) + " where id = :id");
  st.Bind("id", id);
  if (!st.Step()) return std::nullopt;
  return st.Int("g_id");
}

std::optional<std::string> TreeGroupName(Database& db, int64_t group_id) {
  Statement st = db.Prepare("select G_name from Glist where G_id = :g");
  st.Bind("g", group_id);
  if (!st.Step()) return std::nullopt;
  return st.Text("G_name");
}

bool DeletePlanArticles(Database& db, int64_t plan_id) {
  Statement st = db.Prepare("delete from list where planid = :id");
  st.Bind("id", plan_id);
  return st.Exec();
}

bool LoadChooserRows(Database& db, TreeKind kind, std::vector<ChooserRow>& rows) {
  // Unlike LoadTreeGroups and LoadTreeItems, this does not clear rows first, so a second call
  // appends to the first call's rows.
  const std::string t = Table(kind);
  Statement st = db.Prepare("select " + t + ".id as rid, " + t + ".name as rname, " + t +
                            ".G_id as gid, Glist.G_name as gname from " + t +
                            " inner join Glist on " + t + ".G_id = Glist.G_id order by " + t +
                            ".g_id, " + t + ".name");
  // A statement that failed to prepare returns false at once, before any attempt to step through
  // it.
  if (!st.ok()) return false;
  while (st.Step()) rows.push_back({st.Int("rid"), st.Text("rname"), st.Int("gid"), st.Text("gname")});
  return st.error().empty();
}

bool ReadPlanRow(Database& db, int64_t id, PlanRow& row) {
  Statement st = db.Prepare("select * from plan where id = :id");
  st.Bind("id", id);
  // A missing plan returns false and leaves row as it was.
  if (!st.Step()) return false;
  row.id = st.Int("id");
  row.name = st.Text("name");
  row.g_id = st.Int("g_id");
  row.rulecj = st.Int("rulecj");
  row.rulemg = st.Int("rulemg");
  row.rulepost = st.Int("rulepost");
  row.plandelay = static_cast<int>(st.Int("plandelay", 30));
  row.prename = st.Text("prename");
  row.postsort = st.Bool("postsort");
  row.forcepost = st.Bool("forcepost");
  row.selfchk = st.Bool("selfchk");
  row.filepath = st.Text("filepath");
  row.deldownfile = st.Bool("deldownfile");
  row.chkmode = static_cast<int>(st.Int("chkmode"));
  row.ymdir = static_cast<int>(st.Int("ymdir"));
  row.istime = st.Bool("istime");
  row.autotime = st.Text("autotime");
  return true;
}

bool WritePlanRow(Database& db, const PlanRow& row) {
  // Writes every editable field by id. g_id is not written here, so a plan changes group only
  // through MoveTreeItem.
  Statement st = db.Prepare(
      "update plan set name = :name, rulecj = :rulecj, rulemg = :rulemg, rulepost = :rulepost, "
      "plandelay = :plandelay, prename = :prename, postsort = :postsort, forcepost = :forcepost, "
      "selfchk = :selfchk, filepath = :filepath, deldownfile = :deldownfile, chkmode = :chkmode, "
      "ymdir = :ymdir, istime = :istime, autotime = :autotime where id = :id");
  st.Bind("name", row.name).Bind("rulecj", row.rulecj).Bind("rulemg", row.rulemg);
  st.Bind("rulepost", row.rulepost).Bind("plandelay", row.plandelay).Bind("prename", row.prename);
  st.Bind("postsort", row.postsort).Bind("forcepost", row.forcepost).Bind("selfchk", row.selfchk);
  st.Bind("filepath", row.filepath).Bind("deldownfile", row.deldownfile);
  st.Bind("chkmode", row.chkmode).Bind("ymdir", row.ymdir).Bind("istime", row.istime);
  st.Bind("autotime", row.autotime).Bind("id", row.id);
  return st.Exec();
}

}  // namespace kestrin::storage
