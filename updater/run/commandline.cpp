/*
 * Matches a single argument against the two switches and builds the usage text that names them.
 * Both functions take the style as a parameter, so either spelling works on any platform.
 */
#include "run/commandline.h"

#include "base/strparse.h"

namespace pelmora {

std::optional<RunMode> parseCommandLine(std::span<const std::string> args, CommandStyle style) {
  if (args.empty()) return RunMode::Window;
  // Two switches are refused even when each is valid: "--check --update" gives nothing rather than
  // letting one win.
  if (args.size() != 1) return std::nullopt;
  const std::string_view arg = args.front();
  const auto is = [&](std::string_view name) {
    // Only the Windows style ignores letter case: /CHECK is taken, --CHECK is not.
    return style == CommandStyle::Windows ? str::equalsIgnoreCase(arg, "/" + std::string(name))
                                          : arg == "--" + std::string(name);
  };
  if (is("check")) return RunMode::Check;
  if (is("update")) return RunMode::Update;
  return std::nullopt;
}

std::string usageText(CommandStyle style) {
  const std::string dash = style == CommandStyle::Windows ? "/" : "--";
  const std::string name = style == CommandStyle::Windows ? "PelmoraUpdate.exe" : "PelmoraUpdate";
  // The codes are typed out by hand here, so they must be kept in step with the ExitCode enum.
  return "usage: " + name + " [" + dash + "check | " + dash +
         "update]\n"
         "  (nothing)  the update window\n"
         "  " + dash + "check    without a window: ask whether a newer version is offered\n"
         "  " + dash + "update   without a window: download, verify and put it in place\n"
         "exit codes: 0 up to date or updated, 1 a newer version is offered, 2 the check failed,\n"
         "  3 the download failed, 4 the file was refused, 5 the temporary file or the disk,\n"
         "  6 Pelmora.exe could not be replaced, 7 another updater is running,\n"
         "  8 turned off by policy, 64 usage";
}

}  // namespace pelmora
