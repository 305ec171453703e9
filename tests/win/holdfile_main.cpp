// A second process for the file tests: holds PATH the way HOW says, signals the event named
// READY, and keeps holding it until the event named RELEASE is set.
//   win-holdfile HOW PATH READY RELEASE
// HOW is one of
//   image    open as a running program's image is held (read, shared for reading only, so
//            neither renamable nor deletable)
//   reader   open for reading with every kind of sharing, as any user's program may
//   updater  the updater's one-per-folder lock, with PATH as its lock file
#include <windows.h>

#include <memory>
#include <string_view>

#include "base/opensslinit.h"
#include "system/instancelock.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 5 || !pelmora::startOpenSsl()) return 2;
  const std::wstring_view how = argv[1];
  HANDLE file = INVALID_HANDLE_VALUE;
  std::unique_ptr<pelmora::InstanceLock> lock;
  if (how == L"image" || how == L"reader") {
    const DWORD share =
        how == L"image" ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    file = ::CreateFileW(argv[2], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
  } else if (how == L"updater") {
    lock = std::make_unique<pelmora::InstanceLock>(argv[2]);
    if (lock->state() != pelmora::InstanceLock::State::Held) return 1;
  } else {
    return 2;
  }
  const HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
  const HANDLE release = ::OpenEventW(SYNCHRONIZE, FALSE, argv[4]);
  if (ready == nullptr || release == nullptr) return 1;
  ::SetEvent(ready);
  ::WaitForSingleObject(release, 60000);
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  return 0;
}
