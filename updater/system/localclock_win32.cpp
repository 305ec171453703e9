#include <windows.h>

#include "system/localclock.h"

namespace pelmora {

LocalTime localNow() {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

}  // namespace pelmora
