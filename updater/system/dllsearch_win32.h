// Keeps every DLL the program loads after its start out of the program's own folder, which may be
// Downloads or a folder other users can write: a DLL planted there under a system DLL's name
// would run with the program's rights. Called first thing in wWinMain and wmain.
#pragma once

namespace pelmora::win32 {

// Confines the search for DLLs to System32 where Windows can (SetDefaultDllDirectories: Windows 8
// on, Windows 7 with KB2533623). Whatever it returns, every delay-loaded DLL (cmake/windows.cmake)
// is loaded from System32 by its full path, or from WinSxS where the manifest redirects it, on
// any Windows. False where the system has the function and it failed: the program must then stop.
bool confineDllSearch();

}  // namespace pelmora::win32
