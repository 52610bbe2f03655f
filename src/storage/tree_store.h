// Groups and the items under them, as the editors' trees show and change
// them: collection rules, middle rules, publish rules and plans. Every value
// reaches SQL as a bound parameter; table names come only from the fixed kind
// table below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::storage {

class Database;

// The four kinds of grouped items: "cj" (rule_c), "key" (rule_key), "post"
// (rule_post) and "plan" (plan).
enum class TreeKind { kCj, kKey, kPost, kPlan };

// The kind's string as stored in Glist.g_type.
const char* KindName(TreeKind kind);
// The kind's item table.
const char* KindTable(TreeKind kind);
// The kind named by text, letter case ignored; nullopt for any other text.
std::optional<TreeKind> KindFromName(std::string_view name);

struct TreeGroup {
  int64_t id = 0;
  std::string name;
};

struct TreeItem {
  int64_t id = 0;
  int64_t group_id = 0;
  std::string name;
};

// The kind's groups in id order (g_type compared without regard to case).
// False when the database could not be read (db.error() tells why).
bool LoadTreeGroups(Database& db, TreeKind kind, std::vector<TreeGroup>& groups);
// The kind's items that belong to some group, in group id then name order.
bool LoadTreeItems(Database& db, TreeKind kind, std::vector<TreeItem>& items);
// Rows of the kind's table (every item, with or without a group).
int CountKindRows(Database& db, TreeKind kind);

// A new group of the kind; its id, or nullopt when the insert failed.
std::optional<int64_t> AddTreeGroupRow(Database& db, TreeKind kind, const std::string& name);
// A new item in the group; every other column takes its default.
std::optional<int64_t> AddTreeItemRow(Database& db, TreeKind kind, int64_t group_id,
                                      const std::string& name);
// A copy of every column of the item but its id (the group included), given
// the new name; nullopt when the source is gone or the insert failed.
std::optional<int64_t> CopyTreeItemRow(Database& db, TreeKind kind, int64_t source_id,
                                       const std::string& name);
bool DeleteTreeItemRow(Database& db, TreeKind kind, int64_t id);
bool DeleteTreeGroupRow(Database& db, int64_t group_id);
bool RenameTreeGroup(Database& db, int64_t group_id, const std::string& name);
bool RenameTreeItem(Database& db, TreeKind kind, int64_t id, const std::string& name);
bool MoveTreeItem(Database& db, TreeKind kind, int64_t id, int64_t group_id);
// The item's group id, or nullopt when there is no such item.
std::optional<int64_t> TreeItemGroup(Database& db, TreeKind kind, int64_t id);
std::optional<std::string> TreeGroupName(Database& db, int64_t group_id);

// The queued articles of a plan go with it.
bool DeletePlanArticles(Database& db, int64_t plan_id);

// Rules of one kind under their groups for the plan editor's choosers: in
// group id then rule name order; groups without rules do not appear.
struct ChooserRow {
  int64_t id = 0;
  std::string name;
  int64_t group_id = 0;
  std::string group_name;
};
// False when the statement failed (rows then holds what was read).
bool LoadChooserRows(Database& db, TreeKind kind, std::vector<ChooserRow>& rows);

// One row of plan as the plan editor edits it.
struct PlanRow {
  int64_t id = 0;
  std::string name;
  int64_t g_id = 0;
  int64_t rulecj = 0, rulemg = 0, rulepost = 0;
  int plandelay = 30;
  std::string prename;
  bool postsort = false;
  bool forcepost = false;
  bool selfchk = false;
  std::string filepath;
  bool deldownfile = false;
  int chkmode = 0;
  int ymdir = 0;
  bool istime = false;
  std::string autotime;
};
// False when there is no such plan.
bool ReadPlanRow(Database& db, int64_t id, PlanRow& row);
// Writes every edited column back (all but id and g_id); false on error.
bool WritePlanRow(Database& db, const PlanRow& row);

}  // namespace kestrin::storage
