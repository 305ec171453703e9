// The console of whoever started the updater, for a run without a window's one line of result.
// On Linux that is standard output. On Windows the updater is a program without a console of
// its own: a line goes to the standard output it was given (a script's redirection or pipe),
// else to the console of the process that started it (cmd.exe, PowerShell), else nowhere.
#pragma once

#include <string_view>

namespace pelmora {

// Writes `line` (UTF-8) and a line break; does nothing when there is no console.
void writeConsoleLine(std::string_view line);

}  // namespace pelmora
