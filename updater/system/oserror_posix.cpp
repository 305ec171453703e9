#include <cerrno>
#include <cstring>

#include "system/oserror.h"

namespace pelmora {

namespace {

// strerror_r comes in two forms: XSI's fills the buffer and returns a status, GNU's returns
// the text (which may or may not be the buffer).
[[maybe_unused]] const char* errorText(int, const char* buffer) { return buffer; }
[[maybe_unused]] const char* errorText(const char* text, const char*) { return text; }

}  // namespace

OsError osError(const char* call, int code) {
  char buffer[256] = {};
  return {call, code, errorText(::strerror_r(code, buffer, sizeof buffer), buffer)};
}

OsError lastOsError(const char* call) { return osError(call, errno); }

}  // namespace pelmora
