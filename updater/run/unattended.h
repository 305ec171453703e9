// The update run without a window, for scripts and scheduled tasks: the same run as the
// window's (lock, log, proxy, retries, limits and checks), shown to nobody and asking nothing,
// and never starting Pelmora.exe. Its outcome is an exit code and one line for the console.
#pragma once

#include <filesystem>

#include "run/exitcode.h"
#include "run/settings.h"

namespace pelmora {

// Runs the update in `mode` (RunMode::Check or RunMode::Update) for the Pelmora.exe in
// `appDir` (settings.appDir, when set, wins) and returns what it ended with.
RunResult runUnattended(UpdaterSettings settings, RunMode mode, const std::filesystem::path& appDir);

}  // namespace pelmora
