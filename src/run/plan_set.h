// The plans of the main window's plan tree with their tick marks: what the
// run rotates over. The window keeps its tree and this set in step; the
// headless program fills it from recplansel or from --plan options.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::storage {
class Database;
}

namespace kestrin::run {

struct PlanNode {
  int group_id = 0;
  std::string group_name;
  int id = 0;
  std::string name;
  bool ticked = false;
};

class PlanSet {
 public:
  // LoadPlanCheckTree: the plans under their groups in tree order (group name,
  // then plan name); every tick and the selection are cleared.
  void Load(storage::Database& db);
  void SetNodes(std::vector<PlanNode> nodes);
  std::vector<PlanNode> Nodes() const;

  // Ticks or unticks every node of that id; false when there is none.
  bool SetTicked(int id, bool ticked);
  void SetAllTicked(bool ticked);
  bool IsTicked(int id) const;
  // Ids of the ticked plans in tree order.
  std::vector<int> TickedIds() const;
  bool Contains(int id) const;
  // Id of the plan named so (first in tree order), if any.
  std::optional<int> FindByName(std::string_view name) const;

  // The node the user selected (clicked) in the tree; a plan, or none.
  std::optional<int> Selected() const;
  void Select(std::optional<int> id);

  // "," + id for every ticked plan, in tree order: what recplansel stores.
  std::string RecPlanSel() const;

 private:
  mutable std::mutex mutex_;
  std::vector<PlanNode> nodes_;
  std::optional<int> selected_;
};

// The ids written in a recplansel text (split at commas, blanks and
// non-numbers dropped).
std::vector<int> ParsePlanIds(std::string_view text);

}  // namespace kestrin::run
