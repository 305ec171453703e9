#!/usr/bin/env bash
# Configuring with a trust file that holds no certificate fails at once, in one line naming the
# variable and the file; a real certificate (also with CR LF line ends) configures. The same for
# the offer key, which must be a PEM Ed25519 public key, and whose 32 bytes reach the build.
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
sed 's/$/\r/' "$work/ca.pem" >"$work/ca-crlf.pem"
openssl genpkey -algorithm ed25519 -out "$work/offer.key" 2>/dev/null &&
  openssl pkey -in "$work/offer.key" -pubout -out "$work/offer.pub" &&
  openssl pkey -in "$work/offer.key" -pubout -outform DER -out "$work/offer.der" ||
  { echo "FAIL: openssl genpkey ed25519"; exit 1; }
sed 's/$/\r/' "$work/offer.pub" >"$work/offer-crlf.pub"
openssl pkey -in "$work/ca.key" -pubout -out "$work/ec.pub" || { echo "FAIL: openssl pkey"; exit 1; }

passed=0 failed=0
# The offer key's bytes as the generated header holds them, as lower-case hex ("none" without
# one).
header_key() {
  local header=$1/updater/run/buildsettings.h
  if grep -q 'kHasOfferKey = false;' "$header"; then
    echo none
    return
  fi
  sed -n 's/.*kOfferKey{\(.*\)};/\1/p' "$header" | tr -d ' ' | tr ',' '\n' |
    while read -r byte; do [ -n "$byte" ] && printf '%02x' "$byte"; done
}

# NAME EXPECTED-LINE (empty: configures) -DVAR=FILE...
check() {
  local name=$1 expected=$2; shift 2
  local build=$work/build-$passed-$failed output status
  output=$("$cmake" -S "$source" -B "$build" -G "$generator" -DPELMORA_BUILD_TESTS=OFF "$@" 2>&1)
  status=$?
  if [ -z "$expected" ] && [ $status -eq 0 ] && [ -n "${want_key:-}" ] &&
    [ "$(header_key "$build")" != "$want_key" ]; then
    echo "FAIL $name: the build's offer key is $(header_key "$build"), not $want_key"
    status=99
  fi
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

nokey="holds no PEM Ed25519 public key (make one with: openssl pkey -in KEY -pubout)"
check "offer key: the private key" "PELMORA_OFFER_KEY: $work/offer.key $nokey" \
  -DPELMORA_OFFER_KEY="$work/offer.key"
check "offer key: a P-256 public key" "PELMORA_OFFER_KEY: $work/ec.pub $nokey" \
  -DPELMORA_OFFER_KEY="$work/ec.pub"
check "offer key: a certificate" "PELMORA_OFFER_KEY: $work/ca.pem $nokey" \
  -DPELMORA_OFFER_KEY="$work/ca.pem"
check "offer key: an empty file" "PELMORA_OFFER_KEY: $work/empty.pem $nokey" \
  -DPELMORA_OFFER_KEY="$work/empty.pem"
check "offer key: missing file" "PELMORA_OFFER_KEY: no such file: $work/missing.pub" \
  -DPELMORA_OFFER_KEY="$work/missing.pub"
want_key=$(tail -c 32 "$work/offer.der" | od -An -tx1 | tr -d ' \n')
check "offer key: its 32 bytes in the build" "" -DPELMORA_OFFER_KEY="$work/offer.pub"
check "offer key with CR LF line ends: the same bytes" "" -DPELMORA_OFFER_KEY="$work/offer-crlf.pub"
want_key=none
check "no offer key: none in the build" ""

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
