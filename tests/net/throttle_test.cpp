// Answers that ask us to slow down (429, 503) and the pause they ask for.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "run/host_slots.h"
#include "net/throttle.h"
#include "net_fixture.h"

namespace kestrin::net::testing {
namespace {

using run::HostKeyOf;
using run::HostSlots;

using namespace std::chrono_literals;
using std::chrono::seconds;
using test::Reply;

std::chrono::system_clock::time_point At(int year, unsigned month, unsigned day, int h, int m, int s) {
  using namespace std::chrono;
  return sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)) + hours(h) +
         minutes(m) + std::chrono::seconds(s);
}

// IMF-fixdate of a moment, as a server writes it.
std::string HttpDate(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

TEST(ParseRetryAfterTest, SecondsAndDatesCappedAtTenMinutes) {
  const auto now = At(2026, 12, 13, 12, 0, 0);
  const std::optional<seconds> none;
  struct Case {
    const char* header;
    std::optional<seconds> want;
  } cases[] = {
      {"7", 7s},
      {"  120 ", 120s},
      {"0", 0s},
      {"600", 600s},
      {"601", 600s},
      {"86400", 600s},
      {"99999999999999999999999999", 600s},  // beyond any integer: still the cap
      {"-5", none},
      {"+5", none},
      {"5s", none},
      {"1.5", none},
      {"", none},
      {"   ", none},
      {"soon", none},
      // The three date forms, 90 s ahead.
      {"Sun, 13 Dec 2026 12:01:30 GMT", 90s},
      {"Sunday, 13-Dec-26 12:01:30 GMT", 90s},
      {"Sun Dec 13 12:01:30 2026", 90s},
      {"Sun Dec  3 12:01:30 2026", 0s},  // asctime pads a one-digit day; ten days past
      {"sun, 13 dec 2026 12:00:05 GMT", 5s},  // names in any case
      // Far dates overflow the clock's nanoseconds: still the cap.
      {"Fri, 01 Jan 2262 00:00:00 GMT", 600s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 600s},
      // A date in the past is no pause; one far ahead is the cap.
      {"Sat, 12 Dec 2026 12:00:00 GMT", 0s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0s},
      {"Sun, 13 Dec 2026 12:00:00 GMT", 0s},
      {"Mon, 14 Dec 2026 12:00:00 GMT", 600s},
      // Malformed dates.
      {"Sun, 13 Dec 2026 12:01:30", none},
      {"Sun, 13 Dec 2026 12:01:30 UTC", none},
      {"Sun, 31 Feb 2026 12:00:00 GMT", none},
      {"Sun, 13 Foo 2026 12:00:00 GMT", none},
      {"Sun, 13 Dec 2026 25:00:00 GMT", none},
      {"Sun, 3 Dec 2026 12:00:00 GMT", none},
      {"Sun, 13 Dec 2026 12:01:30 GMT trailing", none},
      {"13 Dec 2026 12:01:30 GMT", none},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.header, now), c.want) << "\"" << c.header << "\"";

  // A moment part of a second ahead is a whole second's pause.
  EXPECT_EQ(ParseRetryAfter("Sun, 13 Dec 2026 12:00:01 GMT", now + 400ms), 1s);
}

class ThrottleTest : public NetTest {};

TEST_F(ThrottleTest, ThrottleAnswersLeaveANoteWithTheirPause) {
  const std::string host = HostKeyOf(server.Url());
  struct Case {
    const char* name;
    int status;
    const char* retryAfter;  // nullptr: no header; "@date": 30 s ahead as an HTTP date
    bool post;
    bool note;
    std::optional<seconds> low, high;
  } cases[] = {
      {"429 with seconds", 429, "7", false, true, 7s, 7s},
      {"503 with an HTTP date", 503, "@date", false, true, 29s, 31s},
      {"503 without Retry-After", 503, nullptr, false, true, std::nullopt, std::nullopt},
      {"429 with garbage", 429, "later", false, true, std::nullopt, std::nullopt},
      {"429 to a post", 429, "3", true, true, 3s, 3s},
      {"429 asking an hour", 429, "3600", false, true, 600s, 600s},
      {"500", 500, "7", false, false, std::nullopt, std::nullopt},
      {"200", 200, "7", false, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = Reply::Html("busy", c.status);
    if (c.retryAfter) {
      const std::string value = std::string(c.retryAfter) == "@date"
                                    ? HttpDate(std::chrono::system_clock::now() + 30s)
                                    : std::string(c.retryAfter);
      reply.headers.emplace_back("Retry-After", value);
    }
    server.Route("/t", reply);
    std::string body;
    if (c.post)
      client->HttpPost(server.Url("/t"), "", "a=1", false, body);
    else
      client->HttpGet(server.Url("/t"), "", "", false, false, body);
    const auto& note = client->LastThrottle();
    const auto taken = client->TakeThrottle();
    ASSERT_EQ(note.has_value(), c.note);
    ASSERT_EQ(taken.has_value(), c.note);
    if (!c.note) continue;
    EXPECT_EQ(note->status, c.status);
    EXPECT_EQ(note->host, host);
    EXPECT_EQ(taken->status, c.status);
    ASSERT_EQ(note->retryAfter.has_value(), c.low.has_value());
    if (c.low) {
      EXPECT_GE(*note->retryAfter, *c.low);
      EXPECT_LE(*note->retryAfter, *c.high);
    }
  }
}

// What a step asks after a stage failed: did any request since its start
// meet a throttle answer, even when later requests went well?
TEST_F(ThrottleTest, TakeReturnsTheLatestNoteSinceTheLastTakeOnce) {
  Reply busy = Reply::Html("", 429);
  busy.headers.emplace_back("Retry-After", "9");
  server.Route("/busy", busy);
  server.Route("/unavailable", Reply::Html("", 503));
  server.Route("/fine", Reply::Html("fine"));
  std::string body;

  ASSERT_TRUE(Get("/busy", body));
  // A step starts by taking what came before it; after that nothing is left.
  EXPECT_TRUE(client->TakeThrottle().has_value());
  EXPECT_FALSE(client->TakeThrottle().has_value());

  ASSERT_TRUE(Get("/unavailable", body));
  ASSERT_TRUE(Get("/busy", body));
  ASSERT_TRUE(Get("/fine", body));
  EXPECT_FALSE(client->LastThrottle().has_value());  // the last request went well
  auto note = client->TakeThrottle();
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->status, 429);  // the latest one
  EXPECT_EQ(note->retryAfter, std::optional<seconds>(9s));
  EXPECT_FALSE(client->TakeThrottle().has_value());
}

TEST_F(ThrottleTest, ADownloadMeetingAThrottleAnswerLeavesTheNote) {
  Reply busy = Reply::Html("wait", 503);
  busy.headers.emplace_back("Retry-After", "12");
  server.Route("/file", busy);
  client->HttpDownload(server.Url("/file"), "", "", dir.File("f.bin"));
  auto note = client->TakeThrottle();
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->status, 503);
  EXPECT_EQ(note->retryAfter, std::optional<seconds>(12s));
}

}  // namespace
}  // namespace kestrin::net::testing
