// Real proxies for the network tests: microsocks (SOCKS 5) and tinyproxy
// (HTTP proxy), each on a free 127.0.0.1 port. `running()` is false with a
// reason in `error()` when the program is not installed; tests then skip.
#pragma once

#include <memory>
#include <string>

#include "support/process.h"

namespace kestrin::test {

// microsocks; with a user, clients must authenticate with user/password.
// With `logFile`, its line per connection made ("connected to host:port")
// goes there.
std::unique_ptr<ServerProcess> StartMicrosocks(const std::string& user = {}, const std::string& password = {},
                                               const std::string& logFile = {});

// tinyproxy with its configuration written into `dir`; with a user, the
// proxy asks for Basic authentication (407) before it forwards a request.
std::unique_ptr<ServerProcess> StartTinyproxy(const std::string& dir, const std::string& user = {},
                                              const std::string& password = {});

}  // namespace kestrin::test
