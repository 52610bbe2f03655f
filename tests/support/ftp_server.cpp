#include "support/ftp_server.h"

#include <cstdlib>
#include <vector>

namespace kestrin::test {
namespace {

// The first python3 that has pyftpdlib (a version manager's python3 on PATH
// may lack the Debian module).
std::string PythonWithPyftpdlib() {
  for (std::string candidate : {std::string("/usr/bin/python3"), FindProgram("python3")}) {
    if (candidate.empty() || FindProgram(candidate).empty()) continue;
    std::string cmd = "'" + candidate + "' -c 'import pyftpdlib' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return candidate;
  }
  return {};
}

}  // namespace

std::unique_ptr<ServerProcess> StartFtpServer(const std::string& root, const std::string& user,
                                              const std::string& password) {
  std::string python = PythonWithPyftpdlib();
  if (python.empty()) return std::make_unique<ServerProcess>(std::vector<std::string>{"pyftpdlib (python3 module)"});
  return std::make_unique<ServerProcess>(
      std::vector<std::string>{python, "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", "{port}", "-w", "-d", root,
                               "-u", user, "-P", password},
      std::string());
}

}  // namespace kestrin::test
