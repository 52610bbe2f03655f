// The composite columns of a collection rule without any window: block
// store and remove, data item options, free names, page items, tidy rows,
// and the field editor's next parameter marker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "editors/composite_columns.h"
#include "editors/field_editor.h"

namespace kestrin::editors {
namespace {

// One row of the store table: label becomes the generated test's name, column is the text before
// the call, old_name and new_name are what StoreBlock is told the block was and is now called,
// content is the new block's body and expected is the whole column afterwards.
struct StoreCase {
  const char* label;
  std::string column, old_name, new_name, content, expected;
};

// Value-parameterised fixture, so each StoreCase in the Values list below runs as its own test.
class StoreBlockTest : public ::testing::TestWithParam<StoreCase> {};

// Judging by the table, StoreBlock removes every block named old_name or new_name, ignoring case,
// trims line breaks and spaces around the rest, and appends the new block after a "\r\n". For
// example, "a" into "<@a@>1<@/a@>\r\n<@b@>2<@/b@>" gives "<@b@>2<@/b@>\r\n<@a@>3<@/a@>".
TEST_P(StoreBlockTest, StoresTheBlockLast) {
  const StoreCase& c = GetParam();
  EXPECT_EQ(StoreBlock(c.column, c.old_name, c.new_name, c.content), c.expected);
}

// The lambda names each test after its label, so labels must stay unique and use only letters,
// digits and underscores. "NameIsLiteral" shows that a name is matched as plain text: "a.b" does
// not match the block "a1b". "ChineseNames" shows that non-ASCII names work the same way.
INSTANTIATE_TEST_SUITE_P(
    Columns, StoreBlockTest,
    ::testing::Values(
        StoreCase{"EmptyColumn", "", "", "a", "x", "<@a@>x<@/a@>"},
        StoreCase{"SameNameMovesToEnd", "<@a@>1<@/a@>\r\n<@b@>2<@/b@>", "a", "a", "3",
                  "<@b@>2<@/b@>\r\n<@a@>3<@/a@>"},
        StoreCase{"RenameDropsOldBlock", "<@a@>1<@/a@>\r\n<@b@>2<@/b@>", "a", "c", "1",
                  "<@b@>2<@/b@>\r\n<@c@>1<@/c@>"},
        StoreCase{"OldNameWithoutCase", "<@ABC@>1<@/ABC@>\r\n<@x@>2<@/x@>", "abc", "abc", "9",
                  "<@x@>2<@/x@>\r\n<@abc@>9<@/abc@>"},
        StoreCase{"NewNameBlockAlsoGoes", "<@a@>1<@/a@>\r\n<@b@>2<@/b@>\r\n<@c@>3<@/c@>", "a", "b", "4",
                  "<@c@>3<@/c@>\r\n<@b@>4<@/b@>"},
        StoreCase{"EveryBlockOfTheName", "<@a@>1<@/a@>\r\n<@a@>2<@/a@>\r\n<@z@>z<@/z@>", "a", "a", "3",
                  "<@z@>z<@/z@>\r\n<@a@>3<@/a@>"},
        StoreCase{"SurroundingBreaksGo", "\r\n  <@a@>1<@/a@>\r\n\r\n", "", "b", "2",
                  "<@a@>1<@/a@>\r\n<@b@>2<@/b@>"},
        StoreCase{"NameIsLiteral", "<@a1b@>1<@/a1b@>", "a.b", "a.b", "2",
                  "<@a1b@>1<@/a1b@>\r\n<@a.b@>2<@/a.b@>"},
        StoreCase{"MultiLineContentKept", "<@a@>x\r\ny<@/a@>", "b", "b", "p\r\nq",
                  "<@a@>x\r\ny<@/a@>\r\n<@b@>p\r\nq<@/b@>"},
        StoreCase{"ChineseNames", "<@标题@>t<@/标题@>\r\n<@作者@>w<@/作者@>", "作者", "作者名", "w",
                  "<@标题@>t<@/标题@>\r\n<@作者名@>w<@/作者名@>"}),
    [](const auto& info) { return std::string(info.param.label); });

// RemoveBlock drops blocks of the name in any letter case ("A" and "a") and trims the line break
// left at the end. An absent name leaves the column unchanged. ReadBlock finds "b" when asked for
// "B" and returns the body with its spaces kept.
TEST(CompositeColumns, RemoveBlockTakesEveryCaseAndTrims) {
  EXPECT_EQ(RemoveBlock("<@A@>1<@/A@>\r\n<@b@>2<@/b@>\r\n<@a@>3<@/a@>\r\n", "a"), "<@b@>2<@/b@>");
  EXPECT_EQ(RemoveBlock("<@b@>2<@/b@>", "c"), "<@b@>2<@/b@>");
  EXPECT_EQ(ReadBlock("<@b@> 2 <@/b@>", "B"), " 2 ");
}

// One parse case: the stored option text and the ItemOptions it must give. The six fields follow
// the brace order bool, bool, bool, text, bool, text.
struct OptionsCase {
  const char* label;
  std::string block;
  ItemOptions expected;
};

class ItemOptionsTest : public ::testing::TestWithParam<OptionsCase> {};

// Comparing with EXPECT_EQ needs operator== on ItemOptions, and that compares all six fields.
TEST_P(ItemOptionsTest, ReadsLikeTheRun) {
  EXPECT_EQ(ParseItemOptions(GetParam().block), GetParam().expected);
}

// From the table: fewer than four values give the defaults; -1, True or 1 read as true and 0 or
// false as false; a lone space as the text becomes empty. The extension is taken only when there
// are exactly six values, so five or seven values leave it empty even though the fifth value is
// still read.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ItemOptionsTest,
    ::testing::Values(
        OptionsCase{"Empty", "", {}},
        OptionsCase{"ThreeValuesClearAll", "-1,-1,-1", {}},
        OptionsCase{"FourValues", "-1,0,0,组1", {true, false, false, "组1", false, ""}},
        OptionsCase{"FiveValuesNoExtension", "0,-1,0,组1,-1", {false, true, false, "组1", true, ""}},
        OptionsCase{"SixValues", "-1,0,-1, ,-1,jpg", {true, false, true, "", true, "jpg"}},
        OptionsCase{"SevenValuesNoExtension", "0,0,-1,g,0,jpg,x", {false, false, true, "g", false, ""}},
        OptionsCase{"WordsAndNumbers", "True,false,1, ,0,", {true, false, true, "", false, ""}}),
    [](const auto& info) { return std::string(info.param.label); });

// Formatting always writes six values: true as -1 and false as 0. A blank group is written as one
// space. The extension is written with its dots and spaces removed, so " .j.pg " becomes "jpg".
// The loop checks that formatting and then parsing gives back the same options, including a group
// name with an inner space.
TEST(CompositeColumns, FormatsSixValues) {
  EXPECT_EQ(FormatItemOptions({}), "0,0,0, ,0,");
  EXPECT_EQ(FormatItemOptions({true, true, true, "组", true, "jpg"}), "-1,-1,-1,组,-1,jpg");
  EXPECT_EQ(FormatItemOptions({false, false, true, "  ", false, " .j.pg "}), "0,0,-1, ,0,jpg");
  for (const ItemOptions& o : {ItemOptions{true, false, true, "g", false, "rar"},
                               ItemOptions{false, true, false, "组 一", true, ""}}) {
    EXPECT_EQ(ParseItemOptions(FormatItemOptions(o)), o) << FormatItemOptions(o);
  }
}

// Which options the editor lets a user change for each item. Only the built-in names 标题, 正文 and
// 缩略图 have locked options. "标题1" is fully editable, which shows the match is on the whole name.
TEST(CompositeColumns, FixedItemsLockTheirOptions) {
  struct Case {
    const char* name;
    bool rename, multiple, has_files, file_url;
  };
  for (const Case& c : {Case{"标题", false, true, false, false}, Case{"正文", false, true, true, false},
                        Case{"缩略图", false, false, false, true}, Case{"作者", true, true, true, true},
                        Case{"标题1", true, true, true, true}}) {
    const ItemOptionState s = OptionStateFor(c.name);
    EXPECT_EQ(s.name, c.rename) << c.name;
    EXPECT_EQ(s.multiple, c.multiple) << c.name;
    EXPECT_EQ(s.has_files, c.has_files) << c.name;
    EXPECT_EQ(s.file_url, c.file_url) << c.name;
  }
}

// NextFreeName appends the smallest number from 1 that is not taken, so {数据项1, 数据项3} gives 数据项2.
// The check ignores case: "group1" takes Group1, so Group2 is returned. CopyName prefixes 复制于 and,
// if that name is taken too, appends the smallest free number from 1.
TEST(CompositeColumns, FreeNames) {
  EXPECT_EQ(NextFreeName("数据项", {}), "数据项1");
  EXPECT_EQ(NextFreeName("数据项", {"数据项1", "数据项3"}), "数据项2");
  EXPECT_EQ(NextFreeName("新页面", {"新页面1", "新页面2"}), "新页面3");
  EXPECT_EQ(NextFreeName("Group", {"group1"}), "Group2");  // blocks ignore case
  EXPECT_EQ(CopyName("X", {"X"}), "复制于X");
  EXPECT_EQ(CopyName("X", {"X", "复制于X"}), "复制于X1");
  EXPECT_EQ(CopyName("X", {"X", "复制于X", "复制于X1"}), "复制于X2");
}

// self is the index in names of the item being edited, and it is left out of the duplicate check.
// That is why self 1 with "AUTHOR" passes, since names[1] is "Author". A value of -1 means a new
// item. Names are trimmed before the empty and duplicate checks. Touching markers such as
// "<%var%><%content%>", or a pattern that splits a marker, are refused.
TEST(CompositeColumns, NameChecks) {
  const std::vector<std::string> names = {"标题", "Author", "新项"};
  struct Case {
    int self;
    const char* name;
    const char* pattern;
    const char* message;
  };
  for (const Case& c : {Case{2, "", "", "采集项名称不能为空"}, Case{2, " \t", "", "采集项名称不能为空"},
                        Case{2, "标题", "", "采集项名称重复，请修改"},
                        Case{2, " author ", "", "采集项名称重复，请修改"},
                        Case{1, "AUTHOR", "", ""}, Case{2, "新项", "<%content%>", ""},
                        Case{2, "新项", "<%var%><%content%>", "数据项采集规则标记使用错误，请修改"},
                        Case{-1, "作者", "a%><%b", "数据项采集规则标记使用错误，请修改"}}) {
    EXPECT_EQ(CheckDataItem(names, c.self, c.name, c.pattern), c.message) << c.name;
  }
  // Page and tidy-group names use the same empty, trim and case-blind duplicate rules, each with
  // its own message.
  EXPECT_EQ(CheckPageName({"p1", "p2"}, 1, " "), "页面名称不能为空");
  EXPECT_EQ(CheckPageName({"p1", "p2"}, 1, "P1"), "页面名称重复，请修改");
  EXPECT_EQ(CheckPageName({"p1", "p2"}, 1, "p2"), "");
  EXPECT_EQ(CheckTidyName({"g"}, -1, ""), "整理组名称不能为空");
  EXPECT_EQ(CheckTidyName({"g", "h"}, 1, "g"), "整理组名称重复，请修改");
}

// The second argument set to true also forbids "."; spaces, "_", "-" and CJK characters are
// allowed in both modes.
TEST(CompositeColumns, ForbiddenCharacters) {
  for (const char* bad : {"a<b", "a>", "=", "[x", "x]", "a/b", "@", "50%", "it's"}) {
    EXPECT_TRUE(HasForbiddenNameChar(bad, false)) << bad;
    EXPECT_TRUE(HasForbiddenNameChar(bad, true)) << bad;
  }
  EXPECT_FALSE(HasForbiddenNameChar("作者 name_1-2", false));
  EXPECT_FALSE(HasForbiddenNameChar("a.b", false));
  EXPECT_TRUE(HasForbiddenNameChar("a.b", true));
}

// The free items are the column's names, minus the items of pages listed in pages. Page names are
// trimmed and matched without case, so " P2 " claims the <@p2@> block. A block whose page is not
// listed ("gone") claims nothing. The result keeps column order and adds 缩略图 at the end.
TEST(CompositeColumns, FreeDataItemsLeaveOutEveryListedPage) {
  const std::string names = "标题\r\n正文\r\n作者\r\n来源\r\n";
  const std::string pages = "p1\r\n P2 \r\n";
  const std::string items = "<@p1@>作者<@/p1@>\r\n<@p2@>\r\n正文\r\n<@/p2@>\r\n<@gone@>来源<@/gone@>";
  // The built-in 缩略图 is an item even before the column names it.
  EXPECT_EQ(FreeDataItems(names, pages, items), (std::vector<std::string>{"标题", "来源", "缩略图"}));
  // A page block's body is split into lines, so the line breaks inside <@p2@> yield no empty
  // names.
  EXPECT_EQ(PageItems(items, "P2"), std::vector<std::string>{"正文"});
  // With no pages listed, nothing is claimed: the four column names plus 缩略图.
  EXPECT_EQ(FreeDataItems(names, "", items).size(), 5u);
  EXPECT_EQ(DataItemNames(""), (std::vector<std::string>{"标题", "正文", "缩略图"}));
  EXPECT_EQ(DataItemNames("作者\r\n正文"), (std::vector<std::string>{"作者", "正文", "标题", "缩略图"}));
  // ListNames trims each line, skips blank ones and accepts a bare "\n". JoinNames leaves no
  // trailing break.
  EXPECT_EQ(ListNames(" a \r\n\r\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(JoinNames({"a", "b"}), "a\r\nb");
}

// These rows contain markers, line breaks and a literal <%=%> in the replacement, and all of them
// must survive TidyTextOf, StoreBlock and TidyRowsOf unchanged.
TEST(CompositeColumns, TidyRowsRoundTrip) {
  const std::vector<TidyRow> rows = {{"<div class=ad><%var%></div>", ""},
                                     {"x\r\ny", "a\r\nb"},
                                     {" on<%var%>=\"<%var%>\"", ""},
                                     {"a", "b<%=%>c"}};
  const pattern::TidyRulesText text = TidyTextOf(rows);
  ASSERT_TRUE(text.ok);
  const std::string column = StoreBlock("", "", "g", text.text);
  EXPECT_EQ(TidyRowsOf(column, "g"), rows);
}

// Rows equal when case is ignored are dropped, while the same source with a different replacement
// is kept. Each row is written as source, <%=%>, replacement, with <%~%> before and after every
// row. An empty replacement is allowed. bad_row counts from 1 and names the first row with an
// empty source, which here is row 2 rather than row 3.
TEST(CompositeColumns, TidyTextDropsDuplicatesAndRefusesEmptySource) {
  const pattern::TidyRulesText dedup = TidyTextOf({{"a", "b"}, {"A", "B"}, {"a", "c"}});
  ASSERT_TRUE(dedup.ok);
  EXPECT_EQ(dedup.text, "<%~%>a<%=%>b<%~%>a<%=%>c<%~%>");
  const pattern::TidyRulesText empty = TidyTextOf({{"a", ""}, {"", "x"}, {"", ""}});
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.message, "原文代码不能为空，请修改第2条替换规则");
  EXPECT_EQ(empty.bad_row, 2);
}

// The marker is the smallest n from 1 to 9 whose <%itemdataN%> is absent, ignoring case. A bare
// <%itemdata%> takes 1, so it alone gives 2. When 1 to 9 are all taken, an empty string is
// returned.
TEST(FieldEditorLogic, NextParameterMarker) {
  struct Case {
    const char* text;
    const char* marker;
  };
  for (const Case& c : {Case{"", "<%itemdata1%>"}, Case{"<%itemdata%>", "<%itemdata2%>"},
                        Case{"<%ITEMDATA1%>", "<%itemdata2%>"},
                        Case{"<%itemdata1%>x<%itemdata2%>", "<%itemdata3%>"},
                        Case{"<%itemdata2%>", "<%itemdata1%>"},
                        Case{"<%itemdata1%><%itemdata3%>", "<%itemdata2%>"},
                        Case{"<%itemdata%><%itemdata2%><%itemdata3%><%itemdata4%><%itemdata5%>"
                             "<%itemdata6%><%itemdata7%><%itemdata8%><%itemdata9%>",
                             ""}}) {
    EXPECT_EQ(NextParameterMarker(c.text), c.marker) << c.text;
  }
}

}  // namespace
}  // namespace kestrin::editors
