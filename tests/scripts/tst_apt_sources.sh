#!/usr/bin/env bash
# The apt-source discovery of build-windows.sh over the layouts Debian machines come with:
# each row lays out a fixture folder in place of /etc/apt and asks for URIs.
set -uo pipefail
. "$(dirname "$0")/../../scripts/apt-sources.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

deb822_default='Types: deb
# http://snapshot.debian.org/archive/debian/20250520T000000Z
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg'

oneline_default='# deb cdrom:[Debian GNU/Linux 12]/ bookworm main
deb http://ftp.example.org/debian bookworm main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://ftp.example.org/debian bookworm-updates main
deb http://security.example.org/debian-security bookworm-security main'

# Each layout: files as "relative-path<TAB>content", separated by a line "--".
layout() {
  local dir=$work/$1; shift
  rm -rf "$dir"; mkdir -p "$dir/sources.list.d"
  while [ $# -gt 0 ]; do printf '%s\n' "$2" >"$dir/$1"; shift 2; done
  echo "$dir"
}

passed=0 failed=0
check() {  # NAME ETC TYPE SUITE EXPECTED
  local got
  got=$(apt_uri "$2" "$3" "$4")
  local status=$?
  if [ $status -eq 0 ] && [ "$got" = "$5" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $1: $3 $4: got '$got' (exit $status), expected '$5'"
  fi
}

etc=$(layout deb822-only sources.list.d/debian.sources "$deb822_default" \
  sources.list.d/google-cloud-sdk.list.disabled-by-farm 'deb https://elsewhere.example/apt bookworm main')
check deb822-only "$etc" deb bookworm http://deb.debian.org/debian
check deb822-only "$etc" deb bookworm-security http://deb.debian.org/debian-security
check deb822-only "$etc" deb-src bookworm ''

etc=$(layout oneline-only sources.list "$oneline_default")
check oneline-only "$etc" deb bookworm http://ftp.example.org/debian
check oneline-only "$etc" deb bookworm-updates http://ftp.example.org/debian
check oneline-only "$etc" deb bookworm-security http://security.example.org/debian-security
check oneline-only "$etc" deb-src bookworm ''

etc=$(layout both sources.list.d/debian.sources "$deb822_default" sources.list "$oneline_default")
check both "$etc" deb bookworm http://deb.debian.org/debian
check both "$etc" deb bookworm-security http://deb.debian.org/debian-security

etc=$(layout deb822-with-deb-src sources.list.d/debian.sources "${deb822_default/Types: deb
#/Types: deb deb-src
#}")
check deb822-with-deb-src "$etc" deb-src bookworm http://deb.debian.org/debian
check deb822-with-deb-src "$etc" deb-src bookworm-security ''

etc=$(layout oneline-with-deb-src sources.list "$oneline_default
deb-src http://ftp.example.org/debian bookworm main")
check oneline-with-deb-src "$etc" deb-src bookworm http://ftp.example.org/debian

etc=$(layout disabled-and-lowercase sources.list.d/off.sources 'Types: deb
URIs: http://off.example/debian
Suites: bookworm
Enabled: no' sources.list.d/on.sources 'types: deb
uris: http://on.example/debian
suites: bookworm')
check disabled-and-lowercase "$etc" deb bookworm http://on.example/debian

etc=$(layout nothing)
check nothing "$etc" deb bookworm ''

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
