#include "pattern/rule_pattern.h"

#include <gtest/gtest.h>

namespace kestrin::pattern {
namespace {

TEST(RulePatternSmoke, Basics) {
  EXPECT_EQ(EscapeLiteral("a.b"), "a\\.b");
  EXPECT_EQ(RegexMatchFirst(CompileRule("<DIV id=t><%content%></DIV>", {"<%content%>"}),
                            "<div id=t>one</div><div id=t>two</div>", true),
            "one");
}

}  // namespace
}  // namespace kestrin::pattern
