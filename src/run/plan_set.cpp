/*
 * Keeps the plan tree's nodes with their tick marks and the selected id, all behind one mutex.
 * Load reads the rows through storage and replaces everything through SetNodes, which also drops
 * the selection. The queries return copies or derived ids. RecPlanSel and ParsePlanIds turn the
 * ticked ids into comma text and back.
 */
#include "run/plan_set.h"

#include <algorithm>
#include <charconv>

#include "storage/plan_store.h"

namespace kestrin::run {

void PlanSet::Load(storage::Database& db) {
  std::vector<PlanNode> nodes;
  for (const auto& row : storage::LoadPlanTreeRows(db))
    nodes.push_back(PlanNode{row.group_id, row.group_name, row.id, row.name, false});
  SetNodes(std::move(nodes));
}

void PlanSet::SetNodes(std::vector<PlanNode> nodes) {
  std::lock_guard lock(mutex_);
  nodes_ = std::move(nodes);
  // The selected id may no longer exist among the new nodes, so the selection is cleared.
  selected_.reset();
}

std::vector<PlanNode> PlanSet::Nodes() const {
  std::lock_guard lock(mutex_);
  return nodes_;
}

bool PlanSet::SetTicked(int id, bool ticked) {
  std::lock_guard lock(mutex_);
  bool found = false;
  // There is no early exit, because the same id can appear in more than one node, and each of them
  // is changed.
  for (auto& node : nodes_)
    if (node.id == id) {
      node.ticked = ticked;
      found = true;
    }
  return found;
}

void PlanSet::SetAllTicked(bool ticked) {
  std::lock_guard lock(mutex_);
  for (auto& node : nodes_) node.ticked = ticked;
}

bool PlanSet::IsTicked(int id) const {
  std::lock_guard lock(mutex_);
  return std::any_of(nodes_.begin(), nodes_.end(),
                     [id](const PlanNode& n) { return n.id == id && n.ticked; });
}

std::vector<int> PlanSet::TickedIds() const {
  std::lock_guard lock(mutex_);
  std::vector<int> ids;
  for (const auto& node : nodes_)
    if (node.ticked) ids.push_back(node.id);
  return ids;
}

bool PlanSet::Contains(int id) const {
  std::lock_guard lock(mutex_);
  return std::any_of(nodes_.begin(), nodes_.end(), [id](const PlanNode& n) { return n.id == id; });
}

std::optional<int> PlanSet::FindByName(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& node : nodes_)
    if (node.name == name) return node.id;
  return std::nullopt;
}

std::optional<int> PlanSet::Selected() const {
  std::lock_guard lock(mutex_);
  return selected_;
}

void PlanSet::Select(std::optional<int> id) {
  std::lock_guard lock(mutex_);
  selected_ = id;
}

std::string PlanSet::RecPlanSel() const {
  std::string text;
  // TickedIds takes the lock itself, so this method must not. Example: ticked ids 3 then 7 give
  // ",3,7"; with nothing ticked the result is "".
  for (int id : TickedIds()) text += "," + std::to_string(id);
  return text;
}

std::vector<int> ParsePlanIds(std::string_view text) {
  std::vector<int> ids;
  size_t start = 0;
  // The <= also examines the piece after the last comma. After that piece, start becomes size + 1
  // and the loop ends. Example: ",3, 7,x" gives [3, 7].
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && static_cast<unsigned char>(piece.front()) <= 0x20) piece.remove_prefix(1);
    while (!piece.empty() && static_cast<unsigned char>(piece.back()) <= 0x20) piece.remove_suffix(1);
    int id = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
    // The whole piece must parse: "7a" is dropped, and an out-of-range number fails with
    // result_out_of_range and is dropped too.
    if (!piece.empty() && ec == std::errc() && ptr == piece.data() + piece.size()) ids.push_back(id);
    start = end + 1;
  }
  return ids;
}

}  // namespace kestrin::run
