/*
 * Maps a libcurl failure text to a Chinese phrase. It scans a fixed table for the first English
 * phrase the text contains, ignoring ASCII case, and returns that phrase with the original text
 * after it in full-width parentheses. Text with any non-ASCII byte, or with no matching phrase, is
 * returned as it is.
 */
#include "net/curl_causes.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "pattern/text_helpers.h"

namespace kestrin::net {

namespace {

// One table row: the English substring that selects it and the text put in front of the cause.
struct Phrase {
  std::string_view english;  // found anywhere in the cause, ASCII case ignored
  std::string_view chinese;
};

// libcurl's error buffer and curl_easy_strerror texts, the more precise
// first: the buffer often names the system's cause after libcurl's own
// ("Failed to connect to h port 1: Connection refused").
constexpr Phrase kPhrases[] = {
    {"Connection refused", "连接被拒绝（服务器未在该端口监听）"},
    {"Connection reset", "连接被服务器重置"},
    {"Network is unreachable", "网络不可达"},
    {"No route to host", "无法到达服务器"},
    {"Could not resolve proxy", "无法解析代理服务器地址"},
    {"Couldn't resolve proxy", "无法解析代理服务器地址"},
    {"Could not resolve host", "无法解析网站域名"},
    {"Couldn't resolve host", "无法解析网站域名"},
    {"Connection timed out", "连接超时"},
    {"Connection timeout", "连接超时"},
    {"Timeout was reached", "访问超时"},
    {"Operation timed out", "访问超时"},
    {"Couldn't connect to server", "无法连接到服务器"},
    {"Failed to connect to", "无法连接到服务器"},
    {"Empty reply from server", "服务器没有返回任何数据"},
    {"Server returned nothing", "服务器没有返回任何数据"},
    {"SSL certificate problem", "网站证书验证失败"},
    {"certificate verify failed", "网站证书验证失败"},
    {"SSL peer certificate", "网站证书验证失败"},
    {"SSL connect error", "安全连接（SSL/TLS）建立失败"},
    {"SSL_connect", "安全连接（SSL/TLS）建立失败"},
    {"transfer closed with", "传输未完成，连接被提前关闭"},
    {"Transferred a partial file", "传输未完成，连接被提前关闭"},
    {"Failure when receiving data", "接收数据失败"},
    {"Recv failure", "接收数据失败"},
    {"Failed sending data", "发送数据失败"},
    {"Send failure", "发送数据失败"},
    {"Maximum (", "重定向次数超过上限"},
    {"Number of redirects hit maximum", "重定向次数超过上限"},
    {"URL using bad/illegal format", "网址格式错误"},
    {"Malformed URL", "网址格式错误"},
    {"chunked-encoding", "分块传输数据有误"},
    {"Bad content encoding", "压缩数据有误"},
    {"Unrecognized content encoding", "压缩数据有误"},
    {"Unsupported protocol", "不支持的网址协议"},
    {"not supported or disabled", "不支持的网址协议"},
    {"Weird server reply", "服务器回复无法识别"},
    {"Login denied", "登录被拒绝（用户名或密码错误）"},
    {"Access denied", "访问被拒绝"},
    {"Remote file not found", "服务器上没有该文件"},
    {"Upload failed", "上传失败"},
    {"Error in the HTTP2 framing layer", "HTTP/2 数据帧错误"},
    {"Stream error in the HTTP/2 framing layer", "HTTP/2 数据帧错误"},
    {"Failed binding local connection end", "无法绑定本地地址"},
    {"Out of memory", "内存不足"},
};

}  // namespace

// This check runs before the table, so a cause that already holds non-ASCII text, such as this
// function's own output, is never wrapped twice.
std::string CauseInChinese(std::string_view cause) {
  // A cause we wrote ourselves is Chinese already (any byte above ASCII).
  if (std::any_of(cause.begin(), cause.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return std::string(cause);
  // Table order decides when several phrases occur: "Failed to connect to h port 1: Connection
  // refused" hits the "Connection refused" row before the general "Failed to connect to" row.
  for (const Phrase& p : kPhrases)
    if (pattern::ContainsNoCase(cause, p.english)) return std::string(p.chinese) + "（" + std::string(cause) + "）";
  return std::string(cause);
}

}  // namespace kestrin::net
