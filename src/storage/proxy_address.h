// The proxy setting's address: "[scheme://]host:port" and nothing else, so
// that it can be handed to any client (the HTTP client, the browser) as one
// value and never adds anything to a command line.
#pragma once

#include <string>

namespace kestrin::storage {

// Whether `proxy` is "[scheme://]host:port" with a scheme the browser knows
// (http, https, socks4, socks5), a host name or address, and a port 1-65535,
// and nothing else. When it is not, `why` says what is wrong (Chinese).
bool ValidProxyAddress(const std::string& proxy, std::string& why);
// The same check for the proxy setting as typed: the port may stand apart
// (`port`, 0 when none), so the address itself may omit it.
bool ValidProxySetting(const std::string& proxy, int port, std::string& why);

}  // namespace kestrin::storage
