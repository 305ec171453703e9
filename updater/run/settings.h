// What the updater is built with: the update server, the publisher it trusts, and the limits
// it keeps. The shipped program takes these from the build; tests construct their own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image/authenticode.h"
#include "net/httpclient.h"
#include "net/proxy.h"

namespace pelmora {

// How the updater was started: with its window (no argument), or without one for a script or a
// scheduled task, to check only or to update.
enum class RunMode {
  Window,  // the window, its boxes and its closing question
  Check,   // no window: asks the server whether a newer version is offered, and stops there
  Update,  // no window: the whole update, without a box or a question and never starting Pelmora
};

struct UpdaterSettings {
  // The run without a window asks nothing of anybody: a box on a desktop nobody sees (a
  // scheduled task's) would wait for ever.
  RunMode mode = RunMode::Window;
  // The update server: host[:port] over HTTP, or https://host[:port] over TLS.
  std::string host;
  // For https://: the PEM certificates that are the only trust anchors; empty means the
  // system's store.
  std::string tlsCaPem;
  TrustSettings trust;  // publisher name and trust anchor for the downloaded executable
  // The raw Ed25519 public key that signs the server's offer (image/offer.h): with it, every
  // check needs a valid offer, and a download its length and SHA-256. None: no offer is asked
  // for, and the run is what it was without one.
  std::optional<std::array<std::uint8_t, 32>> offerKey;
  // This computer's clock in seconds since 1970 UTC, for the offer's dates; empty: std::time.
  std::function<std::int64_t()> clock;
  // The route of each request; empty means always direct. The shipped program follows the
  // user's own proxy settings (net::systemProxyFor).
  net::ProxyResolver proxy;
  // The proxy settings are read once per run, beside the window; a reading that takes longer
  // leaves the run direct.
  std::chrono::milliseconds proxyLookupLimit = net::kProxyLookupLimit;
  std::chrono::milliseconds connectTimeout = kConnectLimit;
  std::chrono::milliseconds readTimeout = kReadLimit;  // without receiving a byte
  // The version query and the size probe, from the connection (TLS handshake included) or
  // the request on a kept one to the reply's last byte.
  std::chrono::milliseconds requestDeadline = kRequestDeadline;
  // The download fails when fewer than this many bytes arrive within any such window.
  std::uint64_t minimumProgressBytes = kProgressBytes;
  std::chrono::milliseconds minimumProgressWindow = kProgressWindow;
  std::uint64_t maxVersionReply = 64 * 1024;
  std::uint64_t maxDownload = std::uint64_t{PELMORA_DOWNLOAD_CAP_MIB} * 1024 * 1024;
  // The bytes free for the download in a folder, nothing when unknown; empty means the file
  // system's own count (a test gives a disk of any size).
  std::function<std::optional<std::uintmax_t>(const std::filesystem::path&)> freeSpace;
  std::chrono::milliseconds startPause{500};  // before the check, without pumping
  // A download cut short (closed, reset, stalled past the read limit, below the minimum
  // progress) is tried again after each of these pauses in turn, the window live meanwhile.
  std::vector<std::chrono::milliseconds> retryPauses{
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
  // Folder of the main program; empty means the updater's own folder.
  std::filesystem::path appDir;
  // The run's log, PelmoraUpdate.log: in `logFolder` (empty: the main program's folder), else
  // where that can't be written in `logFallback` (empty: the user's own state folder).
  bool writeLog = true;
  std::filesystem::path logFolder;
  std::filesystem::path logFallback;
  // Where the administrator's policy is read from, once per run (run/policy.h): on Linux the
  // policy file, on Windows a key under HKEY_LOCAL_MACHINE; empty means no policy. The shipped
  // program reads the machine's own; tests give a file or key of their own.
  std::string policyLocation;
  // Starts the main program; empty means the desktop shell's "open".
  std::function<void(const std::filesystem::path&)> launch;
  // Told when each step of the download phase begins ("download", "write", "verify",
  // "replace") and when it is over ("end"), and when a pause before another attempt at the
  // download begins ("pause"), for measurements; may be empty.
  std::function<void(const char* step)> onStep;
};

// The settings compiled into this build.
UpdaterSettings buildSettings();

}  // namespace pelmora
