// The headless program's rule and plan set-up commands.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kestrin::run {
struct Session;
}

namespace kestrin::cli {

// `rule export KIND ID [FILE] [--with-secrets]`: the rule text as GBK bytes
//   with CR LF lines, into FILE or onto stdout.
// `rule import KIND GROUP FILE`: a rule text into group GROUP (an id, or a
//   name; a name that no group of the kind has creates that group).
// `rule test-pattern PATTERN (--file F | --url U) [--case] [--first]`: the
//   rule tester's two result boxes for a page.
// `rule test ID STAGE [--source FILE | --url URL] [--item NAME | --page NAME |
//   --group NAME]`: a step test of the saved collection rule, its lines
//   printed (coloured on a terminal); the input of an offline test from the
//   file, the address (fetched, or itself for the address stages) or stdin.
// `rule test-wordpress ID`: the WordPress publish rule's address, login and
//   rights checked; what is wrong said in words (exit 1).
// `args` are the words after "rule".
int RuleCommand(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
                std::ostream& err);

// `plan add NAME --group G --cj ID --mg ID --post ID [--delay S] [--folder DIR]`
// `plan tick ID|NAME...`, `plan untick ID|NAME...|--all`
// `args` are the words after "plan".
int PlanCommand(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
                std::ostream& err);

// Commands that only read the database (no upgrade, no lock needed).
bool IsReadOnlyRuleCommand(const std::vector<std::string>& positional);

}  // namespace kestrin::cli
