// A real FTP server for the tests: python3's pyftpdlib on a free 127.0.0.1
// port, serving `root` to one user with write rights.
#pragma once

#include <memory>
#include <string>

#include "support/process.h"

namespace kestrin::test {

// `running()` is false with a reason in `error()` when python3 or pyftpdlib
// is missing; tests then skip. With `logFile`, the server's log (one line per
// session opened, command and transfer) goes there. Without `listing`, the
// server does not know MLSD (as many older servers). With `port` > 0 the
// server listens there (to start it again where a stopped one ran); with
// `readLimit` > 0 it takes uploads at no more than that many bytes a second.
// `fault` makes every upload fail as a full account or disk does: kQuota
// refuses the STOR or APPE with "552 Disk quota exceeded.", kDiskFull takes
// the data connection and then answers "426 Transfer aborted: No space left
// on device.".
enum class FtpFault { kNone, kQuota, kDiskFull };
std::unique_ptr<ServerProcess> StartFtpServer(const std::string& root, const std::string& user,
                                              const std::string& password, const std::string& logFile = {},
                                              bool listing = true, int port = 0, long readLimit = 0,
                                              FtpFault fault = FtpFault::kNone);

}  // namespace kestrin::test
