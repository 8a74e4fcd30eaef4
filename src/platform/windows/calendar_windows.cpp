#include "platform/calendar.h"

namespace kelvane::platform {

// The reentrant forms: localtime and gmtime share one static result.
std::tm localCalendar(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

std::tm utcCalendar(std::time_t t) {
  std::tm out{};
  gmtime_s(&out, &t);
  return out;
}

}  // namespace kelvane::platform
