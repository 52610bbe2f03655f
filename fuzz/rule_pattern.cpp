// Random rule text and page text through the rule language: compiling and
// running rules, replace rules and tidy groups must never crash or hang.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "pattern/rule_pattern.h"
#include "pattern/tidy.h"

using namespace kestrin::pattern;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool first_only = input.ConsumeBool();
  const bool anchor = input.ConsumeBool();
  std::string rule = input.ConsumeRandomLengthString(200);
  std::string new_text = input.ConsumeRandomLengthString(60);
  std::string page = input.ConsumeRemainingBytesAsString();

  std::string pattern = CompileRule(rule, {"<%content%>", "<%fileid%>", "<%title%>", "<%litpic%>"},
                                    first_only);
  RegexMatchAll(pattern, page, kContentSeparator, anchor);
  RegexMatchFirst(pattern, page, anchor);
  RegexExecute(AnchorPattern(pattern), page, true);
  // The rule as a raw user regex (the rule tester).
  RegexMatchAll(rule, page, "\r\n", anchor);
  RegexReplace(page, rule, new_text, true);

  std::string replaced = ApplyReplaceRule(page, rule, new_text);
  std::string column = StoreTidyGroup(page.substr(0, 200), "g", "g",
                                      "<%~%>" + rule + "<%=%>" + new_text + "<%~%>");
  ApplyTidyGroup(column, replaced, "g");
  GetBlock(rule, page);
  CheckRuleMarkers(rule, 1);
  RemoveSeparators(page);
  return 0;
}
