// Plans as the run and the headless program list them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrin::storage {

class Database;

// One plan under its group, as the main window's plan tree shows it.
struct PlanTreeRow {
  int group_id = 0;
  std::string group_name;
  int id = 0;
  std::string name;
};

// Plans joined with their groups, in tree order: group name, then group id
// (groups of equal name stay apart, in id order), then plan name, then plan
// id. Plans without a group row do not appear, as in the window's tree.
std::vector<PlanTreeRow> LoadPlanTreeRows(Database& db);

// The tree order of LoadPlanTreeRows (a strict weak ordering).
bool PlanTreeLess(const PlanTreeRow& a, const PlanTreeRow& b);

// The plan's name, or empty when there is no such plan.
std::string PlanName(Database& db, std::string_view id);

// A plan's overview for listings.
struct PlanSummary {
  int id = 0;
  std::string group_name;
  std::string name;
  int rulecj = 0, rulemg = 0, rulepost = 0;
  int plandelay = 30;
  bool istime = false;
  int pending = 0;  // queued articles not yet processed
};

// Every plan in tree order (plans without a group come last).
std::vector<PlanSummary> ListPlans(Database& db);

}  // namespace kestrin::storage
