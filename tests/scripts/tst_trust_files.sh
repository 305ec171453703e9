#!/usr/bin/env bash
# Configuring with a trust file that holds no certificate fails at once, in one line naming the
# variable and the file; a real certificate (also with CR LF line ends) configures.
# Usage: tst_trust_files.sh CMAKE SOURCE-DIR GENERATOR
set -uo pipefail
cmake=$1 source=$2 generator=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

: >"$work/empty.pem"
printf -- '-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC KEY-----\n' \
  >"$work/no-certificate.pem"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" \
  -subj /CN=test -days 1 -out "$work/ca.pem" 2>/dev/null || { echo "FAIL: openssl req"; exit 1; }
rm -f "$work/ca.key"
sed 's/$/\r/' "$work/ca.pem" >"$work/ca-crlf.pem"

passed=0 failed=0
# NAME EXPECTED-LINE (empty: configures) -DVAR=FILE...
check() {
  local name=$1 expected=$2; shift 2
  local build=$work/build-$passed-$failed output status
  output=$("$cmake" -S "$source" -B "$build" -G "$generator" -DPELMORA_BUILD_TESTS=OFF "$@" 2>&1)
  status=$?
  rm -rf "$build"
  if [ -z "$expected" ] && [ $status -eq 0 ]; then
    passed=$((passed + 1))
  elif [ -n "$expected" ] && [ $status -ne 0 ] && sed 's/^ *//' <<<"$output" | grep -qxF "$expected"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $name: exit $status, expected ${expected:-success}; output:"
    echo "$output" | tail -n 15
  fi
}

none='holds no PEM certificate (no -----BEGIN CERTIFICATE----- block)'
check "empty TLS trust" "PELMORA_TLS_CA: $work/empty.pem $none" \
  -DPELMORA_TLS_CA="$work/empty.pem"
check "TLS trust without a certificate" "PELMORA_TLS_CA: $work/no-certificate.pem $none" \
  -DPELMORA_TLS_CA="$work/no-certificate.pem"
check "missing TLS trust file" "PELMORA_TLS_CA: no such file: $work/missing.pem" \
  -DPELMORA_TLS_CA="$work/missing.pem"
check "empty publisher anchor" "PELMORA_PUBLISHER_CA: $work/empty.pem $none" \
  -DPELMORA_PUBLISHER_CA="$work/empty.pem" -DPELMORA_TLS_CA="$work/ca.pem"
check "certificates, one with CR LF line ends" "" \
  -DPELMORA_PUBLISHER_CA="$work/ca-crlf.pem" -DPELMORA_TLS_CA="$work/ca.pem"

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
