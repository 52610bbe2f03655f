/*
 * Turns an HTTP Retry-After value into a wait and finds a header's value in raw header text.
 * ParseRetryAfter takes either a run of digits (seconds) or an HTTP date in one of three layouts,
 * read by ReadDate through Reader, and measures the date against `now`; every result is capped at
 * kMaxRetryAfter, a past date gives zero and anything malformed gives nullopt. Reader keeps a
 * failure flag that, once cleared, makes each later step do nothing, so ReadDate checks it only at
 * the end.
 */
#include "net/throttle.h"

#include <array>
#include <cctype>

namespace kestrin::net {
namespace {

// Only space, tab, CR and LF count as blank, so the CR left on each line of CRLF headers split at
// '\n' is removed.
std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Reads a date piece by piece; any mismatch leaves it failed.
struct Reader {
  std::string_view s;
  bool ok = true;

  // A mismatch consumes nothing and clears ok for good.
  bool Literal(std::string_view word) {
    if (!ok || !s.starts_with(word)) return ok = false;
    s.remove_prefix(word.size());
    return true;
  }
  // Exactly `min`..`max` digits.
  int Number(int min, int max) {
    // Stops after `max` digits: with max 2, "123" yields 12 and leaves "3" for a later literal or
    // the end check to reject. At most four digits are ever asked for, so value stays small.
    int value = 0, n = 0;
    while (ok && n < max && !s.empty() && std::isdigit(static_cast<unsigned char>(s.front()))) {
      value = value * 10 + (s.front() - '0');
      s.remove_prefix(1);
      ++n;
    }
    if (n < min) ok = false;
    return value;
  }
  // One of `names`, by its index; -1 when none.
  template <std::size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    // The first name in array order that prefixes the text wins, which is why the order of kDays
    // matters.
    for (std::size_t i = 0; ok && i < N; ++i) {
      if (s.size() >= names[i].size() && EqualNoCase(s.substr(0, names[i].size()), names[i])) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return -1;
  }
};

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Full names first: "Sun" is also the start of "Sunday".
constexpr std::array<std::string_view, 14> kDays = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                                                    "Saturday", "Sunday", "Mon", "Tue", "Wed", "Thu", "Fri",
                                                    "Sat", "Sun"};

struct DateParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

void ReadClock(Reader& r, DateParts& d) {
  d.hour = r.Number(2, 2);
  r.Literal(":");
  d.minute = r.Number(2, 2);
  r.Literal(":");
  d.second = r.Number(2, 2);
}

std::optional<DateParts> ReadDate(std::string_view text) {
  DateParts d;
  Reader r{text};
  r.Name(kDays);
  if (!r.ok) return std::nullopt;
  if (r.s.starts_with(",")) {
    r.Literal(", ");
    d.day = r.Number(2, 2);
    if (r.s.starts_with("-")) {
      // Sunday, 06-Nov-94 08:49:37 GMT: a two-digit year, read as the
      // nearest century (70 and later in the 1900s).
      r.Literal("-");
      // A failed Name gives -1, so month becomes 0, but ok is then false and the parts are dropped
      // at the end.
      d.month = r.Name(kMonths) + 1;
      r.Literal("-");
      const int yy = r.Number(2, 2);
      // "94" gives 1994, "05" gives 2005.
      d.year = yy < 70 ? 2000 + yy : 1900 + yy;
    } else {
      // Sun, 06 Nov 1994 08:49:37 GMT
      r.Literal(" ");
      d.month = r.Name(kMonths) + 1;
      r.Literal(" ");
      d.year = r.Number(4, 4);
    }
    r.Literal(" ");
    ReadClock(r, d);
    r.Literal(" GMT");
  } else {
    // Sun Nov  6 08:49:37 1994
    r.Literal(" ");
    d.month = r.Name(kMonths) + 1;
    r.Literal(" ");
    // asctime pads a one-digit day with a space: "Nov  6" reaches here as " 6", and the extra
    // space is taken before reading 6.
    if (r.s.starts_with(" ")) r.Literal(" ");
    d.day = r.Number(1, 2);
    r.Literal(" ");
    ReadClock(r, d);
    r.Literal(" ");
    d.year = r.Number(4, 4);
  }
  // Trailing text after a complete date is rejected.
  if (!r.ok || !r.s.empty()) return std::nullopt;
  // A second of 60 is let through for a leap second; month and day are checked by the caller
  // through year_month_day.
  if (d.hour > 23 || d.minute > 59 || d.second > 60) return std::nullopt;
  return d;
}

}  // namespace

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view header,
                                                    std::chrono::system_clock::time_point now) {
  using std::chrono::seconds;
  header = Trim(header);
  if (header.empty()) return std::nullopt;
  // Digits only: "1.5", "-3" or "12s" all give nullopt.
  if (std::isdigit(static_cast<unsigned char>(header.front()))) {
    long long value = 0;
    for (char c : header) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      // Past the cap the digits only make it larger.
      if (value <= kMaxRetryAfter.count()) value = value * 10 + (c - '0');
    }
    // Once value passes the cap it stops growing, so a very long digit run ends at the cap.
    return seconds(std::min<long long>(value, kMaxRetryAfter.count()));
  }
  std::optional<DateParts> d = ReadDate(header);
  if (!d) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(d->year), std::chrono::month(static_cast<unsigned>(d->month)),
                                        std::chrono::day(static_cast<unsigned>(d->day))};
  // Rejects impossible days such as 31 Feb.
  if (!ymd.ok()) return std::nullopt;
  const auto at = std::chrono::sys_days(ymd) + std::chrono::hours(d->hour) + std::chrono::minutes(d->minute) +
                  seconds(d->second);
  // Compared in whole seconds: in the clock's nanoseconds a date in or
  // after 2262 overflows. at - floor(now) is the wait rounded up, so a site
  // asking for a moment 1.5 s away is not asked again after 1 s.
  const auto now_seconds = std::chrono::floor<seconds>(now);
  // A date now or already past means retry at once.
  if (at <= now_seconds) return seconds(0);
  return std::min(seconds(at - now_seconds), kMaxRetryAfter);
}

// Lines are split at '\n' and those without a colon are skipped. The name is trimmed and compared
// without case, and the first match wins. The returned view points into rawHeaders and is valid
// only as long as that text.
std::optional<std::string_view> HeaderValue(std::string_view rawHeaders, std::string_view name) {
  std::size_t at = 0;
  while (at < rawHeaders.size()) {
    std::size_t end = rawHeaders.find('\n', at);
    if (end == std::string_view::npos) end = rawHeaders.size();
    std::string_view line = rawHeaders.substr(at, end - at);
    // After a last line with no newline, `at` passes the end and the loop stops.
    at = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !EqualNoCase(Trim(line.substr(0, colon)), name)) continue;
    return Trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

}  // namespace kestrin::net
