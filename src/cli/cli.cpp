#include "cli/cli.h"

namespace kestrin::cli {

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  for (const auto& a : args) {
    if (a == "--version") {
      out << "2.2.4\n";
      return 0;
    }
  }
  err << "usage: kestrin-cli --version\n";
  return 2;
}

}  // namespace kestrin::cli
