// The program on Windows: the update window, or a run without one (/check, /update), as its
// command line says. The shipped program and the tests' stand-in for it share it, each with
// its own settings.
#pragma once

#include <span>
#include <string>

#include "run/settings.h"

namespace pelmora::win32 {

// Runs the program for the arguments after its name and returns its exit code. Without a
// window no window of any kind is made, and nothing waits for a user.
int updaterMain(std::span<const std::wstring> args, pelmora::UpdaterSettings settings);

}  // namespace pelmora::win32
