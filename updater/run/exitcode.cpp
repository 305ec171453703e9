#include "run/exitcode.h"

namespace pelmora {

ExitCode exitCodeOf(const RunResult& r) {
  if (r.folderBusy) return ExitCode::Busy;
  if (!r.failure) return r.mode == RunMode::Check && !r.offered.empty() ? ExitCode::Offered
                                                                        : ExitCode::UpToDate;
  const Failure& f = *r.failure;
  const bool inCheck = f.phase == Failure::Phase::Check || f.phase == Failure::Phase::Offer ||
                       f.phase == Failure::Phase::SizeProbe;
  using K = Failure::Kind;
  switch (f.kind) {
    case K::Http:
      return inCheck ? ExitCode::CheckFailed : ExitCode::DownloadFailed;
    case K::Version:  // in the check: a reply that is no version
      return inCheck ? ExitCode::CheckFailed : ExitCode::Refused;
    case K::Signature:
    case K::Size:
      return ExitCode::Refused;
    case K::NoSpace:
    case K::Disk:
      return ExitCode::Disk;
    case K::Placed:
      // Something else stood in the temporary file's way: that is the temporary file's fault.
      return f.placed == TempFile::Placed::NotOurs ? ExitCode::Disk : ExitCode::InUse;
    case K::Offer:
      // The offer itself refused is a check that failed; a server that doesn't serve the length
      // it names fails the download, as the window says; a file that isn't the one it names is
      // refused.
      switch (f.offer) {
        case Failure::OfferFault::Length:
          return ExitCode::DownloadFailed;
        case Failure::OfferFault::Digest:
          return ExitCode::Refused;
        default:
          return ExitCode::CheckFailed;
      }
    case K::TurnedOff:
      return ExitCode::TurnedOff;
    // Each kind says which code it is: -Wswitch names a kind added without one.
    case K::Exception:
      // Nothing expected ends a run so; it counts against the step it interrupted.
      return r.offered.empty() ? ExitCode::CheckFailed : ExitCode::DownloadFailed;
  }
  return ExitCode::CheckFailed;
}

std::string resultLine(const RunResult& r) {
  const std::string installed = r.installed == "0" ? "none" : r.installed;
  if (r.folderBusy) return "another updater is at work in this folder; nothing done";
  if (r.failure && r.failure->kind == Failure::Kind::TurnedOff)
    return "updating is turned off by the administrator's policy; nothing done";
  if (r.failure) return "failed: " + describe(*r.failure);
  if (r.offered.empty()) return "up to date (" + installed + ")";
  if (r.mode == RunMode::Check)
    return "a newer version is offered: " + r.offered + " (installed " + installed + ")";
  return "updated from " + installed + " to " + r.offered;
}

}  // namespace pelmora
