// The user's own folder for what a program keeps about its runs, where the program's own
// folder can't be written: %LOCALAPPDATA%\Pelmora on Windows; $XDG_STATE_HOME/pelmora, else
// ~/.local/state/pelmora, elsewhere. Empty when the environment names none.
#pragma once

#include <filesystem>

namespace pelmora {

std::filesystem::path userStateFolder();

}  // namespace pelmora
