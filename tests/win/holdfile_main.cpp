// A second process for the file tests: opens PATH as a running program's image is held (read,
// shared for reading only, so neither renamable nor deletable), signals the event named
// READY, and keeps the file open until the event named RELEASE is set.
//   win-holdfile PATH READY RELEASE
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  const HANDLE file = ::CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  const HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
  const HANDLE release = ::OpenEventW(SYNCHRONIZE, FALSE, argv[3]);
  if (ready == nullptr || release == nullptr) return 1;
  ::SetEvent(ready);
  ::WaitForSingleObject(release, 60000);
  ::CloseHandle(file);
  return 0;
}
