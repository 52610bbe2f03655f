// Local time as the texts the database and the logs use.
#pragma once

#include <ctime>
#include <string>

namespace kestrin::storage {

// `t` in local time, formatted with strftime's `format`.
std::string FormatLocalTime(std::time_t t, const char* format);

inline constexpr const char* kDateTimeFormat = "%Y-%m-%d %H:%M:%S";  // as list.posttime holds it
inline constexpr const char* kDateFormat = "%Y-%m-%d";

}  // namespace kestrin::storage
