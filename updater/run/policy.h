// The administrator's policy for updating: whether the updater may update at all, which server
// it asks instead of the built-in one (an internal mirror), and which versions it may take.
// The system keeps it where only an administrator can write (system/policystore.h); this reads
// the policy file's lines and judges every value, so that a run knows what is in force and the
// log can say why anything was ignored. Pure: text in, values out.
//
// The policy file: UTF-8 `key=value` lines, LF or CRLF. Blanks (spaces, tabs) around keys and
// values are dropped; blank lines and lines whose first non-blank character is '#' are skipped;
// a '#' anywhere else is part of the value. Keys are matched as the registry matches value
// names, ignoring ASCII letter case. A key given twice counts at its first line: a line added
// below can't quietly undo one above (as ssh_config reads). A line without '=', and a key the
// updater doesn't know, is ignored with a note for the log.
//
// The values, from the file or the registry alike:
// - UpdatesEnabled: 0 (updating off) or 1 (on, as with no policy); a REG_DWORD in the registry.
// - UpdateServer: the update server for every request, written as the build's update host is:
//   host[:port], or https://host[:port] ("https" in any letter case); the host a DNS name or an
//   address, an IPv6 address in brackets. No other scheme, path or trailing '/'. A REG_SZ.
// - TargetVersionPrefix: one to four dot-separated decimal numbers (0 to 65535, at most five
//   digits each), optionally ending with a dot ("1.2." or "1.2"; "1.2.3.4." has no place for a
//   fifth number and is refused). Only an offered version whose first numbers are these counts
//   as newer: numbers, not text, so "1.2." takes 1.2.7.1 and 1.2 (that is, 1.2.0.0) but not
//   1.20.0.0. A REG_SZ.
// A value that doesn't fit is ignored, as if it weren't there, with a note for the log.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/versiontext.h"
#include "system/policystore.h"

namespace pelmora {

namespace policy {
// Where the shipped program finds the policy.
inline constexpr char kFile[] = "/etc/pelmora/update-policy";
inline constexpr char kRegistryKey[] = "SOFTWARE\\Policies\\Pelmora\\Update";  // under HKLM
// The values' names, in the file and in the registry.
inline constexpr char kUpdatesEnabled[] = "UpdatesEnabled";
inline constexpr char kUpdateServer[] = "UpdateServer";
inline constexpr char kTargetVersionPrefix[] = "TargetVersionPrefix";
inline constexpr std::string_view kNames[] = {kUpdatesEnabled, kUpdateServer, kTargetVersionPrefix};
}  // namespace policy

// The policy file's lines: the values it sets, each once, under the names the updater uses,
// and a note for every line it ignored.
struct PolicyLines {
  std::vector<PolicyStore::Value> values;
  std::vector<std::string> ignored;
};
PolicyLines parsePolicyFile(std::string_view text);

// The versions a TargetVersionPrefix lets in.
struct VersionPrefix {
  Version parts;          // the prefix's numbers, the rest 0
  std::size_t count = 0;  // how many numbers it has: 1 to 4
  std::string text;       // as written

  // `version`'s first `count` numbers are the prefix's.
  bool admits(const Version& version) const;
};
std::optional<VersionPrefix> parseVersionPrefix(std::string_view text);

// An UpdateServer value that the HTTP client reads as it reads the build's host.
bool isUpdateServer(std::string_view text);

// What is in force, and a line for the log about each value found.
struct Policy {
  bool updatesOff = false;
  std::optional<std::string> server;
  std::optional<VersionPrefix> prefix;
  std::vector<std::string> log;  // whole lines, each naming where the value was found
};

// Judges what `store` holds; the log's lines name the store.
Policy judgePolicy(const PolicyStore& store);

}  // namespace pelmora
