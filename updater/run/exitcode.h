// What a run without a window tells the script or task that started it: its exit code, and
// one line of the outcome for the console. The codes are a promise to administrators' scripts
// (README.md, "Runs without a window"): a code's meaning never changes.
#pragma once

#include <optional>
#include <string>

#include "run/failure.h"
#include "run/settings.h"

namespace pelmora {

enum class ExitCode : int {
  UpToDate = 0,        // nothing newer is offered, or Pelmora.exe was brought up to date
  Offered = 1,         // a newer version is offered (checked only)
  CheckFailed = 2,     // the version query or the size query failed, or its reply was no version
  DownloadFailed = 3,  // the download failed (after its retries)
  Refused = 4,         // the file was refused: its signature, its size, its version or names
  Disk = 5,            // the temporary file could not be made, written or read; no free space
  InUse = 6,           // Pelmora.exe could not be replaced (most likely it is running)
  Busy = 7,            // another updater is at work in the folder; nothing done
  TurnedOff = 8,       // updating is turned off by the administrator's policy
  Usage = 64,          // the command line asks for none of the updater's ways
};

// What a run without a window ended with.
struct RunResult {
  RunMode mode = RunMode::Update;
  bool folderBusy = false;          // another updater held the folder
  std::optional<Failure> failure{};  // why Pelmora.exe was not brought up to date
  std::string installed{};           // the installed version text, "0" for none
  std::string offered{};             // the newer version the server offers; empty: none
};

ExitCode exitCodeOf(const RunResult& result);

// The outcome in one line of English, without its line break: "up to date (1.0.0.3)",
// "updated from 1.0.0.3 to 1.0.0.4", "a newer version is offered: 1.0.0.4 (installed
// 1.0.0.3)", "failed: <the failure in full>", ...
std::string resultLine(const RunResult& result);

}  // namespace pelmora
