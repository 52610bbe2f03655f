/*
 * Checks a proxy address in three steps: an optional scheme, compared lower-cased against four
 * names; then a bracketed IPv6 host or a plain host split at its last colon; then a port from 1 to
 * 65535. ValidProxySetting first appends the separately typed port when the address has none.
 */
#include "storage/proxy_address.h"

#include <algorithm>
#include <cctype>

namespace kestrin::storage {

bool ValidProxyAddress(const std::string& proxy, std::string& why) {
  why.clear();
  if (proxy.empty()) {
    why = "代理地址为空";
    return false;
  }
  std::string rest = proxy;
  if (const std::size_t sep = rest.find("://"); sep != std::string::npos) {
    std::string scheme = rest.substr(0, sep);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks5") {
      why = "代理协议只能是 http、https、socks4 或 socks5";
      return false;
    }
    rest.erase(0, sep + 3);
  }
  std::string host, port;
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    // The bracketed form needs "]:" directly after the address, so "[::1]" alone is rejected.
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      why = "代理地址应为 [协议://]主机:端口";
      return false;
    }
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
    // This checks characters only (hex digits, ':' and '.'), not the address's structure.
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      why = "代理主机不是有效的 IPv6 地址";
      return false;
    }
  } else {
    // An unbracketed IPv6 address such as "::1:8080" splits into host "::1", which then fails the
    // host character check.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos) {
      why = "代理地址缺少端口，应为 [协议://]主机:端口";
      return false;
    }
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    static const char kHostChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.";
    if (host.empty() || host.find_first_not_of(kHostChars) != std::string::npos || host.front() == '-' ||
        host.front() == '.') {
      why = "代理主机只能由字母、数字、“-”和“.”组成，不能有空格或其他字符";
      return false;
    }
  }
  // Capping the length at 5 digits keeps stol in range; "70000" passes that cap but fails the
  // range test.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stol(port) < 1 || std::stol(port) > 65535) {
    why = "代理端口应为 1-65535 的数字";
    return false;
  }
  return true;
}

bool ValidProxySetting(const std::string& proxy, int port, std::string& why) {
  std::string full = proxy;
  const std::size_t scheme = full.find("://");
  const std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  const bool bracketed = host < full.size() && full[host] == '[';
  const std::size_t last_colon = full.rfind(':');
  const bool has_port = bracketed ? full.find("]:", host) != std::string::npos
                                  : last_colon != std::string::npos && last_colon >= host;
  // A port of 0 or below appends nothing, and ValidProxyAddress then reports the missing port.
  if (!has_port && port > 0) full += ":" + std::to_string(port);
  return ValidProxyAddress(full, why);
}

}  // namespace kestrin::storage
