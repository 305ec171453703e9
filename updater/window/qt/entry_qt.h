// The program on Linux: the update window, or a run without one (--check, --update), as its
// command line says. The shipped program and the tests' stand-in for it share it, each with
// its own settings.
#pragma once

#include "run/settings.h"

namespace pelmora::qt {

// Runs the program for main's arguments and returns its exit code. Without a window no
// QApplication is made at all: nothing can show, and no display is needed.
int updaterMain(int argc, char** argv, pelmora::UpdaterSettings settings);

}  // namespace pelmora::qt
