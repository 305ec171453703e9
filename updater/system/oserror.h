// The system's own account of why a call failed (errno and its text; on Windows the
// GetLastError or WSAGetLastError code and its message), kept by the layers that make system
// calls so that a failure can be logged with its cause. Reading it changes no outcome.
#pragma once

#include <string>

namespace pelmora {

struct OsError {
  const char* call = "";  // the call that failed: "connect", "recv", "rename", ...
  int code = 0;           // the system's code (for "getaddrinfo", its own EAI_ code); 0: none
  std::string text;       // the system's description of `code`

  explicit operator bool() const { return code != 0; }
};

// `code`, as `call` failed with it, with the system's description.
OsError osError(const char* call, int code);

// The calling thread's last error, as `call` left it (errno; on Windows GetLastError()).
OsError lastOsError(const char* call);

}  // namespace pelmora
