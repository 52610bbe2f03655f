// Groups and plans as the headless program sets them up: find or create a
// group of a kind, add a plan, save the ticked plans.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::storage {

class Database;

// The group `g_id` if it exists and holds items of `kind` ("cj", "key",
// "post", "plan"; letter case of the stored kind ignored).
bool GroupOfKindExists(Database& db, std::string_view kind, int64_t g_id);
// Ids of the groups of `kind` named exactly `name`, in id order.
std::vector<int64_t> GroupsNamed(Database& db, std::string_view kind, std::string_view name);
// Inserts a group; its id, or 0 with `message` set.
int64_t CreateGroup(Database& db, std::string_view kind, std::string_view name, std::string* message);

struct NewPlan {
  std::string name;
  int64_t g_id = 0;
  int64_t rulecj = 0, rulemg = 0, rulepost = 0;
  int plandelay = 30;
  std::string filepath;  // empty: the upload folder of the data folder
};
// Inserts a plan (other columns take their defaults); its id, or 0 with
// `message` set.
int64_t InsertPlan(Database& db, const NewPlan& plan, std::string* message);

// Writes base.recplansel (",id,id..."); false with `message` on failure.
bool SaveTickedPlans(Database& db, std::string_view recplansel, std::string* message);

}  // namespace kestrin::storage
