// Calendar breakdown of a point in time, in the local zone and in UTC.
#pragma once

#include <ctime>

namespace kelvane::platform {

std::tm localCalendar(std::time_t t);
std::tm utcCalendar(std::time_t t);

}  // namespace kelvane::platform
