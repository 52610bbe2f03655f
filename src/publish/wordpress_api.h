// Requests of a WordPress site's REST API: /wp-json/wp/v2/... where the site
// has pretty links, else /?rest_route=/wp/v2/... (found out by the first GET
// and kept for the object's life). Every request carries the rule's
// application password by HTTP Basic, in a header only: never in an address,
// a pane or a log line. A POST goes out once and is never repeated.
//
// An answer is read within a budget (kWordPressAnswerBytes) and only the
// members the publishing code reads are kept (kWordPressFields), so a site
// that answers with pages of whole posts, or without end, costs little.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/json_reader.h"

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

// The most bytes an answer of the REST API may have, as it arrives and once
// unpacked. A page of 100 search results with only the compared fields is
// some tens of kilobytes.
inline constexpr std::size_t kWordPressAnswerBytes = 8u << 20;

// What an answer of the site is, in the order it is judged.
enum class WordPressFault {
  kNone,         // a 2xx answer holding a JSON document
  kNoAnswer,     // no HTTP answer (refused, silent, broken off, stopped)
  kTooLarge,     // over kWordPressAnswerBytes
  kRedirected,   // sent elsewhere (another host, port or scheme; a POST anywhere)
  kUnavailable,  // 5xx or 429: the site cannot serve now
  kRefused,      // any other status outside 2xx
  kNotJson,      // a 2xx answer that is no JSON document
};

struct WordPressAnswer {
  bool reached = false;  // an HTTP answer came
  bool sent = false;     // the request may have reached the site
  long status = 0;
  bool json = false;      // the body is a JSON document
  net::Json value;        // its kept members
  std::string jsonError;  // why the body is no JSON document, in words
  std::string headers;    // status line and header lines
  std::string cause;      // why no answer came
  std::string redirect;   // where a redirect pointed (masked, clipped)
  bool tooLarge = false;
  WordPressFault fault = WordPressFault::kNoAnswer;

  bool Ok() const { return fault == WordPressFault::kNone; }
  // The site's own message (the "message" of a REST error), else the
  // status line; neither clipped nor scrubbed (see WordPressApi::Said).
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
  // Any address as lines quote it: credentials masked, percent-escaped
  // characters shown as themselves, clipped.
  std::string AddressForReading(std::string_view url) const;
  // The password and its Base64 form removed from a text that a line quotes.
  std::string Scrub(std::string text) const;
  // Outside text as a line quotes it: bytes that are not UTF-8 replaced,
  // the password removed, then clipped.
  std::string Quote(std::string_view text, std::size_t max = 300) const;
  // The site's message of an answer, quoted.
  std::string Said(const WordPressAnswer& answer) const { return Quote(answer.Message()); }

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
