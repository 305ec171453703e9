// The updater's command line: nothing (the window), or one switch for a run without a window.
// Windows writes switches as /check and /update, letter case as the user likes; Linux as
// --check and --update. Anything else is a usage error.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "run/settings.h"

namespace pelmora {

enum class CommandStyle {
  Windows,  // /check, /update
  Posix,    // --check, --update
};

#ifdef _WIN32
inline constexpr CommandStyle kNativeCommandStyle = CommandStyle::Windows;
#else
inline constexpr CommandStyle kNativeCommandStyle = CommandStyle::Posix;
#endif

// How the updater is to run for the arguments after the program's name (UTF-8); nothing when
// they ask for none of its ways (then the usage text, exit code 64).
std::optional<RunMode> parseCommandLine(std::span<const std::string> args, CommandStyle style);

// What the updater takes, for the console; its lines end in \n, the last without one.
std::string usageText(CommandStyle style);

}  // namespace pelmora
