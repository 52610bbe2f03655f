/*
 * Starts pyftpdlib as a child process through ServerProcess, running an embedded script that reads
 * its settings from its command line. First it looks for a python3 that can import pyftpdlib.
 * Without one, the returned process carries only the missing module's name. Otherwise the script
 * turns the listing flag, the upload rate limit and the fault choice into handler overrides before
 * serving.
 */
#include "support/ftp_server.h"

#include <cstdlib>
#include <vector>

namespace kestrin::test {
namespace {

// The first python3 that has pyftpdlib (a version manager's python3 on PATH
// may lack the Debian module).
std::string PythonWithPyftpdlib() {
  // Candidates are tried in order, the system path first, so a python3 found on PATH is used only
  // when the system one is absent or cannot import the module.
  for (std::string candidate : {std::string("/usr/bin/python3"), FindProgram("python3")}) {
    if (candidate.empty() || FindProgram(candidate).empty()) continue;
    // Single quotes keep a path with spaces as one shell word; the output is thrown away and only
    // the exit status counts.
    std::string cmd = "'" + candidate + "' -c 'import pyftpdlib' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return candidate;
  }
  return {};
}

}  // namespace

// pyftpdlib's own command line, but with a refused login answered at once
// (the module's default waits 3 seconds, which only slows the tests down).
constexpr const char* kServerScript = R"(
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, ThrottledDTPHandler
from pyftpdlib.log import config_logging
from pyftpdlib.servers import FTPServer
port, root, user, password, listing, read_limit, fault = sys.argv[1:8]
config_logging(level=logging.DEBUG)  # every command in the log
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")
FTPHandler.authorizer = authorizer
FTPHandler.auth_failed_timeout = 0.05
if listing != "1":
    FTPHandler.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k != "MLSD"}
if int(read_limit) > 0:
    ThrottledDTPHandler.read_limit = int(read_limit)
    FTPHandler.dtp_handler = ThrottledDTPHandler
if fault == "quota":
    def refuse(self, file, mode="w"):
        self.respond("552 Disk quota exceeded.")
    FTPHandler.ftp_STOR = refuse
if fault == "diskfull":
    # Takes the data and drops it, then refuses the file at its end: closing
    # the data connection under a client still sending would reset it, and
    # the client would read the reset instead of the reply.
    class FullDisk(DTPHandler):
        def handle_read(self):
            try:
                self.recv(65536)
            except Exception:
                pass
        handle_read_event = handle_read
        def handle_close(self):
            self._resp = ("426 Transfer aborted: No space left on device.", logging.warning)
            self.close()
    FTPHandler.dtp_handler = FullDisk
FTPServer(("127.0.0.1", int(port)), FTPHandler).serve_forever()
)";

std::unique_ptr<ServerProcess> StartFtpServer(const std::string& root, const std::string& user,
                                              const std::string& password, const std::string& logFile,
                                              bool listing, int port, long readLimit, FtpFault fault) {
  std::string python = PythonWithPyftpdlib();
  // Without a usable interpreter the process is built from a one-element list naming the missing
  // module, which per the header leaves it not running with that reason.
  if (python.empty()) return std::make_unique<ServerProcess>(std::vector<std::string>{"pyftpdlib (python3 module)"});
  // The arguments after the script must stay in the order the script unpacks sys.argv[1:8]: port,
  // root, user, password, listing flag, read limit, fault name. Any fault other than the two named
  // ones becomes "none".
  return std::make_unique<ServerProcess>(
      std::vector<std::string>{python, "-c", kServerScript, "{port}", root, user, password,
                               listing ? "1" : "0", std::to_string(readLimit),
                               fault == FtpFault::kQuota      ? "quota"
                               : fault == FtpFault::kDiskFull ? "diskfull"
                                                              : "none"},
      logFile, std::chrono::seconds(10), port);
}

}  // namespace kestrin::test
