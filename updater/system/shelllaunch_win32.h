// Starting the main program when the updater closes, through the desktop's shell. An updater
// that runs elevated (a requireAdministrator build, or "Run as administrator") must not pass
// its administrator token on to Pelmora.exe: then the desktop's own shell process, Explorer,
// starts it, so that it runs as the desktop's user like any program started from there.
// Runs on the user-interface thread.
#pragma once

#include <windows.h>

#include <filesystem>

namespace pelmora {

// True when this process runs with an elevated token, or when its token can't be read.
bool runsElevated();

// Opens `program` as a double click would. Elevated, the desktop's shell starts it, and
// nothing does when the shell can't be reached; otherwise ShellExecuteW from `owner`. True
// when the shell took the request.
bool launchAsDesktopUser(const std::filesystem::path& program, HWND owner);

}  // namespace pelmora
