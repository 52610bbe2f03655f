// A program run on a pseudo-terminal of its own, as a user at a terminal
// runs it: for prompts that read with the echo off.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kestrin::test {

struct TerminalRun {
  std::string seen;            // everything the terminal showed
  std::vector<bool> echo_off;  // per answer typed: the echo was off as it was typed
  int rc = -1;                 // its exit code; -1 when it did not end by itself
};

// Runs `program` with `args` and answers each prompt of `dialogue` in turn,
// typing the answer once its prompt shows; a prompt that never shows fails
// the test. The program must then end by itself (it is killed after 10 s,
// failing the test).
TerminalRun RunOnTerminal(const std::string& program, std::vector<std::string> args,
                          const std::vector<std::pair<std::string, std::string>>& dialogue);

}  // namespace kestrin::test
