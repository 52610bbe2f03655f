// `kestrin-cli demo`: a whole plan on this machine alone. It starts a source
// site and a target site on 127.0.0.1, fills a fresh data folder with a
// collection rule, a middle rule and a publish rule (imported as rule texts)
// and a plan, runs the plan to the end as `run --drain` does, and prints what
// became of the articles.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kestrin::cli {

// `data_dir`: the folder to fill (it must not hold a KS.db yet); empty: a new
// temporary folder. `args` are the words after "demo" (none are taken).
// 0 when the run went through and at least one article was published.
int DemoCommand(const std::string& data_dir, const std::vector<std::string>& args, std::ostream& out,
                std::ostream& err);

}  // namespace kestrin::cli
