// libcurl's failure texts ("Couldn't connect to server", "Could not resolve
// host: x") said in Chinese for the log, with libcurl's own words after
// them for a search or a bug report.
#pragma once

#include <string>
#include <string_view>

namespace kestrin::net {

// "无法连接到服务器（Failed to connect to 127.0.0.1 port 1: Couldn't connect to
// server）" for a known libcurl text; any other cause (ours are Chinese
// already, an unknown one stays as libcurl wrote it) comes back unchanged.
std::string CauseInChinese(std::string_view cause);

}  // namespace kestrin::net
