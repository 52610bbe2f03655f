/*
 * Tests how plans are ordered in the plan tree. Each row is shown as "group name#group id/plan
 * name#plan id" so that failures and expected orders read as text. The first test checks
 * PlanTreeLess over every pair and triple of a fixed row set: no row is less than itself, the
 * order is transitive, and its equivalence is transitive. The second test fills a new database on
 * each backend and compares the order that LoadPlanTreeRows returns.
 */
#include "storage/plan_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/schema.h"
#include "support/backend.h"
#include "support/temp_dir.h"

namespace kestrin::storage {
namespace {

std::string Key(const PlanTreeRow& r) {
  return r.group_name + "#" + std::to_string(r.group_id) + "/" + r.name + "#" + std::to_string(r.id);
}

// Two groups share a name: the order must still be a strict weak ordering
// (std::sort and std::stable_sort require it), keep each group's plans
// together, and put the groups in id order.
TEST(PlanTree, OrderIsStrictWeakWithGroupsOfTheSameName) {
  const std::vector<PlanTreeRow> rows = {
      {1, "新闻", 10, "b"}, {1, "新闻", 11, "a"}, {3, "新闻", 12, "a"}, {3, "新闻", 13, "z"},
      {2, "体育", 14, "m"}, {1, "新闻", 15, "a"}, {4, "", 16, "x"},
  };
  for (const auto& a : rows) {
    EXPECT_FALSE(PlanTreeLess(a, a)) << Key(a);
    for (const auto& b : rows) {
      for (const auto& c : rows) {
        if (PlanTreeLess(a, b) && PlanTreeLess(b, c)) {
          EXPECT_TRUE(PlanTreeLess(a, c)) << Key(a) << " < " << Key(b) << " < " << Key(c);
        }
        // Two rows are equivalent when neither sorts before the other; a strict weak ordering
        // needs this relation to be transitive too.
        auto equivalent = [](const PlanTreeRow& x, const PlanTreeRow& y) {
          return !PlanTreeLess(x, y) && !PlanTreeLess(y, x);
        };
        if (equivalent(a, b) && equivalent(b, c)) {
          EXPECT_TRUE(equivalent(a, c)) << Key(a) << " ~ " << Key(b) << " ~ " << Key(c);
        }
      }
    }
  }
}

class PlanTreeOn : public ::testing::TestWithParam<test::Backend> {};
INSTANTIATE_TEST_SUITE_P(Backends, PlanTreeOn, test::AllBackends(), test::BackendCaseName);

TEST_P(PlanTreeOn, LoadsGroupsOfTheSameNameApartInIdOrder) {
  test::TempDir dir;
  Database db;
  ASSERT_TRUE(test::OpenNewDatabase(GetParam(), dir, db));
  ASSERT_TRUE(db.Execute(
      "insert into Glist(G_id,G_name) values (5,'新闻'),(2,'体育'),(3,'新闻');"
      "insert into plan(id,name,g_id) values (1,'b',5),(2,'a',3),(3,'z',3),(4,'m',2),(5,'a',5),"
      "(6,'a',5),(7,'orphan',99)"));
  std::vector<std::string> order;
  for (const auto& r : LoadPlanTreeRows(db)) order.push_back(Key(r));
  // Plan 7 points at group 99, which has no Glist row, and is absent. The two 新闻 groups stay
  // apart, 3 before 5. Within group 5 the rows run a#5, a#6, b#1, by name and then by id.
  EXPECT_EQ(order, (std::vector<std::string>{"体育#2/m#4", "新闻#3/a#2", "新闻#3/z#3", "新闻#5/a#5",
                                             "新闻#5/a#6", "新闻#5/b#1"}));
}

}  // namespace
}  // namespace kestrin::storage
