/*
 * Lists every rule of the three kinds together with its group name, for the headless program. It
 * runs one fixed query per kind and concatenates the rows.
 */
#include "storage/rule_store.h"

#include "storage/database.h"

namespace kestrin::storage {

// Results come in the kind order of kinds[]: cj, key, post. Within a kind, rules whose group is
// missing (the left join gives NULL) sort after all grouped rules, then by group name, rule name
// and id. Each id is narrowed to int.
std::vector<RuleSummary> ListRules(Database& db) {
  struct Kind {
    const char* kind;
    const char* sql;
  };
  // Table names are fixed here; nothing from outside enters the SQL text.
  static const Kind kinds[] = {
      {"cj", "select r.id, r.name, g.G_name as gname from rule_c r left join Glist g on g.G_id=r.g_id "
             "order by g.G_name is null, g.G_name, r.name, r.id"},
      {"key", "select r.id, r.name, g.G_name as gname from rule_key r left join Glist g on g.G_id=r.g_id "
              "order by g.G_name is null, g.G_name, r.name, r.id"},
      {"post", "select r.id, r.name, g.G_name as gname from rule_post r left join Glist g on g.G_id=r.g_id "
               "order by g.G_name is null, g.G_name, r.name, r.id"},
  };
  std::vector<RuleSummary> rules;
  for (const Kind& k : kinds) {
    Statement st = db.Prepare(k.sql);
    while (st.Step()) {
      RuleSummary r;
      r.kind = k.kind;
      r.id = static_cast<int>(st.Int("id"));
      r.name = st.Text("name");
      r.group_name = st.Text("gname");
      rules.push_back(std::move(r));
    }
  }
  return rules;
}

}  // namespace kestrin::storage
