// Requests of a WordPress site's REST API: /wp-json/wp/v2/... where the site
// has pretty links, else /?rest_route=/wp/v2/... (found out by the first GET
// and kept for the object's life). Every request carries the rule's
// application password by HTTP Basic, in a header only: never in an address,
// a pane or a log line. A POST goes out once and is never repeated.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/json_value.h"

namespace kestrin::net {
class HttpClient;
}
namespace kestrin::run {
class LogSink;
}
namespace kestrin::storage {
struct TRDataPost;
}

namespace kestrin::publish {

struct WordPressAnswer {
  bool reached = false;  // an HTTP answer came
  bool sent = false;     // the request may have reached the site
  long status = 0;
  bool json = false;  // the body is a JSON document
  net::JsonValue value;
  std::string body;
  std::string headers;  // status line and header lines
  std::string cause;    // why no answer came

  bool Ok() const { return reached && status >= 200 && status < 300 && json; }
  // The site's own message (the "message" of a REST error), else the
  // status line; clipped for a log line.
  std::string Message() const;
  // The REST error code ("rest_cannot_create"), empty without one.
  std::string Code() const;
  // A header's value (name without regard to case); empty without it.
  std::string Header(std::string_view name) const;
};

class WordPressApi {
 public:
  // `log` (optional) gets each request on the "发送代码" pane and each
  // answer on the "返回信息" pane.
  WordPressApi(net::HttpClient& client, const storage::TRDataPost& post, run::LogSink* log);

  WordPressAnswer Get(std::string_view route, std::string_view query);
  // `headers`: the content type and the like (authorization is added).
  WordPressAnswer Post(std::string_view route, std::string_view query, std::vector<std::string> headers,
                       const std::string& body);

  // The site address as the rule holds it, ending in "/".
  const std::string& Site() const { return site_; }
  // The address as lines quote it (credentials masked, clipped).
  std::string SiteForLog() const;
  // The password and its Base64 form removed from a text that a line quotes.
  std::string Scrub(std::string text) const;

 private:
  enum class Mode { kUnknown, kPretty, kPlain };
  std::string Url(std::string_view route, std::string_view query, bool plain) const;
  WordPressAnswer Request(bool post, const std::string& url, const std::vector<std::string>& headers,
                          const std::string& body, std::string_view shown);

  net::HttpClient& client_;
  run::LogSink* log_;
  std::string site_;
  std::string password_;
  std::string authorization_;
  Mode mode_ = Mode::kUnknown;
};

// Percent-encoding of a query value (UTF-8 bytes; unreserved characters stay).
std::string QueryEncode(std::string_view text);

}  // namespace kestrin::publish
