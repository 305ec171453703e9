// Where things are: the update server's files, and the names the updater gives the files
// beside it. The updater, pelmora-release and the tests all take them from here, so a server
// laid out by the one is the server the other asks.
#pragma once

namespace pelmora::layout {

// The server's folder, under its document root, and the files in it: the version text, the
// executable, and the signed offer that a build with an offer key asks for too.
inline constexpr char kServerFolder[] = "pelmora";
inline constexpr char kVersionFile[] = "versioninfo.asp";
inline constexpr char kExecutableFile[] = "pelmora.exe";
inline constexpr char kOfferFile[] = "offer";
// The same as request paths.
inline constexpr char kVersionPath[] = "/pelmora/versioninfo.asp";
inline constexpr char kExecutablePath[] = "/pelmora/pelmora.exe";
inline constexpr char kOfferPath[] = "/pelmora/offer";

// In the updater's folder: the program it updates, the download on its way to replace it, and
// the claim of one updater on the folder (POSIX; Windows claims it with a named object).
inline constexpr char kMainName[] = "Pelmora.exe";
inline constexpr char kTempName[] = "pelmora.tmp~";
inline constexpr char kLockName[] = "PelmoraUpdate.lock";

}  // namespace pelmora::layout
