// Rules as the headless program lists them.
#pragma once

#include <string>
#include <vector>

namespace kestrin::storage {

class Database;

struct RuleSummary {
  std::string kind;  // "cj", "key" or "post"
  int id = 0;
  std::string group_name;
  std::string name;
};

// Every rule of the three kinds: collection, middle, publish rules, each in
// group name, then rule name order.
std::vector<RuleSummary> ListRules(Database& db);

}  // namespace kestrin::storage
