// Random autotime texts: reading never crashes or hangs; a time read is a
// time of the day; a window read has both ends in the day, is open only
// between them, and only on a weekday its list names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "run/timetable.h"

using namespace kestrin::run;

namespace {

constexpr int kDay = 24 * 3600;

bool InDay(int seconds) { return seconds >= 0 && seconds < kDay; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto t = ParseTimeOfDay(input); t && !InDay(*t)) std::abort();

  const auto window = ParseTimeWindow(input);
  if (!window) return 0;
  if (!InDay(window->start) || !InDay(window->end)) std::abort();
  // The weekday list is the third piece, trimmed and not empty, without ";".
  if (window->weekdays.empty() || window->weekdays.find(';') != std::string::npos ||
      static_cast<unsigned char>(window->weekdays.front()) <= ' ' ||
      static_cast<unsigned char>(window->weekdays.back()) <= ' ')
    std::abort();

  // Every weekday at the edges of the window and a few points inside the day.
  const int probes[] = {0, window->start - 1, window->start, window->start + 1, window->end - 1, window->end,
                        window->end + 1, kDay - 1, 12 * 3600};
  for (int weekday = 0; weekday <= 8; ++weekday) {
    const bool listed = window->weekdays.find("," + std::to_string(weekday) + ",") != std::string::npos;
    for (int t : probes) {
      if (!InDay(t)) continue;
      const bool open = WindowOpen(*window, t, weekday);
      if (open != (listed && window->start <= t && t < window->end)) std::abort();
      std::tm local{};
      local.tm_hour = t / 3600;
      local.tm_min = t / 60 % 60;
      local.tm_sec = t % 60;
      local.tm_wday = weekday - 1;  // tm_wday 0 is Sunday, weekday 1 is Sunday
      if (weekday >= 1 && weekday <= 7 && WindowOpen(*window, local) != open) std::abort();
    }
  }
  return 0;
}
