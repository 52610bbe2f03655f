// libcurl's failure texts read in Chinese, libcurl's words kept after them.
#include <gtest/gtest.h>

#include <string>

#include "net/curl_causes.h"

namespace kestrin::net {
namespace {

// Each case gives a libcurl failure text and the expected result. A known text becomes a Chinese
// explanation followed by the whole original in full-width brackets. The "refused, system cause"
// case shows that a system cause such as "Connection refused" is chosen over libcurl's generic
// connect words, and "letter case" shows that matching ignores case. Text that is already Chinese,
// unknown text and the empty string come back unchanged.
TEST(CauseInChineseTest, KnownTextsAreSaidInChineseWithTheEnglishAfter) {
  const struct {
    const char* name;
    std::string cause, expected;
  } cases[] = {
      {"refused, newer libcurl", "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
       "无法连接到服务器（Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server）"},
      // The system's cause in the buffer says more than libcurl's own words.
      {"refused, system cause", "Failed to connect to 127.0.0.1 port 1: Connection refused",
       "连接被拒绝（服务器未在该端口监听）（Failed to connect to 127.0.0.1 port 1: Connection refused）"},
      {"strerror only", "Couldn't connect to server", "无法连接到服务器（Couldn't connect to server）"},
      {"unknown host", "Could not resolve host: nowhere.invalid",
       "无法解析网站域名（Could not resolve host: nowhere.invalid）"},
      {"timeout", "Operation timed out after 5001 milliseconds with 0 bytes received",
       "访问超时（Operation timed out after 5001 milliseconds with 0 bytes received）"},
      {"empty reply", "Empty reply from server", "服务器没有返回任何数据（Empty reply from server）"},
      {"cut short", "transfer closed with 10 bytes remaining to read",
       "传输未完成，连接被提前关闭（transfer closed with 10 bytes remaining to read）"},
      {"letter case", "couldn't CONNECT to server", "无法连接到服务器（couldn't CONNECT to server）"},
      {"certificate", "SSL certificate problem: self-signed certificate",
       "网站证书验证失败（SSL certificate problem: self-signed certificate）"},
      // Ours are Chinese already; unknown texts and an empty cause stay.
      {"ours", "30秒无响应", "30秒无响应"},
      {"ours with English inside", "响应头过长或内存不足（Out of memory）", "响应头过长或内存不足（Out of memory）"},
      {"unknown", "Something new in libcurl", "Something new in libcurl"},
      {"empty", "", ""},
  };
  // The case name is streamed after each check, so a mismatch reports which case failed.
  for (const auto& c : cases) EXPECT_EQ(CauseInChinese(c.cause), c.expected) << c.name;
}

}  // namespace
}  // namespace kestrin::net
