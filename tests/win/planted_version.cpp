// A stranger's version.dll, as one could be planted beside a program that a user starts from
// Downloads: it has the function the probe calls, and says by its answer that it ran.
#include <windows.h>

extern "C" __declspec(dllexport) DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR, LPDWORD handle) {
  if (handle != nullptr) *handle = 0;
  ::SetLastError(ERROR_SUCCESS);
  return 0x0BAD;
}
