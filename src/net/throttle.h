// A site asking us to slow down: an answer 429 (Too Many Requests) or 503
// (Service Unavailable), with the pause its Retry-After header asks for.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::net {

// The longest pause a Retry-After is taken for; a site asking for more gets
// this much.
inline constexpr std::chrono::seconds kMaxRetryAfter{600};

struct Throttle {
  long status = 0;   // 429 or 503
  std::string host;  // the answering host as HostKeyOf gives it ("host:port")
  // The pause asked for, at most kMaxRetryAfter; none when the answer had no
  // readable Retry-After (the caller then backs off by its own rule).
  std::optional<std::chrono::seconds> retryAfter;
};

// Whether an answer of this status asks us to slow down.
inline bool IsThrottleStatus(long status) { return status == 429 || status == 503; }

// The pause a Retry-After value asks for, read at `now`: a number of seconds,
// or a date (IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", the older
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994"), a date
// in the past being no pause. At most kMaxRetryAfter; none for anything else
// (empty, negative, words, a malformed date).
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view header,
                                                    std::chrono::system_clock::time_point now);

// The value of the first header `name` (case ignored) of a response's raw
// header lines; none when absent.
std::optional<std::string_view> HeaderValue(std::string_view rawHeaders, std::string_view name);

}  // namespace kestrin::net
