// The headless program's commands. RunCli is the whole program minus main(),
// so tests run it in-process with their own streams.
#pragma once

#include <iostream>
#include <string>
#include <vector>

namespace kestrin::cli {

// password_terminal: the file descriptor a database server's password is
// asked on (kestrin-cli: standard input, when it is a terminal); -1: never
// asked.
int RunCli(const std::vector<std::string>& args, std::ostream& out = std::cout,
           std::ostream& err = std::cerr, int password_terminal = -1);

}  // namespace kestrin::cli
