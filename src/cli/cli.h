// The headless program's commands. RunCli is the whole program minus main(),
// so tests run it in-process with their own streams.
#pragma once

#include <iostream>
#include <string>
#include <vector>

namespace kestrin::cli {

int RunCli(const std::vector<std::string>& args, std::ostream& out = std::cout,
           std::ostream& err = std::cerr);

}  // namespace kestrin::cli
